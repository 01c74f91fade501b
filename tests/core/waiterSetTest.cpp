#include <gtest/gtest.h>

#include <thread>

#include "core/waiterSet.h"

typedef waiterSet::waiter_t waiter_t;

TEST(waiterSet, membersFromEveryThreadAreSignalledUntilErasedFromAnyThread)
{
    waiterSet set;
    waiter_t here, there, twice;
    EXPECT_TRUE(set.insert(&here, 0));
    EXPECT_FALSE(set.insert(&here, 0));
    std::thread([&] {
        EXPECT_TRUE(set.insert(&there, 0));
        EXPECT_TRUE(set.insert(&twice, 0));
    }).join();
    // Registered again from another thread's part: still signalled once per
    // write and gone after one erase.
    EXPECT_TRUE(set.insert(&twice, 0));
    EXPECT_EQ(set.size(), 4u);

    set.signalWritten(1);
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

TEST(waiterSet, aWriteSignalsOnlyTheMembersItTookBeyondTheirPosition)
{
    waiterSet set;
    waiter_t next, gathering, moved;
    set.insert(&next, 100);
    set.insert(&gathering, 8291);
    set.insert(&moved, 50);
    set.insert(&moved, 9000); // a new wait replaces the old position

    set.signalWritten(100); // up to the position is not beyond it
    for (waiter_t *w : {&next, &gathering, &moved}) EXPECT_FALSE(w->isSignalled());
    set.signalWritten(1700);
    EXPECT_TRUE(next.isSignalled());
    EXPECT_FALSE(gathering.isSignalled());
    EXPECT_FALSE(moved.isSignalled());
    set.signalWritten(8292);
    EXPECT_TRUE(gathering.isSignalled());
    EXPECT_FALSE(moved.isSignalled());

    // A change of the stream reaches everybody, whatever it waits for.
    set.signalAll();
    EXPECT_TRUE(moved.isSignalled());
    for (waiter_t *w : {&next, &gathering, &moved}) set.erase(w);
}
