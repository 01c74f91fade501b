#pragma once
// A double-ended queue that any thread may use: every operation holds the
// queue's own mutex. Appending signals the condition variable for a thread
// that may wait on the queue.

#include <deque>

#include "runtime/conditionVariable.h"
#include "runtime/mutex.h"

template <typename T>
class lockedQueue {
public:
    lockedQueue() = default;
    lockedQueue(const lockedQueue &) = delete;
    lockedQueue &operator=(const lockedQueue &) = delete;

    bool empty() {
        stackLock lock(m_lock);
        return m_items.empty();
    }

    // A copy of the first element; the queue must not be empty.
    T front() {
        stackLock lock(m_lock);
        return m_items.front();
    }

    // A copy of the first element when there is one.
    bool front(T &out) {
        stackLock lock(m_lock);
        if (m_items.empty()) {
            return false;
        }
        out = m_items.front();
        return true;
    }

    // The first element, removed, when there is one.
    bool takeFront(T &out) {
        stackLock lock(m_lock);
        if (m_items.empty()) {
            return false;
        }
        out = m_items.front();
        m_items.pop_front();
        return true;
    }

    void popFront() {
        stackLock lock(m_lock);
        if (!m_items.empty()) {
            m_items.pop_front();
        }
    }

    void pushBack(const T &item) {
        stackLock lock(m_lock);
        m_items.push_back(item);
        m_condition.signal();
    }

private:
    Zorvek_namespace::mutex m_lock;
    conditionVariable m_condition;
    std::deque<T> m_items GUARDED_BY(m_lock);
};
