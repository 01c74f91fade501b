#include "runtime/fileLogger_element.h"

#include "runtime/serverClock.h"

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/uniFile.h"

namespace Zorvek_logger {

// The daily rotation counts on the steady clock, so that setting the system
// clock rotates nothing; the count wraps every 24.8 days, which the
// rotation check takes as a clock gone back (one rotation early).
int32_t currentTimeMs() { return static_cast<int32_t>(static_cast<uint32_t>(serverClock::steadyMs())); }

fileLogger_element::fileLogger_element(const uniString::utf8 &name, const uniString::utf8 &fileName,
                                       int32_t rotateInterval, int32_t backupCount, bool held)
    : m_held(held), m_rotateInterval(rotateInterval), m_backupCount(backupCount), m_fileName(fileName), m_name(name) {
    // Held, the file is only opened for the check: appending nothing and
    // keeping its mode, it stays as it was.
    m_fd = held ? ::open(m_fileName.toStdString().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660)
                : openFile();
    if (m_fd == -1) throw std::runtime_error("logger could not open file " + m_fileName.toStdString());
    if (!held) rotate();
}

fileLogger_element::~fileLogger_element() {
    if (m_fd != -1) ::close(m_fd);
}

// The mode is set on the descriptor rather than through the process umask,
// which every other file the process creates depends on. Only a regular file
// is changed: a log named after a device must not alter the device.
int fileLogger_element::openFile() const {
    const int fd = ::open(m_fileName.toStdString().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    struct stat st {};
    if (fd != -1 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, 0660);
    return fd;
}

void fileLogger_element::log(const message &m) {
    if (m_held) {
        m_heldLines.push_back(logLine(m));
        return;
    }
    const int32_t now = nowMs();
    if (now < m_lastRotate || static_cast<int64_t>(now) - m_lastRotate > m_rotateInterval) rotate();
    write(logLine(m));
}

void fileLogger_element::release(bool rotateFirst) {
    if (!m_held) return;
    m_held = false;
    // Unrotated, the rotation interval counts from now, so the next line
    // does not rotate the file either.
    if (rotateFirst) rotate();
    else m_lastRotate = nowMs();
    std::vector<std::string> lines;
    lines.swap(m_heldLines);
    for (const std::string &line : lines) write(line);
}

void fileLogger_element::write(const std::string &line) {
    // A file that could not be reopened after a rotation (its folder gone)
    // is tried again at the next line once a second has passed, so that a
    // passing failure does not end file logging for good and a lasting one
    // costs no open per line.
    if (m_fd == -1) {
        const int32_t now = nowMs();
        if (now < m_lastOpenTry || static_cast<int64_t>(now) - m_lastOpenTry >= kRetryIntervalMs) reopen(now);
    }
    if (m_fd == -1 || ::write(m_fd, line.data(), line.size()) == -1) {
        ++m_lostLines;
        throw std::runtime_error(
            "virtual void Zorvek_logger::fileLogger_element::log(const Zorvek_logger::message&) Error writing to log file " +
            m_fileName.toStdString());
    }
}

void fileLogger_element::reopen(int32_t now) {
    m_lastOpenTry = now;
    m_fd = openFile();
    const bool wasDown = m_down;
    m_down = m_fd == -1;
    if (m_down || !wasDown) return;
    // The file says once where its gap is and how large it is.
    std::string text = "[LOG] Log file " + m_fileName.toStdString() + " is open again";
    if (m_lostLines != 0) text += "; " + std::to_string(m_lostLines) + " line(s) could not be written to it";
    m_lostLines = 0;
    const std::string back = logLine(infoMessage(uniString::utf8(text)));
    if (::write(m_fd, back.data(), back.size()) == -1) {
        // Gone again at once: the next line tries later.
    }
}

void fileLogger_element::rotate() {
    if (m_held) return;
    m_lastRotate = nowMs();
    if (m_fd != -1) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Also when the file could not be reopened last time: a rotation is the
    // operator's way to have it tried again at once.
    for (int i = m_backupCount; i >= 1; --i) {
        const std::string to = backupName(i).toStdString();
        const std::string from = (i == 1) ? m_fileName.toStdString() : backupName(i - 1).toStdString();
        ::remove(to.c_str());
        ::rename(from.c_str(), to.c_str());
    }
    reopen(m_lastRotate);
}

uniString::utf8 fileLogger_element::backupName(int i) const { return uniFile::numberedBackupName(m_fileName, i); }

} // namespace Zorvek_logger
