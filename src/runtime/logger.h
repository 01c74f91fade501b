#pragma once

#include <vector>

#include "runtime/consoleLogger_element.h"
#include "runtime/fileLogger_element.h"
#include "runtime/logger_element.h"
#include "runtime/message.h"
#include "runtime/messageQueue.h"
#include "runtime/thread.h"

namespace Zorvek_logger {

// The process's message logger: log queues a copy and returns at once (any
// thread); the logger thread (operator()) hands each message to every element
// in order. Elements are added, and the logger destroyed, only while its
// thread is not running, so the element list needs no lock. The logger owns
// its elements and deletes them.
class logger {
public:
    logger() {}
    ~logger();
    logger(const logger &) = delete;
    logger &operator=(const logger &) = delete;

    void log(const message &m) { m_queue.push(m); }
    void addElement(logger_element<message> *element);

    // The logger thread's body: 0 after a stop message, -1 when anything
    // other than a standard exception escaped.
    int operator()();

private:
    // False for a stop message.
    bool dispatch(const message &m);

    std::vector<logger_element<message> *> m_elements;
    messageQueue m_queue;
};

// The process-wide logger; non-null from its creation by the service to its
// destruction, which comes after the logger thread was stopped and joined.
extern Tthread<logger> *g_logger;

} // namespace Zorvek_logger
