/*
 * Writes a message out in RTMP chunk form and renders it as text for the debug log. Sending only
 * appends to the caller's buffer, so several messages can be queued in it one after another. The
 * text form is built for sending only when the RTMP client debug option is on, and a body that
 * cannot be decoded ends up as a line in that text, so it does not stop the send.
 */
#include "listeners/rtmpMessage.h"

#include <cstdio>
#include <exception>
#include <string>

#include "config/config.h"
#include "core/serverLog.h"
#include "listeners/AMFEncoding.h"

namespace {

const uint32_t kExtendedTimestamp = 0xFFFFFF;

// The low six bits hold the id only from 2 to 63, as 0 and 1 there announce the longer forms. Id
// 400 takes the last branch: 400 - 64 = 336, hexadecimal 150, written as 50 then 01.
void putBasicHeader(std::vector<uint8_t> &out, unsigned fmt, int chunkStreamId)
{
    const uint8_t fmtBits = static_cast<uint8_t>(fmt << 6);
    if (chunkStreamId >= 2 && chunkStreamId < 64) {
        out.push_back(fmtBits | static_cast<uint8_t>(chunkStreamId));
    } else if (chunkStreamId >= 64 && chunkStreamId < 320) {
        out.push_back(fmtBits);
        out.push_back(static_cast<uint8_t>(chunkStreamId - 64));
    } else {
        const int rest = chunkStreamId - 64;
        out.push_back(fmtBits | 1);
        out.push_back(static_cast<uint8_t>(rest & 0xFF));
        out.push_back(static_cast<uint8_t>((rest >> 8) & 0xFF));
    }
}

// High byte first: 300 in three bytes becomes 00 01 2C.
void putBigEndian(std::vector<uint8_t> &out, uint32_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// A payload shorter than four bytes gives the value of the bytes it has, and an empty one gives 0,
// so describe can call this without checking the size.
uint32_t be32(const std::vector<uint8_t> &payload)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && i < payload.size(); ++i) value = (value << 8) | payload[i];
    return value;
}

// A newline before every 16th byte, each byte in two hexadecimal places.
void debugDump(const std::vector<uint8_t> &payload)
{
    if (!gOptions.rtmpClientDebug()) return;
    std::string dump;
    char hex[8];
    for (size_t i = 0; i < payload.size(); ++i) {
        if (i % 16 == 0) dump += "\n";
        std::snprintf(hex, sizeof(hex), "%2x ", payload[i]);
        dump += hex;
    }
    serverLog::debug(dump);
}

} // namespace

void rtmpMessage::sendMessage(uint32_t timestamp, size_t chunkSize, std::vector<uint8_t> &out) const
{
    if (gOptions.rtmpClientDebug())
        serverLog::debug(" send \nCSID=" + std::to_string(m_chunkStreamId) + "\nMSID=" +
                         std::to_string(m_messageStreamId) + "\nTime=" + std::to_string(timestamp) + "\nMTYPE=" +
                         std::to_string(m_typeId) + "\nMLEN=" + std::to_string(m_payload.size()) + "\n" + describe());

    const size_t length = m_payload.size();
    putBasicHeader(out, 0, m_chunkStreamId);
    // 0xFFFFFF in the short field means that the real time follows the header, so a timestamp of
    // exactly that value must take the long form too.
    putBigEndian(out, timestamp < kExtendedTimestamp ? timestamp : kExtendedTimestamp, 3);
    putBigEndian(out, static_cast<uint32_t>(length), 3);
    out.push_back(m_typeId);
    const uint32_t streamId = static_cast<uint32_t>(m_messageStreamId);
    // Low byte first, unlike the fields before it.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(streamId >> shift));
    if (timestamp >= kExtendedTimestamp) putBigEndian(out, timestamp, 4);

    size_t sent = 0;
    // The body runs at least once, so an empty payload still passes through, and the check on sent
    // keeps a second header from following the first. 300 bytes at a chunk size of 128 go out as
    // 128, 128 and 44, with a fmt 3 header before the second and third.
    do {
        if (sent > 0) putBasicHeader(out, 3, m_chunkStreamId);
        const size_t n = length - sent < chunkSize ? length - sent : chunkSize;
        out.insert(out.end(), m_payload.begin() + sent, m_payload.begin() + sent + n);
        sent += n;
    } while (sent < length);
}

uniString::utf8 rtmpMessage::describe() const
{
    uniString::utf8 text = "msg type=" + std::to_string(m_typeId) + "\n";
    try {
        switch (m_typeId) {
        case 1:
            text += "chunk size=" + std::to_string(be32(m_payload)) + "\n";
            break;
        case 2:
            text += "chunk stream id=" + std::to_string(be32(m_payload)) + "\n";
            break;
        case 3:
            text += "sequence number=" + std::to_string(be32(m_payload)) + "\n";
            break;
        case 5:
            text += "acknowledgement window size=" + std::to_string(be32(m_payload)) + "\n";
            break;
        case 6:
            text += "acknowledgement window size=" + std::to_string(be32(m_payload)) + "\n";
            // A payload that ends before the fifth byte shows limit type 0.
            text += "limit type=" + std::to_string(m_payload.size() > 4 ? m_payload[4] : 0) + "\n";
            break;
        case 15:
        case 17:
        case 18:
        case 20: {
            // Types 15 and 17 are the AMF3 forms, 18 and 20 the AMF0 ones.
            AMFEncoding body(m_typeId == 15 || m_typeId == 17 ? 3 : 0);
            body.loadFromBitstream(m_payload.data(), m_payload.size(), "");
            text += body.prettyPrint() + "\n";
            break;
        }
        default:
            break;
        }
    } catch (const std::exception &e) {
        // What was gathered before the failure stays in the text; the raw bytes go to the log
        // separately.
        text += uniString::utf8("Exception: ") + e.what() + "\n";
        debugDump(m_payload);
    } catch (...) {
        text += "Exception: <unknown>\n";
        debugDump(m_payload);
    }
    return text;
}
