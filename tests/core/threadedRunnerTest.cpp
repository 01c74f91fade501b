#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/logCapture.h"
#include "core/runnable.h"
#include "core/threadedRunner.h"
#include "runtime/mutex.h"
#include "runtime/pipeDrivenSignal.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// What the test objects did, shared with the test body.
struct journal {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<clock_type::time_point> times; // of each call
    std::atomic<int> deleted{0};

    void add(const std::string &what)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(what);
        times.push_back(clock_type::now());
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
    size_t count(const std::string &what)
    {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), what));
    }
    // The shortest time between two calls named `what`.
    std::chrono::microseconds shortestGap(const std::string &what)
    {
        std::lock_guard<std::mutex> g(lock);
        std::chrono::microseconds shortest = std::chrono::microseconds::max();
        clock_type::time_point last{};
        bool seen = false;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i] != what) continue;
            if (seen)
                shortest = std::min(shortest, std::chrono::duration_cast<std::chrono::microseconds>(times[i] - last));
            last = times[i];
            seen = true;
        }
        return shortest;
    }
};

// A runnable whose time slices follow a script of results; after the script
// it repeats the last entry.
class scripted : public runnable {
public:
    scripted(journal &j, std::string tag, std::vector<timeSliceResult> script)
        : m_journal(j), m_tag(std::move(tag)), m_script(std::move(script))
    {
    }
    ~scripted() override { ++m_journal.deleted; m_journal.add(m_tag + ":deleted"); }

    timeSliceResult timeSlice() override
    {
        m_journal.add(m_tag);
        const size_t i = m_calls < m_script.size() ? m_calls : m_script.size() - 1;
        ++m_calls;
        if (m_throwAt && m_calls == m_throwAt) throw std::runtime_error(m_tag + " failed on purpose");
        // The script's deadlines count from the slice that returns them.
        timeSliceResult r = m_script[i];
        if (r.m_deadline > 0) r.m_deadline += serverClock::steadyMs();
        return r;
    }
    uniString::utf8 name() const override { return "scripted"; }

    size_t m_throwAt = 0;

private:
    journal &m_journal;
    std::string m_tag;
    std::vector<timeSliceResult> m_script;
    size_t m_calls = 0;
};

runnable::timeSliceResult waitFor(int64_t seconds, int64_t micros = 0)
{
    runnable::timeSliceResult r;
    r.m_deadline = seconds * 1000 + micros / 1000; // from the slice on, see scripted
    return r;
}

runnable::timeSliceResult done() { return runnable::timeSliceResult::done(); }

runnable::timeSliceResult again() { return runnable::timeSliceResult::runAgain(); }

template <typename Pred>
bool eventually(Pred pred, int timeoutMs = 3000)
{
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeoutMs);
    while (clock_type::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

} // namespace

TEST(threadedRunnerTest, schedulingPicksLeastLoadedAndFallsBack)
{
    journal j;
    scripted *orphan = new scripted(j, "orphan", {done()});
    EXPECT_FALSE(threadedRunner::scheduleRunnable(orphan)); // no runner: the caller keeps it
    delete orphan;

    threadedRunner a, b; // not started: work only queues
    EXPECT_EQ(0u, a.load());

    ASSERT_TRUE(threadedRunner::scheduleRunnable(new scripted(j, "x1", {done()})));
    EXPECT_EQ(1u, a.load()); // tie: the first runner
    EXPECT_EQ(0u, b.load());
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new scripted(j, "x2", {done()})));
    EXPECT_EQ(1u, b.load()); // least loaded
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new scripted(j, "x3", {done()})));
    EXPECT_EQ(2u, a.load());

    b.stop(true); // b refuses even though it is the least loaded now
    scripted *never = new scripted(j, "never", {done()});
    EXPECT_FALSE(b.addRunnable(never));
    delete never;
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new scripted(j, "x4", {done()})));
    EXPECT_EQ(3u, a.load());
    EXPECT_EQ(1u, b.load());

    a.stop(true);
    scripted *refused = new scripted(j, "refused", {done()});
    EXPECT_FALSE(threadedRunner::scheduleRunnable(refused));
    delete refused;
    EXPECT_FALSE(threadedRunner::scheduleRunnable(nullptr));
}

