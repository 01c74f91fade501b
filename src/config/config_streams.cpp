// Per-stream configuration records, the HTTP Basic credential maps and the
// three operations with which a reload brings the live configuration in
// line with a freshly loaded one.

#include <stdexcept>

#include "config/banList.h"
#include "config/config.h"
#include "config/ripList.h"
#include "runtime/base64.h"
#include "runtime/stringUtil.h"
#include "runtime/w3cLog.h"

namespace {

// Items 6 to 13, 16 and 17 of a stream update: the new file's value when it
// gives one, else the live global counterpart.
template <typename T>
void applyWithFallback(config &live, config &next, size_t id, T (config::*get)(size_t) const,
                       bool (config::*isSet)(size_t) const, void (config::*set)(size_t, const T &),
                       const T &globalValue, size_t bit, size_t &mask)
{
    // Equal readings for this id return early, leaving both live and the mask alone. On a
    // difference the bit is added whichever source supplied the stored value: with live false and
    // next setting true, true is stored and the bit joins the mask.
    const T newValue = (next.*get)(id);
    if ((live.*get)(id) == newValue) return;
    (live.*set)(id, (next.*isSet)(id) ? newValue : globalValue);
    mask |= bit;
}

} // namespace

// Parsing happens at construction, which fills the server, port and path next to the URL text.
// Non-empty text without "://" makes the constructor throw.
config::streamConfig::relayUrl::relayUrl(const vn_text &text)
{
    m_url = parseRelayUrl(text, m_server, m_port, m_path);
}

// The relay text goes through relayUrl's constructor here, so building a record can throw on a
// malformed URL. The other arguments are stored as given: fallbacks to global values are the
// caller's work, done in getStreamConfigs.
config::streamConfig::streamConfig(size_t id, const vn_text &authHash, const vn_text &urlPath,
                                   const vn_text &relayUrlText, size_t maxStreamUser, const vn_text &adminPassword,
                                   const vn_text &password, const vn_text &publicServer, bool allowRelay,
                                   bool allowPublicRelay)
    : m_streamID(id), m_authHash(authHash), m_urlPath(urlPath), m_relayUrl(relayUrlText),
      m_maxStreamUser(maxStreamUser), m_adminPassword(adminPassword), m_password(password),
      m_publicServer(publicServer), m_allowRelay(allowRelay), m_allowPublicRelay(allowPublicRelay)
{
}

config::vn_text config::parseRelayUrl(const vn_text &text, vn_text &server, int &port, vn_text &path)
{
    // The outputs are cleared before anything else, so an empty text yields an empty server and
    // path with port 0 rather than values left from an earlier parse.
    server.clear();
    path.clear();
    port = 0;
    if (text.empty()) return text;

    static const unsigned char kSchemeEnd[] = {':', '/', '/'};
    const size_t schemeEnd = text.find(kSchemeEnd, 0, 3);
    if (schemeEnd == vn_text::npos) throw std::runtime_error("Parse error in relay url (" + text.toStdString() + ")");

    // Searching only behind the scheme keeps the colon and slashes of "://" from being taken for a
    // port separator or the start of the path.
    const vn_text rest = text.substr(schemeEnd + 3);
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    size_t pathStart = slash;
    // A colon counts as a port separator only when it stands before the first slash. In "host/a:b"
    // the slash is at 4 and the colon at 6, so the server is "host", the port 80 and the path
    // "/a:b".
    if (colon == vn_text::npos || (slash != vn_text::npos && slash < colon)) {
        server = rest.substr(0, slash);
        port = 80;
    } else {
        server = rest.substr(0, colon);
        // The port text lies between colon and slash: in "host:8000/live" the colon is at 4 and
        // the slash at 9, which gives 9 - 4 - 1 = 4 characters. Without a slash it runs to the
        // end.
        port = stringUtil::atoi(rest.substr(colon + 1, slash == vn_text::npos ? vn_text::npos : slash - colon - 1));
    }
    path = pathStart == vn_text::npos ? vn_text("/") : rest.substr(pathStart);
    if (path.empty()) path = "/";
    return text;
}

