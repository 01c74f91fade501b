/*
 * Runs the mutex, condition variable, event, multi-object wait and read-write lock against real
 * threads and measures waits with the steady clock. Timed waits are bounded tightly from below,
 * since ending early is an error, and loosely from above, so that a slow machine does not fail
 * them. Helper threads report through atomics or through data guarded by the mutex under test, and
 * they are joined before the locals they capture are destroyed. Sleeps only make the wanted
 * interleaving likely.
 */
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

#include "runtime/conditionVariable.h"
#include "runtime/event.h"
#include "runtime/mutex.h"
#include "runtime/rwLock.h"
#include "runtime/waitForMultipleObjects.h"

namespace {

using clk = std::chrono::steady_clock;

long msSince(clk::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - start).count());
}

// Holds a mutex on another thread until released.
class holder {
public:
    // The constructor returns only once the other thread owns the mutex, so a timedLock that
    // follows is sure to find it held. The mutex must outlive this object.
    explicit holder(Zorvek_namespace::mutex &m) : m_thread([this, &m] {
        m.lock();
        m_held = true;
        while (!m_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Unlocking happens on the thread that locked, which is why release() only sets a flag
        // instead of touching the mutex.
        m.unlock();
    }) {
        while (!m_held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void release() { m_release = true; }
    ~holder() {
        // Without this a holder that was never released would make the join below wait forever.
        m_release = true;
        m_thread.join();
    }

private:
    // Both flags must be declared before m_thread: members are initialised in order of
    // declaration, and the thread reads the flags as soon as it starts.
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_release{false};
    std::thread m_thread;
};

// Fails in both forms of wait, to show how callers turn an exception into a result.
class throwingObject : public Win32SyncObject {
public:
    void wait() override { throw std::runtime_error("x"); }
    bool wait(int) override { throw std::runtime_error("x"); }
};

} // namespace

// The limits here only catch a wait that never ends; what a slow machine
// cannot change is that no wait ends early.
const long kNoEndMs = 5000;

TEST(mutexTest, timedLockOnHeldMutexRoundsDownToWholeSteps) {
    Zorvek_namespace::mutex m;
    holder h(m);
    // Under one step of 100 ms there is no wait at all: ten such tries cost
    // nothing near the second that ten whole steps would.
    for (int timeoutMs : {0, 99}) {
        const auto start = clk::now();
        for (int i = 0; i < 10; ++i) EXPECT_FALSE(m.timedLock(timeoutMs)) << timeoutMs;
        EXPECT_LT(msSince(start), 1000) << timeoutMs;
    }
    // The lower bounds are 5 ms under the whole steps: 100 makes one step and 250 makes two, so
    // the last 50 ms are not demanded.
    const struct {
        int timeoutMs;
        long minMs;
    } rows[] = {{100, 95}, {250, 195}};
    for (const auto &r : rows) {
        const auto start = clk::now();
        EXPECT_FALSE(m.timedLock(r.timeoutMs)) << r.timeoutMs;
        const long took = msSince(start);
        EXPECT_GE(took, r.minMs) << r.timeoutMs;
        EXPECT_LT(took, kNoEndMs) << r.timeoutMs;
    }
}

TEST(mutexTest, timedLockAcquiresFreeOrReleasedMutex) {
    Zorvek_namespace::mutex m;
    EXPECT_TRUE(m.timedLock(0));
    m.unlock();
    // -1 is tried on a free mutex only, so this says nothing about how long it would wait for a
    // held one.
    EXPECT_TRUE(m.timedLock(-1));
    m.unlock();

    // Declared after m and therefore destroyed first, so its thread has ended before the mutex
    // goes away.
    holder h(m);
    std::thread releaser([&h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        h.release();
    });
    const auto start = clk::now();
    EXPECT_TRUE(m.timedLock(2000));
    // The mutex comes free after about 150 ms; finishing well under the 2000 ms limit shows that
    // the release is noticed during the wait.
    EXPECT_LT(msSince(start), 1000);
    m.unlock();
    releaser.join();
}

TEST(mutexTest, stackLockReleasesWhenExceptionLeavesScope) {
    Zorvek_namespace::mutex m;
    try {
        stackLock sl(&m);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error &) {
    }
    // A limit of 0 does not wait, so this succeeds only if unwinding has already released the
    // lock.
    EXPECT_TRUE(m.timedLock(0));
    m.unlock();
}

TEST(conditionVariableTest, timedWaitNeverEndsEarly) {
    // A deadline that dropped the fraction of the current second would end
    // these waits early, the short one usually at once.
    Zorvek_namespace::mutex m;
    conditionVariable cv;
    for (int timeoutMs : {30, 70, 300}) {
        stackLock sl(&m);
        const auto start = clk::now();
        // Nobody signals here, so true can only be a spurious wake-up. Waiting again with the full
        // limit can only lengthen the total, which keeps the lower bound valid.
        bool woken = cv.timedWait(m, timeoutMs);
        while (woken) woken = cv.timedWait(m, timeoutMs); // spurious wake-ups
        const long took = msSince(start);
        // msSince cuts to whole milliseconds, so a wait may read one less than it lasted.
        EXPECT_GE(took, timeoutMs - 1) << timeoutMs;
        EXPECT_LT(took, kNoEndMs) << timeoutMs;
    }
}

TEST(conditionVariableTest, signalWakesTimedWaiter) {
    Zorvek_namespace::mutex m;
    conditionVariable cv;
    bool ready = false;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stackLock sl(&m);
        // The flag changes under the mutex and the waiter checks it before waiting, so a signal
        // that comes before the wait is not lost.
        ready = true;
        cv.signal();
    });
    {
        // This scope ends before the join because the signalling thread needs the mutex to finish;
        // joining while holding it could deadlock.
        stackLock sl(&m);
        const auto start = clk::now();
        while (!ready && msSince(start) < 5000) cv.timedWait(m, 5000);
        EXPECT_TRUE(ready);
        EXPECT_LT(msSince(start), 2000);
    }
    t.join();
}

