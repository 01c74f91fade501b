#include "core/stats.h"

#include <set>

#include "config/config.h"
#include "config/ripList.h"
#include "core/clientProtocol.h"
#include "core/serverLog.h"
#include "core/streamData.h"
#include "runtime/stringUtil.h"

stats::clientData::clientData() : m_connectTime(::time(nullptr)) {}

stats::clientData::clientData(time_t connectTime, const uniString::utf8 &ipAddress, int clientId,
                              clientProtocol *listener, const uniString::utf8 &userAgent, bool reserved,
                              const peerName &hostName)
    : m_connectTime(connectTime),
      m_ipAddress(ipAddress),
      m_hostName(hostName),
      m_clientId(clientId),
      m_userAgent(userAgent),
      m_listener(listener),
      m_reserved(reserved)
{
}

uniString::utf8 stats::clientData::hostName() const
{
    const uniString::utf8 name = m_hostName.text();
    return name.empty() ? m_ipAddress : name;
}

stats &stats::instance()
{
    // Deliberately never freed: listeners may still leave during static
    // tear-down of other parts.
    static stats *s = new stats;
    return *s;
}

bool stats::isExemptUserAgent(const uniString::utf8 &userAgent)
{
    return userAgent == "quavera metadata puller" || userAgent == "corvane metadata puller" ||
           userAgent == "corvane directory tester";
}

void stats::logTotal()
{
    if (gOptions.statsDebug())
        serverLog::debug("[STATS] System wide client total now " + stringUtil::tos(m_totalClients));
}

bool stats::addClient(size_t streamId, clientProtocol *listener, const uniString::utf8 &ipAddress, int clientId,
                      const uniString::utf8 &userAgent, const peerName &hostName)
{
    // The two lists the front door looks in, whichever path the listener
    // asked for; asked before the statistics lock is taken, since the list
    // has a lock of its own.
    const bool reserved = gRipList.find(ipAddress, 0) || (streamId != 0 && gRipList.find(ipAddress, streamId));
    return addClient(streamId, listener, ipAddress, clientId, userAgent, reserved, hostName);
}

bool stats::addClient(size_t streamId, clientProtocol *listener, const uniString::utf8 &ipAddress, int clientId,
                      const uniString::utf8 &userAgent, bool reserved, const peerName &hostName)
{
    if (isExemptUserAgent(userAgent)) return true;

    stats &st = instance();
    stackLock sl(st.m_lock);
    streamRecord &rec = st.m_streams[streamId];

    // Counting a listener twice would leave the total one too high for good
    // once it leaves, and in time refuse everybody as full.
    if (rec.m_clients.count(listener)) return true;

    ++rec.m_connects;

    bool sourceConnected = false, listed = false;
    streamData::streamDetails details;
    streamData::getStreamInfo(streamId, sourceConnected, listed, details);

    const size_t maxUser = gOptions.maxUser();
    size_t limit = maxUser;
    if (details.m_maxUsers != 0 && details.m_maxUsers < maxUser) limit = static_cast<size_t>(details.m_maxUsers);

    const bool full = rec.m_clients.size() >= limit || st.m_totalClients >= maxUser;
    if (full) {
        if (!reserved) return false;
        // The reserved listener comes in whether or not anyone could be
        // made to leave; the counts run over the limits until they have.
        st.kickAny(streamId, true);
    }

    rec.m_clients[listener] =
        clientData(::time(nullptr), ipAddress, clientId, listener, userAgent, reserved, hostName);
    if (rec.m_clients.size() > rec.m_peak) rec.m_peak = rec.m_clients.size();
    ++st.m_totalClients;
    st.logTotal();
    return true;
}

void stats::removeClient(size_t streamId, const clientProtocol *listener)
{
    stats &st = instance();
    stackLock sl(st.m_lock);
    streamRecord &rec = st.m_streams[streamId];
    // Only a recorded listener was counted; lowering the total for anyone
    // else would let it wrap round.
    if (rec.m_clients.erase(listener) == 0) return;
    if (st.m_totalClients > 0) --st.m_totalClients;
    st.logTotal();
}