// Builds one resolved record per configured stream, with global values already filled in where the
// stream has none. m_lock is held over the whole walk, and a relay URL that does not parse ends
// the call with an exception instead of a partial map.
config::streamConfigs_t config::getStreamConfigs()
{
    stackLock guard(m_lock);
    streamConfigs_t configs;

    std::vector<size_t> positions;
    {
        // The ids are copied under the values lock, whose scope ends before the loop, so the
        // option getters below run without it held here.
        valuesReader values(m_valuesLock);
        positions.assign(m_streamid.begin(), m_streamid.end());
    }
    for (const size_t v : positions) {
        // The two flags fall back on whether they were set, because false is a legitimate choice
        // for a stream. The texts below can use emptiness as the sign of a missing value.
        const bool allowRelay = streamAllowRelayIsSet(v) ? streamAllowRelay(v) : gOptions.allowRelay();
        const bool allowPublicRelay =
            streamAllowPublicRelayIsSet(v) ? streamAllowPublicRelay(v) : gOptions.allowPublicRelay();
        vn_text adminPass = streamAdminPassword(v);
        if (adminPass.empty()) adminPass = gOptions.adminPassword();
        vn_text pass = streamPassword(v);
        if (pass.empty()) pass = gOptions.password();
        vn_text publicServer = streamPublicServer(v);
        if (publicServer.empty()) publicServer = gOptions.publicServer();
        size_t maxUser = streamMaxUser(v);
        // A stream limit above the global one is replaced by 0 rather than cut down to it: under a
        // global limit of 100, 150 becomes 0 while 80 stays 80.
        if (maxUser > gOptions.maxUser()) maxUser = 0;
        const size_t id = streamID(v);
        // Records are keyed by the id read back, so if two positions give the same id, the later
        // record replaces the earlier one.
        configs[id] = streamConfig(id, streamAuthHash(v), streamPath(v), streamRelayUrl(v), maxUser, adminPass, pass,
                                   publicServer, allowRelay, allowPublicRelay);
    }
    return configs;
}

std::vector<config::streamConfig> config::getRelayStreamConfigs()
{
    std::vector<streamConfig> relays;
    // The map is a temporary that lives until the loop ends; push_back copies the records out of
    // it, so the result stays valid afterwards. The test works because parsing keeps the URL text
    // empty only when the configured text was empty.
    for (const auto &entry : getStreamConfigs())
        if (!entry.second.m_relayUrl.m_url.empty()) relays.push_back(entry.second);
    return relays;
}

int config::stream_autoDumpSourceTime(size_t id) const
{
    // Id 0 is answered with the settings of stream 1.
    if (id == 0) id = 1;
    if (streamAutoDumpSourceTimeIsSet(id)) {
        const int value = streamAutoDumpSourceTime(id);
        // A stream value of 0 counts as not given, so even an explicit 0 leads to the global time.
        if (value != 0) return value;
    }
    return gOptions.autoDumpSourceTime();
}

namespace {

// What an HTTP Basic header carries for the user admin and this password.
uniString::utf8 basicCredential(const uniString::utf8 &password)
{
    return base64::encode(uniString::utf8("admin:") + password);
}

} // namespace

// Rebuilds both credential maps from scratch, so streams missing from configs lose their entries.
// A stream that fails a check is logged and makes the result 1, but the loop goes on and its
// credentials are stored all the same; the caller has to act on the result.
int config::setupPasswords(const streamConfigs_t &configs)
{
    // Held from the clearing to the last insertion, so code that takes the same lock never meets
    // half-filled maps.
    stackLock guard(gCredentialsLock);
    gPasswordCredentials.clear();
    gAdminPasswordCredentials.clear();

    const vn_text globalPassword = password();
    const vn_text globalAdminPassword = adminPassword();
    // Key 0 holds the global credentials.
    gPasswordCredentials[0] = basicCredential(globalPassword);
    gAdminPasswordCredentials[0] = basicCredential(globalAdminPassword);

    int failed = 0;
    for (const auto &entry : configs) {
        const streamConfig &record = entry.second;
        const std::string id = stringUtil::tos(entry.first);
        vn_text admin = record.m_adminPassword.empty() ? globalAdminPassword : record.m_adminPassword;
        const vn_text pass = record.m_password.empty() ? globalPassword : record.m_password;
        // A missing admin password takes over the stream password, and the else keeps that
        // deliberate equality from being reported. With password "a" and no admin password at
        // either level both become "a" without an error; two separately given "a" values are one.
        if (admin.empty()) {
            admin = pass;
        } else if (admin == pass) {
            logMessage(Zorvek_logger::errorMessage(logSectionName() + "Stream " + id +
                                                   " cannot have matching passwords for `adminpassword' and "
                                                   "`password'."));
            failed = 1;
        }
        // After the step above admin is empty only if pass was empty too, so this catches streams
        // with no password at either level.
        if (admin.empty() && pass.empty()) {
            logMessage(Zorvek_logger::errorMessage(logSectionName() + "Stream " + id +
                                                   " does not have any passwords specified."));
            failed = 1;
        }
        gPasswordCredentials[entry.first] = basicCredential(pass);
        gAdminPasswordCredentials[entry.first] = basicCredential(admin);
    }
    return failed;
}

