/*
 * Finds out when this server's relays feed each other in a circle. A relay marks its socket's
 * local address and port with its stream; when a connection takes a stream, its peer address is
 * looked up among those marks, which shows whether the taker is one of the server's own relays.
 * Recorded takes are the links that circleLocked follows before a new one is admitted. s_lock
 * guards the shared tables.
 */
#include "core/relayLoopGuard.h"

Zorvek_namespace::mutex relayLoopGuard::s_lock;
std::map<std::pair<std::string, int>, size_t> relayLoopGuard::s_ownRelays;
std::map<const relayLoopGuard::relayedStream *, std::pair<size_t, size_t>> relayLoopGuard::s_takes;
std::set<std::pair<size_t, size_t>> relayLoopGuard::s_reported;

// ---------------------------------------------------------------- ownRelay

void relayLoopGuard::ownRelay::mark(socketOps::tSOCKET s, size_t streamId)
{
    clear();
    socketOps::endpoint local;
    if (socketOps::getSockAddress(s, local) != 0) return;
    stackLock sl(s_lock);
    s_ownRelays[{local.m_address, local.m_port}] = streamId;
    m_local = local;
    m_marked = true;
}

void relayLoopGuard::ownRelay::clear()
{
    if (!m_marked) return;
    stackLock sl(s_lock);
    s_ownRelays.erase({m_local.m_address, m_local.m_port});
    m_marked = false;
}

// ---------------------------------------------------------------- relayedStream

relayLoopGuard::relayedStream::verdict relayLoopGuard::relayedStream::take(const socketOps::endpoint &peer,
                                                                          size_t streamId)
{
    // Drops this object's earlier take, so it cannot count towards the new circle; clear() locks
    // s_lock itself, hence the call before the lock below.
    clear();
    verdict v;
    stackLock sl(s_lock);
    const auto own = s_ownRelays.find({peer.m_address, peer.m_port});
    if (own == s_ownRelays.end()) return v;
    v.m_ownRelay = true;
    const size_t relayStream = own->second;
    v.m_circle = circleLocked(relayStream, streamId);
    // A take that would close a circle is not recorded, so the recorded links stay free of
    // circles.
    if (!v.m_circle.empty()) {
        v.m_loop = true;
        // True once for a pair; repeats give false until a take by this relay stream is recorded.
        v.m_firstReport = s_reported.insert({relayStream, streamId}).second;
        return v;
    }
    s_takes[this] = {relayStream, streamId};
    m_recorded = true;
    // Plays now, so the circles it was part of are gone: a new one is news.
    for (auto it = s_reported.begin(); it != s_reported.end();) {
        if (it->first == relayStream) it = s_reported.erase(it);
        else ++it;
    }
    return v;
}

void relayLoopGuard::relayedStream::clear()
{
    if (!m_recorded) return;
    stackLock sl(s_lock);
    s_takes.erase(this);
    m_recorded = false;
}

// With stream 2's relay already taking 1, a relay of 1 asking for 2 gives the path 1, 2, 1. A
// relay asking for its own stream matches at once.
std::vector<size_t> relayLoopGuard::circleLocked(size_t from, size_t to)
{
    // Depth first along "is fed by a relay that takes", from `to`; the
    // streams on the way, so the line can name them.
    std::vector<size_t> path{from, to};
    std::set<size_t> seen{to};
    std::vector<std::vector<size_t>> pending{{to}};
    while (!pending.empty()) {
        std::vector<size_t> way = pending.back();
        pending.pop_back();
        const size_t at = way.back();
        if (at == from) {
            path.insert(path.end(), way.begin() + 1, way.end());
            return path;
        }
        for (const auto &take : s_takes) {
            if (take.second.first != at) continue;
            const size_t next = take.second.second;
            // A stream reached by two ways is followed once, which bounds the search.
            if (next != from && !seen.insert(next).second) continue;
            std::vector<size_t> longer = way;
            longer.push_back(next);
            pending.push_back(std::move(longer));
        }
    }
    return std::vector<size_t>();
}
