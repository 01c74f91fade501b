#pragma once
// One RTMP message: where it travels (chunk stream id, message stream id),
// its type id and its payload; and how it is cut into chunks for sending.
//
// A plain record copied by value; belongs to the connection that holds it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/uniString.h"

class rtmpMessage {
public:
    int m_chunkStreamId = -1;
    int64_t m_messageStreamId = -1; // 32 bits on the wire
    uint8_t m_typeId = 0;
    std::vector<uint8_t> m_payload;

    // Empties the payload only.
    void clear() { m_payload.clear(); }

    // Appends the message to out as chunks of at most chunkSize payload
    // bytes: one fmt 0 chunk, then fmt 3 chunks.
    void sendMessage(uint32_t timestamp, size_t chunkSize, std::vector<uint8_t> &out) const;

    // The debug text of the message, several lines; AMF bodies are decoded
    // and printed.
    uniString::utf8 describe() const;
};
