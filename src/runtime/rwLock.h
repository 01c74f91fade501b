#pragma once

#include <cstdint>

#include "runtime/conditionVariable.h"
#include "runtime/mutex.h"

// A reader-writer lock in which a waiting writer keeps new readers out.
// Any thread may use it; m_lock guards m_count and m_writerWaiting.
class rwLock {
public:
    rwLock() {}
    rwLock(const rwLock &) = delete;
    rwLock &operator=(const rwLock &) = delete;

    void readLock();
    void readUnlock();
    void writeLock();
    void writeUnlock();

    // Holds the read lock for the lifetime of a scope.
    class readGuard {
    public:
        explicit readGuard(rwLock &l) : m_l(l) { m_l.readLock(); }
        ~readGuard() {
            try {
                m_l.readUnlock();
            } catch (...) {
            }
        }
        readGuard(const readGuard &) = delete;
        readGuard &operator=(const readGuard &) = delete;

    private:
        rwLock &m_l;
    };

    // Holds the write lock for the lifetime of a scope.
    class writeGuard {
    public:
        explicit writeGuard(rwLock &l) : m_l(l) { m_l.writeLock(); }
        ~writeGuard() {
            try {
                m_l.writeUnlock();
            } catch (...) {
            }
        }
        writeGuard(const writeGuard &) = delete;
        writeGuard &operator=(const writeGuard &) = delete;

    private:
        rwLock &m_l;
    };

private:
    Zorvek_namespace::mutex m_lock;
    conditionVariable m_writerCondition;
    conditionVariable m_readerCondition;
    int32_t m_count = 0; // readers holding it; -1 while a writer does
    bool m_writerWaiting = false;
};
