#pragma once
// The Quavera 2.0/2.1 source: framed messages both ways; for 2.1 the cipher
// exchange first, then the login, the configuration messages, the standby
// that creates the stream, and the data phase (audio, metadata, intro and
// backup uploads).
//
// Lives on one network thread, which owns and deletes it; nothing in it is
// shared except the stream, whose own locks guard what is written into it.
// Takes over the connection (its socket closed in the destructor); when
// construction fails the caller's connection is left as it was. The stream
// reference taken at standby is given back in the destructor, after the
// stream's cached metadata was cleared.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/runnable.h"
#include "core/sourceHold.h"
#include "core/streamConfiguration.h"
#include "runtime/linePace.h"
#include "runtime/uniString.h"
#include "sources/metadataAssemblyTable.h"

class streamData;

class protocol_quav2Source : public runnable {
public:
    // firstMessage: the whole first framed message the detector read; legacy
    // true for a Quavera 2.0 source. Throws "protocol_quav2Source Initial data
    // packet too large (<n>)" for a message of more than 16384 bytes.
    protocol_quav2Source(connection &&conn, const uint8_t *firstMessage, size_t length, bool legacy);
    ~protocol_quav2Source() override;
    protocol_quav2Source(const protocol_quav2Source &) = delete;
    protocol_quav2Source &operator=(const protocol_quav2Source &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_quav2Source"; }

    static constexpr size_t kSendBufferSize = 16384;

private:
    typedef timeSliceResult (protocol_quav2Source::*state_t)();

    // In wire order. Each state but the first handles one message from the
    // encoder; the legacy login comes with the detector's first message.
    timeSliceResult state_SendCrypto();
    timeSliceResult state_ConfirmPassword();
    timeSliceResult state_StreamConfiguration();
    timeSliceResult state_StreamData();
    timeSliceResult state_CloseConnection();

    // Configuration phase helpers.
    timeSliceResult configurationRefusal(const uniString::utf8 &error, const uniString::utf8 &reply);
    timeSliceResult standby();
    // Data phase helpers.
    timeSliceResult cacheableMetadata();
    timeSliceResult specialFileStart();
    void specialFileChunk();

    // Frames the reply and sends it; next runs once it is out.
    timeSliceResult sendMessage(const uniString::utf8 &text, uint16_t type, state_t next);
    timeSliceResult sendQueued();
    // The message handled; next reads the one after it.
    timeSliceResult armRead(state_t next);
    timeSliceResult waitForMessage() const;
    // True once m_message holds one whole message; reads what is missing.
    bool messageArrived();
    [[noreturn]] void fail(const std::string &text) const { m_conn.fail(text); }
    void debugLog(const uniString::utf8 &text) const;

    uint16_t messageType() const;
    size_t payloadLength() const;
    const uint8_t *payload() const;
    // The payload read as text: up to its first zero byte, at most its length.
    uniString::utf8 payloadText() const;

    connection m_conn;
    std::vector<uint8_t> m_sendBuffer; // kSendBufferSize bytes, where replies are framed

    std::vector<uint8_t> m_message; // the message being read or handled
    sourceHold m_stream;

    size_t m_specialFileRemaining = 0;
    std::vector<uint8_t> m_specialFileBytes;
    uniString::utf8 m_specialFileType;

    int m_nakCount = 0;
    uniString::utf8 m_expectedVersion;
    uniString::utf8 m_receivedVersion;
    size_t m_streamId = 0;
    uniString::utf8 m_userId;
    uniString::utf8 m_password; // emptied once checked
    streamConfiguration m_config;
    uniString::utf8 m_cipherKey;
    bool m_flushPending = false;
    metadataAssemblyTable m_assemblies; // keyed by message type
    linePace m_metadataLines;           // the lines of completed metadata

    state_t m_state;
};