bool stats::kickOne(size_t streamId)
{
    auto it = m_streams.find(streamId);
    if (it == m_streams.end()) return false;
    for (auto &entry : it->second.m_clients) {
        clientData &cd = entry.second;
        if (cd.m_reserved || cd.m_kicked) continue;
        cd.m_kicked = true;
        if (cd.m_listener) cd.m_listener->setKicked();
        return true;
    }
    return false;
}

bool stats::kickAny(size_t streamId, bool anyStream)
{
    if (kickOne(streamId)) return true;
    if (!anyStream) return false;
    for (auto &rec : m_streams) {
        if (kickOne(rec.first)) return true;
    }
    return false;
}

bool stats::kickAnyLocked(size_t streamId, bool anyStream)
{
    stats &st = instance();
    stackLock sl(st.m_lock);
    return st.kickAny(streamId, anyStream);
}

bool stats::kickClient(size_t streamId, const clientProtocol *listener)
{
    stats &st = instance();
    stackLock sl(st.m_lock);
    auto it = st.m_streams.find(streamId);
    if (it == st.m_streams.end()) return false;
    auto c = it->second.m_clients.find(listener);
    if (c == it->second.m_clients.end()) return false;
    c->second.m_kicked = true;
    if (c->second.m_listener) c->second.m_listener->setKicked();
    return true;
}

bool stats::kickClient(size_t streamId, uintptr_t clientId)
{
    stats &st = instance();
    stackLock sl(st.m_lock);
    auto it = st.m_streams.find(streamId);
    if (it == st.m_streams.end()) return false;
    // The id comes from a request: it only selects among the listeners we
    // hold, so a stale or forged one can reach nothing else.
    for (auto &entry : it->second.m_clients) {
        clientData &cd = entry.second;
        if (cd.kickId() != clientId) continue;
        cd.m_kicked = true;
        if (cd.m_listener) cd.m_listener->setKicked();
        return true;
    }
    return false;
}

void stats::resetStreamCounters(size_t streamId)
{
    stats &st = instance();
    stackLock sl(st.m_lock);
    auto it = st.m_streams.find(streamId);
    if (it == st.m_streams.end()) return;
    it->second.m_peak = it->second.m_clients.size();
    it->second.m_connects = it->second.m_clients.size();
}

void stats::getClientData(size_t streamId, std::vector<clientData> &out)
{
    stats &st = instance();
    stackLock sl(st.m_lock);
    auto it = st.m_streams.find(streamId);
    if (it == st.m_streams.end()) return;
    for (const auto &entry : it->second.m_clients) out.push_back(entry.second);
}

void stats::getStats(size_t streamId, size_t &current, size_t &averageTime, size_t &over300, size_t &newListeners,
                     size_t &peak, size_t &unique, size_t &connects, bool mark)
{
    current = averageTime = over300 = newListeners = peak = unique = connects = 0;

    stats &st = instance();
    stackLock sl(st.m_lock);
    auto it = st.m_streams.find(streamId);
    if (it == st.m_streams.end()) return;

    streamRecord &rec = it->second;
    peak = rec.m_peak;
    connects = rec.m_connects;
    current = rec.m_clients.size();

    const time_t now = ::time(nullptr);
    std::set<uniString::utf8> addresses;
    size_t totalAge = 0;
    for (auto &entry : rec.m_clients) {
        clientData &cd = entry.second;
        addresses.insert(cd.m_ipAddress);
        // A clock set back must not turn an age into a huge unsigned sum.
        const time_t age = now > cd.m_connectTime ? now - cd.m_connectTime : 0;
        if (!cd.m_reportedNew) {
            ++newListeners;
            if (mark) cd.m_reportedNew = true;
        }
        if (!cd.m_reported300 && age > 300) {
            ++over300;
            if (mark) cd.m_reported300 = true;
        }
        totalAge += static_cast<size_t>(age);
    }
    unique = addresses.size();
    if (current) averageTime = totalAge / current;
}

size_t stats::totalClients()
{
    stats &st = instance();
    stackLock sl(st.m_lock);
    return st.m_totalClients;
}
