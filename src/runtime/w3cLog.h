#pragma once
// The W3C access log: one line per finished listener connection and per song
// a listener heard. Stream id 0 is the global file; ids 1 and up are the
// per-stream files, and a stream without a file of its own writes to the
// global one. Whether logging is on, and which file belongs to which stream,
// the callers decide.
//
// One process-wide table of open files, guarded by one mutex that every
// operation holds for its whole run; any thread (network threads, the main
// thread, the administration handler) may call any operation. The table
// owns the files: close and rotate close them, and files still open at exit
// are closed when the process ends.
//
// A file that could not be opened (its folder gone, the disk full) keeps
// its name: the next rotation tries it again, and so does the next line for
// it once a second has passed since the last try (appending then, so that
// nothing it holds is lost). The first success logs "[W3C] Reopened file".

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "runtime/uniString.h"

namespace w3cLog {

// Opens the stream's file afresh (emptied) unless one is already open for
// the id, whatever its name. Logs "[W3C] Could not open file <name>" on
// failure and leaves the id without a file, to be tried again.
void open(const uniString::utf8 &fileName, size_t streamId);

void close(size_t streamId);

// Only for an open file, or one that could not be opened: closes it, shifts
// the five numbered backups (the oldest dropped, the current file becoming
// backup 1) and opens an empty file under the name.
void rotate(const uniString::utf8 &fileName, size_t streamId);

// rotate for every stream's file under the name it was opened with: what
// the admin rotation and SIGHUP do.
void rotateAll();

// Writes one access line to the stream's file, else the global file, else
// nowhere. The directory's own pullers and testers are not logged.
void log(size_t streamId, const uniString::utf8 &clientAddress, const uniString::utf8 &clientHost,
         const uniString::utf8 &title, const uniString::utf8 &userAgent, uint64_t bytesSent,
         int64_t secondsConnected, int bitsPerSecond);

// The line log writes, stamped with the local time of `when`.
std::string formatLine(const uniString::utf8 &clientAddress, const uniString::utf8 &clientHost,
                       const uniString::utf8 &title, const uniString::utf8 &userAgent, uint64_t bytesSent,
                       int64_t secondsConnected, int bitsPerSecond, time_t when);

// Backup n of the file (uniFile::numberedBackupName).
uniString::utf8 numberedName(const uniString::utf8 &fileName, int n);

} // namespace w3cLog
