// The configuration reload of the administration interface: re-reads the
// configuration file and brings the running streams in line with it. Only
// the global `password`, `requirestreamconfigs` and the per-stream options
// change; everything else waits for the next start.

#include <memory>
#include <vector>

#include "admin/protocol_admincgi.h"
#include "config/config.h"
#include "core/serverLog.h"
#include "core/streamData.h"
#include "listeners/listenerTimeLimits.h"
#include "runtime/mutex.h"
#include "runtime/stringUtil.h"

namespace {

// Two reloads at once would compare against a live configuration the other
// one is changing: the second waits for the first.
Zorvek_namespace::mutex gReloadLock;

// Items whose change needs a fresh source connection.
const size_t kChangedRelayUrl = 0x4;
const size_t kChangedPassword = 0x10;
const size_t kChangedPublicServer = 0x40;
const size_t kChangedAllowRelay = 0x80;
const size_t kChangedAllowPublicRelay = 0x100;
const size_t kChangedSongHistory = 0x2000;
const size_t kChangedCipherKey = 0x4000;
const size_t kChangedIntroFile = 0x8000;
const size_t kChangedBackupFile = 0x10000;

void logReload(const uniString::utf8 &text) { serverLog::info(config::logSectionName() + text); }

bool isActive(size_t id)
{
    streamData *stream = streamData::accessStream(id);
    if (!stream) return false;
    streamData::releaseStream(stream);
    return true;
}

// One reload; the members are what the steps pass on to each other.
class reloadRun {
public:
    reloadRun(config &next, bool force) : m_next(next), m_force(force) {}

    void password()
    {
        const uniString::utf8 value = m_next.password();
        if (value == gOptions.password()) return;
        // An empty source password would let any encoder in.
        if (value.empty()) {
            serverLog::error(config::logSectionName() + "Ignoring the empty `password' of the reloaded file; "
                                                        "the current one is kept.");
            return;
        }
        gOptions.setOption("password", value);
        if (isActive(1)) {
            logReload("Killing all stream sources due to change of relay options.");
            streamData::killAllSources();
            m_changed = true;
        }
    }

    // Records are matched by id both ways, whatever the counts: ids only in
    // the file are added, ids gone from it are removed, shared ids compared.
    void streamConfigs()
    {
        const config::streamConfigs_t newConfigs = m_next.getStreamConfigs();
        const config::streamConfigs_t liveConfigs = gOptions.getStreamConfigs();
        const bool growing = newConfigs.size() >= liveConfigs.size();

        if (!newConfigs.empty() && newConfigs.size() != liveConfigs.size() && liveConfigs.size() == 1 &&
            isActive(1)) {
            logReload("Forcing stream source disconnect due to addition of stream config(s).");
            streamData::killAllSources();
            m_changed = true;
        }
        for (const auto &live : liveConfigs)
            if (!newConfigs.count(live.first)) remove(live.second);
        for (const auto &next : newConfigs) {
            const auto match = liveConfigs.find(next.first);
            if (match != liveConfigs.end())
                compare(next.second, match->second, growing);
            else
                add(next.second);
        }
    }

    void requiredConfigs()
    {
        const bool required = m_next.requireStreamConfigs();
        if (required == gOptions.requireStreamConfigs()) return;
        gOptions.setOption("requirestreamconfigs", required ? "1" : "0");
        if (!required) return;

        // Collected before the first kill: a kill shifts the indexes.
        std::vector<size_t> ids;
        for (size_t index = 0;; ++index) {
            const size_t id = streamData::getStreamIdFromIndex(index);
            if (id == 0) break;
            ids.push_back(id);
        }
        const config::streamConfigs_t known = gOptions.getStreamConfigs();
        for (const size_t id : ids) {
            if (known.count(id)) continue;
            logReload("Killing source for stream#" + stringUtil::tos(id) +
                      " as it is not in the known stream config(s).");
            streamData::killStream(id);
            m_changed = true;
        }
    }

