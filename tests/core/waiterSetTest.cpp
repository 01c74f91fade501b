#include <gtest/gtest.h>

#include <thread>

#include "core/waiterSet.h"

typedef waiterSet::waiter_t waiter_t;

TEST(waiterSet, membersFromEveryThreadAreSignalledUntilErasedFromAnyThread)
{
    waiterSet set;
    waiter_t here, there, twice;
    EXPECT_TRUE(set.insert(&here));
    EXPECT_FALSE(set.insert(&here));
    std::thread([&] {
        EXPECT_TRUE(set.insert(&there));
        EXPECT_TRUE(set.insert(&twice));
    }).join();
    // Registered again from another thread's part: still signalled once per
    // write and gone after one erase.
    EXPECT_TRUE(set.insert(&twice));
    EXPECT_EQ(set.size(), 4u);

    set.signalAll();
    for (waiter_t *w : {&here, &there, &twice}) {
        EXPECT_TRUE(w->isSignalled());
        w->clearSignal();
    }

    // Erased on a thread other than the one that registered it.
    set.erase(&there);
    std::thread([&] {
        set.erase(&here);
        set.erase(&twice);
    }).join();
    set.erase(&here); // no longer a member: harmless
    EXPECT_EQ(set.size(), 0u);
    set.signalAll();
    for (waiter_t *w : {&here, &there, &twice}) EXPECT_FALSE(w->isSignalled());
}
