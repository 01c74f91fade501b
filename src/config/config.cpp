/*
 * Builds a table from option names to member-function pointers and uses it to change, compare and
 * clear options by name. The constructor fills the table once; after that setOption looks up the
 * lower-cased name and either stores the value at once or queues it for the rewrite of the file.
 * The public calls that touch shared state take m_lock, and the option operations they reach take
 * m_valuesLock inside it. Since m_lock is not recursive, code already holding it must not call
 * them.
 */
#include "config/config.h"

#include <iomanip>
#include <locale>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "runtime/logger.h"
#include "runtime/stringUtil.h"
#include "runtime/uniFile.h"

config gOptions;

std::map<size_t, uniString::utf8> gPasswordCredentials;
std::map<size_t, uniString::utf8> gAdminPasswordCredentials;
Zorvek_namespace::mutex gCredentialsLock;

bool gDaemonMode = false;

const uniString::utf8 &getVersionBuildString()
{
    static const uniString::utf8 version(stringUtil::tos(2) + "." + stringUtil::tos(0) + "." +
                                         stringUtil::tos(0) + "." + stringUtil::tos(27));
    return version;
}

const uniString::utf8 &getAppName()
{
    static const uniString::utf8 name("vn_dore2");
    return name;
}

const uniString::utf8 &emptyString()
{
    static const uniString::utf8 empty;
    return empty;
}

bool notEmpty(const uniString::utf8 &text)
{
    return !text.empty();
}

config::config()
{
    registerOptions();
}

config::~config() {}

void config::registerOptions()
{
// Global and per-stream options differ only in whether setting them may be
// deferred and whether the setter takes the stream index.
#define VN_OPT_ENTRY(name, defer, usesIndex)         \
    {                                                \
        optMap r;                                    \
        r.assign = &config::assign_##name;           \
        r.toText = &config::toText_##name;           \
        r.count = &config::count_##name;             \
        r.isMulti = &config::isMulti_##name;         \
        r.defaultText = &config::defaultText_##name; \
        r.clear = &config::clear_##name;             \
        r.changeHook = &config::noChange;            \
        r.deferSetOption = defer;                    \
        r.setOptionUsesIndex = usesIndex;            \
        m_optMap[#name] = r;                         \
    }
#define VN_OPT_GLOBAL(name, type, def, getter, defer) VN_OPT_ENTRY(name, defer, 0)
#define VN_OPT_HIDDEN(name, type, def) VN_OPT_GLOBAL(name, type, def, unused, false)
#define VN_OPT_STREAM(name, type, def, getter, Cap, usesIndex) VN_OPT_ENTRY(name, false, usesIndex)
// Copies the target's record as it stands now, so the target must come earlier in the option list;
// otherwise the alias would hold null pointers, which clearAll would call. Both names then reach
// the same storage.
#define VN_OPT_ALIAS(name, target) m_optMap[#name] = m_optMap[#target];
#include "config/config_options.h"
#undef VN_OPT_GLOBAL
#undef VN_OPT_HIDDEN
#undef VN_OPT_STREAM
#undef VN_OPT_ALIAS
#undef VN_OPT_ENTRY
}

config::vn_text config::toText(bool value)
{
    return value ? "1" : "0";
}

config::vn_text config::toText(int value)
{
    return stringUtil::tos(value);
}

config::vn_text config::toText(size_t value)
{
    return stringUtil::tos(value);
}

config::vn_text config::toText(double value)
{
    // Six significant digits in the shortest general form, whatever the
    // process locale says about decimal points.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // For example 0.1234567 gives "0.123457" and 1000000 gives "1e+06".
    out << std::setprecision(6) << value;
    return out.str();
}

void config::logMessage(const Zorvek_logger::message &m)
{
    if (Zorvek_logger::g_logger) Zorvek_logger::g_logger->log(m);
}

void config::splitName(const vn_text &raw, vn_text &name, long long &index)
{
    name = raw;
    index = 1;
    if (raw.find('_') != vn_text::npos) {
        // setOption passes one object as both raw and name, so the pieces are copied out before
        // name is overwritten, and raw is not read after that. "MaxUser_3" gives "maxuser" and 3.
        const std::vector<vn_text> pieces = stringUtil::tokenize(raw, '_');
        name = pieces.empty() ? vn_text() : pieces[0];
        // "name_" has no index of its own and is taken as stream 1.
        if (pieces.size() > 1) index = parseDecimalClamped(stringUtil::stripWhitespace(pieces[1]));
    }
    name = stringUtil::toLower(stringUtil::stripWhitespace(name));
}

void config::setOption(vn_text name, const vn_text &value)
{
    stackLock guard(m_lock);

    long long index = 1;
    splitName(name, name, index);

    const auto it = m_optMap.find(name);
    if (it == m_optMap.end()) throw std::runtime_error("Unknown option " + name.toStdString());
    const optMap &record = it->second;

    // An option that takes no index uses element 0, and a suffix on its name is ignored without an
    // error.
    size_t effective = 0;
    if (record.setOptionUsesIndex) {
        // An index the storage cannot hold names no option value.
        if (!validStreamIndex(index)) throw std::runtime_error("Unknown option " + name.toStdString());
        effective = static_cast<size_t>(index);
    }

    std::set<void (*)()> hooks;
    // The comparison is between texts: with 1.5 stored, "1.50" counts as a change and is assigned
    // again. An equal text skips everything, so it does not mark a stream's value as set.
    if ((this->*record.toText)(effective) != value) {
        if (record.deferSetOption) {
            // The live value stays as it is; getters go on returning the old one.
            m_pendingRewrite[name] = value;
        } else {
            (this->*record.assign)(effective, value);
            hooks.insert(record.changeHook);
        }
    }
    // Hooks run with m_lock still held, so a hook must not call back into setOption.
    for (void (*hook)() : hooks)
        if (hook) hook();
}

std::map<config::vn_text, config::vn_text> config::pendingRewrite()
{
    stackLock guard(m_lock);
    return m_pendingRewrite;
}

std::vector<config::vn_text> config::deferredMessages()
{
    stackLock guard(m_lock);
    return m_deferredErrors;
}

bool config::fileExists(const vn_text &path)
{
    uniFile::textFileState state = uniFile::textFileState::usable;
    FILE *f = uniFile::openTextFile(path, state);
    if (!f) return false;
    ::fclose(f);
    return true;
}

void config::clearAll()
{
    stackLock guard(m_lock);
    // Each clear takes m_valuesLock for its own option only, so a concurrent reader can see some
    // options back at their defaults and others not yet. The list of file names is kept.
    for (auto &entry : m_optMap) (this->*entry.second.clear)();
    m_deferredErrors.clear();
    m_pendingRewrite.clear();
}

config::vn_text config::effectiveLogFile()
{
    stackLock guard(m_lock);
    // Holding m_lock across both getters keeps setOption from changing one option between the two
    // reads.
    return log() ? logFile() : vn_text();
}

bool config::screenLogActive()
{
    stackLock guard(m_lock);
    return screenLog() && log();
}

const config::vn_text &config::emptyString() const
{
    // Without the leading :: this would call itself forever.
    return ::emptyString();
}

config::vn_text config::confFile() const
{
    stackLock guard(m_lock);
    return m_fileNames.empty() ? vn_text() : m_fileNames.front();
}

int config::cpuCountFromSystem()
{
    // Counts the processors online now; a failing sysconf comes through as -1.
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}
