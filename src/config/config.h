#pragma once
// The configuration object: every option of the server, read through typed
// getters named after the option, plus the file loader, the rewrite at
// exit, the per-stream configuration records and the reload support.
//
// Threads: the main thread loads and rewrites; network threads read the
// getters at any time and the admin reload changes streams and calls
// setOption on the live object while they read.
// Locks: m_lock (the config lock, not recursive) serialises the writers:
// load, setOption, clearAll, the rewrite and the stream-configuration
// changes. m_valuesLock guards the value vectors themselves: every getter
// and set test holds it shared for the one element it reads, every store
// holds it exclusively, so a vector that grows under a reload never moves
// under a reader. Order: m_lock, then m_valuesLock (never the other way);
// the ban list, reserved-IP list, W3C log and logger locks come after
// m_lock. The credential lock (gCredentialsLock) is never held with m_lock.
// m_fileLock serialises the writes of the configuration file (the rewrite
// and the authhash edit); it comes after m_lock and before the logger lock.

#include <cstddef>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/optionValues.h"
#include "runtime/message.h"
#include "runtime/mutex.h"
#include "runtime/rwLock.h"
#include "runtime/uniString.h"

// Host of the station directory that streams are listed with, unless the
// file names another (`ypaddr`).
#define VN_DEFAULT_YP_ADDR "yp.corvaneradio.example"

class config {
public:
    typedef uniString::utf8 vn_text;

    // One entry of the option table: the option's operations on this
    // object, its change hook and how setOption treats it.
    struct optMap {
        void (config::*assign)(size_t, const vn_text &) = nullptr;
        vn_text (config::*toText)(size_t) const = nullptr;
        size_t (config::*count)() const = nullptr;
        bool (config::*isMulti)() const = nullptr;
        vn_text (config::*defaultText)() const = nullptr;
        void (config::*clear)() = nullptr;
        void (*changeHook)() = nullptr;
        bool deferSetOption = true;
        int setOptionUsesIndex = 2;
    };
    typedef std::map<vn_text, optMap> optMap_t;

    // Configuration of one stream, copied by value.
    class streamConfig {
    public:
        class relayUrl {
        public:
            relayUrl() {}
            // Throws "Parse error in relay url (" + text + ")" when a
            // non-empty text holds no "://".
            explicit relayUrl(const vn_text &text);

            const vn_text &server() const { return m_server; }
            int port() const { return m_port; }
            const vn_text &path() const { return m_path; }

            vn_text m_url;
            vn_text m_server;
            vn_text m_path;
            int m_port = 0;
        };

        streamConfig() {}
        streamConfig(size_t id, const vn_text &authHash, const vn_text &urlPath, const vn_text &relayUrlText,
                     size_t maxStreamUser, const vn_text &adminPassword, const vn_text &password,
                     const vn_text &publicServer, bool allowRelay, bool allowPublicRelay);

        size_t m_streamID = 1;
        vn_text m_authHash;
        vn_text m_urlPath;
        relayUrl m_relayUrl;
        size_t m_maxStreamUser = 0;
        vn_text m_adminPassword;
        vn_text m_password;
        vn_text m_publicServer;
        bool m_allowRelay = true;
        bool m_allowPublicRelay = true;
    };
    typedef std::map<size_t, streamConfig> streamConfigs_t;

    config();
    ~config();
    config(const config &) = delete;
    config &operator=(const config &) = delete;

