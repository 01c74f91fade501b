#pragma once
// One listening socket and the protocols it accepts. Each time slice accepts
// the connections waiting (at most kAcceptsPerSlice) and schedules a
// microConnection for each; an accept that fails (out of descriptors) takes
// the socket out of the wait for a second. The queue of the socket is the
// deepest the system allows. The object ends when the server stops. With
// `namelookups` on, it also runs the reverse look-ups of the peers it
// accepted, which answer into their peerName while they already play.
//
// Lives on one network thread (built on the main thread at start-up). Owns
// the listening socket and closes it in its destructor, and the resolver of
// the look-ups, whose unanswered ones end with it.

#include <cstdint>
#include <string>

#include "core/runnable.h"
#include "runtime/nameResolver.h"
#include "runtime/socketOps.h"

class microServer : public runnable {
public:
    // Opens the socket; throws "Error opening port " + port + " because " +
    // the reason when it cannot.
    microServer(const std::string &bindAddress, int port, int protocolMask);
    ~microServer() override;
    microServer(const microServer &) = delete;
    microServer &operator=(const microServer &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "microServer"; }

    int port() const { return m_port; }
    int protocolMask() const { return m_protocolMask; }

private:
    static const int kAcceptsPerSlice = 64;
    static constexpr int64_t kPauseAfterFailureMs = 1000;

    void listen();
    // False when no connection was waiting.
    bool accept();
    void pauseAccepting(int64_t now) { m_pausedUntil = now + kPauseAfterFailureMs; }

    socketOps::tSOCKET m_socket = -1;
    std::string m_bindAddress;
    int m_port;
    int m_protocolMask;
    nameResolver m_resolver;
    // No accept before this moment (steady milliseconds), after one failed.
    int64_t m_pausedUntil = 0;
};