    void relays()
    {
        if (m_force) {
            for (const config::streamConfig &record : gOptions.getRelayStreamConfigs())
                protocol_admincgi::startRelay(record);
            return;
        }
        for (const config::streamConfig &record : m_restart) protocol_admincgi::startRelay(record);
    }

    bool changed() const { return m_changed; }

private:
    void compare(const config::streamConfig &next, const config::streamConfig &live, bool growing)
    {
        const size_t id = next.m_streamID;
        const size_t mask = config::modifyStreamConfig(gOptions, m_next, next);
        streamData *stream = streamData::accessStream(id);
        if (!stream) {
            if (growing && live.m_relayUrl.m_url != next.m_relayUrl.m_url && !next.m_relayUrl.m_url.empty())
                restart(next);
            return;
        }
        try {
            const bool relayRules = (mask & (kChangedAllowRelay | kChangedAllowPublicRelay)) != 0;
            const bool stop = m_force || (mask & (kChangedRelayUrl | kChangedPassword | kChangedPublicServer)) ||
                              (relayRules && streamData::isRelaying(id)) ||
                              (mask & (kChangedCipherKey | kChangedIntroFile | kChangedBackupFile));
            if (stop) {
                // Its source and listeners are cut off: the log says which
                // stream and why.
                logReload("Killing source for stream#" + stringUtil::tos(id) +
                          (m_force ? " due to forced reload." : " due to change of its stream config."));
                streamData::killStream(id);
                if (!next.m_relayUrl.m_url.empty() && !streamData::isSourceConnectedById(id))
                    m_restart.push_back(next);
                m_changed = true;
            } else {
                stream->setYpParameters(next.m_authHash, next.m_maxStreamUser);
            }
            if (mask & kChangedSongHistory) stream->_trimSongHistory();
        } catch (...) {
            streamData::releaseStream(stream);
            throw;
        }
        streamData::releaseStream(stream);
    }

    void add(const config::streamConfig &next)
    {
        config::addStreamConfig(gOptions, m_next, next);
        m_changed = true;
        if (!next.m_relayUrl.m_url.empty()) m_restart.push_back(next);
    }

    void remove(const config::streamConfig &live)
    {
        if (isActive(live.m_streamID)) {
            logReload("Killing source for stream#" + stringUtil::tos(live.m_streamID) +
                      " as its stream config was removed.");
            streamData::killStream(live.m_streamID);
            m_changed = true;
        }
        config::removeStreamConfig(gOptions, live);
    }

    void restart(const config::streamConfig &next)
    {
        m_restart.push_back(next);
        m_changed = true;
    }

    config &m_next;
    const bool m_force;
    bool m_changed = false;
    std::vector<config::streamConfig> m_restart;
};

} // namespace

runnable::timeSliceResult protocol_admincgi::mode_reload(bool force)
{
    stackLock serialised(gReloadLock);
    const uniString::utf8 fileName = gOptions.confFile();
    logReload("Starting stream config reload from `" + fileName + "'");

    // The loader's own messages say why a file could not be read.
    std::unique_ptr<config> next(new config());
    const bool loaded = next->load(fileName);
    for (const uniString::utf8 &message : next->deferredMessages()) serverLog::warning(message);
    // The defaults of an unread file would strip every stream record and
    // the password: change nothing instead.
    if (!loaded) {
        serverLog::error(config::logSectionName() + "Stream config reload from `" + fileName +
                         "' failed: the file could not be read; nothing was changed.");
        return sendMessageAndClose(redirectResponse("/admin.cgi?sid=0"));
    }

    reloadRun run(*next, force);
    run.password();
    run.streamConfigs();
    run.requiredConfigs();
    gOptions.setupPasswords(gOptions.getStreamConfigs());
    run.relays();

    // Every source and listener looks at its limits again now, not when it
    // next happens to run.
    listenerTimeLimits::optionsChanged();
    streamData::wakeEveryStream();
    logReload("Completed stream config reload from `" + fileName + "'.");
    return sendMessageAndClose(redirectResponse(run.changed() ? "/admin.cgi?sid=0&refresh=1" : "/admin.cgi?sid=0"));
}
