// Reading the configuration file: the line parser, include and unique, the
// legacy relay keys, the load with its post-processing and the interactive
// chooser over "./*.conf".

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>

#include "config/config.h"
#include "config/configFileSupport.h"
#include "runtime/stringUtil.h"
#include "runtime/uniFile.h"

namespace {

// The options whose values get `$' replaced and slashes normalised in parseConfigFile. Other
// values keep a `$' as typed.
bool isPathOption(const uniString::utf8 &name)
{
    static const char *const paths[] = {"logfile",    "introfile",       "streamintrofile", "backupfile",
                                        "streambackupfile", "banfile",   "streambanfile",   "ripfile",
                                        "streamripfile", "include",      "w3clog",          "streamw3clog"};
    for (const char *p : paths)
        if (name == p) return true;
    return false;
}

// For these a value of yes or no, in either case, is turned into 1 or 0 before it is assigned. Any
// other text passes unchanged.
bool isYesNoSwitch(const uniString::utf8 &name)
{
    return name == "w3cenable" || name == "allowrelay" || name == "allowpublicrelay" || name == "riponly";
}

// Every "$" becomes the replacement, scanning on after the inserted text.
uniString::utf8 replaceDollar(const uniString::utf8 &value, const uniString::utf8 &replacement)
{
    uniString::utf8 out;
    for (unsigned char c : value) {
        if (c == '$')
            out += replacement;
        else
            out.push_back(c);
    }
    return out;
}

} // namespace

// The limit is kept for each kind, so a flood of bad lines cannot crowd out a message of another
// kind. Past it a message is only counted, and load reports the total.
void config::defer(parseContext &context, parseNote kind, const vn_text &text)
{
    size_t &queued = context.messagesQueued[static_cast<size_t>(kind)];
    if (queued < kMaxDeferredMessages) {
        ++queued;
        m_deferredErrors.push_back(text);
    } else {
        ++context.messagesLeftOut;
    }
}

// The value goes through the option's own assign method as text with index 0, just as a line in
// the file would set it.
void config::raiseRingSize(parseContext &context, const char *name, size_t value,
                           void (config::*assign)(size_t, const vn_text &))
{
    if (value >= kSmallestRingSize) return;
    (this->*assign)(0, stringUtil::tos(kSmallestRingSize));
    defer(context, parseNote::ringSize, "[CONFIG] `" + vn_text(name) + "' of " + stringUtil::tos(value) +
                       " is too small for a listener's start; " + stringUtil::tos(kSmallestRingSize) + " is used");
}

