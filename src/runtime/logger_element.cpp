/*
 * Formats a record as one tab-separated line: an information record with msg "up" gives the time,
 * tab, I, tab, msg:up and a newline.
 */
#include "runtime/logger_element.h"

namespace Zorvek_logger {

std::string logLine(const message &m) {
    std::string line = m.time().toStdString();
    line += '\t';
    line += static_cast<char>(m.type());
    for (const auto &field : m.fields()) {
        if (field.first.empty()) continue;
        line += '\t';
        line += field.first.toStdString();
        line += ':';
        line += field.second.toStdString();
    }
    line += '\n';
    return line;
}

} // namespace Zorvek_logger
