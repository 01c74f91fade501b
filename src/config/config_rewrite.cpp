// Writing the configuration file back: the full rewrite at exit and the
// edit of one stream's streamauthhash line. Both replace a file whole or not
// at all (uniFile::replaceFile), so that a full disk or a kill in the middle
// leaves the file as it was or as it is to be, never a part of it.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/configFileSupport.h"
#include "runtime/stringUtil.h"
#include "runtime/uniFile.h"

namespace {

typedef uniString::utf8 vn_text;

// The reason of a failed step, for a log line.
vn_text reason(int error) { return vn_text(std::string(std::strerror(error))); }

bool writeAll(FILE *f, const std::string &bytes) { return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(); }

} // namespace

void config::writeLine(const vn_text &name, const vn_text &value, FILE *f, const vn_text &fileName)
{
    const vn_text line = name + "=" + value + "\n";
    if (std::fwrite(line.data(), 1, line.size(), f) != line.size())
        throw std::runtime_error("I/O error writing to file " + fileName.toStdString());
}

void config::rewriteConfigurationFile()
{
    logMessage(Zorvek_logger::infoMessage("[CONFIG] Rewriting config file"));
    stackLock guard(m_lock);

    const vn_text fileName = m_fileNames.empty() ? vn_text() : m_fileNames.front();
    if (fileName.empty()) return;

    // Moved over the file only when complete, so a full disk leaves the old
    // file rather than half of a new one.
    std::map<vn_text, vn_text> pending = m_pendingRewrite;
    stackLock writing(m_fileLock);
    const uniFile::replaceResult result = uniFile::replaceFile(fileName, [&](FILE *f) {
        try {
            for (const auto &entry : m_optMap) {
                const vn_text &name = entry.first;
                const optMap &record = entry.second;
                if (name == "include" || name == "dstip") continue;
                const auto p = pending.find(name);
                if (p != pending.end()) {
                    writeLine(name, p->second, f, fileName);
                    pending.erase(p);
                } else if ((this->*record.isMulti)()) {
                    const size_t count = (this->*record.count)();
                    for (size_t i = 1; i < count; ++i)
                        writeLine(name + "_" + stringUtil::tos(i), (this->*record.toText)(i), f, fileName);
                } else {
                    writeLine(name, (this->*record.toText)(0), f, fileName);
                }
            }
        } catch (const std::exception &) {
            return false;
        }
        return true;
    });
    if (result != uniFile::replaceResult::replaced) {
        const int failure = errno;
        logMessage(Zorvek_logger::errorMessage("[CONFIG] Could not rewrite config file `" + fileName + "' (" +
                                               reason(failure) + "); it was left as it was"));
    }
}

bool config::editConfigFileEntry(int streamID, const vn_text &fileName, const vn_text &authHash, bool writeEntry,
                                 bool &done, bool appendIfMissing)
{
    std::set<std::string> seen;
    std::vector<editedFile> files;
    bool handled = done;
    if (!planFileEdit(streamID, fileName, authHash, writeEntry, handled, appendIfMissing, seen, files)) return false;

    // Every backup before any change, and only the files that change are
    // written: the stream's line is in one file, so a failure leaves all of
    // them as they were.
    stackLock writing(m_fileLock);
    for (const editedFile &file : files) {
        if (uniFile::replaceFile(file.m_name + ".backup", [&](FILE *f) { return writeAll(f, file.m_before); }) !=
            uniFile::replaceResult::replaced) {
            const int failure = errno;
            logMessage(Zorvek_logger::errorMessage("[CONFIG] Could not backup original file `" + file.m_name +
                                                   "' (" + reason(failure) + ")"));
            return false;
        }
    }
    for (const editedFile &file : files) {
        if (file.m_after == file.m_before) continue;
        if (uniFile::replaceFile(file.m_name, [&](FILE *f) { return writeAll(f, file.m_after); }) !=
            uniFile::replaceResult::replaced) {
            const int failure = errno;
            logMessage(Zorvek_logger::errorMessage("[CONFIG] Could not save `" + file.m_name + "' (" +
                                                   reason(failure) + "); it was left as it was"));
            return false;
        }
    }
    done = handled;
    return true;
}

