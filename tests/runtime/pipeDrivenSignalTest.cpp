#include <atomic>
#include <chrono>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <thread>
#include <vector>

#include "runtime/mutex.h"
#include "runtime/nullLock.h"
#include "runtime/pipeDrivenSignal.h"
#include "runtime/wakeChannel.h"

namespace {

typedef pipeDrivenSignal<Zorvek_namespace::mutex> mtSignal;

bool readable(int fd, int timeoutMs = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

int openDescriptors() {
    int n = 0;
    DIR *d = ::opendir("/proc/self/fd");
    while (d && ::readdir(d)) ++n;
    if (d) ::closedir(d);
    return n;
}

// Sets a thread's current channel for the lifetime of a scope.
struct currentChannel {
    explicit currentChannel(std::shared_ptr<wakeChannel> c) { wakeChannel::setCurrent(std::move(c)); }
    ~currentChannel() { wakeChannel::setCurrent(nullptr); }
};

} // namespace

TEST(pipeDrivenSignalTest, privateChannelSignalsOnceAndClears) {
    pipeDrivenSignal<nullLock> s;
    const int fd = s.readFd();
    EXPECT_EQ(fd, s.readFd()); // made once
    EXPECT_FALSE(readable(fd));
    s.clearSignal(); // without a signal: must not block

    for (int i = 0; i < 3; ++i) s.signal();
    EXPECT_TRUE(s.isSignalled());
    EXPECT_TRUE(readable(fd));
    s.clearSignal();
    EXPECT_FALSE(s.isSignalled());
    EXPECT_FALSE(readable(fd));

    s.signal(); // a signal after the clear wakes the next wait at once
    EXPECT_TRUE(readable(fd));
}

TEST(pipeDrivenSignalTest, blockedPollWakesWhenAnotherThreadSignals) {
    mtSignal s;
    const int fd = s.readFd();
    std::thread waker([&s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s.signal();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(readable(fd, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    s.clearSignal();
    waker.join();
}

TEST(pipeDrivenSignalTest, manySignalsShareOneChannelWithoutDescriptors) {
    // The owner thread binds every signal to its channel, then waits; other
    // threads signal them. The signals themselves open no descriptor.
    const int count = 2000;
    auto channel = std::make_shared<wakeChannel>();
    std::vector<std::unique_ptr<mtSignal>> signals;
    const int before = openDescriptors();
    {
        currentChannel cc(channel);
        for (int i = 0; i < count; ++i) {
            signals.emplace_back(new mtSignal);
            EXPECT_EQ(channel->fd(), signals.back()->readFd());
        }
    }
    EXPECT_EQ(before, openDescriptors());

    std::vector<std::thread> wakers;
    for (int t = 0; t < 4; ++t) {
        wakers.emplace_back([&signals, t] {
            for (size_t i = t; i < signals.size(); i += 4) {
                signals[i]->signal();
                signals[i]->signal();
            }
        });
    }
    for (auto &w : wakers) w.join();
    EXPECT_TRUE(readable(channel->fd(), 1000));
    channel->drain();
    EXPECT_FALSE(readable(channel->fd()));
    for (auto &s : signals) {
        EXPECT_TRUE(s->isSignalled());
        s->clearSignal();
    }
    // Clearing leaves the shared channel to its owner, and a fresh signal
    // raises it again.
    EXPECT_FALSE(readable(channel->fd()));
    signals[7]->signal();
    EXPECT_TRUE(readable(channel->fd()));
    channel->drain();
}

TEST(pipeDrivenSignalTest, rebindingCarriesAPendingSignal) {
    auto first = std::make_shared<wakeChannel>();
    auto second = std::make_shared<wakeChannel>();
    mtSignal s;

    s.signal(); // nothing bound yet: kept for the channel to come
    {
        currentChannel cc(first);
        EXPECT_EQ(first->fd(), s.readFd());
    }
    EXPECT_TRUE(readable(first->fd()));
    first->drain();

    // Moved to another thread's channel while signalled: raised there too.
    {
        currentChannel cc(second);
        EXPECT_EQ(second->fd(), s.readFd());
    }
    EXPECT_TRUE(readable(second->fd()));
    second->drain();
    s.clearSignal();
    s.signal();
    EXPECT_FALSE(readable(first->fd()));
    EXPECT_TRUE(readable(second->fd()));
    second->drain();

    // A thread without a channel keeps the binding it finds.
    EXPECT_EQ(second->fd(), s.readFd());

    // From a private channel to a shared one.
    mtSignal p;
    const int privateFd = p.readFd();
    EXPECT_NE(privateFd, second->fd());
    p.signal();
    {
        currentChannel cc(second);
        EXPECT_EQ(second->fd(), p.readFd());
    }
    EXPECT_TRUE(readable(second->fd()));
    second->drain();
}

TEST(pipeDrivenSignalTest, wakeChannelNeverBlocks) {
    wakeChannel c;
    c.drain();
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(c.wake());
    EXPECT_TRUE(readable(c.fd()));
    c.drain();
    EXPECT_FALSE(readable(c.fd()));
}

TEST(pipeDrivenSignalTest, signallingASignalledWaiterWritesNothing) {
    auto shared = std::make_shared<wakeChannel>();
    mtSignal s;
    {
        currentChannel cc(shared);
        s.readFd();
    }
    s.signal();
    EXPECT_TRUE(s.isSignalled());
    shared->drain(); // as the owner does after its wait
    s.signal();
    EXPECT_TRUE(s.isSignalled());
    EXPECT_FALSE(readable(shared->fd()));

    // A shared channel is left for its owner to drain.
    s.clearSignal();
    EXPECT_FALSE(s.isSignalled());
    s.signal();
    EXPECT_TRUE(readable(shared->fd()));
    s.clearSignal();
    EXPECT_TRUE(readable(shared->fd()));
    shared->drain();
}

TEST(pipeDrivenSignalTest, noSignalIsLostToAConcurrentClear) {
    // The waiter clears, then waits; signallers keep signalling. Whatever
    // the interleaving, a signal after the clear leaves the flag up and the
    // descriptor readable.
    for (int privateChannel = 0; privateChannel < 2; ++privateChannel) {
        auto shared = std::make_shared<wakeChannel>();
        mtSignal s;
        int fd;
        {
            std::unique_ptr<currentChannel> cc;
            if (!privateChannel) cc = std::make_unique<currentChannel>(shared);
            fd = s.readFd();
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> signallers;
        for (int t = 0; t < 3; ++t)
            signallers.emplace_back([&] {
                while (!stop.load()) s.signal();
            });
        // A shared channel's owner drains after its wait and then looks at
        // its signals, in that order.
        for (int i = 0; i < 2000; ++i) {
            if (!privateChannel) shared->drain();
            s.clearSignal();
            if (!readable(fd, 5000)) {
                ADD_FAILURE() << "a signal after the clear was lost";
                break;
            }
        }
        stop = true;
        for (auto &t : signallers) t.join();
        if (!privateChannel) shared->drain();
        s.clearSignal();
        s.signal();
        EXPECT_TRUE(s.isSignalled());
        EXPECT_TRUE(readable(fd));
    }
}
