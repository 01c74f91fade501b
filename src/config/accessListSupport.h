#pragma once
// Steps the ban list and the reserved-IP list share: reading the address
// text, reading their files line by line, and logging while the logger may
// not exist yet (tests, early start-up).

#include <cstdint>
#include <cstdio>

#include "runtime/message.h"
#include "runtime/uniString.h"

namespace accessList {

// True for a dotted-quad IPv4 text (four decimal octets, nothing else) other
// than 0.0.0.0 and 255.255.255.255; `networkOrder` then holds the address.
// Shorthand, octal and hex forms are refused: they would name an address
// other than the one an operator reads in the text.
bool parseAddress(const uniString::utf8 &text, uint32_t &networkOrder);

// Reads the next line without its line feed; false at the end of the file.
// A leading UTF-8 byte-order mark is dropped and white space is stripped at
// both ends.
bool readCleanLine(FILE *f, uniString::utf8 &line);

// Queues the message with the process-wide logger when there is one.
void log(const Zorvek_logger::message &m);

} // namespace accessList
