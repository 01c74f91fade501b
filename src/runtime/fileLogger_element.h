#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/logger_element.h"
#include "runtime/message.h"
#include "runtime/uniString.h"

namespace Zorvek_logger {

// The calendar time in milliseconds, of which only the low 32 bits count,
// read as a signed value.
int32_t currentTimeMs();

// Appends log lines to a file (mode 0660) and rotates it, keeping backupCount
// numbered backups (name_1.ext newest). Rotates when created, at the first
// line more than rotateInterval ms after the last rotation (or when the clock
// went back) and on request. Used by the logger thread only; owns the file
// descriptor and closes it when destroyed.
//
// A held element only checks that it can open the file: it keeps its lines
// in memory and leaves the file, its mode and its backups alone until it is
// released, then rotates (unless told not to) and writes them. A start
// that fails before that (the ports belong to a server already running on
// these files) changes nothing of them, or only adds its lines at the end.
//
// A file that could not be reopened (its folder gone) is tried again at
// every rotation and at the next line once a second has passed; the lines
// in between fail as writes do. Back, it gets one "[LOG] Log file ... is
// open again" line with the count of lines it missed.
class fileLogger_element : public logger_element<message> {
public:
    // Throws "logger could not open file " + fileName when it cannot open.
    fileLogger_element(const uniString::utf8 &name, const uniString::utf8 &fileName, int32_t rotateInterval,
                       int32_t backupCount, bool held = false);
    ~fileLogger_element() override;
    fileLogger_element(const fileLogger_element &) = delete;
    fileLogger_element &operator=(const fileLogger_element &) = delete;

    void attach() override {}
    void log(const message &m) override;
    void detach() override {}
    void rotate() override;
    void release(bool rotateFirst) override;

    // uniFile::numberedBackupName: a dot in a folder name does not count.
    uniString::utf8 backupName(int i) const;
    const uniString::utf8 &fileName() const { return m_fileName; }

protected:
    // The clock of the rotation rule; tests step it by hand.
    virtual int32_t nowMs() const { return currentTimeMs(); }
    // Rotates at construction; a class that replaces nowMs calls it again
    // from its own constructor, once its clock works.
    void resetRotation() { m_lastRotate = m_lastOpenTry = nowMs(); }

private:
    static constexpr int32_t kRetryIntervalMs = 1000;

    int openFile() const;
    // Opens the file again after a rotation or a failure, at `now`.
    void reopen(int32_t now);
    void write(const std::string &line);

    bool m_held;
    std::vector<std::string> m_heldLines;
    int m_fd = -1;
    int32_t m_lastRotate = 0;
    int32_t m_lastOpenTry = 0;
    bool m_down = false;     // the last open failed
    uint64_t m_lostLines = 0; // lines that found no file since then
    int32_t m_rotateInterval;
    int32_t m_backupCount;
    uniString::utf8 m_fileName;
    uniString::utf8 m_name;
};

} // namespace Zorvek_logger
