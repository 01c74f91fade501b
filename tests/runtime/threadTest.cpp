/*
 * Takes Tthread through start, double start, join, restart and destruction, with a body given
 * either as an overridden operator() or as a plain function. The bodies report through atomics
 * that the test reads after joining. The last test depends on order: signals are blocked first,
 * then the waiting thread starts, then the signal is sent.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "runtime/event.h"
#include "runtime/thread.h"

namespace {

std::atomic<int> g_runs{0};
long countRun() {
    ++g_runs;
    return 0;
}

// A body that waits for its event, so the test controls when it ends.
class gatedBody : public Tthread<vthread_stub> {
public:
    // The event stays set, so it does not matter whether the test opens it before or after the
    // body begins to wait.
    event go{true};
    std::atomic<int> runs{0};
    std::atomic<bool> allBlocked{false};
    int operator()() override {
        sigset_t current;
        // With a null new set this only reads the thread's current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &current);
        bool all = true;
        for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2}) {
            all = all && sigismember(&current, sig) == 1;
        }
        allBlocked = all;
        go.wait();
        ++runs;
        return 7;
    }
};

std::atomic<int> g_caught{0};
long waitForUsr1() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    // If the signal never arrives, sigtimedwait gives -1 after five seconds instead of hanging the
    // test.
    timespec limit{5, 0};
    g_caught = sigtimedwait(&set, nullptr, &limit);
    return 0;
}

} // namespace

TEST(threadTest, startTwiceThrowsAndLeavesTheRunningThread) {
    gatedBody t;
    t.start();
    try {
        t.start();
        FAIL() << "second start did not throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("thread::start() - Already exists", e.what());
    }
    // The refused second start must leave the first thread running and still joinable.
    EXPECT_TRUE(t.started());
    t.go.set();
    t.join();
    EXPECT_FALSE(t.started());
    EXPECT_EQ(1, t.runs.load());
    EXPECT_TRUE(t.allBlocked.load());
}

TEST(threadTest, restartAfterJoinAndFunctionBody) {
    g_runs = 0;
    Tthread<threadFunction> t(&countRun);
    for (int i = 0; i < 3; ++i) {
        t.start();
        t.join();
    }
    EXPECT_EQ(3, g_runs.load());

    // Destroying a started thread that has ended by itself joins it.
    {
        Tthread<threadFunction> once(&countRun);
        once.start();
    }
    EXPECT_EQ(4, g_runs.load());

    // One that was never started does not wait.
    const auto start = std::chrono::steady_clock::now();
    { gatedBody never; }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(threadTest, signalGoesToTheThreadThatWaitsForIt) {
    // Must come before the thread starts, which inherits the mask, and before the kill: an
    // unblocked SIGUSR1 would end the process by default.
    ASSERT_EQ(0, blockSignals());
    g_caught = 0;
    Tthread<threadFunction> waiter(&waitForUsr1);
    waiter.start();
    // Not needed for correctness, since a blocked signal stays pending until sigtimedwait collects
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(0, ::kill(::getpid(), SIGUSR1));
    waiter.join();
    EXPECT_EQ(SIGUSR1, g_caught.load());
}
