#pragma once
// The connected half of a relay, as the ICY relay (protocol_relay_corvane)
// and the Quavera relay (protocol_relay_quav) share it: the far end's
// record, the local stream created for the relayed feed, the inactivity
// limit, and the time slice that ends with the stream or, on a failure,
// gives everything back and schedules a fresh protocol_relay for the same
// record before the failure propagates. A relay class adds its wire format.
//
// Lives on one network thread, which owns and deletes it; the stream it
// feeds is shared with the listeners and guarded by the stream's own locks.
// Owns the connected socket from construction and the stream's source
// reference once created; both are given back (streamData::streamSourceLost,
// then the socket closed) on the failure path and by the destructor.

#include <cstddef>
#include <ctime>
#include <map>
#include <string>

#include "config/config.h"
#include "core/runnable.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"
#include "runtime/urlInfo.h"

class streamData;
class streamConfiguration;

class relayConnection : public runnable {
public:
    typedef std::map<uniString::utf8, uniString::utf8> headerMap_t;

    timeSliceResult timeSlice() final;

protected:
    // host, address, port, path: the far end actually connected (after any
    // redirect), used only in the log prefix. disconnected: the log line
    // (after the prefix) when the stream is given back.
    relayConnection(socketOps::tSOCKET s, const config::streamConfig &streamConfig, const uniString::utf8 &host,
                    const std::string &address, int port, const uniString::utf8 &path, const headerMap_t &headers,
                    const char *disconnected);
    ~relayConnection() override;
    relayConnection(const relayConnection &) = delete;
    relayConnection &operator=(const relayConnection &) = delete;

    // The relay class's current state.
    virtual timeSliceResult pvt_runState() = 0;

    // The local stream of the record, from the far end's ICY headers or its
    // Quavera configuration; fails when the stream already has a source.
    void pvt_createStream(const headerMap_t &icyHeaders);
    void pvt_createStream(const streamConfiguration &quavConfig);
    // Throws `timeout` and the times when `limit` (seconds, 0 or less: none)
    // has passed since the last data.
    void pvt_checkTimeout(int limit, const char *timeout);
    timeSliceResult pvt_waitReadable(int limit) const;
    [[noreturn]] void pvt_fail(const std::string &text) const;

    socketOps::tSOCKET m_socket;
    const config::streamConfig m_config;
    uniString::utf8 m_host;
    std::string m_address;
    int m_port;
    uniString::utf8 m_path;
    headerMap_t m_headers;
    uniString::utf8 m_logPrefix;
    streamData *m_stream = nullptr;
    time_t m_lastActivity;
    const time_t m_connectedAt;

private:
    void pvt_giveBack();
    // The record's directory authhash and the stream's public URL.
    uniString::utf8 pvt_authHash() const;
    urlInfo pvt_publicUrl() const;
    void pvt_created(streamData *stream);

    const char *m_disconnected;
};
