#pragma once
// Shorthands that hand one line to the process-wide logger when one exists.
// Any thread may call them; the logger pointer changes only while no other
// thread logs (see the service object).

#include "runtime/logger.h"
#include "runtime/message.h"
#include "runtime/uniString.h"

namespace serverLog {

inline void put(const Zorvek_logger::message &m)
{
    if (Zorvek_logger::g_logger) Zorvek_logger::g_logger->log(m);
}

inline void info(const uniString::utf8 &text) { put(Zorvek_logger::infoMessage(text)); }
inline void warning(const uniString::utf8 &text) { put(Zorvek_logger::warningMessage(text)); }
inline void error(const uniString::utf8 &text) { put(Zorvek_logger::errorMessage(text)); }
inline void debug(const uniString::utf8 &text) { put(Zorvek_logger::debugMessage(text)); }

} // namespace serverLog
