#pragma once
// The relay connector of one stream: looks up the host of the stream's relay
// URL and connects, neither of them blocking, sends one GET request, reads
// the response head, follows redirects and hands the connected socket to the
// relay protocol the answer names (protocol_relay_corvane or
// protocol_relay_quav).
// A failed attempt is retried after `relayreconnecttime`, up to
// `relayconnectretries` attempts in all.
//
// Lives on one network thread, which owns and deletes it; nothing in it is
// shared. Owns its connection (no socket at construction), closed before
// each new attempt and in its destructor; on a handover the connection,
// with whatever of the body came with the response head, passes to the
// connected relay. Owns its name look-up, which an attempt that fails
// drops. Never takes or releases a stream.

#include <cstdint>
#include <map>
#include <string>

#include "config/config.h"
#include "core/connection.h"
#include "core/relayLoopGuard.h"
#include "core/runnable.h"
#include "runtime/nameResolver.h"
#include "runtime/uniString.h"

class protocol_relay : public runnable {
public:
    typedef std::map<uniString::utf8, uniString::utf8> headerMap_t;

    // startDelaySeconds > 0 holds the first attempt back that long; a
    // connected relay that failed soon after connecting uses it so that a
    // far end which keeps refusing is not hammered.
    explicit protocol_relay(const config::streamConfig &streamConfig, int startDelaySeconds = 0);
    ~protocol_relay() override;
    protocol_relay(const protocol_relay &) = delete;
    protocol_relay &operator=(const protocol_relay &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_relay"; }

    // Builds the connector of one stream and schedules it; false leaves
    // nothing behind (the connector is discarded).
    static bool schedule(const config::streamConfig &streamConfig);

    // The successor of a connected relay that ended by a failure: a fresh
    // connector for the record, held back by `relayreconnecttime` when the
    // connection (connected at connectedSince, steady milliseconds) lived
    // less than that. Nothing is scheduled while the server stops.
    // logPrefix begins the log line that announces a delay.
    static void scheduleReconnect(const config::streamConfig &streamConfig, int64_t connectedSince,
                                  const uniString::utf8 &logPrefix);

    // The request, byte for byte.
    static uniString::utf8 buildRequest(const uniString::utf8 &host, const uniString::utf8 &path);

    // A redirect target read strictly: "http://" host [":" port] [path], the
    // host made of letters, digits, "-" and ".", the port 1 to 65535, the
    // path free of blanks and control bytes (a fragment is dropped). Throws
    // std::runtime_error (prefix + reason) for anything else.
    static config::streamConfig::relayUrl parseRedirectLocation(const uniString::utf8 &location,
                                                                const uniString::utf8 &prefix);

private:
    typedef timeSliceResult (protocol_relay::*state_t)();

    // In wire order.
    timeSliceResult state_Initial();
    timeSliceResult state_ResolveServer();
    timeSliceResult state_ResolveWait();
    timeSliceResult state_Connect();
    timeSliceResult state_ConnectWait();
    timeSliceResult state_SendGreeting();
    timeSliceResult state_HeaderLine();
    timeSliceResult state_DetermineProtocol();

    // Sends the queued request; the response head's time starts once it is
    // out.
    timeSliceResult pvt_sendRequest();
    // Fails with " Connect timeout" once the look-up or the connect has
    // taken the stream's limit.
    void pvt_checkConnectTime(int limit) const;
    timeSliceResult pvt_handover();
    timeSliceResult pvt_redirect();
    [[noreturn]] void pvt_fail(const std::string &text) const { m_conn.fail(text); }
    void pvt_debugState(const char *stateName) const;

    config::streamConfig m_workingConfig;
    const config::streamConfig m_configuredConfig;
    // The whole response head must be in within the stream's limit of the
    // request (the connection's unit), however slowly it trickles.
    connection m_conn;
    // From the connect until the answer is in: a listener of this server
    // that the request reaches knows it plays to this relay.
    relayLoopGuard::ownRelay m_ownMark;
    uniString::utf8 m_host;
    addressLookUp m_lookUp;
    uniString::utf8 m_path;
    headerMap_t m_headers;
    size_t m_headerLines = 0; // of this response head, whatever their names
    uniString::utf8 m_responseLine;
    uniString::utf8 m_lineBuffer;
    int m_redirectCount = 0;
    bool m_retryWait = false;
    int m_retryCount = 0;
    int64_t m_failureTime = 0; // steady milliseconds
    // Before this moment (steady milliseconds) no attempt starts; 0: none
    // pending.
    int64_t m_startAfter = 0;

    state_t m_state;
};
