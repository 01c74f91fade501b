#pragma once

#include "runtime/logger_element.h"
#include "runtime/message.h"
#include "runtime/uniString.h"

namespace Zorvek_logger {

// Writes log lines to standard output, errors to standard error. Used by the
// logger thread only; closes nothing.
class consoleLogger_element : public logger_element<message> {
public:
    explicit consoleLogger_element(const uniString::utf8 &name) : m_name(name) {}

    void attach() override {}
    void log(const message &m) override;
    void detach() override {}

private:
    int m_outFd = 1;
    int m_errFd = 2;
    uniString::utf8 m_name;
};

} // namespace Zorvek_logger