TEST(threadedRunnerTest, runAgainRepeatsAtOnceAndDoneIsDeletedAfterThePass)
{
    journal j;
    threadedRunner runner;
    // first: twice "again" then done; second: waits; both added in one step
    scripted *first = new scripted(j, "first", {again(), again(), done()});
    scripted *second = new scripted(j, "second", {waitFor(0, 20000)});
    std::set<runnable *> both{first, second};
    ASSERT_TRUE(runner.addRunnables(both));
    runner.start();

    ASSERT_TRUE(eventually([&] { return j.deleted.load() == 1; }));
    const std::vector<std::string> calls = j.snapshot();
    // The three calls of "first" come back to back, and its deletion comes
    // only after the pass (the pass's other object ran before it).
    std::vector<std::string> firstRun;
    for (const std::string &c : calls)
        if (c.rfind("first", 0) == 0) firstRun.push_back(c);
    ASSERT_EQ((std::vector<std::string>{"first", "first", "first", "first:deleted"}), firstRun);
    size_t f = 0;
    while (calls[f] != "first") ++f;
    EXPECT_EQ("first", calls[f + 1]);
    EXPECT_EQ("first", calls[f + 2]);
    size_t del = f;
    while (calls[del] != "first:deleted") ++del;
    bool secondBetween = false;
    for (size_t i = f; i < del; ++i) secondBetween |= calls[i] == "second";
    EXPECT_TRUE(secondBetween);

    runner.stop(true);
    runner.join();
    EXPECT_EQ(2, j.deleted.load()); // the stopped thread deleted the rest
    scripted *late = new scripted(j, "late", {done()});
    EXPECT_FALSE(runner.addRunnable(late));
    delete late;
}

TEST(threadedRunnerTest, eachObjectRunsWhenItsOwnTimeoutComes)
{
    journal j;
    threadedRunner runner;
    ASSERT_TRUE(runner.addRunnable(new scripted(j, "short", {waitFor(0, 20000)})));  // 20 ms
    ASSERT_TRUE(runner.addRunnable(new scripted(j, "long", {waitFor(0, 300000)})));  // 300 ms
    runner.start();
    ASSERT_TRUE(eventually([&] { return j.count("long") >= 3; }, 30000));
    runner.stop(true);
    runner.join();
    // Each waits its own timeout at least, however late the thread comes:
    // the thread does not spin, and the long one is not run on the short
    // one's passes. (A deadline may be counted in whole milliseconds.)
    EXPECT_GE(j.shortestGap("short"), std::chrono::milliseconds(19));
    EXPECT_GE(j.shortestGap("long"), std::chrono::milliseconds(299));
    // The thread wakes for the earlier timeout: about 15 short runs to a
    // long one, 2 even on a thread kept waiting far past its deadlines.
    EXPECT_GE(j.count("short"), 2 * j.count("long"));
}

