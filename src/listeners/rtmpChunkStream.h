#pragma once
// The incoming side of an RTMP chunk stream: finds the first complete
// message at the start of a buffer of received bytes. The message header
// values carried over from one chunk header to the next live here.
//
// Chunks of different chunk streams may not interleave within a message,
// and the chunk size is fixed by the caller. Belongs to one connection.

#include <cstddef>
#include <cstdint>

#include "listeners/rtmpMessage.h"
#include "runtime/uniString.h"

class rtmpChunkStream {
public:
    // Longest message accepted; longer announcements end the connection
    // before anything is gathered for them.
    static const int64_t kMaxMessageLength = 1024 * 1024;

    explicit rtmpChunkStream(const uniString::utf8 &logPrefix);

    // Fills message and returns the bytes it took from the front of buffer
    // when a whole message is there; 0 when more bytes are needed. A
    // malformed chunk throws a std::runtime_error beginning with the prefix.
    // The carried header values change only when a message is complete, so
    // the same bytes can be parsed again after the next read.
    size_t parseChunk(const uint8_t *buffer, size_t length, size_t chunkSize, rtmpMessage &message);

private:
    uniString::utf8 m_logPrefix;
    int64_t m_lastMessageStreamId = -1;
    int64_t m_lastMessageLength = -1;
    int m_lastTypeId = -1;
    int64_t m_timestamp = 0; // for the debug lines only
};
