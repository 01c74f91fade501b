/*
 * Checks the reference counting that refPtr and refCountBaseMT do together. Each test gives its
 * objects a local int that their destructors increment, then checks refCount() or that int as
 * holders are copied, reassigned or destroyed. Inner blocks in some tests end holders' lifetimes
 * at chosen points. The int is declared before the pointers, because a destructor may still write
 * to it as they go out of scope. The last test does the same counting from four threads at once.
 */
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/refPtr.h"

namespace {

// Counts destructions of the complete object, so a delete through the base
// that skipped the derived destructor shows up.
struct tracked : public refCountBaseMT {
    explicit tracked(int *deaths) : m_deaths(deaths) {}
    ~tracked() override { ++*m_deaths; }
    int *m_deaths;
    int m_value = 7;
};

struct derivedTracked : public tracked {
    using tracked::tracked;
};

// Holds a refPtr to another object: deleting the holder releases the other.
struct node : public refCountBaseMT {
    explicit node(int *deaths) : m_deaths(deaths) {}
    ~node() override { ++*m_deaths; }
    int *m_deaths;
    refPtr<node> m_next;
};

TEST(refCount, countsFollowCopiesAndTheLastHolderDeletes)
{
    int deaths = 0;
    tracked *raw = new tracked(&deaths);
    // A new object counts zero, not one: the first refPtr brings it to 1, so wrapping a fresh raw
    // pointer leaves exactly one holder.
    EXPECT_EQ(raw->refCount(), 0);
    {
        refPtr<tracked> a(raw);
        EXPECT_EQ(raw->refCount(), 1);
        {
            refPtr<tracked> b(a);
            refPtr<tracked> c;
            c = b;
            EXPECT_EQ(raw->refCount(), 3);
            EXPECT_TRUE(a == c);
            c = c; // same object: no change
            b = a;
            EXPECT_EQ(raw->refCount(), 3);
        }
        EXPECT_EQ(raw->refCount(), 1);
        EXPECT_EQ(deaths, 0);
        EXPECT_EQ(a->m_value, 7);
        EXPECT_EQ((*a).m_value, 7);
    }
    EXPECT_EQ(deaths, 1);
}

TEST(refCount, nullPointersAddAndReleaseNothing)
{
    int deaths = 0;
    refPtr<tracked> empty(nullptr);
    refPtr<tracked> other;
    EXPECT_TRUE(empty == other);
    EXPECT_TRUE(empty.isNull());
    other = empty;
    refPtr<tracked> full(new tracked(&deaths));
    full = empty; // releases the old object, gains nothing
    EXPECT_EQ(deaths, 1);
    EXPECT_TRUE(full.isNull());
    EXPECT_THROW(full->m_value, std::logic_error);
    EXPECT_THROW(*full, std::logic_error);
}

TEST(refCount, reassignmentReleasesTheOldObjectOnly)
{
    int deathsA = 0, deathsB = 0;
    refPtr<tracked> p(new tracked(&deathsA));
    refPtr<tracked> q(new tracked(&deathsB));
    p = q;
    EXPECT_EQ(deathsA, 1);
    EXPECT_EQ(deathsB, 0);
    EXPECT_EQ(q->refCount(), 2);
}

TEST(refCount, deleteThroughBaseRunsTheCompleteDestructor)
{
    int deaths = 0;
    {
        refPtr<derivedTracked> d(new derivedTracked(&deaths));
        refPtr<tracked> base(d);
        EXPECT_EQ(base->refCount(), 2);
        refPtr<refCountBaseMT> root(d);
        d = refPtr<derivedTracked>();
        base = refPtr<tracked>();
        // Now root alone holds the object, through the base type, so the delete at the end of the
        // block starts from refCountBaseMT.
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
}

// p = p->m_next: the old head holds the only other reference to the new
// one, so releasing the old first would free what is being assigned.
TEST(refCount, assigningFromInsideTheOldObjectIsSafe)
{
    int deaths = 0;
    refPtr<node> head(new node(&deaths));
    head->m_next = refPtr<node>(new node(&deaths));
    // With node A pointing at B, head takes B (count 2), then A dies and its m_next lets go,
    // leaving B at 1.
    head = head->m_next;
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(head->refCount(), 1);
    // B's m_next is null, so this empties head and deletes B.
    head = head->m_next;
    EXPECT_EQ(deaths, 2);
}

TEST(refCount, releasingAnUnheldObjectIsRefused)
{
    int deaths = 0;
    tracked object(&deaths);
    EXPECT_THROW(object.release(), std::logic_error);
    object.addRef();
    // The object is on the stack, so release() may only report reaching zero; a delete inside it
    // would be invalid.
    EXPECT_EQ(object.release(), 0);
}

TEST(refCount, copiesInManyThreadsDeleteExactlyOnce)
{
    for (int round = 0; round < 20; ++round) {
        int deaths = 0;
        refPtr<tracked> shared(new tracked(&deaths));
        std::vector<std::thread> threads;
        std::atomic<bool> go{false};
        for (int t = 0; t < 4; ++t) {
            refPtr<tracked> mine(shared);
            threads.emplace_back([mine, &go]() {
                while (!go.load()) {
                }
                for (int i = 0; i < 2000; ++i) {
                    refPtr<tracked> copy(mine);
                    refPtr<tracked> other;
                    other = copy;
                }
            });
        }
        // From here only the copies captured by the threads hold the object, so the last release
        // happens on one of them. Joining orders that destructor's plain increment before the read
        // of deaths.
        shared = refPtr<tracked>();
        go.store(true);
        for (auto &t : threads) {
            t.join();
        }
        EXPECT_EQ(deaths, 1);
    }
}

} // namespace