bool config::planFileEdit(int streamID, const vn_text &fileName, const vn_text &authHash, bool writeEntry,
                          bool &done, bool appendIfMissing, std::set<std::string> &seen,
                          std::vector<editedFile> &files)
{
    // Edited twice, a file would lose its backup to its own first edit.
    if (!seen.insert(configFile::canonicalName(fileName.toStdString())).second) return true;
    // An include pattern that matches this folder would find the backup
    // next; it is never a file to edit.
    seen.insert(configFile::canonicalName((fileName + ".backup").toStdString()));

    // Only what the loader reads: a device matched by an include pattern
    // would never end.
    uniFile::textFileState state = uniFile::textFileState::usable;
    FILE *in = uniFile::openTextFile(fileName, state);
    if (!in) {
        const vn_text why = state == uniFile::textFileState::notOpened ? reason(errno)
                                                                        : vn_text(uniFile::textFileProblem(state));
        logMessage(Zorvek_logger::errorMessage("[CONFIG] Could not read `" + fileName + "' (" + why + ")"));
        return false;
    }
    editedFile edit;
    edit.m_name = fileName;
    const vn_text ownLine = "streamauthhash_" + stringUtil::tos(streamID) + "=" + authHash;
    bool lastEndedWithNewline = true;
    bool anyLine = false;
    std::string piece;
    while (configFile::readPiece(in, piece)) {
        anyLine = true;
        lastEndedWithNewline = piece.back() == '\n';
        edit.m_before += piece;
        const vn_text raw(piece);

        // Look at the line as the parser would, without changing it.
        vn_text line = raw;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        size_t start = 0;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        const bool ignorable =
            start == line.size() || line[start] == '#' || line[start] == ';' || line[start] == '[';
        const size_t sep = ignorable ? vn_text::npos
                                     : line.find_first_of(reinterpret_cast<const unsigned char *>("=\r"), start, 2);
        vn_text name;
        long long index = 1;
        if (sep != vn_text::npos) {
            vn_text rawName = line.substr(start, sep - start);
            if (rawName.size() > 2 && rawName[0] == 0xEF && rawName[1] == 0xBB && rawName[2] == 0xBF)
                rawName.erase(0, 3);
            splitName(rawName, name, index);
            if (m_optMap.find(name) == m_optMap.end()) name.clear();
        }

        if (name == "streamauthhash" && index == streamID) {
            if (writeEntry) {
                const vn_text ending = raw.substr(line.size());
                edit.m_after += (ownLine + (ending.empty() ? vn_text("\n") : ending)).toStdString();
            }
            done = true;
            continue;
        }

        edit.m_after += piece;

        if (name == "include") {
            const vn_text pattern = stringUtil::stripWhitespace(line.substr(sep + 1));
            for (const std::string &file : uniFile::directoryFileList(pattern.toStdString())) {
                if (seen.count(configFile::canonicalName(file)) != 0) continue;
                // One that cannot be read is left out; the others are edited.
                planFileEdit(streamID, file, authHash, writeEntry, done, false, seen, files);
            }
        }
    }
    const bool readFailed = std::ferror(in) != 0;
    std::fclose(in);
    if (readFailed) {
        logMessage(Zorvek_logger::errorMessage("[CONFIG] Could not read `" + fileName + "' (read error)"));
        return false;
    }

    if (appendIfMissing && writeEntry && !done) {
        if (anyLine && !lastEndedWithNewline) edit.m_after += '\n';
        edit.m_after += ownLine.toStdString();
        done = true;
    }
    files.push_back(edit);
    return true;
}