    // ---- option getters, set tests, set and reset (from config_options.h)
#define VN_OPT_GLOBAL(name, type, def, getter, defer)         \
    type getter() const                                       \
    {                                                         \
        valuesReader g(m_valuesLock);                         \
        return valueAt(m_##name, 0, &config::default_##name); \
    }
#define VN_OPT_HIDDEN(name, type, def)
#define VN_OPT_STREAM(name, type, def, getter, Cap, usesIndex)                                \
    type getter(size_t id) const                                                              \
    {                                                                                         \
        valuesReader g(m_valuesLock);                                                         \
        return valueAt(m_##name, id, &config::default_##name);                                \
    }                                                                                         \
    bool getter##IsSet(size_t id) const                                                       \
    {                                                                                         \
        valuesReader g(m_valuesLock);                                                         \
        return isMarked(m_##name##Marks, id);                                                 \
    }                                                                                         \
    void set##Cap(size_t id, const type &value)                                               \
    {                                                                                         \
        valuesWriter g(m_valuesLock);                                                         \
        storeValue(m_##name, m_##name##Marks, id, value, default_##name(), true);             \
    }                                                                                         \
    void reset##Cap(size_t id)                                                                \
    {                                                                                         \
        valuesWriter g(m_valuesLock);                                                         \
        storeValue(m_##name, m_##name##Marks, id, default_##name(), default_##name(), false); \
    }
#define VN_OPT_ALIAS(name, target)
#include "config/config_options.h"
#undef VN_OPT_GLOBAL
#undef VN_OPT_HIDDEN
#undef VN_OPT_STREAM
#undef VN_OPT_ALIAS

    // The relay URL text of a stream, as configured (same as streamRelayUrl).
    vn_text streamRelayUrlText(size_t id) const { return streamRelayUrl(id); }

    // ---- changing one option by name
    // A name with "_N" selects stream N for the stream-record options.
    // Throws "Unknown option " + name for a name that is no option.
    void setOption(vn_text name, const vn_text &value);

    // ---- loading
    bool load(const vn_text &path);
    // Loads the first argument; returns the arguments after it.
    std::vector<vn_text> loadFiles(const std::vector<vn_text> &args);
    bool promptConfigFile();
    // A copy: a reload reads the messages while the next load may add.
    std::vector<vn_text> deferredMessages();
    // True for a file the load would read: a regular file, within the size
    // limit, that opens for reading.
    static bool fileExists(const vn_text &path);
    void clearAll();
    vn_text effectiveLogFile();
    bool screenLogActive();
    static std::string logSectionName() { return "[CONFIG] "; }
    const vn_text &emptyString() const;
    vn_text confFile() const;
    vn_text currentConfigFile() const { return confFile(); }
    static int cpuCountFromSystem();

    // ---- writing the file back
    void rewriteConfigurationFile();
    // Throws "I/O error writing to file " + fileName on a short write.
    static void writeLine(const vn_text &name, const vn_text &value, FILE *f, const vn_text &fileName);
    bool editConfigFileEntry(int streamID, const vn_text &fileName, const vn_text &authHash, bool writeEntry,
                             bool &done, bool appendIfMissing);
    // Writes the ban list of stream `id` (0: the global list) back to its
    // file when `savebanlistonexit` is on: `banfile` for 0, else the
    // stream's `streambanfile` when it is set and not empty. Likewise the
    // reserved-IP list with `saveriplistonexit`, `ripfile` and
    // `streamripfile`. Failures are logged. Takes no config lock.
    void saveBanList(size_t id);
    void saveRipList(size_t id);

    // ---- stream configuration records and reload support
    streamConfigs_t getStreamConfigs();
    std::vector<streamConfig> getRelayStreamConfigs();
    static vn_text parseRelayUrl(const vn_text &text, vn_text &server, int &port, vn_text &path);
    int stream_autoDumpSourceTime(size_t id) const;
    int setupPasswords(const streamConfigs_t &configs);
    void removeStreamConfig(const streamConfig &record);
    void addStreamConfig(config &newConfig, const streamConfig &record);
    size_t modifyStreamConfig(config &newConfig, const streamConfig &record);
    // Forms with the live configuration as an argument.
    static void removeStreamConfig(config &live, const streamConfig &record) { live.removeStreamConfig(record); }
    static void addStreamConfig(config &live, config &newConfig, const streamConfig &record)
    {
        live.addStreamConfig(newConfig, record);
    }
    static size_t modifyStreamConfig(config &live, config &newConfig, const streamConfig &record)
    {
        return live.modifyStreamConfig(newConfig, record);
    }

    // Renderings of the value types as the file and setOption compare them.
    static vn_text toText(bool value);
    static vn_text toText(int value);
    static vn_text toText(size_t value);
    static vn_text toText(double value);
    static vn_text toText(const vn_text &value) { return value; }

    // The smallest ring a stream can be given: a new listener starts a
    // quarter of the ring behind the newest audio, the writer may be one
    // whole frame (16 KiB) ahead of what it has published, and one source
    // read brings up to 32 KiB. In a smaller ring the writer overtakes a
    // listener before it has sent anything, and the player gets no audio.
    static constexpr size_t kSmallestRingSize = 65536;

    // Read by the rewrite and tests; built once, never changed.
    const optMap_t &optionTable() const { return m_optMap; }
    std::map<vn_text, vn_text> pendingRewrite();

    // Nothing reads or writes these; they stay empty. The public pages keep
    // the style sheet, icon and robots answers in their own cache
    // (publicPageCache, under its own lock) instead.
    vn_text m_cachedAdminCss;
    vn_text m_cachedFavicon;
    vn_text m_cachedFaviconHeader;
    vn_text m_cachedRobotsTxt;
    vn_text m_cachedRobotsTxtHeader;

private:
    typedef sharedMutex::readGuard valuesReader;
    typedef sharedMutex::writeGuard valuesWriter;

    // The value vectors and marks are guarded by m_valuesLock, which the
    // callers of these hold: shared to read, exclusively to change.
    template <typename T>
    static T valueAt(const std::vector<T> &values, size_t index, T (*makeDefault)())
    {
        if (index < values.size()) return values[index];
        return makeDefault();
    }
    template <typename T>
    static void storeText(std::vector<T> &values, std::map<size_t, bool> *marks, size_t index, const vn_text &text,
                          const T &fill)
    {
        if (index > kMaxStreamIndex) return;
        assignFromTextAt(values, index, text, fill);
        if (marks) (*marks)[index] = true;
    }
    template <typename T>
    static void storeValue(std::vector<T> &values, std::map<size_t, bool> &marks, size_t index, const T &value,
                           const T &fill, bool mark)
    {
        if (index > kMaxStreamIndex) return;
        assignValueAt(values, index, value, fill);
        marks[index] = mark;
    }
    template <typename T>
    static void clearValues(std::vector<T> &values, std::map<size_t, bool> *marks)
    {
        values.clear();
        if (marks) marks->clear();
    }
    // Changes the stored value only; the stream's mark stays as it was.
    template <typename T>
    static void storeKeepingMark(std::vector<T> &values, size_t index, const T &value)
    {
        if (index < values.size()) values[index] = value;
    }
    static bool isMarked(const std::map<size_t, bool> &marks, size_t id)
    {
        const auto it = marks.find(id);
        return it != marks.end() && it->second;
    }

    // ---- per-option storage and the six table operations
#define VN_OPT_GLOBAL(name, type, def, getter, defer)                       \
    static type default_##name() { return type(def); }                      \
    std::vector<type> m_##name GUARDED_BY(m_valuesLock);                    \
    void assign_##name(size_t, const vn_text &text)                         \
    {                                                                       \
        valuesWriter g(m_valuesLock);                                       \
        storeText(m_##name, nullptr, 0, text, default_##name());            \
    }                                                                       \
    vn_text toText_##name(size_t) const                                     \
    {                                                                       \
        valuesReader g(m_valuesLock);                                       \
        return toText(valueAt(m_##name, 0, &config::default_##name));       \
    }                                                                       \
    size_t count_##name() const { return 1; }                               \
    bool isMulti_##name() const { return false; }                           \
    vn_text defaultText_##name() const { return toText(default_##name()); } \
    void clear_##name()                                                     \
    {                                                                       \
        valuesWriter g(m_valuesLock);                                       \
        clearValues(m_##name, nullptr);                                     \
    }
#define VN_OPT_HIDDEN(name, type, def) VN_OPT_GLOBAL(name, type, def, unused_##name, false)
#define VN_OPT_STREAM(name, type, def, getter, Cap, usesIndex)                \
    static type default_##name() { return type(def); }                        \
    std::map<size_t, bool> m_##name##Marks GUARDED_BY(m_valuesLock);          \
    std::vector<type> m_##name GUARDED_BY(m_valuesLock);                      \
    void assign_##name(size_t index, const vn_text &text)                     \
    {                                                                         \
        valuesWriter g(m_valuesLock);                                         \
        storeText(m_##name, &m_##name##Marks, index, text, default_##name()); \
    }                                                                         \
    vn_text toText_##name(size_t index) const                                 \
    {                                                                         \
        valuesReader g(m_valuesLock);                                         \
        return toText(valueAt(m_##name, index, &config::default_##name));     \
    }                                                                         \
    size_t count_##name() const                                               \
    {                                                                         \
        valuesReader g(m_valuesLock);                                         \
        return m_##name.size();                                               \
    }                                                                         \
    bool isMulti_##name() const { return true; }                              \
    vn_text defaultText_##name() const { return toText(default_##name()); }   \
    void clear_##name()                                                       \
    {                                                                         \
        valuesWriter g(m_valuesLock);                                         \
        clearValues(m_##name, &m_##name##Marks);                              \
    }
#define VN_OPT_ALIAS(name, target)
#include "config/config_options.h"
#undef VN_OPT_GLOBAL
#undef VN_OPT_HIDDEN
#undef VN_OPT_STREAM
#undef VN_OPT_ALIAS

    static void noChange() {}
    void registerOptions();

    // The kinds of message a load queues, each bounded on its own so that
    // a flood of one kind cannot hide another.
    enum class parseNote { badLine, unreadable, includesItself, tooManyIncludes, ringSize, count };
    // What one load carries across the files it parses.
    struct parseContext {
        std::vector<std::string> openFiles; // the include chain, to stop cycles
        size_t filesIncluded = 0;           // over the whole load, to bound it
        bool logFileSeen = false;
        size_t messagesQueued[static_cast<size_t>(parseNote::count)] = {}; // per kind
        size_t messagesLeftOut = 0; // beyond the bound, only counted
    };
    // A file of junk lines must not fill the memory, nor the log at the
    // start, with one message per line: past this many of a kind, a load
    // only counts.
    static constexpr size_t kMaxDeferredMessages = 100;
    // `fixedbuffersize` or `bufferhardlimit` below kSmallestRingSize
    // becomes it, and the load says so.
    void raiseRingSize(parseContext &context, const char *name, size_t value,
                       void (config::*assign)(size_t, const vn_text &)) REQUIRES(m_lock);
    // Queues a message of the parse, within the bound of its kind.
    void defer(parseContext &context, parseNote kind, const vn_text &text) REQUIRES(m_lock);
    // An include pattern may match the files that include it: without a bound
    // their every order would be parsed, which grows factorially.
    static constexpr size_t kMaxIncludeDepth = 16;
    static constexpr size_t kMaxIncludedFiles = 4096;
    bool parseConfigFile(const vn_text &path, bool promptFlag, parseContext &context) REQUIRES(m_lock);
    // One file of an authhash edit: what it holds and what it is to hold.
    struct editedFile {
        vn_text m_name;
        std::string m_before;
        std::string m_after;
    };
    // Works out the edit of one file and of the files its include lines
    // name, without writing anything: each is added to `files` after the
    // files it includes. `seen`: every file planned or to get a backup in
    // this edit, so that each file is edited once and no backup is ever
    // taken for a file to edit. False when the file could not be read.
    bool planFileEdit(int streamID, const vn_text &fileName, const vn_text &authHash, bool writeEntry, bool &done,
                      bool appendIfMissing, std::set<std::string> &seen, std::vector<editedFile> &files);
    // Splits "name_N" into the lower-cased, stripped name and N (1 without a
    // suffix). N is not range-checked here: global options ignore it.
    static void splitName(const vn_text &raw, vn_text &name, long long &index);
    static bool validStreamIndex(long long index) { return index >= 0 && index <= (long long)kMaxStreamIndex; }
    static void logMessage(const Zorvek_logger::message &m);

    mutable Zorvek_namespace::mutex m_lock;
    Zorvek_namespace::mutex m_fileLock;
    mutable sharedMutex m_valuesLock;
    optMap_t m_optMap; // built by the constructor, never changed
    std::vector<vn_text> m_deferredErrors GUARDED_BY(m_lock);
    std::map<vn_text, vn_text> m_pendingRewrite GUARDED_BY(m_lock);
    std::vector<vn_text> m_fileNames GUARDED_BY(m_lock);
    vn_text m_legacyRelayPort GUARDED_BY(m_lock);
    vn_text m_legacyRelayServer GUARDED_BY(m_lock);
};

extern config gOptions;

// Expected HTTP Basic credentials of the user name admin, by stream id (0 =
// the global passwords), rebuilt by config::setupPasswords. Readers hold
// gCredentialsLock for every lookup and never add entries.
extern Zorvek_namespace::mutex gCredentialsLock;
extern std::map<size_t, uniString::utf8> gPasswordCredentials GUARDED_BY(gCredentialsLock);
extern std::map<size_t, uniString::utf8> gAdminPasswordCredentials GUARDED_BY(gCredentialsLock);

// Set before the daemon fork; the chooser is never offered while it is set.
// Lives here rather than with the process lifecycle because the
// configuration, which reads it, sits below that layer.
extern bool gDaemonMode;

const uniString::utf8 &getVersionBuildString();
const uniString::utf8 &getAppName();
const uniString::utf8 &emptyString();
bool notEmpty(const uniString::utf8 &text);
