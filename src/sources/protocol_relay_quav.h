#pragma once
// The connected half of a relay whose far end answered "misc/quavera": builds
// the stream's configuration from the quavera-* response headers, creates the
// local stream and then reads one framed message at a time: audio goes into
// the stream, fragmented cacheable metadata is reassembled (bounded by
// metadataAssemblyTable) and handed over whole, pass-through metadata goes to
// the framed rings, and low message types it does not handle get a NAK.
//
// Lives on one network thread, which owns and deletes it; the stream it feeds
// is shared with the listeners and guarded by the stream's own locks. Owns
// the connected socket from construction, its send buffer, and the stream's
// source reference once created; the clean-up (failure path and destructor)
// gives back the stream (streamData::streamSourceLost), closes the socket and
// frees the buffer. A failure schedules a fresh protocol_relay for the same
// record before it propagates.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/runnable.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"
#include "sources/metadataAssemblyTable.h"
#include "sources/streamConfiguration.h"

class streamData;

class protocol_relay_quav : public runnable {
public:
    typedef std::map<uniString::utf8, uniString::utf8> headerMap_t;

    static constexpr size_t kSendBufferSize = 16384;

    // quav20: the far end speaks Quavera 2.0 (else 2.1). host, address, port,
    // path: the far end actually connected, used only in the log prefix.
    protocol_relay_quav(bool quav20, socketOps::tSOCKET s, const config::streamConfig &streamConfig,
                        const uniString::utf8 &host, const std::string &address, int port,
                        const uniString::utf8 &path, const headerMap_t &headers);
    ~protocol_relay_quav() override;
    protocol_relay_quav(const protocol_relay_quav &) = delete;
    protocol_relay_quav &operator=(const protocol_relay_quav &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_relay_quav"; }

private:
    typedef timeSliceResult (protocol_relay_quav::*state_t)();

    // In wire order.
    timeSliceResult state_Initial();
    timeSliceResult state_StreamDataGet();
    timeSliceResult state_GetPacket();
    timeSliceResult state_StreamData();
    timeSliceResult state_SendBuffer();

    void pvt_fillConfiguration();
    void pvt_cacheableMetadata(uint16_t type, size_t payloadLength);
    void pvt_cleanup();
    const char *pvt_protocolName() const;
    [[noreturn]] void pvt_fail(const std::string &text) const;

    socketOps::tSOCKET m_socket;
    const config::streamConfig m_config;
    uniString::utf8 m_host;
    std::string m_address;
    int m_port;
    uniString::utf8 m_path;
    headerMap_t m_headers;
    uniString::utf8 m_logPrefix;
    uint8_t *m_sendBuffer;
    const uint8_t *m_sendData = nullptr; // into m_sendBuffer while sending
    size_t m_sendLeft = 0;
    std::vector<uint8_t> m_message;
    metadataAssemblyTable m_assemblies;
    streamData *m_stream = nullptr;
    time_t m_lastActivity;
    const time_t m_connectedAt;
    streamConfiguration m_streamConfig;

    state_t m_state;
    state_t m_nextState = nullptr;
};
