/*
 * Runs the loop that passes queued records to the output elements, popping until a stop message
 * arrives. Rotate and release requests travel through the same queue, so they take effect in order
 * with the lines around them. An element that fails to log or release has its error text logged to
 * all elements.
 */
#include "runtime/logger.h"

#include <exception>

namespace Zorvek_logger {

Tthread<logger> *g_logger = nullptr;

logger::~logger() {
    m_queue.clear();
    // Every element is detached before the first is deleted.
    for (logger_element<message> *e : m_elements) e->detach();
    for (logger_element<message> *e : m_elements) delete e;
}

void logger::addElement(logger_element<message> *element) {
    element->attach();
    m_elements.push_back(element);
}

bool logger::dispatch(const message &m) {
    if (m.isStop()) return false;
    if (m.isRotate()) {
        for (logger_element<message> *e : m_elements) e->rotate();
        return true;
    }
    for (logger_element<message> *e : m_elements) {
        try {
            if (m.isRelease())
                e->release(m.releaseRotates()); // writes the lines held so far, which may fail as a line does
            else
                e->log(m);
        } catch (const std::exception &ex) {
            const message failure = errorMessage(uniString::utf8(ex.what()));
            // safeLog swallows exceptions, so a failing element cannot set off another failure
            // report.
            for (logger_element<message> *other : m_elements) other->safeLog(failure);
        }
    }
    return true;
}

int logger::operator()() {
    try {
        while (dispatch(m_queue.pop())) {
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

} // namespace Zorvek_logger
