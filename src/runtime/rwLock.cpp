/*
 * Keeps the holder count and the writer flag under one inner mutex and parks blocked readers and
 * writers on a condition each.
 */
#include "runtime/rwLock.h"

void rwLock::readLock() {
    stackLock sl(m_lock);
    while (m_count < 0 || m_writerWaiting) m_readerCondition.wait(m_lock);
    ++m_count;
}

void rwLock::readUnlock() {
    stackLock sl(m_lock);
    --m_count;
    if (m_count == 0 && m_writerWaiting) m_writerCondition.signal();
}

void rwLock::writeLock() {
    stackLock sl(m_lock);
    while (m_count != 0) {
        // Set on each pass, because another writer's lock or unlock may have cleared it during the
        // wait.
        m_writerWaiting = true;
        m_writerCondition.wait(m_lock);
    }
    m_count = -1;
    m_writerWaiting = false;
}

void rwLock::writeUnlock() {
    stackLock sl(m_lock);
    m_writerWaiting = false;
    m_count = 0;
    m_readerCondition.broadcast();
    m_writerCondition.signal();
}
