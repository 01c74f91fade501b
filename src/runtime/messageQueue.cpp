/*
 * Passes copies of records between threads under one lock; push signals after adding, and pop
 * tests for emptiness again after each wake-up.
 */
#include "runtime/messageQueue.h"

namespace Zorvek_logger {

void messageQueue::push(const message &m) {
    stackLock sl(m_lock);
    m_messages.push_back(m);
    m_condition.signal();
}

message messageQueue::pop() {
    stackLock sl(m_lock);
    while (m_messages.empty()) m_condition.wait(m_lock);
    message m = m_messages.front();
    m_messages.pop_front();
    return m;
}

void messageQueue::clear() {
    stackLock sl(m_lock);
    m_messages.clear();
}

} // namespace Zorvek_logger
