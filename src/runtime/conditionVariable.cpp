/*
 * Wraps a pthread condition variable and turns failing waits and signals into std::runtime_error.
 * The constructor binds it to the monotonic clock and timedWait computes its absolute deadline on
 * that same clock, so the two must change together. Both waits need the caller's mutex held, since
 * they pass its native handle to pthread.
 */
#include "runtime/conditionVariable.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>

conditionVariable::conditionVariable() {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        throw std::runtime_error("Could not create conditionVariable");
    }
    const bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                    pthread_cond_init(&m_cond, &attr) == 0;
    // pthread_cond_init has finished with the attributes by now, so they are destroyed on success
    // and failure alike, before the throw.
    pthread_condattr_destroy(&attr);
    if (!ok) throw std::runtime_error("Could not create conditionVariable");
}

conditionVariable::~conditionVariable() { pthread_cond_destroy(&m_cond); }

void conditionVariable::signal() {
    if (pthread_cond_signal(&m_cond) != 0) {
        throw std::runtime_error("Could not signal condition variable");
    }
}

void conditionVariable::broadcast() {
    if (pthread_cond_broadcast(&m_cond) != 0) {
        throw std::runtime_error("Could not broadcast on condition variable");
    }
}

void conditionVariable::wait(Zorvek_namespace::mutex &m) {
    if (pthread_cond_wait(&m_cond, m.native()) != 0) {
        throw std::runtime_error("Could not wait on condition variable");
    }
}

bool conditionVariable::timedWait(Zorvek_namespace::mutex &m, int timeoutMs) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    // tv_nsec must stay below one second or the wait fails with EINVAL. For 1500 ms starting at
    // 700000000 ns, the sum 1200000000 becomes one more second and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    const int rc = pthread_cond_timedwait(&m_cond, m.native(), &deadline);
    if (rc == 0) return true;
    if (rc == ETIMEDOUT) return false;
    throw std::runtime_error("timedWait error");
}
