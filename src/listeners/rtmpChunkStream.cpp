/*
 * Walks the chunks at the front of a receive buffer, fills in what a shorter chunk header leaves
 * out from the header before it, and gathers payload until the announced length is reached.
 * Gathered bytes are not kept between calls: after a 0 the caller must present the same bytes
 * again with more behind them, and after a message it must drop the returned number of bytes
 * first. Contradictions between the headers of one message are thrown as errors, not skipped,
 * since the position of the next header could no longer be relied on.
 */
#include "listeners/rtmpChunkStream.h"

#include <stdexcept>
#include <string>

#include "config/config.h"
#include "core/serverLog.h"

namespace {

const uint32_t kExtendedTimestamp = 0xFFFFFF;
// Indexed by fmt. The 11 bytes are timestamp (3), length (3), type (1) and message stream id (4);
// fmt 1 drops the stream id, fmt 2 keeps only the timestamp, fmt 3 has nothing.
const size_t kMessageHeaderSize[4] = {11, 7, 3, 0};

uint32_t be24(const uint8_t *p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }

// The message stream id is the one little-endian field of the header: bytes 01 00 00 00 mean 1.
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

rtmpChunkStream::rtmpChunkStream(const uniString::utf8 &logPrefix) : m_logPrefix(logPrefix) {}

size_t rtmpChunkStream::parseChunk(const uint8_t *buffer, size_t length, size_t chunkSize, rtmpMessage &message)
{
    auto fail = [this](const std::string &text) { throw std::runtime_error(m_logPrefix.toStdString() + text); };

    // Work on copies: they are kept only once a whole message is there.
    int64_t lastStreamId = m_lastMessageStreamId;
    int64_t lastLength = m_lastMessageLength;
    int lastTypeId = m_lastTypeId;
    int64_t timestamp = m_timestamp;

    // Here -1 means "not seen yet in this message", while in the copies above it means "never seen
    // on this connection".
    int chunkStreamId = -1;
    int64_t messageStreamId = -1;
    int64_t messageLength = -1; // the length this message was begun with
    int typeId = -1;
    std::vector<uint8_t> payload;
    size_t pos = 0;

    while (pos < length) {
        size_t p = pos;
        const unsigned fmt = buffer[p] >> 6;
        int id = buffer[p] & 0x3F;
        ++p;
        // Ids 0 and 1 are escapes for longer forms: 0 adds one byte (ids 64 to 319), 1 adds two,
        // low byte first. Bytes 10 01 in hexadecimal after the escape give 256 + 16 + 64 = 336.
        if (id == 0) {
            if (length - p < 1) return 0;
            id = buffer[p] + 64;
            p += 1;
        } else if (id == 1) {
            if (length - p < 2) return 0;
            id = buffer[p + 1] * 256 + buffer[p] + 64;
            p += 2;
        }
        // p never passes length, because each advance is checked first, so this unsigned
        // subtraction cannot wrap.
        if (length - p < kMessageHeaderSize[fmt]) return 0;
        const uint8_t *header = buffer + p;
        p += kMessageHeaderSize[fmt];
        if (fmt <= 2) {
            const uint32_t field = be24(header);
            // The full value is not needed: timestamps are only shown.
            if (field == kExtendedTimestamp) {
                if (length - p < 4) return 0;
                p += 4;
            }
            // Only fmt 0 carries an absolute time; fmt 1 and 2 carry a difference to the previous
            // one.
            if (fmt == 0)
                timestamp = field;
            else
                timestamp += field;
        }

        if (chunkStreamId == -1) {
            chunkStreamId = id;
        } else if (id != chunkStreamId) {
            fail(" expected chunk stream ID " + std::to_string(chunkStreamId) + " but got " + std::to_string(id) +
                 " instead.");
        }

        if (fmt <= 1) {
            const int64_t announced = be24(header + 3);
            // Also when the first chunk took its length over from the last
            // message: a length that changes mid-message would read past it.
            if (messageLength != -1 && announced != messageLength)
                fail(" mismatch message length for chunk with chunk stream ID " + std::to_string(id) +
                     " initially got " + std::to_string(messageLength) + " then received " +
                     std::to_string(announced));
            // The 24-bit field could announce up to 16777215 bytes; exactly 1048576 is still
            // accepted.
            if (announced > kMaxMessageLength)
                fail(" message length " + std::to_string(announced) + " for chunk with chunk stream ID " +
                     std::to_string(id) + " exceeds the limit of " + std::to_string(kMaxMessageLength) + " bytes");
            lastLength = announced;

            const int announcedType = header[6];
            if (typeId != -1 && announcedType != typeId)
                fail(" mismatch message type ID for chunk with chunk stream ID " + std::to_string(id) +
                     " initially got " + std::to_string(typeId) + " then received " + std::to_string(announcedType));
            typeId = announcedType;
            lastTypeId = announcedType;
        } else {
            // Fmt 2 and 3 lean on an earlier header, so a connection that opens with one of them
            // fails here.
            if (lastLength == -1) fail(" No message length for chunk with chunk stream ID " + std::to_string(id));
            if (lastTypeId == -1) fail(" No message type ID for chunk with chunk stream ID " + std::to_string(id));
        }
        // Fixed by the first chunk and left alone by later ones, so the size being gathered cannot
        // move.
        if (messageLength == -1) messageLength = lastLength;

        if (fmt == 0) {
            const int64_t announced = le32(header + 7);
            if (messageStreamId != -1 && announced != messageStreamId)
                fail(" mismatch message stream ID for chunk with stream ID " + std::to_string(id) + " initially got " +
                     std::to_string(messageStreamId) + " then received " + std::to_string(announced));
            messageStreamId = announced;
            lastStreamId = announced;
        } else if (lastStreamId == -1) {
            fail(" No message stream ID for chunk with chunk stream ID " + std::to_string(id));
        }

        // With a length of 300 and a chunk size of 128 the chunks carry 128, 128 and 44 bytes. The
        // subtraction cannot go below zero, since n is capped by what is missing.
        const size_t missing = static_cast<size_t>(messageLength) - payload.size();
        const size_t n = missing < chunkSize ? missing : chunkSize;
        if (length - p < n) return 0;
        payload.insert(payload.end(), buffer + p, buffer + p + n);
        p += n;
        pos = p;

        // A message of length 0 is complete right after its header. The carried values are stored
        // only here, so an earlier return or throw leaves them untouched and a repeated parse does
        // not add a timestamp difference twice.
        if (payload.size() == static_cast<size_t>(messageLength)) {
            m_lastMessageStreamId = lastStreamId;
            m_lastMessageLength = lastLength;
            m_lastTypeId = lastTypeId;
            m_timestamp = timestamp;
            message.m_chunkStreamId = chunkStreamId;
            message.m_messageStreamId = lastStreamId;
            message.m_typeId = static_cast<uint8_t>(lastTypeId & 0xFF);
            message.m_payload.swap(payload);
            if (gOptions.rtmpClientDebug())
                serverLog::debug(m_logPrefix + " recv\n CSID=" + std::to_string(chunkStreamId) + "\n MSID=" +
                                 std::to_string(lastStreamId) + "\n Time=" + std::to_string(timestamp) + "\n MTYPE=" +
                                 std::to_string(message.m_typeId) + "\n LEN=" + std::to_string(messageLength) +
                                 "\n REMOVED=" + std::to_string(pos) + "\n");
            // Counts headers too: 300 payload bytes in chunks of 128, with one-byte basic headers
            // and no extended timestamp, take 12 + 1 + 1 + 300 = 314 bytes.
            return pos;
        }
    }
    // The buffer ended exactly between two chunks, or was empty.
    return 0;
}
