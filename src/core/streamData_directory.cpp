// When the stream registry calls the directory clients (through the
// installed directory, core/streamDirectory.h) and what it keeps of their
// answers. The clients only queue requests; their locks come after the
// registry lock and the stream lock, and they never call back in here.

#include <ctime>

#include "config/config.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "core/streamDirectory.h"
#include "runtime/stringUtil.h"

namespace {

// The text between the first "StreamTitle='" and the next "';".
uniString::utf8 titleOfIcyMetadata(const uniString::utf8 &icy)
{
    // The end marker is a quote followed by a semicolon, so a single apostrophe inside the title
    // survives: "StreamTitle='Don't Stop';" gives "Don't Stop". Text without either marker gives
    // an empty title.
    const std::string text = icy.toStdString();
    const std::string open = "StreamTitle='";
    const size_t begin = text.find(open);
    if (begin == std::string::npos) return uniString::utf8();
    const size_t start = begin + open.size();
    const size_t end = text.find("';", start);
    if (end == std::string::npos) return uniString::utf8();
    return uniString::utf8(text.substr(start, end - start));
}

} // namespace

// The caller holds m_streamLock, which guards m_details. A stream limit of 0 means it has none of
// its own, and it can only lower the server's figure: with maxUser 100, an own limit of 50 gives
// 50, while 0 or 200 gives 100.
uint64_t streamData::_ypListenerLimitLocked()
{
    const uint64_t maxUser = gOptions.maxUser();
    const uint64_t own = m_details.m_maxUsers;
    return own != 0 && own < maxUser ? own : maxUser;
}

// Both branches take m_streamLock, here or inside _yp1Add, so setYpParameters calls this after its
// own stream lock block has ended.
void streamData::_ypAdd()
{
    if (gOptions.yp2()) {
        stackLock sl(m_streamLock);
        _yp2AddLocked();
    } else {
        _yp1Add();
    }
}

// Runs with m_streamLock held, both for the first announcement and again from each _ypReport that
// gets past its early checks. The key held so far goes out with the request and the returned one
// replaces it.
void streamData::_yp2AddLocked()
{
    if (m_dead.load() || m_ID == 0 || !m_details.m_public) return;
    const yp2AddResult r = streamDirectory::installed().yp2Add(
        m_ypDirectoryKey, m_details.m_authHash, m_ID, m_details.m_avgBitrate, m_details.m_streamUrl,
        static_cast<int>(_ypListenerLimitLocked()), m_details.m_contentType, m_details.m_relaySourceUrl,
        m_details.m_encoder);
    m_ypDirectoryKey = r.m_key;
    // A fresh add is announced without a title; the next report carries it.
    if (r.m_queued) m_lastReportedTitle.clear();
    // The configured interval only fills an unset value; one that an earlier report received from
    // the directory is kept.
    if (m_ypReportInterval == 0) m_ypReportInterval = gOptions.ypReportInterval();
}

void streamData::_yp1Add()
{
    stackLock sl(m_streamLock);
    // m_yp1Added makes a repeated call return here, so the stream is not announced twice.
    if (m_yp1Added || m_dead.load() || m_ID == 0 || !m_details.m_public) return;
    uniString::utf8 relayHost;
    int relayPort = 0;
    if (!m_details.m_relaySourceUrl.empty()) {
        try {
            const config::streamConfig::relayUrl relay(m_details.m_relaySourceUrl);
            relayHost = relay.server();
            relayPort = relay.port();
        } catch (const std::exception &) {
            // An unreadable relay URL is announced without its host.
        }
    }
    const streamDetails &d = m_details;
    streamDirectory::installed().yp1Add(this, m_ID, d.m_bitrate, gOptions.portBase(),
                                        static_cast<int>(_ypListenerLimitLocked()), d.m_name, d.m_genre,
                                        d.m_contentType, d.m_url, uniString::utf8(), d.m_kwep, d.m_plix, relayHost,
                                        relayPort);
    // Counts as a report, so _ypReport waits out the minimum interval before its first touch.
    m_lastYpReportTime = ::time(nullptr);
    if (m_ypReportInterval == 0) m_ypReportInterval = gOptions.ypReportInterval();
    m_yp1Added = true;
}

// Needs m_streamLock, and has to run before m_authHash is replaced, because the yp2 removal is
// sent with the hash still stored. For yp1, m_yp1Removed prevents a second removal and also makes
// _ypReport return early.
void streamData::_ypRemoveLocked()
{
    if (m_dead.load() || m_ID == 0 || !m_details.m_public) return;
    if (gOptions.yp2()) {
        if (m_ypDirectoryKey != 0) streamDirectory::installed().yp2Remove(m_ypDirectoryKey, m_details.m_authHash);
    } else if (m_yp1Added && !m_yp1Removed) {
        streamDirectory::installed().yp1Remove(this, m_ID, gOptions.portBase());
        m_yp1Removed = true;
        m_lastYpReportTime = ::time(nullptr);
    }
}