TEST(eventTest, manualResetStaysSetAutoResetSatisfiesOneWait) {
    // Built with true, the event stays set through any number of waits until it is reset; built
    // with false, the first successful wait takes the signal.
    event manual(true);
    manual.set();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(manual.timedWait(0));
    manual.wait();
    EXPECT_TRUE(manual.timedWait(10));
    EXPECT_TRUE(manual.safeReset());
    EXPECT_FALSE(manual.timedWait(0));

    event automatic(false);
    EXPECT_TRUE(automatic.safeSet());
    EXPECT_TRUE(automatic.timedWait(0));
    EXPECT_FALSE(automatic.timedWait(0));
    automatic.set();
    automatic.wait();
    EXPECT_FALSE(automatic.timedWait(0));
}

TEST(eventTest, timedWaitTimesOutWithinLimitAndWakesOnSet) {
    event e(false);
    auto start = clk::now();
    EXPECT_FALSE(e.timedWait(200));
    long took = msSince(start);
    EXPECT_GE(took, 199);
    EXPECT_LT(took, kNoEndMs);

    std::thread setter([&e] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        e.set();
    });
    start = clk::now();
    EXPECT_TRUE(e.timedWait(5000));
    EXPECT_LT(msSince(start), 2000);
    setter.join();
    EXPECT_FALSE(e.timedWait(0));
}

