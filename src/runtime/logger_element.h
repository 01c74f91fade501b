#pragma once

#include <exception>
#include <string>

#include "runtime/message.h"

namespace Zorvek_logger {

// One output of the logger. attach runs once in the thread that sets up
// logging, before the logger thread can reach the element; log and rotate
// run on the logger thread only; detach runs once while the logger is
// destroyed, after its thread ended. The logger owns and deletes elements.
template <typename M>
class logger_element {
public:
    virtual void attach() = 0;
    virtual void log(const M &m) = 0;
    void safeLog(const M &m) noexcept {
        try {
            log(m);
        } catch (...) {
        }
    }
    virtual void detach() = 0;
    virtual void rotate() {}
    // For an element that holds its lines until it is released (a file the
    // process may yet turn out to have no business with): start writing,
    // after a rotation or at the end of what is there. Runs on the logger
    // thread; may throw as log does.
    virtual void release(bool rotateFirst) { (void)rotateFirst; }
    virtual ~logger_element() {}
};

// The line both elements write: time, tab, type letter, then a tab, key, ":"
// and value per field with a non-empty key, and a newline.
std::string logLine(const message &m);

} // namespace Zorvek_logger
