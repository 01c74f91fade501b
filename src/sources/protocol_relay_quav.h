#pragma once
// The connected half of a relay whose far end answered "misc/quavera": builds
// the stream's configuration from the quavera-* response headers, creates the
// local stream and then reads one framed message at a time: audio goes into
// the stream, fragmented cacheable metadata is reassembled (bounded by
// metadataAssemblyTable) and handed over whole, pass-through metadata goes to
// the framed rings, and low message types it does not handle get a NAK.
//
// The far end's record, the stream, the limit and what is given back on a
// failure are relayConnection's, as are its thread rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/connection.h"
#include "core/streamConfiguration.h"
#include "runtime/linePace.h"
#include "runtime/uniString.h"
#include "sources/metadataAssemblyTable.h"
#include "sources/relayConnection.h"

class protocol_relay_quav : public relayConnection {
public:

    static constexpr size_t kSendBufferSize = 16384;

    // quav20: the far end speaks Quavera 2.0 (else 2.1). conn and path: the
    // far end actually connected (after any redirect).
    protocol_relay_quav(bool quav20, connection &&conn, const config::streamConfig &streamConfig,
                        const uniString::utf8 &path, const headerMap_t &headers);
    ~protocol_relay_quav() override;

    uniString::utf8 name() const override { return "protocol_relay_quav"; }

private:
    typedef timeSliceResult (protocol_relay_quav::*state_t)();

    // In wire order.
    timeSliceResult state_Initial();
    timeSliceResult state_StreamData();

    // A NAK goes out whole before the next message is read.
    timeSliceResult pvt_runState() override;
    timeSliceResult pvt_sendQueued();
    // True once m_message holds one whole message; reads what is missing.
    bool pvt_messageArrived();
    void pvt_fillConfiguration();
    void pvt_cacheableMetadata(uint16_t type, size_t payloadLength);
    const char *pvt_protocolName() const;

    std::vector<uint8_t> m_message;
    metadataAssemblyTable m_assemblies;
    linePace m_metadataLines; // the lines of completed metadata
    streamConfiguration m_streamConfig;

    state_t m_state;
};