// Many objects wait on descriptors of their own; one becoming readable, or
// one object's signal, runs that object and no other.
TEST(threadedRunnerTest, aPassRunsOnlyTheObjectsThatAreDue)
{
    class waiter : public runnable {
    public:
        waiter(journal &j, std::string tag, int fd) : m_journal(j), m_tag(std::move(tag)), m_fd(fd) {}
        ~waiter() override { ++m_journal.deleted; }
        timeSliceResult timeSlice() override
        {
            m_journal.add(m_tag);
            char c;
            while (::recv(m_fd, &c, 1, MSG_DONTWAIT) == 1) {
            }
            m_signal.clearSignal();
            timeSliceResult r = timeSliceResult::waitReadableUntil(m_fd, 0);
            r.m_readSet.insert(m_signal.readFd());
            return r;
        }
        uniString::utf8 name() const override { return "waiter"; }
        pipeDrivenSignal<Zorvek_namespace::mutex> m_signal;

    private:
        journal &m_journal;
        std::string m_tag;
        int m_fd;
    };

    journal j;
    const int kObjects = 50;
    std::vector<int> ours, theirs;
    std::vector<waiter *> waiters;
    threadedRunner runner;
    for (int i = 0; i < kObjects; ++i) {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ours.push_back(fds[0]);
        theirs.push_back(fds[1]);
        waiters.push_back(new waiter(j, "w" + std::to_string(i), fds[1]));
        ASSERT_TRUE(runner.addRunnable(waiters.back()));
    }
    runner.start();
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == static_cast<size_t>(kObjects); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(static_cast<size_t>(kObjects), j.snapshot().size()); // nothing due: nobody ran again

    ASSERT_EQ(1, ::write(ours[7], "x", 1));
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == kObjects + 1u; }));
    waiters[23]->m_signal.signal();
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == kObjects + 2u; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::string> calls = j.snapshot();
    ASSERT_EQ(kObjects + 2u, calls.size());
    EXPECT_EQ("w7", calls[kObjects]);
    EXPECT_EQ("w23", calls[kObjects + 1]);

    runner.stop(true);
    runner.join();
    for (int fd : ours) ::close(fd);
    for (int fd : theirs) ::close(fd);
}

// A signal that outlives the object that waited on it names an id the
// thread no longer knows: it is ignored, and no other object runs for it.
TEST(threadedRunnerTest, aSignalForAnObjectThatIsGoneIsIgnored)
{
    pipeDrivenSignal<Zorvek_namespace::mutex> outliving;
    class binder : public runnable {
    public:
        binder(journal &j, pipeDrivenSignal<Zorvek_namespace::mutex> &s) : m_journal(j), m_signal(s) {}
        ~binder() override { ++m_journal.deleted; }
        timeSliceResult timeSlice() override
        {
            m_journal.add("binder");
            if (m_calls++ == 0) return timeSliceResult::waitReadableUntil(m_signal.readFd(), 0);
            return timeSliceResult::done();
        }
        uniString::utf8 name() const override { return "binder"; }

    private:
        journal &m_journal;
        pipeDrivenSignal<Zorvek_namespace::mutex> &m_signal;
        int m_calls = 0;
    };

    journal j;
    threadedRunner runner;
    ASSERT_TRUE(runner.addRunnable(new binder(j, outliving)));
    ASSERT_TRUE(runner.addRunnable(new scripted(j, "bystander", {runnable::timeSliceResult()})));
    runner.start();
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 2; }));
    outliving.signal(); // runs the binder, which ends
    ASSERT_TRUE(eventually([&] { return j.deleted.load() == 1; }));
    outliving.clearSignal();
    outliving.signal(); // for nobody now
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::string> calls = j.snapshot();
    EXPECT_EQ(3u, calls.size());
    runner.stop(true);
    runner.join();
}

