#include "runtime/w3cLog.h"

#include "runtime/serverClock.h"

#include <cstdio>
#include <map>

#include "runtime/logger.h"
#include "runtime/mutex.h"
#include "runtime/stringUtil.h"
#include "runtime/uniFile.h"
#include "runtime/urlUtils.h"

namespace {

const int backupCount = 5;

// A file that could not be opened is tried again at most this often while
// lines come for it, so a vanished folder costs no open per line.
constexpr int64_t kRetryIntervalMs = 1000;

// One stream's file and the name it belongs to; `file` is null while it
// could not be opened, and the next rotation or line tries it again.
struct accessFile {
    FILE *file = nullptr;
    std::string name;
    bool failed = false;
    int64_t lastTry = 0; // steady milliseconds
};

// The mutex and the table live as long as the process; built on first use
// so that no other static initialiser can reach them unconstructed.
struct w3cState {
    Zorvek_namespace::mutex lock;
    std::map<size_t, accessFile> files GUARDED_BY(lock);
};

w3cState &state() {
    static w3cState *s = new w3cState; // never destroyed: late callers at exit stay safe
    return *s;
}

// Logging only queues, so it is safe with the W3C mutex held.
void logMessage(const Zorvek_logger::message &m) {
    if (Zorvek_logger::g_logger) Zorvek_logger::g_logger->log(m);
}

void logError(const std::string &text) { logMessage(Zorvek_logger::errorMessage(uniString::utf8(text))); }

// Opens the entry's file in `mode`. A failure is logged unless it is a
// retry at a line (one line for an outage, not one per listener); a file
// that comes back after a failure says so once.
void openEntry(accessFile &e, const char *mode, bool retry) {
    e.lastTry = serverClock::steadyMs();
    e.file = uniFile::fopen(uniString::utf8(e.name), mode);
    if (!e.file) {
        if (!retry) logError("[W3C] Could not open file " + e.name);
    } else if (e.failed) {
        logMessage(Zorvek_logger::infoMessage(uniString::utf8("[W3C] Reopened file " + e.name)));
    }
    e.failed = !e.file;
}

// The entry's open file; one that could not be opened is tried again once
// the last try is long enough ago, appending to keep what it may hold.
FILE *usable(accessFile &e) {
    if (!e.file && e.failed && !e.name.empty() && serverClock::steadyMs() - e.lastTry >= kRetryIntervalMs)
        openEntry(e, "a", true);
    return e.file;
}

void rotateEntry(accessFile &e) {
    if (e.file) {
        ::fclose(e.file);
        e.file = nullptr;
    }
    const uniString::utf8 fileName(e.name);
    for (int i = backupCount; i >= 1; --i) {
        const std::string to = w3cLog::numberedName(fileName, i).toStdString();
        const std::string from = (i == 1) ? e.name : w3cLog::numberedName(fileName, i - 1).toStdString();
        ::remove(to.c_str());
        ::rename(from.c_str(), to.c_str());
    }
    openEntry(e, "w", false);
}

bool isExemptAgent(const uniString::utf8 &userAgent) {
    const uniString::utf8 lower = stringUtil::toLower(userAgent);
    return lower == "quavera metadata puller" || lower == "corvane metadata puller" ||
           lower == "corvane directory tester";
}

} // namespace

namespace w3cLog {

void open(const uniString::utf8 &fileName, size_t streamId) {
    w3cState &s = state();
    stackLock guard(s.lock);
    accessFile &e = s.files[streamId];
    if (e.file) return;
    e.name = fileName.toStdString();
    openEntry(e, "w", false);
}

void close(size_t streamId) {
    w3cState &s = state();
    stackLock guard(s.lock);
    const auto it = s.files.find(streamId);
    if (it == s.files.end()) return;
    if (it->second.file) ::fclose(it->second.file);
    s.files.erase(it);
}

void rotate(const uniString::utf8 &fileName, size_t streamId) {
    w3cState &s = state();
    stackLock guard(s.lock);
    const auto it = s.files.find(streamId);
    if (it == s.files.end() || (!it->second.file && !it->second.failed)) return;
    it->second.name = fileName.toStdString();
    rotateEntry(it->second);
}

void rotateAll() {
    w3cState &s = state();
    stackLock guard(s.lock);
    for (auto &entry : s.files)
        if (entry.second.file || (entry.second.failed && !entry.second.name.empty())) rotateEntry(entry.second);
}

std::string formatLine(const uniString::utf8 &clientAddress, const uniString::utf8 &clientHost,
                       const uniString::utf8 &title, const uniString::utf8 &userAgent, uint64_t bytesSent,
                       int64_t secondsConnected, int bitsPerSecond, time_t when) {
    tm local{};
    ::localtime_r(&when, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    std::string line = clientAddress.toStdString();
    line += " ";
    line += clientHost.toStdString();
    line += " ";
    line += stamp;
    line += " /stream?title=";
    line += title.empty() ? std::string("Unknown") : urlUtils::escapeUnreserved(title);
    line += " 200 ";
    line += urlUtils::escapeUnreserved(userAgent);
    line += " " + std::to_string(bytesSent);
    line += " " + std::to_string(secondsConnected);
    line += " " + std::to_string(bitsPerSecond);
    line += "\n";
    return line;
}

void log(size_t streamId, const uniString::utf8 &clientAddress, const uniString::utf8 &clientHost,
         const uniString::utf8 &title, const uniString::utf8 &userAgent, uint64_t bytesSent,
         int64_t secondsConnected, int bitsPerSecond) {
    w3cState &s = state();
    stackLock guard(s.lock);
    if (isExemptAgent(userAgent)) return;

    FILE *f = usable(s.files[streamId]);
    if (!f && streamId != 0) f = usable(s.files[0]);
    if (!f) return;

    const std::string line = formatLine(clientAddress, clientHost, title, userAgent, bytesSent, secondsConnected,
                                        bitsPerSecond, ::time(nullptr));
    const size_t written = ::fwrite(line.data(), 1, line.size(), f);
    // The stream buffers, so a full disk often shows only at the flush.
    const bool flushed = ::fflush(f) == 0;
    if (written < line.size() || !flushed) {
        logError("[W3C] Write error");
        ::clearerr(f);
    }
}

uniString::utf8 numberedName(const uniString::utf8 &fileName, int n) { return uniFile::numberedBackupName(fileName, n); }

} // namespace w3cLog
