#include "runtime/w3cLog.h"

#include <cstdio>
#include <map>

#include "runtime/logger.h"
#include "runtime/mutex.h"
#include "runtime/stringUtil.h"
#include "runtime/uniFile.h"
#include "runtime/urlUtils.h"

namespace {

const int backupCount = 5;

// The mutex and the table live as long as the process; built on first use
// so that no other static initialiser can reach them unconstructed.
struct w3cState {
    Zorvek_namespace::mutex lock;
    std::map<size_t, FILE *> files GUARDED_BY(lock);
};

w3cState &state() {
    static w3cState *s = new w3cState; // never destroyed: late callers at exit stay safe
    return *s;
}

// Logging only queues, so it is safe with the W3C mutex held.
void logError(const std::string &text) {
    if (Zorvek_logger::g_logger) Zorvek_logger::g_logger->log(Zorvek_logger::errorMessage(uniString::utf8(text)));
}

FILE *openEmpty(const uniString::utf8 &fileName) {
    FILE *f = uniFile::fopen(fileName, "w");
    if (!f) logError("[W3C] Could not open file " + fileName.toStdString());
    return f;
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
    FILE *&f = s.files[streamId];
    if (!f) f = openEmpty(fileName);
}

void close(size_t streamId) {
    w3cState &s = state();
    stackLock guard(s.lock);
    FILE *&f = s.files[streamId];
    if (f) {
        ::fclose(f);
        f = nullptr;
    }
}

void rotate(const uniString::utf8 &fileName, size_t streamId) {
    w3cState &s = state();
    stackLock guard(s.lock);
    FILE *&f = s.files[streamId];
    if (!f) return;
    ::fclose(f);
    f = nullptr;
    for (int i = backupCount; i >= 1; --i) {
        const std::string to = numberedName(fileName, i).toStdString();
        const std::string from = (i == 1) ? fileName.toStdString() : numberedName(fileName, i - 1).toStdString();
        ::remove(to.c_str());
        ::rename(from.c_str(), to.c_str());
    }
    f = openEmpty(fileName);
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

    FILE *f = s.files[streamId];
    if (!f && streamId != 0) f = s.files[0];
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

uniString::utf8 numberedName(const uniString::utf8 &fileName, int n) {
    const std::string name = fileName.toStdString();
    // Only a dot of the file's own name counts: one in a folder name would
    // point the backups into a folder that does not exist, and the rotation
    // would then empty the current file without having saved it.
    const std::string::size_type slash = name.rfind('/');
    const std::string::size_type dot = name.rfind('.');
    const bool hasDot = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasDot ? name.substr(0, dot) : name;
    const std::string ext = hasDot ? name.substr(dot + 1) : std::string();
    return uniString::utf8(stem + "_" + std::to_string(n) + "." + ext);
}

} // namespace w3cLog