// Calls itself for includes, with one context shared by the whole tree. False means only that this
// file could not be opened; a bad line is noted and skipped, and reading goes on.
bool config::parseConfigFile(const vn_text &path, bool promptFlag, parseContext &context)
{
    // Until a `unique' line is met, `$' is replaced by itself and so stays. Being local, the
    // replacement holds for later lines of this file only, and an included file starts again with
    // `$'.
    vn_text replacement("$");
    int lineNumber = 0;

    uniFile::textFileState state = uniFile::textFileState::usable;
    FILE *f = uniFile::openTextFile(path, state);
    if (!f) {
        const vn_text prompt = promptFlag ? " - will now prompt for a config file to load" : "";
        if (state == uniFile::textFileState::notOpened)
            defer(context, parseNote::unreadable, "[CONFIG] Could not find `" + path + "'" + prompt);
        else
            defer(context, parseNote::unreadable, "[CONFIG] Could not read `" + path + "' as it is " + uniFile::textFileProblem(state) + prompt);
        return false;
    }

    const std::string canonical = configFile::canonicalName(path.toStdString());
    // Pushed before the first line is read, so that an include of this very file is recognised.
    // Each way out below this point must pop it again.
    context.openFiles.push_back(canonical);

    std::string piece;
    while (configFile::readPiece(f, piece)) {
        // Counted before blank lines and comments are skipped, so that messages give the position
        // in the file. It stops at INT_MAX because going past it would overflow.
        if (lineNumber < INT_MAX) ++lineNumber;
        vn_text line(piece);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();

        size_t start = 0;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        if (start == line.size() || line[start] == '#' || line[start] == ';' || line[start] == '[') continue;

        // For "  relayport=80" start is 2 and sep is 11, so the name is "relayport" and the value
        // "80".
        const size_t sep = line.find_first_of(reinterpret_cast<const unsigned char *>("=\r"), start, 2);
        if (sep == vn_text::npos) {
            defer(context, parseNote::badLine, "[CONFIG] Invalid statement on line " + stringUtil::tos(lineNumber));
            continue;
        }

        vn_text rawName = line.substr(start, sep - start);
        // A UTF-8 byte order mark ahead of the first name would otherwise make that name unknown.
        if (rawName.size() > 2 && rawName[0] == 0xEF && rawName[1] == 0xBB && rawName[2] == 0xBF)
            rawName.erase(0, 3);

        vn_text name;
        long long index = 1;
        splitName(rawName, name, index);

        const auto it = m_optMap.find(name);
        // These two are accepted without an entry in m_optMap. Both branches below end in
        // continue, so the iterator is not dereferenced for them at the end of the loop.
        const bool legacy = name == "relayserver" || name == "relayport";
        // A per-stream option must name a stream the storage can hold.
        const bool badIndex = it != m_optMap.end() && (this->*it->second.isMulti)() && !validStreamIndex(index);
        if ((it == m_optMap.end() && !legacy) || badIndex) {
            defer(context, parseNote::badLine, "[CONFIG] Invalid item on line " + stringUtil::tos(lineNumber));
            continue;
        }

        vn_text value = stringUtil::stripWhitespace(line.substr(sep + 1));

        if (name == "relayserver") {
            m_legacyRelayServer = value.compare(0, 7, reinterpret_cast<const unsigned char *>("http://")) == 0
                                      ? value
                                      : "http://" + value;
            continue;
        }
        if (name == "relayport") {
            m_legacyRelayPort = (!value.empty() && value[0] == ':') ? value : ":" + value;
            continue;
        }

        if (isYesNoSwitch(name)) {
            const vn_text lower = stringUtil::toLower(value);
            if (lower == "yes")
                value = "1";
            else if (lower == "no")
                value = "0";
        }

        // A lone slash is dropped without a message, leaving whatever path was set before.
        if (name == "streampath" && value == "/") continue;

        // No continue here: the value is also assigned as an option of its own.
        if (name == "unique") replacement = value;

        if (isPathOption(name)) {
            value = replaceDollar(value, replacement);
            uniFile::normalizeSlashes(value);
        }

        if (name == "include") {
            for (const std::string &file : uniFile::directoryFileList(value.toStdString())) {
                const std::string target = configFile::canonicalName(file);
                // Only files still being read are compared. If A includes B and B includes A, the
                // list is A, B and the second A is skipped, yet A may include B twice in a row.
                if (std::find(context.openFiles.begin(), context.openFiles.end(), target) !=
                    context.openFiles.end()) {
                    defer(context, parseNote::includesItself,
                          "[CONFIG] Skipping `" + vn_text(file) + "' on line " + stringUtil::tos(lineNumber) +
                              " as it would include itself");
                    continue;
                }
                // The depth limit, which counts the main file too, bounds the recursion. The total
                // is never lowered and bounds wide trees, where a few includes in each file would
                // multiply at every level.
                if (context.openFiles.size() >= kMaxIncludeDepth || context.filesIncluded >= kMaxIncludedFiles) {
                    defer(context, parseNote::tooManyIncludes,
                          "[CONFIG] Skipping `" + vn_text(file) + "' on line " + stringUtil::tos(lineNumber) +
                              " as too many files are included");
                    continue;
                }
                ++context.filesIncluded;
                // The result is ignored on purpose of the flow: an unreadable include leaves its
                // message and the remaining matches are still read.
                parseConfigFile(file, false, context);
            }
            continue;
        }

        if (name == "logfile") context.logFileSeen = true;

        (this->*it->second.assign)(static_cast<size_t>(index < 0 ? 0 : index), value);
    }

    // Nested calls have popped their own entries by now, so the last one is this file.
    context.openFiles.pop_back();
    std::fclose(f);
    return true;
}