// Needs m_streamLock. On status 2 the directory's answer overwrites the stream's own descriptive
// fields; with any other status m_details stays untouched.
bool streamData::_yp2ListedLocked()
{
    yp2StreamInfo info;
    if (streamDirectory::installed().yp2GetStreamInfo(m_ypDirectoryKey, info) != 2) return false;
    m_details.m_name = info.m_name;
    m_details.m_genre = info.m_genre;
    m_details.m_url = info.m_url;
    m_details.m_irc = info.m_irc;
    m_details.m_kwep = info.m_kwep;
    m_details.m_plix = info.m_plix;
    m_details.m_redirectUrl = info.m_backupServer;
    return true;
}

bool streamData::_yp1Listed() const { return streamDirectory::installed().yp1IsListed(this, m_ID); }

// Works in two locked phases with the statistics read between them: the first decides whether a
// report is due and copies what it needs, the second sends it and records the outcome.
void streamData::_ypReport()
{
    const bool useYp2 = gOptions.yp2();
    uint32_t key;
    uniString::utf8 authHash;
    uniString::utf8 encoder;
    uniString::utf8 title;
    uniString::utf8 extension;
    {
        stackLock sl(m_streamLock);
        const time_t now = ::time(nullptr);
        if (!m_details.m_public || m_dead.load() || m_ID == 0) return;
        if (now - m_lastYpReportTime <= gOptions.ypMinReportInterval()) return;
        if (useYp2 ? m_ypDirectoryKey == 0 : (!m_yp1Added || m_yp1Removed)) return;

        // Must come before the title comparison and the copy of the key: a queued add clears
        // m_lastReportedTitle, which makes a non-empty title count as changed below, and it may
        // also replace the key.
        if (useYp2) _yp2AddLocked();

        const icyMetadata_t entry = getIcyMetadata(getIcyClientStartPosition());
        title = titleOfIcyMetadata(entry.first);
        extension = entry.second;
        // A changed title needs only the minimum interval, an unchanged one the full interval.
        // With 60 and 600, a new title can go out after 61 seconds, the same title after 601.
        if (title == m_lastReportedTitle && now - m_lastYpReportTime <= m_ypReportInterval) return;

        key = m_ypDirectoryKey;
        authHash = m_details.m_authHash;
        encoder = m_details.m_encoder;
    }

    // The statistics lock comes before any stream lock, so the figures are
    // read with the stream lock let go.
    size_t current = 0, averageTime = 0, over300 = 0, newListeners = 0, peak = 0, unique = 0, connects = 0;
    stats::getStats(m_ID, current, averageTime, over300, newListeners, peak, unique, connects, true);

    stackLock sl(m_streamLock);
    // The stream may have died while the lock was released for the statistics.
    if (m_dead.load()) return;
    const time_t now = ::time(nullptr);
    if (useYp2) {
        const yp2UpdateResult r = streamDirectory::installed().yp2Update(
            key, authHash, static_cast<int>(current), static_cast<int>(averageTime), static_cast<int>(over300),
            static_cast<int>(newListeners), extension, encoder);
        // The interval is adopted even if the update was not queued. Time and title are recorded
        // only when it was, so an unqueued update stays due at the next call. The title itself is
        // not sent here, only the extension; it serves to detect a change.
        m_ypReportInterval = r.m_interval;
        if (r.m_queued) {
            m_lastYpReportTime = now;
            m_lastReportedTitle = title;
        }
    } else {
        // The yp1 touch carries the title instead of the extension, and is recorded as done
        // without a queued check.
        const yp1StreamRecord r = streamDirectory::installed().yp1Touch(
            this, m_ID, gOptions.portBase(), static_cast<int>(current), static_cast<int>(averageTime),
            static_cast<int>(over300), static_cast<int>(newListeners), title);
        m_ypReportInterval = r.m_touchInterval;
        m_details.m_redirectUrl = r.m_backupServer;
        m_lastYpReportTime = now;
        m_lastReportedTitle = title;
    }
}

// Takes the registry lock before the stream lock. A new hash means removal under the old one, then
// the store, then an add under the new one. A change of maxUsers alone triggers no request here.
void streamData::setYpParameters(const uniString::utf8 &authHash, uint64_t maxUsers)
{
    stackLock rl(s_registryLock);
    bool changed;
    {
        stackLock sl(m_streamLock);
        changed = authHash != m_details.m_authHash;
        if (changed) _ypRemoveLocked();
        m_details.m_authHash = authHash;
        m_details.m_maxUsers = maxUsers;
    }
    if (changed) _ypAdd();
}
