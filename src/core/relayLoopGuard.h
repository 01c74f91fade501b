#pragma once
// How the server sees that a relay of one of its streams has come back to
// itself: stream 1 relaying stream 2 of this very server while stream 2
// relays stream 1 sends the same audio round in circles as fast as the
// machine can copy it. A relay connector marks its connected socket's own
// address and port with the stream it feeds until its request is answered;
// a listener whose peer is such a mark is this server's own relay, and
// records that the relay's stream takes the listener's stream for as long
// as it plays. A relay that would close a circle of such records is refused.
//
// Any thread may use it. s_lock guards everything here and is a leaf lock:
// nothing else is taken while it is held. Each mark and each record belongs
// to the object that made it, which ends it at the latest in its destructor.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/mutex.h"
#include "runtime/socketOps.h"

class relayLoopGuard {
public:
    // A relay connector's mark on its connected socket.
    class ownRelay {
    public:
        ownRelay() = default;
        ~ownRelay() { clear(); }
        ownRelay(const ownRelay &) = delete;
        ownRelay &operator=(const ownRelay &) = delete;

        // The socket's own address and port as a relay of streamId; a
        // socket whose address cannot be read is not marked.
        void mark(socketOps::tSOCKET s, size_t streamId);
        void clear();

    private:
        socketOps::endpoint m_local;
        bool m_marked = false;
    };

    // A listener's record of the relay it plays to.
    class relayedStream {
    public:
        relayedStream() = default;
        ~relayedStream() { clear(); }
        relayedStream(const relayedStream &) = delete;
        relayedStream &operator=(const relayedStream &) = delete;

        // What take() found.
        struct verdict {
            bool m_ownRelay = false;    // the peer is a relay of this server
            bool m_loop = false;        // and taking the stream would close a circle
            bool m_firstReport = false; // this circle was not reported before
            // The circle, from the relay's stream through the stream asked
            // for back to the relay's stream.
            std::vector<size_t> m_circle;
        };
        // For a listener of streamId whose peer is `peer`. When the peer is
        // this server's own relay of a stream that streamId already takes
        // (directly or through other streams), nothing is recorded and the
        // verdict names the circle; else the peer's stream is recorded as
        // taking streamId until clear().
        verdict take(const socketOps::endpoint &peer, size_t streamId);
        void clear();

    private:
        bool m_recorded = false;
    };

private:
    // A circle from `from` through `to` back to `from`, or none (empty).
    static std::vector<size_t> circleLocked(size_t from, size_t to) REQUIRES(s_lock);

    static Zorvek_namespace::mutex s_lock;
    // Connectors waiting for their answer: own socket address -> the stream
    // they feed.
    static std::map<std::pair<std::string, int>, size_t> s_ownRelays GUARDED_BY(s_lock);
    // Playing relays of this server: listener -> {the stream the relay
    // feeds, the stream it takes}.
    static std::map<const relayedStream *, std::pair<size_t, size_t>> s_takes GUARDED_BY(s_lock);
    // Circles already in the log, as {relay's stream, stream asked for}; a
    // relay of that stream that plays again forgets them.
    static std::set<std::pair<size_t, size_t>> s_reported GUARDED_BY(s_lock);
};
