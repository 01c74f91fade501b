#pragma once
// Steps the ban list and the reserved-IP list share: reading the address
// text, reading and writing their files line by line, and logging while the
// logger may not exist yet (tests, early start-up).

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runtime/message.h"
#include "runtime/mutex.h"
#include "runtime/uniString.h"

namespace accessList {

// True for a dotted-quad IPv4 text (four decimal octets, nothing else) other
// than 0.0.0.0 and 255.255.255.255; `networkOrder` then holds the address.
// Shorthand, octal and hex forms are refused: they would name an address
// other than the one an operator reads in the text.
bool parseAddress(const uniString::utf8 &text, uint32_t &networkOrder);

// Opens a list file for reading: null when there is none (the list starts
// empty). Throws tagged_error with `refusal` + " `" + name + "' as it is " +
// the reason + `suffix` for what is no file to read (uniFile::openTextFile):
// a device or FIFO would never end or never answer, a huge file would fill
// the memory.
FILE *openListFile(const uniString::utf8 &fileName, const std::string &refusal, const std::string &suffix);

// Reads the next line without its line feed; false at the end of the file.
// A leading UTF-8 byte-order mark is dropped and white space is stripped at
// both ends.
bool readCleanLine(FILE *f, uniString::utf8 &line);

// Writes the lines (each with its own line feed) to the file, replacing it
// whole (uniFile::replaceFile: the old list or the complete new one survives
// a crash, and the file keeps its mode); with no lines the file is removed,
// so an emptied list leaves no file behind. A file too large to have been
// read is never written over, and only a regular file is ever removed.
// Throws tagged_error with `openError` when the new file cannot be opened
// (or is too large) and with `ioError` when a write or a later step fails.
void writeLines(const std::string &name, const std::vector<std::string> &lines, const std::string &openError,
                const std::string &ioError);

// Saves a list: under `saveLock` (one save of the list at a time, each
// with a copy taken once the one before is written, so the file ends with
// the latest list) `copyLines` copies the lines under the list's own lock
// and releases it, so lookups never wait for the disk; then writeLines.
// Lock order: `saveLock` before the list's lock.
void saveLines(Zorvek_namespace::mutex &saveLock, const std::function<std::vector<std::string>()> &copyLines,
               const std::string &name, const std::string &openError, const std::string &ioError);

// Runs the step; when it throws, logs the exception text as an error and
// returns false, so a bad file never escapes to the caller.
bool logFailure(const std::function<bool()> &step);

// Queues the message with the process-wide logger when there is one.
void log(const Zorvek_logger::message &m);

} // namespace accessList
