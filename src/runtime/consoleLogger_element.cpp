/*
 * Writes each record as one formatted line straight to a descriptor, type 'E' to the error one and
 * other types to the output one, and throws when the write returns an error.
 */
#include "runtime/consoleLogger_element.h"

#include <stdexcept>
#include <unistd.h>

namespace Zorvek_logger {

void consoleLogger_element::log(const message &m) {
    static const char where[] = "virtual void Zorvek_logger::consoleLogger_element::log(const Zorvek_logger::message&)";
    const std::string line = logLine(m);
    const int fd = (m.type() == 'E') ? m_errFd : m_outFd;
    if (fd == -1) throw std::runtime_error(std::string(where) + " Error writing to console - invalid handle");
    if (::write(fd, line.data(), line.size()) == -1) {
        throw std::runtime_error(std::string(where) + " Error writing to console - write issue");
    }
}

} // namespace Zorvek_logger
