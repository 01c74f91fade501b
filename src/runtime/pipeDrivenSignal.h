#pragma once

#include <memory>

#include "runtime/mutex.h"
#include "runtime/nullLock.h"
#include "runtime/wakeChannel.h"

// A wake-up flag whose readFd() becomes readable when signalled, to be put
// into the waiting thread's readiness set. The flag rides on a wakeChannel:
// the waiting thread's shared channel when it has one (readFd binds to it),
// else a private channel made on first use. Any number of signals between two
// clears wake the waiter once.
//
// m_lock guards every field. pipeDrivenSignal<Zorvek_namespace::mutex> may be
// signalled and cleared from any thread; pipeDrivenSignal<nullLock> only under
// a lock of its owner. readFd is called by the waiting thread. A shared
// channel is drained by its owner, a private one by clearSignal; the channel
// is released with the last signal holding it.
template <typename L>
class pipeDrivenSignal {
public:
    pipeDrivenSignal() {}
    pipeDrivenSignal(const pipeDrivenSignal &) = delete;
    pipeDrivenSignal &operator=(const pipeDrivenSignal &) = delete;

    void signal() noexcept {
        try {
            guard g(m_lock);
            if (m_signalled) return;
            if (!m_channel) {
                m_signalled = true; // raised on the channel once one is bound
            } else if (m_channel->wake()) {
                m_signalled = true;
            }
        } catch (...) {
        }
    }

    void clearSignal() noexcept {
        try {
            guard g(m_lock);
            m_signalled = false;
            if (m_private && m_channel) m_channel->drain();
        } catch (...) {
        }
    }

    bool isSignalled() noexcept {
        try {
            guard g(m_lock);
            return m_signalled;
        } catch (...) {
            return false;
        }
    }

    // Throws "pipeDrivenSignal Could not create signal pipe" when a private
    // channel is needed and cannot be made.
    int readFd() {
        guard g(m_lock);
        std::shared_ptr<wakeChannel> cur = wakeChannel::current();
        if (cur) {
            if (cur != m_channel) bind(std::move(cur), false);
        } else if (!m_channel) {
            bind(std::make_shared<wakeChannel>(), true);
        }
        return m_channel->fd();
    }

private:
    struct guard {
        explicit guard(L &l) : m_l(l) { m_l.lock(); }
        ~guard() {
            try {
                m_l.unlock();
            } catch (...) {
            }
        }
        L &m_l;
    };

    void bind(std::shared_ptr<wakeChannel> channel, bool isPrivate) {
        m_channel = std::move(channel);
        m_private = isPrivate;
        if (m_signalled && !m_channel->wake()) m_signalled = false;
    }

    L m_lock;
    bool m_signalled = false;
    bool m_private = false;
    std::shared_ptr<wakeChannel> m_channel;
};
