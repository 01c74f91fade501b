#pragma once
// Listener statistics and admission: per stream id, who is listening now,
// how many asked to, the highest number at once; plus the number of counted
// listeners on the whole server. Admission against `maxuser` and the stream's
// own limit is decided here too.
//
// One process-wide object with one lock (m_lock) that every operation holds
// for its whole duration. Callers: the listener protocols on the network
// threads (admission, removal), the admin interface (kicks, counter resets,
// listener lists), the public pages and the directory reports (figures).
//
// Lock order: the statistics lock comes before the stream registry lock
// (addClient reads the stream's details through the registry while holding
// it), so no operation here may be called with the registry lock or a
// stream's lock held.
//
// The listener objects are only pointed to, never owned or dereferenced
// except to set their kicked flag while they are recorded: a listener
// removes itself (removeClient) before it goes away.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

#include "core/peerName.h"
#include "runtime/mutex.h"
#include "runtime/uniString.h"

class clientProtocol;

class stats {
public:
    // One admitted listener, copied by value.
    struct clientData {
        time_t m_connectTime;
        bool m_reportedNew = false;
        bool m_reported300 = false;
        uniString::utf8 m_ipAddress;
        // Shared with the listener, whose look-up may still fill it in.
        peerName m_hostName;
        int m_clientId = 0;
        uniString::utf8 m_userAgent;
        clientProtocol *m_listener = nullptr; // not owned
        bool m_reserved = false;
        bool m_kicked = false;

        clientData();
        clientData(time_t connectTime, const uniString::utf8 &ipAddress, int clientId, clientProtocol *listener,
                   const uniString::utf8 &userAgent, bool reserved, const peerName &hostName = peerName());

        // The name as far as it is known, else the address.
        uniString::utf8 hostName() const;

        // The opaque identity the admin pages show (in hexadecimal) and hand
        // back to kickClient. It is only ever compared, never turned back
        // into a pointer.
        uintptr_t kickId() const { return reinterpret_cast<uintptr_t>(m_listener); }
    };

    struct streamRecord {
        size_t m_peak = 0;
        size_t m_connects = 0; // admission requests, refused ones included
        std::map<const clientProtocol *, clientData> m_clients;
    };

    // The user agents admitted without being counted, recorded or limited
    // (exact, case-sensitive match). A listener with one of them must not
    // call removeClient.
    static bool isExemptUserAgent(const uniString::utf8 &userAgent);

    // True when the listener may play. An exempt user agent is always let
    // in; a listener already recorded for the stream stays admitted and is
    // not counted again. A reserved listener is let in when the stream or
    // the server is full, and another listener is kicked to make room.
    //
    // The listeners' form: the listener is reserved when its address is in
    // the global reserved list or in the list of the stream it plays,
    // whichever path it asked for.
    static bool addClient(size_t streamId, clientProtocol *listener, const uniString::utf8 &ipAddress, int clientId,
                          const uniString::utf8 &userAgent, const peerName &hostName = peerName());
    // With the reservation decided by the caller.
    static bool addClient(size_t streamId, clientProtocol *listener, const uniString::utf8 &ipAddress, int clientId,
                          const uniString::utf8 &userAgent, bool reserved, const peerName &hostName = peerName());
    // Lowers the server-wide total only when the listener had an entry.
    static void removeClient(size_t streamId, const clientProtocol *listener);

    // Flags one unreserved, not yet kicked listener of the stream; with
    // anyStream, of any stream when the stream has none. True if one was.
    static bool kickAnyLocked(size_t streamId, bool anyStream);
    // Flags the listener when it is recorded for the stream; true if it was.
    static bool kickClient(size_t streamId, const clientProtocol *listener);
    // The admin form: the id (clientData::kickId) is looked up among the
    // stream's listeners; an id that matches none does nothing.
    static bool kickClient(size_t streamId, uintptr_t clientId);

    static void resetStreamCounters(size_t streamId);
    // Appends a copy of every entry of the stream, in map order.
    static void getClientData(size_t streamId, std::vector<clientData> &out);
    // All outputs 0 for a stream without a record. With mark, the listeners
    // counted in over300 and newListeners are not counted there again.
    static void getStats(size_t streamId, size_t &current, size_t &averageTime, size_t &over300,
                         size_t &newListeners, size_t &peak, size_t &unique, size_t &connects, bool mark);
    // The number of counted listeners on all streams.
    static size_t totalClients();

private:
    Zorvek_namespace::mutex m_lock;
    std::map<size_t, streamRecord> m_streams GUARDED_BY(m_lock);
    size_t m_totalClients GUARDED_BY(m_lock) = 0;

    stats() {}
    stats(const stats &) = delete;
    stats &operator=(const stats &) = delete;

    // Built on first use, so listeners started from any static set-up find
    // it ready; never destroyed before the last caller.
    static stats &instance();

    bool kickOne(size_t streamId) REQUIRES(m_lock);
    bool kickAny(size_t streamId, bool anyStream) REQUIRES(m_lock);
    void logTotal() REQUIRES(m_lock);
};
