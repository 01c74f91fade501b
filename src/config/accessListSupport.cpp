/*
 * Loads and saves address lists kept as text files, one entry per line. A load opens the file with
 * openListFile, calls readCleanLine until it returns false, and gives the address part of each
 * line to parseAddress. A save enters through saveLines, which takes a snapshot from its callback
 * and hands it to writeLines. Failures are thrown, and a caller running inside logFailure gets a
 * logged message and false instead. The lists and their locks belong to the callers.
 */
#include "config/accessListSupport.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <exception>
#include <unistd.h>

#include "runtime/logger.h"
#include "runtime/stringUtil.h"
#include "runtime/uniFile.h"
#include "runtime/tagged_error.h"

namespace accessList {

bool parseAddress(const uniString::utf8 &text, uint32_t &networkOrder) {
    // inet_pton wants a NUL-terminated text; an embedded zero byte would
    // otherwise cut off trailing junk unseen.
    std::string s = text.toStdString();
    if (s.find('\0') != std::string::npos) return false;
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    // Subtracting 1 folds both refusals into one comparison: 0 wraps to 0xFFFFFFFF and 0xFFFFFFFF
    // becomes 0xFFFFFFFE, both above the limit. The two values read the same in either byte order,
    // so no conversion is needed. The output is written even when the result is false.
    networkOrder = a.s_addr;
    // Neither the all-zero nor the broadcast address.
    return networkOrder - 1u <= 0xFFFFFFFDu;
}

// The caller owns the returned stream and must close it.
FILE *openListFile(const uniString::utf8 &fileName, const std::string &refusal, const std::string &suffix) {
    uniFile::textFileState state = uniFile::textFileState::usable;
    FILE *f = uniFile::openTextFile(fileName, state);
    if (!f && state != uniFile::textFileState::notOpened)
        throw tagged_error(refusal + " `" + fileName.toStdString() + "' as it is " + uniFile::textFileProblem(state) +
                           suffix);
    return f;
}

bool readCleanLine(FILE *f, uniString::utf8 &line) {
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, f);
    if (n < 0) {
        // getline may have allocated the buffer even when it fails, so both paths free it.
        free(buf);
        return false;
    }
    uniString::utf8 raw(std::string(buf, static_cast<size_t>(n)));
    free(buf);
    // The mark goes before the stripping, so that blanks right after it are stripped too.
    if (raw.size() > 2 && raw[0] == 0xEF && raw[1] == 0xBB && raw[2] == 0xBF) raw.erase(0, 3);
    line = stringUtil::stripWhitespace(raw);
    return true;
}

void writeLines(const std::string &name, const std::vector<std::string> &lines, const std::string &openError,
                const std::string &ioError) {
    // The load left such a file alone, so its entries are not in the list:
    // writing the list over it would lose them.
    const uniFile::textFileState state = uniFile::textFileStateOf(name);
    if (state == uniFile::textFileState::tooLarge)
        throw tagged_error(openError + " as it is " + uniFile::textFileProblem(state));
    if (lines.empty()) {
        // A list named after a device must not remove the device.
        if (state == uniFile::textFileState::usable) unlink(name.c_str());
        return;
    }
    const uniFile::replaceResult result = uniFile::replaceFile(name, [&](FILE *f) {
        for (const std::string &text : lines)
            if (fwrite(text.data(), 1, text.size(), f) != text.size()) return false;
        return true;
    });
    if (result == uniFile::replaceResult::notOpened) throw tagged_error(openError);
    if (result == uniFile::replaceResult::notWritten) throw tagged_error(ioError);
}

void saveLines(Zorvek_namespace::mutex &saveLock, const std::function<std::vector<std::string>()> &copyLines,
               const std::string &name, const std::string &openError, const std::string &ioError) {
    stackLock saving(saveLock);
    writeLines(name, copyLines(), openError, ioError);
}

bool logFailure(const std::function<bool()> &step) {
    try {
        return step();
    } catch (const std::exception &ex) {
        log(Zorvek_logger::errorMessage(ex.what()));
        return false;
    }
}

void log(const Zorvek_logger::message &m) {
    if (Zorvek_logger::g_logger) Zorvek_logger::g_logger->log(m);
}

} // namespace accessList
