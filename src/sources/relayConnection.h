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
// Owns the connection from construction (with any bytes of the body read
// along with the response head) and the stream's source reference once
// created; both are given back (streamData::streamSourceLost, then the
// connection closed) on the failure path and by the destructor.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "config/config.h"
#include "core/connection.h"
#include "core/runnable.h"
#include "core/sourceHold.h"
#include "runtime/uniString.h"
#include "runtime/urlInfo.h"

class streamData;
class streamConfiguration;

class relayConnection : public runnable {
public:
    typedef std::map<uniString::utf8, uniString::utf8> headerMap_t;

    timeSliceResult timeSlice() final;

protected:
    // conn: to the far end actually connected (after any redirect), whose
    // host and port begin the log prefix with path. disconnected: the log
    // line (after the prefix) when the stream is given back.
    relayConnection(connection &&conn, const config::streamConfig &streamConfig, const uniString::utf8 &path,
                    const headerMap_t &headers, const char *disconnected);
    ~relayConnection() override;
    relayConnection(const relayConnection &) = delete;
    relayConnection &operator=(const relayConnection &) = delete;

    // The relay class's current state.
    virtual timeSliceResult pvt_runState() = 0;

    // The local stream of the record, from the far end's ICY headers or its
    // Quavera configuration; fails when the stream already has a source.
    void pvt_createStream(const headerMap_t &icyHeaders);
    void pvt_createStream(const streamConfiguration &quavConfig);
    // Waits for the far end within `limit` (seconds, 0 or less: none) of
    // the last data.
    timeSliceResult pvt_waitReadable(int limit) const;
    [[noreturn]] void pvt_fail(const std::string &text) const { m_conn.fail(text); }

    connection m_conn;
    const config::streamConfig m_config;
    headerMap_t m_headers;
    sourceHold m_stream;
    const int64_t m_connectedAt; // steady milliseconds

private:
    void pvt_giveBack();
    // The record's directory authhash and the stream's public URL.
    uniString::utf8 pvt_authHash() const;
    urlInfo pvt_publicUrl() const;
    void pvt_created(streamData *stream);

    const char *m_disconnected;
};