// Returns whether the main file could be opened. The size checks and the log default are applied
// even when it could not.
bool config::load(const vn_text &path)
{
    stackLock guard(m_lock);

    m_fileNames.clear();
    m_fileNames.push_back(path);
    m_legacyRelayServer.clear();
    // The port used when relayserver is given without relayport.
    m_legacyRelayPort = ":80";

    parseContext context;
    const bool result = parseConfigFile(path, true, context);
    // Checked after parsing, so that only the final value counts and not one that a later line
    // replaces. This must also come before the left-out count is reported, since it may add to it.
    raiseRingSize(context, "fixedbuffersize", fixedBufferSize(), &config::assign_fixedbuffersize);
    raiseRingSize(context, "bufferhardlimit", bufferHardLimit(), &config::assign_bufferhardlimit);
    // Added directly and not through defer, whose limit could swallow it.
    if (context.messagesLeftOut != 0)
        m_deferredErrors.push_back("[CONFIG] " + stringUtil::tos(context.messagesLeftOut) +
                                   " more message(s) about the configuration were left out");

    if (!m_legacyRelayServer.empty() && m_legacyRelayServer != "http://")
        assign_streamrelayurl(1, m_legacyRelayServer + m_legacyRelayPort);

    // The inner block releases the values lock before assign_log is called.
    bool logUnset;
    {
        valuesReader values(m_valuesLock);
        logUnset = m_log.empty();
    }
    if (logUnset) assign_log(0, "1");

    // The logfile line has the last word: without one logging is turned on, and with an empty
    // name, "none" or "/dev/null" it is turned off. Any other name leaves the setting as parsed.
    if (result) {
        if (!context.logFileSeen) {
            assign_log(0, "1");
        } else {
            const vn_text lower = stringUtil::toLower(logFile());
            if (lower.empty() || lower == "none" || lower == "/dev/null") assign_log(0, "0");
        }
    }
    return result;
}

// Only the first argument is loaded, and the rest are handed back in order. The result of the load
// is dropped, so a failure shows only in the deferred messages.
std::vector<config::vn_text> config::loadFiles(const std::vector<vn_text> &args)
{
    if (args.empty()) return {};
    load(args.front());
    return std::vector<vn_text>(args.begin() + 1, args.end());
}

// Returns the result of load for the chosen file, without asking again if that fails. Daemon mode,
// no matching file, `x' and the end of input all give false.
bool config::promptConfigFile()
{
    if (gDaemonMode) return false;

    const std::vector<std::string> files = uniFile::directoryFileList("./*.conf");
    if (files.empty()) {
        logMessage(Zorvek_logger::errorMessage("[CONFIG] Aborting as no config files (*.conf) could be found."));
        return false;
    }

    logMessage(Zorvek_logger::infoMessage(""));
    logMessage(Zorvek_logger::infoMessage("[CONFIG] Choose one of the detected config file(s) to load or"));
    logMessage(Zorvek_logger::infoMessage("[CONFIG] enter `x' to close this instance of the VEXA:"));
    logMessage(Zorvek_logger::infoMessage("[CONFIG] Note: Press `Enter' after choosing the config file."));
    if (files.size() > 10)
        logMessage(Zorvek_logger::infoMessage(
            "[CONFIG]       Only the first 10 config files detected will be shown."));
    logMessage(Zorvek_logger::infoMessage(""));
    // Ten at most, because a choice is a single digit from 0 to 9.
    const size_t shown = std::min<size_t>(files.size(), 10);
    for (size_t i = 0; i < shown; ++i) {
        // Cuts two characters, the length of the "./" in the pattern.
        const std::string &p = files[i];
        logMessage(Zorvek_logger::infoMessage("[CONFIG]  [" + stringUtil::tos(i) + "]  :  " +
                                              (p.size() > 2 ? p.substr(2) : std::string())));
    }
    logMessage(Zorvek_logger::infoMessage(""));

    std::string word;
    while (std::cin >> word) {
        // Extraction yields at least one character, so the index is valid. Only that character is
        // looked at.
        const char first = word[0];
        if (first == 'x') {
            logMessage(Zorvek_logger::errorMessage("[CONFIG] Aborting at user request."));
            return false;
        }
        // With three files 0 to 2 are accepted, while 5 falls through to the message and another
        // read.
        if (first >= '0' && first <= '9' && static_cast<size_t>(first - '0') < files.size())
            return load(files[static_cast<size_t>(first - '0')]);
        logMessage(Zorvek_logger::infoMessage("[CONFIG] You have entered an invalid option. Please enter a "
                                              "number matching the config file required."));
    }
    return false;
}
