#pragma once

#include <pthread.h>

#include "runtime/mutex.h"

// A POSIX condition variable whose timed waits run on the monotonic clock, so
// that setting the calendar clock neither shortens nor stretches a wait.
// Wake-ups without a signal happen: callers test their state in a loop.
class conditionVariable {
public:
    conditionVariable();
    ~conditionVariable();
    conditionVariable(const conditionVariable &) = delete;
    conditionVariable &operator=(const conditionVariable &) = delete;

    void signal();
    void broadcast();
    // The caller holds m; it is released while waiting and held on return.
    void wait(Zorvek_namespace::mutex &m) REQUIRES(m);
    // As wait, for at most timeoutMs (positive); false when the time ran out.
    bool timedWait(Zorvek_namespace::mutex &m, int timeoutMs) REQUIRES(m);

private:
    pthread_cond_t m_cond;
};