// Writes the bans of one id, and only if saving on exit is enabled. A stream without a ban file of
// its own is skipped instead of being written to the global file.
void config::saveBanList(size_t id)
{
    if (!saveBanListOnExit()) return;
    if (id == 0)
        gBanList.save(banFile(), 0);
    else if (streamBanFileIsSet(id) && !streamBanFile(id).empty())
        gBanList.save(streamBanFile(id), id);
}

void config::saveRipList(size_t id)
{
    if (!saveRipListOnExit()) return;
    if (id == 0)
        gRipList.save(ripFile(), 0);
    else if (streamRipFileIsSet(id) && !streamRipFile(id).empty())
        gRipList.save(streamRipFile(id), id);
}

// Takes one stream out of the live configuration: its log is closed and its lists are saved, then
// its options go back to unset. The record only supplies the id.
void config::removeStreamConfig(const streamConfig &record)
{
    const size_t id = record.m_streamID;
    // Id 0 stands for the global settings, which must not be removed as if they were a stream.
    if (id == 0) return;
    stackLock guard(m_lock);

    if (w3cEnable()) w3cLog::close(id);
    // Both saves must come before the resets, since they look up the stream's file names in the
    // options cleared below.
    saveBanList(id);
    saveRipList(id);

    resetStreamAdminPassword(id);
    resetStreamAllowPublicRelay(id);
    resetStreamAllowRelay(id);
    resetStreamAuthHash(id);
    resetStreamAutoDumpSourceTime(id);
    resetStreamAutoDumpUsers(id);
    resetStreamBackupFile(id);
    resetStreamBanFile(id);
    resetStreamIntroFile(id);
    resetStreamListenerTime(id);
    resetStreamMaxUser(id);
    resetStreamPassword(id);
    resetStreamPath(id);
    resetStreamPublicServer(id);
    resetStreamRelayUrl(id);
    resetStreamRipFile(id);
    resetStreamRipOnly(id);
    resetStreamSongHistory(id);
    resetStreamQuavCipherKey(id);
    resetStreamW3cLog(id);
    // Only this position forgets its id; every other stream keeps its own.
    {
        // The values lock is taken inside m_lock, the same order as in getStreamConfigs; taking
        // them the other way round elsewhere could deadlock.
        valuesWriter values(m_valuesLock);
        // A vector too short for this id already reads as the default there, so there is nothing
        // to store.
        if (id < m_streamid.size()) m_streamid[id] = default_streamid();
    }

    logMessage(Zorvek_logger::infoMessage(logSectionName() + "Removed stream config# " + stringUtil::tos(id)));
}

