#pragma once

#include <cstdint>
#include <shared_mutex>

#include "runtime/conditionVariable.h"
#include "runtime/mutex.h"
#include "runtime/threadSafety.h"

// The two reader-writer locks and the guards that hold them for a scope.
// Any thread may use them.

// Holds a reader-writer lock shared for the lifetime of a scope.
template <typename L>
class SCOPED_CAPABILITY sharedReadGuard {
public:
    explicit sharedReadGuard(L &l) ACQUIRE_SHARED(l) : m_l(l) { m_l.readLock(); }
    ~sharedReadGuard() RELEASE() {
        try {
            m_l.readUnlock();
        } catch (...) {
        }
    }
    sharedReadGuard(const sharedReadGuard &) = delete;
    sharedReadGuard &operator=(const sharedReadGuard &) = delete;

private:
    L &m_l;
};

// Holds a reader-writer lock exclusively for the lifetime of a scope.
template <typename L>
class SCOPED_CAPABILITY sharedWriteGuard {
public:
    explicit sharedWriteGuard(L &l) ACQUIRE(l) : m_l(l) { m_l.writeLock(); }
    ~sharedWriteGuard() RELEASE() {
        try {
            m_l.writeUnlock();
        } catch (...) {
        }
    }
    sharedWriteGuard(const sharedWriteGuard &) = delete;
    sharedWriteGuard &operator=(const sharedWriteGuard &) = delete;

private:
    L &m_l;
};

// A waiting writer keeps new readers out, so writers are never starved.
class CAPABILITY("mutex") rwLock {
public:
    rwLock() {}
    rwLock(const rwLock &) = delete;
    rwLock &operator=(const rwLock &) = delete;

    void readLock() ACQUIRE_SHARED();
    void readUnlock() RELEASE_SHARED();
    void writeLock() ACQUIRE();
    void writeUnlock() RELEASE();

    typedef sharedReadGuard<rwLock> readGuard;
    typedef sharedWriteGuard<rwLock> writeGuard;

private:
    Zorvek_namespace::mutex m_lock;
    conditionVariable m_writerCondition;
    conditionVariable m_readerCondition;
    int32_t m_count GUARDED_BY(m_lock) = 0; // readers holding it; -1 while a writer does
    bool m_writerWaiting GUARDED_BY(m_lock) = false;
};

// For data read on every request and written rarely: readers take it
// without queueing on an inner mutex (std::shared_mutex), at the price that
// a waiting writer does not keep new readers out.
class CAPABILITY("mutex") sharedMutex {
public:
    sharedMutex() {}
    sharedMutex(const sharedMutex &) = delete;
    sharedMutex &operator=(const sharedMutex &) = delete;

    void readLock() ACQUIRE_SHARED() { m_mutex.lock_shared(); }
    void readUnlock() RELEASE_SHARED() { m_mutex.unlock_shared(); }
    void writeLock() ACQUIRE() { m_mutex.lock(); }
    void writeUnlock() RELEASE() { m_mutex.unlock(); }

    typedef sharedReadGuard<sharedMutex> readGuard;
    typedef sharedWriteGuard<sharedMutex> writeGuard;

private:
    std::shared_mutex m_mutex;
};
