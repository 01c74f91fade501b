#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/mutex.h"

// One non-blocking eventfd that wakes a thread out of its readiness wait.
// Many wake-up signals share one channel (a network thread's), so that a
// listener costs no descriptor beyond its own socket. wake and drain may be
// called from any thread and never block; the owner (the thread that waits on
// fd()) drains a shared channel after every wait in which it was readable.
// The descriptor is closed when the last holder of the channel lets it go.
// A wake while an earlier one is still pending (not yet drained) writes
// nothing: thousands of listeners on one thread share one channel, and one
// pending wake already gets the owner out of its wait.
//
// A wake may name whom it is for (a token the owner handed out, 0 for
// nobody in particular), so that the owner runs only those it woke: the
// tokens are kept in a list under m_wokenLock, which is held for nothing
// else. The owner drains first and then takes the tokens, so a token
// recorded after the take always comes with a wake of its own.
class wakeChannel {
public:
    typedef uint64_t token_t;

    // Throws "pipeDrivenSignal Could not create signal pipe" when the
    // eventfd cannot be made.
    wakeChannel();
    ~wakeChannel();
    wakeChannel(const wakeChannel &) = delete;
    wakeChannel &operator=(const wakeChannel &) = delete;

    int fd() const { return m_fd; }
    // Makes fd() readable and records `who` (unless 0); false when the wake
    // could not be written.
    bool wake(token_t who = 0) noexcept;
    // Wakes the owner for everyone it serves (as when a token is lost).
    void wakeEveryone() noexcept;
    // Reads until empty, so fd() is no longer readable.
    void drain() noexcept;
    // Moves the tokens recorded since the last call into `into` (emptied
    // first). True when a token could not be recorded (no memory): the owner
    // must then treat everyone as woken.
    bool takeWoken(std::vector<token_t> &into);

    // The calling thread's channel (null when none was set). A network
    // thread sets its own when it starts.
    static void setCurrent(std::shared_ptr<wakeChannel> channel);
    static std::shared_ptr<wakeChannel> current();
    // The same without taking a reference, for a cheap comparison.
    static wakeChannel *currentRaw() noexcept;
    // The token a signal that binds on this thread now records: a network
    // thread sets the one of the object whose time slice runs, 0 between.
    static void setCurrentToken(token_t token) noexcept;
    static token_t currentToken() noexcept;

private:
    int m_fd = -1;
    std::atomic<bool> m_pending{false}; // a wake was written and not drained
    Zorvek_namespace::mutex m_wokenLock;
    std::vector<token_t> m_woken GUARDED_BY(m_wokenLock);
    bool m_lostToken GUARDED_BY(m_wokenLock) = false;
};