TEST(threadedRunnerTest, wakesForNewWorkAndForASignalFromAnotherThread)
{
    journal j;
    threadedRunner runner;
    // Waits on its descriptor only, without a timeout.
    class sleeper : public runnable {
    public:
        explicit sleeper(journal &j) : m_journal(j) {}
        ~sleeper() override { ++m_journal.deleted; }
        timeSliceResult timeSlice() override
        {
            if (m_signal.isSignalled()) {
                m_journal.add("woken");
                return timeSliceResult::done();
            }
            m_journal.add("sleeping");
            return timeSliceResult::waitReadableUntil(m_signal.readFd(), 0);
        }
        uniString::utf8 name() const override { return "sleeper"; }
        pipeDrivenSignal<Zorvek_namespace::mutex> m_signal;

    private:
        journal &m_journal;
    };

    sleeper *s = new sleeper(j);
    ASSERT_TRUE(runner.addRunnable(s));
    runner.start();
    ASSERT_TRUE(eventually([&] { return !j.snapshot().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, j.snapshot().size()); // it sleeps: no timeout, nothing ready

    // New work wakes the thread at once.
    const auto before = clock_type::now();
    ASSERT_TRUE(runner.addRunnable(new scripted(j, "newcomer", {done()})));
    ASSERT_TRUE(eventually([&] { return j.deleted.load() == 1; }, 1000));
    EXPECT_LT(clock_type::now() - before, std::chrono::milliseconds(500));

    std::thread other([s] { s->m_signal.signal(); });
    other.join();
    ASSERT_TRUE(eventually([&] { return j.deleted.load() == 2; }, 1000));
    const std::vector<std::string> calls = j.snapshot();
    EXPECT_EQ("woken", calls.back());

    // The thread is quiet again afterwards: the shared channel was drained.
    const size_t settled = j.snapshot().size();
    ASSERT_TRUE(runner.addRunnable(new scripted(j, "idle", {runnable::timeSliceResult()})));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_LE(j.snapshot().size(), settled + 2);
}

TEST(threadedRunnerTest, aThrowingTimeSliceIsLoggedAndOnlyThatObjectGoes)
{
    testSupport::logCapture log;
    journal j;
    {
        threadedRunner runner;
        scripted *bad = new scripted(j, "bad", {waitFor(0, 10000)});
        bad->m_throwAt = 2;
        ASSERT_TRUE(runner.addRunnable(bad));
        ASSERT_TRUE(runner.addRunnable(new scripted(j, "good", {waitFor(0, 10000)})));
        runner.start();
        ASSERT_TRUE(log.waitFor("bad failed on purpose", 'E'));
        ASSERT_TRUE(eventually([&] { return j.deleted.load() == 1; }));
        const size_t goodBefore = j.snapshot().size();
        ASSERT_TRUE(eventually([&] { return j.snapshot().size() > goodBefore + 2; })); // still running
        EXPECT_EQ(1u, runner.load());
    } // destroying a running runner stops, joins and deletes the rest
    EXPECT_EQ(2, j.deleted.load());
}

TEST(threadedRunnerTest, anUnknownExceptionEndsTheThreadAndItsObjects)
{
    testSupport::logCapture log;
    journal j;
    class thrower : public runnable {
    public:
        timeSliceResult timeSlice() override { throw 42; }
        uniString::utf8 name() const override { return "thrower"; }
    };
    threadedRunner runner;
    ASSERT_TRUE(runner.addRunnable(new scripted(j, "bystander", {waitFor(0, 10000)})));
    ASSERT_TRUE(runner.addRunnable(new thrower()));
    runner.start();
    ASSERT_TRUE(log.waitFor("[THREADRUNNER] Unknown exception", 'E'));
    ASSERT_TRUE(eventually([&] { return j.deleted.load() == 1; }));
    // A dead loop takes no more work.
    scripted *late = new scripted(j, "late", {done()});
    EXPECT_FALSE(runner.addRunnable(late));
    delete late;
    runner.join();
}

TEST(threadedRunnerTest, descriptorsAbove1023AreWaitedOn)
{
    rlimit lim{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &lim));
    const rlim_t want = 2048;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) GTEST_SKIP() << "descriptor limit too low";
    const rlimit saved = lim;
    if (lim.rlim_cur < want) {
        lim.rlim_cur = want;
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lim));
    }

    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    const int high = 1500;
    ASSERT_EQ(high, ::dup2(fds[0], high));
    ::close(fds[0]);

    // Done once its high descriptor has data; no timeout of its own.
    static std::atomic<bool> got{false};
    class highReader : public runnable {
    public:
        highReader(int fd, std::atomic<bool> &flag) : m_fd(fd), m_got(flag) {}
        timeSliceResult timeSlice() override
        {
            char c;
            if (::recv(m_fd, &c, 1, MSG_DONTWAIT) == 1) {
                m_got = true;
                return timeSliceResult::done();
            }
            return timeSliceResult::waitReadableUntil(m_fd, 0);
        }
        uniString::utf8 name() const override { return "highReader"; }
    private:
        int m_fd;
        std::atomic<bool> &m_got;
    };
    {
        threadedRunner runner;
        ASSERT_TRUE(runner.addRunnable(new highReader(high, got)));
        runner.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(1, ::write(fds[1], "x", 1));
        EXPECT_TRUE(eventually([] { return got.load(); }, 2000));
    }
    ::close(high);
    ::close(fds[1]);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}