TEST(eventTest, timedWaitKeepsItsLimitWhileOthersConsumeTheWakeUps) {
    // Every set is taken by a competing waiter or reset before the timed
    // waiter sees it; a false result must still come, and not early. A wait
    // that began again at every set it lost would go on while they come.
    event e(false);
    std::atomic<bool> stop{false};
    // Sets the event and at once tries to take the signal back, so the timed waiter is woken again
    // and again, often for nothing.
    std::thread noise([&] {
        while (!stop) {
            e.set();
            e.timedWait(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int i = 0; i < 5; ++i) {
        const auto start = clk::now();
        const bool got = e.timedWait(100);
        const long took = msSince(start);
        // The waiter may win one of the sets, and then it rightly returns early; only a false
        // result has to last the full limit.
        if (!got) {
            EXPECT_GE(took, 99);
        }
        EXPECT_LT(took, kNoEndMs);
    }
    stop = true;
    noise.join();
}

TEST(waitForMultipleObjectsTest, anyReturnsLowestSignalledAndLeavesTheRest) {
    event events[5] = {event(false), event(false), event(false), event(false), event(false)};
    Win32SyncObject *objects[5];
    for (int i = 0; i < 5; ++i) objects[i] = &events[i];
    events[1].set();
    events[3].set();

    EXPECT_EQ(0, waitForMultipleObjects(5, objects, false, 0)); // no poll at all
    // The result is a position counted from 1, so events[1] gives 2, and 0 is left to mean that
    // the time ran out. The successful wait takes that signal but leaves events[3] set for the
    // call after next.
    EXPECT_EQ(2, waitForMultipleObjects(5, objects, false, 100));
    EXPECT_FALSE(events[1].timedWait(0));
    EXPECT_EQ(4, waitForMultipleObjects(5, objects, false, 100));
    EXPECT_EQ(0, waitForMultipleObjects(5, objects, false, 20));
}

TEST(waitForMultipleObjectsTest, allConsumesObjectsOneByOne) {
    event a(false), b(false);
    Win32SyncObject *objects[2] = {&a, &b};
    a.set();
    const auto start = clk::now();
    EXPECT_EQ(0, waitForMultipleObjects(2, objects, true, 50));
    EXPECT_GE(msSince(start), 50);
    EXPECT_FALSE(a.timedWait(0)); // taken by the pass that found it

    // The pass that timed out kept the signal of a, so a has to be set again before both can be
    // satisfied.
    a.set();
    std::thread setter([&b] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        b.set();
    });
    EXPECT_EQ(1, waitForMultipleObjects(2, objects, true, -1));
    setter.join();
}

TEST(waitForMultipleObjectsTest, mutexIsAcquiredAndFailuresReportMinusOne) {
    Zorvek_namespace::mutex m;
    event e(true);
    Win32SyncObject *objects[2] = {&e, &m};
    EXPECT_EQ(2, waitForMultipleObjects(2, objects, false, 10));
    // Starts as true so that the check below passes only if the other thread really stored a
    // failure.
    std::atomic<bool> otherGot{true};
    std::thread other([&] { otherGot = m.timedLock(0); });
    other.join();
    EXPECT_FALSE(otherGot);
    m.unlock();

    throwingObject bad;
    Win32SyncObject *withBad[2] = {&e, &bad};
    // Since e is not set, the search goes on to the second object, whose exception comes back as
    // -1 instead of leaving the call.
    EXPECT_EQ(-1, waitForMultipleObjects(2, withBad, false, 10));
    EXPECT_EQ(-1, bad.tryWait(0));
    e.set();
    EXPECT_EQ(1, e.tryWait(0));
    // A successful tryWait on a mutex owns it, hence the unlock that follows.
    EXPECT_EQ(1, m.tryWait(0));
    m.unlock();
}

TEST(rwLockTest, readersShareWritersExclude) {
    rwLock l;
    l.readLock();
    std::atomic<bool> secondReader{false};
    std::thread r([&] {
        rwLock::readGuard g(l);
        secondReader = true;
    });
    // Would hang here if a second reader were kept out while this thread still holds its read
    // lock.
    r.join();
    EXPECT_TRUE(secondReader);

    std::atomic<bool> writer{false};
    std::thread w([&] {
        rwLock::writeGuard g(l);
        writer = true;
    });
    // Give the writer time to start waiting; it then keeps a new reader out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<bool> lateReader{false};
    std::thread late([&] {
        rwLock::readGuard g(l);
        lateReader = true;
        // The late reader queued behind the waiting writer, so by the time it gets in the writer
        // must have been through.
        EXPECT_TRUE(writer.load());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // This thread still holds its read lock, so the writer cannot have entered yet, however the
    // threads were scheduled.
    EXPECT_FALSE(writer);
    l.readUnlock();
    w.join();
    late.join();
    EXPECT_TRUE(writer);
    EXPECT_TRUE(lateReader);
}

TEST(rwLockTest, writerBehindWriterGetsTheLock) {
    rwLock l;
    l.writeLock();
    std::atomic<bool> second{false};
    std::thread w([&] {
        l.writeLock();
        second = true;
        l.writeUnlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second);
    l.writeUnlock();
    w.join();
    EXPECT_TRUE(second);
}
