#pragma once

#include <pthread.h>

#include "runtime/threadSafety.h"
#include "runtime/win32SyncObject.h"

namespace Zorvek_namespace {

// A plain, non-recursive POSIX mutex. A thread that locks a mutex it already
// holds blocks forever, and only the holder may unlock it. Any thread may use
// it; lock order between mutexes is set by the structures that own them.
class CAPABILITY("mutex") mutex : public Win32SyncObject {
public:
    mutex();
    ~mutex() override;
    mutex(const mutex &) = delete;
    mutex &operator=(const mutex &) = delete;

    void lock() ACQUIRE();
    void unlock() RELEASE();
    // -1 locks without limit, 0 tries once; otherwise tries every 100 ms,
    // timeoutMs / 100 times (a limit below 100 ms gives up at once).
    bool timedLock(int timeoutMs) TRY_ACQUIRE(true);

    void wait() override ACQUIRE() { lock(); }
    bool wait(int timeoutMs) override TRY_ACQUIRE(true) { return timedLock(timeoutMs); }

    // For conditionVariable, which waits on the raw handle.
    pthread_mutex_t *native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

} // namespace Zorvek_namespace

// Holds a mutex from construction to the end of the scope; the guard of every
// shared structure. The mutex is released also when an exception leaves the
// scope.
class SCOPED_CAPABILITY stackLock {
public:
    explicit stackLock(Zorvek_namespace::mutex *m) ACQUIRE(m) : m_mutex(m) { m_mutex->lock(); }
    explicit stackLock(Zorvek_namespace::mutex &m) ACQUIRE(m) : stackLock(&m) {}
    ~stackLock() RELEASE() {
        try {
            m_mutex->unlock();
        } catch (...) {
        }
    }
    stackLock(const stackLock &) = delete;
    stackLock &operator=(const stackLock &) = delete;

private:
    Zorvek_namespace::mutex *m_mutex;
};
