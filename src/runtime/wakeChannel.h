#pragma once

#include <atomic>
#include <memory>

// One non-blocking eventfd that wakes a thread out of its readiness wait.
// Many wake-up signals share one channel (a network thread's), so that a
// listener costs no descriptor beyond its own socket. wake and drain may be
// called from any thread and never block; the owner (the thread that waits on
// fd()) drains a shared channel after every wait in which it was readable.
// The descriptor is closed when the last holder of the channel lets it go.
// A wake while an earlier one is still pending (not yet drained) writes
// nothing: thousands of listeners on one thread share one channel, and one
// pending wake already gets the owner out of its wait.
class wakeChannel {
public:
    // Throws "pipeDrivenSignal Could not create signal pipe" when the
    // eventfd cannot be made.
    wakeChannel();
    ~wakeChannel();
    wakeChannel(const wakeChannel &) = delete;
    wakeChannel &operator=(const wakeChannel &) = delete;

    int fd() const { return m_fd; }
    // Makes fd() readable; false when the wake could not be written.
    bool wake() noexcept;
    // Reads until empty, so fd() is no longer readable.
    void drain() noexcept;

    // The calling thread's channel (null when none was set). A network
    // thread sets its own when it starts.
    static void setCurrent(std::shared_ptr<wakeChannel> channel);
    static std::shared_ptr<wakeChannel> current();
    // The same without taking a reference, for a cheap comparison.
    static wakeChannel *currentRaw() noexcept;

private:
    int m_fd = -1;
    std::atomic<bool> m_pending{false}; // a wake was written and not drained
};
