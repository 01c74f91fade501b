#pragma once

#include <atomic>
#include <memory>

#include "runtime/mutex.h"
#include "runtime/nullLock.h"
#include "runtime/wakeChannel.h"

// A wake-up flag whose readFd() becomes readable when signalled, to be put
// into the waiting thread's readiness set. The flag rides on a wakeChannel:
// the waiting thread's shared channel when it has one (readFd binds to it),
// else a private channel made on first use. Any number of signals between two
// clears wake the waiter once. A signal bound on a network thread during a
// time slice also carries that object's token, so the thread runs only the
// object the signal was for (see wakeChannel).
//
// m_lock guards the binding (m_channel, m_token) and serialises raising the
// flag with the channel write, so the channel is written only when the flag
// goes from false to true. m_signalled and m_private are atomics: a signal
// that finds the flag already raised and clearSignal of a shared channel's
// signal take no lock. The binding is changed only by the waiting thread
// (readFd), so that thread may read it without the lock.
// pipeDrivenSignal<Zorvek_namespace::mutex> may be signalled and cleared from
// any thread; pipeDrivenSignal<nullLock> only under a lock of its owner.
// readFd is called by the waiting thread. A shared channel is drained by its
// owner, a private one by clearSignal; the channel is released with the last
// signal holding it.
template <typename L>
class pipeDrivenSignal {
public:
    pipeDrivenSignal() {}
    pipeDrivenSignal(const pipeDrivenSignal &) = delete;
    pipeDrivenSignal &operator=(const pipeDrivenSignal &) = delete;

    void signal() noexcept {
        // A writer signals thousands of waiters per write, most of them
        // still signalled from the last one: those cost no lock.
        if (m_signalled.load(std::memory_order_acquire)) return;
        try {
            guard g(m_lock);
            if (m_signalled.exchange(true, std::memory_order_acq_rel)) return;
            // Without a channel the flag is raised on the channel once one
            // is bound.
            if (m_channel && !m_channel->wake(m_token)) m_signalled.store(false, std::memory_order_release);
        } catch (...) {
        }
    }

    // Raises the flag and wakes the waiter even when the flag was up
    // already: for what the waiter must see at once whatever it waits for
    // now (a kick, its stream's death, its source leaving or coming back).
    void signalAlways() noexcept {
        try {
            guard g(m_lock);
            m_signalled.store(true, std::memory_order_release);
            if (m_channel) m_channel->wake(m_token);
        } catch (...) {
        }
    }

    void clearSignal() noexcept {
        // A shared channel is drained by its owner, so lowering the flag is
        // all there is to do. A private one is drained here, under the lock
        // together with the flag, so no signal falls between the two.
        if (!m_private.load(std::memory_order_acquire)) {
            m_signalled.store(false, std::memory_order_release);
            return;
        }
        try {
            guard g(m_lock);
            m_signalled.store(false, std::memory_order_release);
            if (m_channel) m_channel->drain();
        } catch (...) {
        }
    }

    // Takes the lock, so that a waiter that sees the flag up knows its
    // signaller is done with the object (and may delete it).
    bool isSignalled() noexcept {
        try {
            guard g(m_lock);
            return m_signalled.load(std::memory_order_acquire);
        } catch (...) {
            return false;
        }
    }

    // Throws "pipeDrivenSignal Could not create signal pipe" when a private
    // channel is needed and cannot be made.
    int readFd() {
        // Only this (the waiting) thread binds, so it may look at its own
        // binding without the lock; rebinding takes it.
        wakeChannel *const raw = wakeChannel::currentRaw();
        const wakeChannel::token_t token = wakeChannel::currentToken();
        if (raw && boundTo(raw, token)) return raw->fd();
        guard g(m_lock);
        std::shared_ptr<wakeChannel> cur = wakeChannel::current();
        if (cur) {
            if (cur != m_channel || token != m_token) bind(std::move(cur), false, token);
        } else if (!m_channel) {
            bind(std::make_shared<wakeChannel>(), true, 0);
        }
        return m_channel->fd();
    }

private:
    struct SCOPED_CAPABILITY guard {
        explicit guard(L &l) ACQUIRE(l) : m_l(l) { m_l.lock(); }
        ~guard() RELEASE() {
            try {
                m_l.unlock();
            } catch (...) {
            }
        }
        L &m_l;
    };

    // Unlocked: only the waiting thread, the caller, ever changes the
    // binding, so its own look at it cannot race with a change.
    bool boundTo(const wakeChannel *channel, wakeChannel::token_t token) const NO_THREAD_SAFETY_ANALYSIS {
        return channel == m_channel.get() && token == m_token;
    }

    void bind(std::shared_ptr<wakeChannel> channel, bool isPrivate, wakeChannel::token_t token) REQUIRES(m_lock) {
        m_channel = std::move(channel);
        m_token = token;
        m_private.store(isPrivate, std::memory_order_release);
        if (m_signalled.load(std::memory_order_acquire) && !m_channel->wake(m_token))
            m_signalled.store(false, std::memory_order_release);
    }

    L m_lock;
    std::atomic<bool> m_signalled{false};
    std::atomic<bool> m_private{false};
    std::shared_ptr<wakeChannel> m_channel GUARDED_BY(m_lock);
    wakeChannel::token_t m_token GUARDED_BY(m_lock) = 0;
};
