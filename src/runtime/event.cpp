/*
 * Builds an event from a flag, a mutex and a condition variable. Setting raises the flag and wakes
 * the waiters; the waits test the flag under the lock and, with automatic reset, clear it before
 * leaving, so one set lets a single waiter through.
 */
#include "runtime/event.h"

#include <chrono>

event::event(bool manualReset) : m_manualReset(manualReset) {}

void event::set() {
    stackLock sl(m_lock);
    m_signalled = true;
    // All waiters wake, but with automatic reset the first to retake the lock clears the flag and
    // the rest wait on.
    m_condition.broadcast();
}

void event::reset() {
    stackLock sl(m_lock);
    m_signalled = false;
}

bool event::safeSet() noexcept {
    try {
        set();
        return true;
    } catch (...) {
        return false;
    }
}

bool event::safeReset() noexcept {
    try {
        reset();
        return true;
    } catch (...) {
        return false;
    }
}

void event::wait() {
    stackLock sl(m_lock);
    while (!m_signalled) m_condition.wait(m_lock);
    if (!m_manualReset) m_signalled = false;
}

bool event::timedWait(int timeoutMs) {
    if (timeoutMs == -1) {
        wait();
        return true;
    }
    stackLock sl(m_lock);
    if (timeoutMs == 0) {
        const bool was = m_signalled;
        if (was && !m_manualReset) m_signalled = false;
        return was;
    }
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (m_signalled) {
            if (!m_manualReset) m_signalled = false;
            return true;
        }
        // Recomputed on each pass, so a wake-up without the flag does not lengthen the total wait.
        // The cast drops fractions: less than 1 ms left counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        if (!m_condition.timedWait(m_lock, static_cast<int>(left))) return false;
    }
}
