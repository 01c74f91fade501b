// Writing the configuration file back: the full rewrite at exit and the
// in-place edit of one stream's streamauthhash line.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/configFileSupport.h"
#include "runtime/stringUtil.h"
#include "runtime/uniFile.h"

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
    uniFile::replaceFile(fileName, [&](FILE *f) {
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
}

bool config::editConfigFileEntry(int streamID, const vn_text &fileName, const vn_text &authHash, bool writeEntry,
                                 bool &done, bool appendIfMissing)
{
    std::set<std::string> seen;
    return editOneFile(streamID, fileName, authHash, writeEntry, done, appendIfMissing, seen);
}

bool config::editOneFile(int streamID, const vn_text &fileName, const vn_text &authHash, bool writeEntry, bool &done,
                         bool appendIfMissing, std::set<std::string> &seen)
{
    const vn_text backupName = fileName + ".backup";
    // Edited twice, a file would lose its backup to its own first edit.
    if (!seen.insert(configFile::canonicalName(fileName.toStdString())).second) return true;

    uniFile::unlink(backupName);
    if (std::rename(fileName.toStdString().c_str(), backupName.toStdString().c_str()) != 0) {
        logMessage(Zorvek_logger::errorMessage("[CONFIG] Could not backup original file `" + fileName + "'"));
        return false;
    }
    // An include pattern that matches this folder would find the backup
    // next; it is never a file to edit.
    seen.insert(configFile::canonicalName(backupName.toStdString()));
    FILE *in = uniFile::fopen(backupName, "rb");
    if (!in) {
        logMessage(Zorvek_logger::errorMessage("[CONFIG] Could not open `" + fileName + ".backup'"));
        return false;
    }
    FILE *out = uniFile::fopen(fileName, "wb");
    if (!out) {
        logMessage(Zorvek_logger::errorMessage("[CONFIG] Could not open `" + fileName + "'"));
        std::fclose(in);
        return false;
    }
    const vn_text ownLine = "streamauthhash_" + stringUtil::tos(streamID) + "=" + authHash;
    bool lastEndedWithNewline = true;
    bool anyLine = false;
    std::string piece;
    while (configFile::readPiece(in, piece)) {
        anyLine = true;
        lastEndedWithNewline = piece.back() == '\n';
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
                const vn_text replaced = ownLine + (ending.empty() ? vn_text("\n") : ending);
                std::fwrite(replaced.data(), 1, replaced.size(), out);
            }
            done = true;
            continue;
        }

        std::fwrite(raw.data(), 1, raw.size(), out);

        if (name == "include") {
            const vn_text pattern = stringUtil::stripWhitespace(line.substr(sep + 1));
            for (const std::string &file : uniFile::directoryFileList(pattern.toStdString())) {
                if (seen.count(configFile::canonicalName(file)) != 0) continue;
                editOneFile(streamID, file, authHash, writeEntry, done, false, seen);
            }
        }
    }

    if (appendIfMissing && writeEntry && !done) {
        if (anyLine && !lastEndedWithNewline) std::fputc('\n', out);
        std::fwrite(ownLine.data(), 1, ownLine.size(), out);
        done = true;
    }

    std::fclose(in);
    std::fclose(out);
    return true;
}