// Brings a new stream into the live configuration. The basic options come from the record, already
// resolved against the global ones, while the log, ban and rip file names are read from newConfig
// because the record does not carry them.
void config::addStreamConfig(config &newConfig, const streamConfig &record)
{
    const size_t id = record.m_streamID;
    if (id == 0) return;
    // Held until the stream is complete, so getStreamConfigs, which takes the same lock, sees it
    // either entirely or not at all.
    stackLock guard(m_lock);

    setStreamID(id, id);
    setStreamAdminPassword(id, record.m_adminPassword);
    setStreamAllowPublicRelay(id, record.m_allowPublicRelay);
    setStreamAllowRelay(id, record.m_allowRelay);
    setStreamAuthHash(id, record.m_authHash);
    setStreamPassword(id, record.m_password);
    setStreamPublicServer(id, record.m_publicServer);
    setStreamMaxUser(id, record.m_maxStreamUser);
    setStreamRelayUrl(id, record.m_relayUrl.m_url);
    setStreamPath(id, record.m_urlPath);

    // The log needs both the live global switch and a file name given for this stream in the new
    // configuration.
    if (w3cEnable() && newConfig.streamW3cLogIsSet(id)) w3cLog::open(newConfig.streamW3cLog(id), id);
    if (newConfig.streamBanFileIsSet(id) && !newConfig.streamBanFile(id).empty())
        gBanList.load(newConfig.streamBanFile(id), id);
    if (newConfig.streamRipFileIsSet(id) && !newConfig.streamRipFile(id).empty())
        gRipList.load(newConfig.streamRipFile(id), id);

    logMessage(Zorvek_logger::infoMessage(logSectionName() + "Added stream config# " + stringUtil::tos(id)));
}

