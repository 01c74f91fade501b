#include "runtime/wakeChannel.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
thread_local std::shared_ptr<wakeChannel> t_current;
thread_local wakeChannel::token_t t_currentToken = 0;
}

wakeChannel::wakeChannel() {
    m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd == -1) throw std::runtime_error("pipeDrivenSignal Could not create signal pipe");
}

wakeChannel::~wakeChannel() {
    if (m_fd != -1) ::close(m_fd);
}

bool wakeChannel::wake(token_t who) noexcept {
    if (who != 0) {
        // Recorded before the pending flag is looked at: a wake that finds
        // the flag raised relies on the owner's drain, which comes before
        // its take of the tokens.
        try {
            stackLock g(m_wokenLock);
            try {
                m_woken.push_back(who);
            } catch (...) {
                m_lostToken = true;
            }
        } catch (...) {
            return false;
        }
    }
    if (m_pending.exchange(true)) return true;
    const uint64_t one = 1;
    for (;;) {
        const ssize_t n = ::write(m_fd, &one, sizeof(one));
        if (n == static_cast<ssize_t>(sizeof(one))) return true;
        if (n == -1 && errno == EINTR) continue;
        // EAGAIN means the counter is at its limit: the channel is readable
        // already, which is all a wake has to achieve.
        if (n == -1 && errno == EAGAIN) return true;
        m_pending.store(false);
        return false;
    }
}

void wakeChannel::wakeEveryone() noexcept {
    try {
        stackLock g(m_wokenLock);
        m_lostToken = true;
    } catch (...) {
    }
    // Recorded before the pending flag is looked at, as a token is.
    wake();
}

void wakeChannel::drain() noexcept {
    uint64_t value = 0;
    for (;;) {
        const ssize_t n = ::read(m_fd, &value, sizeof(value));
        if (n == -1 && errno == EINTR) continue;
        // One read empties an eventfd counter; the next reports EAGAIN.
        if (n != static_cast<ssize_t>(sizeof(value))) break;
    }
    // Cleared only after the read: cleared before it, a wake landing in
    // between would be read away while its flag stayed set, and every later
    // wake would be skipped with nothing left to read. A wake skipped until
    // here happened before this exchange, which takes in what its waker did
    // first, so the owner's look after the drain sees it.
    m_pending.exchange(false, std::memory_order_acq_rel);
}

bool wakeChannel::takeWoken(std::vector<token_t> &into) {
    into.clear();
    stackLock g(m_wokenLock);
    into.swap(m_woken);
    const bool lost = m_lostToken;
    m_lostToken = false;
    return lost;
}

void wakeChannel::setCurrent(std::shared_ptr<wakeChannel> channel) { t_current = std::move(channel); }

std::shared_ptr<wakeChannel> wakeChannel::current() { return t_current; }
wakeChannel *wakeChannel::currentRaw() noexcept { return t_current.get(); }
void wakeChannel::setCurrentToken(token_t token) noexcept { t_currentToken = token; }
wakeChannel::token_t wakeChannel::currentToken() noexcept { return t_currentToken; }
