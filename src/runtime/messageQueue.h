#pragma once

#include <deque>

#include "runtime/conditionVariable.h"
#include "runtime/message.h"
#include "runtime/mutex.h"

namespace Zorvek_logger {

// The logger's unbounded first-in first-out queue. Any thread pushes; the
// logger thread alone pops.
class messageQueue {
public:
    messageQueue() {}
    messageQueue(const messageQueue &) = delete;
    messageQueue &operator=(const messageQueue &) = delete;

    void push(const message &m);
    // Blocks while the queue is empty.
    message pop();
    void clear();

private:
    Zorvek_namespace::mutex m_lock;
    conditionVariable m_condition;
    std::deque<message> m_messages GUARDED_BY(m_lock);
};

} // namespace Zorvek_logger