// Compares the live options of one stream with the new ones, applies the differences and returns a
// mask with a bit for the options it reports as changed. A new path together with a new password
// gives 0x2 | 0x10 = 0x12; 0 means nothing was reported.
size_t config::modifyStreamConfig(config &next, const streamConfig &record)
{
    const size_t id = record.m_streamID;
    if (id == 0) return 0;
    stackLock guard(m_lock);
    size_t mask = 0;

    // These first four options are compared with the record, whose values went through the parsing
    // and limits of getStreamConfigs. The later ones are read from next directly, as they depend
    // on whether the file set them.
    if (streamAuthHash(id) != record.m_authHash) {
        setStreamAuthHash(id, record.m_authHash);
        mask |= 0x1;
    }
    if (streamPath(id) != record.m_urlPath) {
        setStreamPath(id, record.m_urlPath);
        mask |= 0x2;
    }
    if (streamRelayUrl(id) != record.m_relayUrl.m_url) {
        setStreamRelayUrl(id, record.m_relayUrl.m_url);
        mask |= 0x4;
    }
    if (streamMaxUser(id) != record.m_maxStreamUser) {
        setStreamMaxUser(id, record.m_maxStreamUser);
        mask |= 0x8;
    }
    if (streamPublicServer(id) != next.streamPublicServer(id)) {
        if (next.streamPublicServerIsSet(id)) {
            setStreamPublicServer(id, next.streamPublicServer(id));
            mask |= 0x40;
        } else {
            setStreamPublicServer(id, gOptions.publicServer());
        }
    }
    applyWithFallback(*this, next, id, &config::streamAllowRelay, &config::streamAllowRelayIsSet,
                      &config::setStreamAllowRelay, gOptions.allowRelay(), 0x80, mask);
    applyWithFallback(*this, next, id, &config::streamAllowPublicRelay, &config::streamAllowPublicRelayIsSet,
                      &config::setStreamAllowPublicRelay, gOptions.allowPublicRelay(), 0x100, mask);
    applyWithFallback(*this, next, id, &config::streamRipOnly, &config::streamRipOnlyIsSet,
                      &config::setStreamRipOnly, gOptions.ripOnly(), 0x200, mask);
    applyWithFallback(*this, next, id, &config::streamAutoDumpSourceTime, &config::streamAutoDumpSourceTimeIsSet,
                      &config::setStreamAutoDumpSourceTime, gOptions.autoDumpSourceTime(), 0x400, mask);
    applyWithFallback(*this, next, id, &config::streamAutoDumpUsers, &config::streamAutoDumpUsersIsSet,
                      &config::setStreamAutoDumpUsers, gOptions.autoDumpUsers(), 0x800, mask);
    applyWithFallback(*this, next, id, &config::streamListenerTime, &config::streamListenerTimeIsSet,
                      &config::setStreamListenerTime, gOptions.listenerTime(), 0x1000, mask);
    applyWithFallback(*this, next, id, &config::streamSongHistory, &config::streamSongHistoryIsSet,
                      &config::setStreamSongHistory, gOptions.songHistory(), 0x2000, mask);
    applyWithFallback(*this, next, id, &config::streamQuavCipherKey, &config::streamQuavCipherKeyIsSet,
                      &config::setStreamQuavCipherKey, gOptions.quavCipherKey(), 0x4000, mask);

    if (streamPassword(id) != next.streamPassword(id)) {
        if (!next.streamPasswordIsSet(id)) {
            valuesWriter values(m_valuesLock);
            // The inner block limits the values lock to this one store, so it is released before
            // the setter further down runs.
            storeKeepingMark(m_streampassword, id, vn_text());
            mask |= 0x10;
        }
        vn_text value = next.streamPassword(id);
        // A stream without a password of its own takes the new file's global password, not the one
        // currently live.
        if (value.empty()) value = next.password();
        if (value.empty()) {
            logMessage(Zorvek_logger::errorMessage(
                logSectionName() + "'password' cannot be set to empty. Not applying this change to stream config# " +
                stringUtil::tos(id)));
        } else {
            setStreamPassword(id, value);
            mask |= 0x10;
        }
    }
    if (streamAdminPassword(id) != next.streamAdminPassword(id)) {
        if (!next.streamAdminPasswordIsSet(id)) {
            valuesWriter values(m_valuesLock);
            // An empty stored admin password means no own value: getStreamConfigs and
            // setupPasswords then use the global one in its place.
            storeKeepingMark(m_streamadminpassword, id, vn_text());
            mask |= 0x20;
        } else if (next.streamAdminPassword(id).empty()) {
            // An admin password that is set but empty is refused, and the live one stays in force
            // with no bit added. Leaving the option out of the file is the way to drop it.
            logMessage(Zorvek_logger::errorMessage(
                logSectionName() +
                "'adminpassword' cannot be set to empty. Not applying this change to stream config# " +
                stringUtil::tos(id)));
        } else {
            setStreamAdminPassword(id, next.streamAdminPassword(id));
            mask |= 0x20;
        }
    }

    applyWithFallback(*this, next, id, &config::streamIntroFile, &config::streamIntroFileIsSet,
                      &config::setStreamIntroFile, gOptions.introFile(), 0x8000, mask);
    applyWithFallback(*this, next, id, &config::streamBackupFile, &config::streamBackupFileIsSet,
                      &config::setStreamBackupFile, gOptions.backupFile(), 0x10000, mask);

    // Taken from next before any reset of the live option, so the name stays available for both
    // the load and the final store.
    const vn_text newBanFile = next.streamBanFile(id);
    if (streamBanFile(id) != newBanFile) {
        if (next.streamBanFileIsSet(id)) {
            gBanList.load(newBanFile, newBanFile.empty() ? 0 : id);
        } else {
            resetStreamBanFile(id);
            gBanList.remove("", 0, id, true);
        }
        setStreamBanFile(id, newBanFile);
        mask |= 0x20000;
    }
    const vn_text newRipFile = next.streamRipFile(id);
    if (streamRipFile(id) != newRipFile) {
        if (next.streamRipFileIsSet(id)) {
            gRipList.load(newRipFile, newRipFile.empty() ? 0 : id);
        } else {
            resetStreamRipFile(id);
            // With the last argument true the address is not looked at, so the empty text is only
            // a placeholder and every reserved address of this id goes.
            gRipList.remove("", id, true);
        }
        setStreamRipFile(id, newRipFile);
        mask |= 0x40000;
    }
    const vn_text newW3cLog = next.streamW3cLog(id);
    if (streamW3cLog(id) != newW3cLog) {
        if (next.streamW3cLogIsSet(id)) {
            // This reads the live name, which still is the old one because the new name is stored
            // only at the end of the block. The old log is thus closed before the new one is
            // opened under the id.
            if (!streamW3cLog(id).empty()) w3cLog::close(id);
            if (w3cEnable()) w3cLog::open(newW3cLog, newW3cLog.empty() ? 0 : id);
        } else {
            resetStreamW3cLog(id);
            w3cLog::close(id);
        }
        setStreamW3cLog(id, newW3cLog);
        mask |= 0x80000;
    }

    if (mask)
        logMessage(Zorvek_logger::infoMessage(logSectionName() + "Updates applied to stream config# " +
                                              stringUtil::tos(id) + " [code: " + stringUtil::tos(mask) + "]"));
    else
        logMessage(Zorvek_logger::infoMessage(logSectionName() + "No updates required for stream config# " +
                                              stringUtil::tos(id)));
    return mask;
}
