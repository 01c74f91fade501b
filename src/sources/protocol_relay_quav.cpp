#include "sources/protocol_relay_quav.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

#include "core/connectionIO.h"
#include "core/quavMessage.h"
#include "core/serverLog.h"
#include "core/streamData.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"
#include "sources/quavTextMessage.h"

namespace {

using stringUtil::tos;

const uint8_t kSync = 0x5A;
const size_t kHeaderSize = 6; // sync, flags, type, payload length

uint16_t readBigEndian16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Hexadecimal with an optional "0x"; 0 when no digit leads.
uint32_t hexValue(const uniString::utf8 &text)
{
    const uniString::utf8 t = stringUtil::stripWhitespace(text);
    size_t i = 0;
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) i = 2;
    uint64_t value = 0;
    for (; i < t.size(); ++i) {
        const unsigned char c = t[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        if (value <= 0xFFFFFFFFull) value = value * 16 + static_cast<uint64_t>(digit);
    }
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

} // namespace

protocol_relay_quav::protocol_relay_quav(bool quav20, socketOps::tSOCKET s, const config::streamConfig &streamConfig,
                                         const uniString::utf8 &host, const std::string &address, int port,
                                         const uniString::utf8 &path, const headerMap_t &headers)
    : relayConnection(s, streamConfig, host, address, port, path, headers,
                      quav20 ? " Quavera relay disconnected" : " Corvane 2 relay disconnected"),
      m_sendBuffer(new uint8_t[kSendBufferSize]), m_state(&protocol_relay_quav::state_Initial)
{
    m_streamConfig.type = quav20 ? 1 : 2;
    if (gOptions.relayQuavDebug()) serverLog::debug("protocol_relay_quav");
}

protocol_relay_quav::~protocol_relay_quav()
{
    if (gOptions.relayQuavDebug()) serverLog::debug("~protocol_relay_quav");
}

const char *protocol_relay_quav::pvt_protocolName() const
{
    return m_streamConfig.type == 2 ? "Corvane 2" : "Quavera";
}

// ---------------------------------------------------------------- states

runnable::timeSliceResult protocol_relay_quav::state_Initial()
{
    m_lastActivity = ::time(nullptr);
    pvt_fillConfiguration();

    pvt_createStream(m_streamConfig);

    serverLog::info(m_logPrefix + " Stream configuration " + m_streamConfig.toString());
    serverLog::info(m_logPrefix + " Relay connected using " + pvt_protocolName() + " protocol");
    m_state = &protocol_relay_quav::state_StreamDataGet;
    return timeSliceResult::runAgain();
}

void protocol_relay_quav::pvt_fillConfiguration()
{
    streamConfiguration &c = m_streamConfig;
    if (c.type == 2) {
        const uint32_t classType = hexValue(stringUtil::mapGet(m_headers, "quavera-class-type", ""));
        if (classType == 0x7000) c.mimeType = "audio/mpeg";
        else if (classType == 0x8001 || classType == 0x8003) c.mimeType = "audio/aacp";
        else if (classType == 0x8004) c.mimeType = "audio/ogg";
        else c.mimeType = stringUtil::mapGet(m_headers, "content-type", "");
    } else {
        c.mimeType.clear();
    }

    const uniString::utf8 maxMsg = stringUtil::mapGet(m_headers, "quavera-max-msg", "");
    if (maxMsg.empty()) pvt_fail(" Missing Quavera-Max-Msg header");
    const int64_t maxPayload = stringUtil::atoi64(maxMsg);
    if (maxPayload < 1 || maxPayload > static_cast<int64_t>(kQuavMaxPayload))
        pvt_fail(" Bad Quavera-Max-Msg value " + tos(static_cast<uint64_t>(maxPayload)));
    c.maxPayloadSize = static_cast<size_t>(maxPayload);

    c.avgBitrate = stringUtil::atoi(stringUtil::mapGet(m_headers, "quavera-avg-bitrate", "0"));
    c.maxBitrate = stringUtil::atoi(stringUtil::mapGet(m_headers, "quavera-max-bitrate", "0"));
    const int bitrate = stringUtil::atoi(stringUtil::mapGet(m_headers, "quavera-bitrate", "0"));
    if (bitrate > 0) c.avgBitrate = c.maxBitrate = bitrate;
    if (c.avgBitrate < 1) pvt_fail(" Bad avg bitrate specified (" + tos(c.avgBitrate) + ")");
    if (c.maxBitrate < 1) pvt_fail(" Bad max bitrate specified (" + tos(c.maxBitrate) + ")");

    c.desiredBufferSize = 0;
    c.minimumBufferSize = 0;
    c.icyName = stringUtil::mapGet(m_headers, "quavera-title", "");
    c.icyGenre = stringUtil::mapGet(m_headers, "quavera-genre", "");
    c.icyURL = stringUtil::mapGet(m_headers, "quavera-url", "");
    c.icyPub = m_config.m_allowPublicRelay ? 1 : 0;
}

runnable::timeSliceResult protocol_relay_quav::state_StreamDataGet()
{
    if (gOptions.relayQuavDebug()) serverLog::debug("state_StreamDataGet");
    m_message.clear();
    m_state = &protocol_relay_quav::state_GetPacket;
    m_nextState = &protocol_relay_quav::state_StreamData;
    return timeSliceResult::waitReadable(m_socket, gOptions.stream_autoDumpSourceTime(m_config.m_streamID));
}

// Reads never go past the end of the message being read: the search for the
// sync byte and the head go one byte at a time, the rest no further than the
// length the head announced (and one byte past the allowed size, which is
// how an oversized message is caught).
runnable::timeSliceResult protocol_relay_quav::state_GetPacket()
{
    const int limit = gOptions.stream_autoDumpSourceTime(m_config.m_streamID);
    pvt_checkTimeout(limit, " Timeout waiting for data");

    const size_t largest = m_streamConfig.maxPayloadSize + kQuavFrameOverhead;
    uint8_t buffer[kQuavMaxPayload + kQuavFrameOverhead + 1];
    for (;;) {
        size_t want = 1;
        if (m_message.size() >= kHeaderSize) {
            const size_t total = readBigEndian16(&m_message[4]) + kQuavFrameOverhead;
            const size_t target = total < largest + 1 ? total : largest + 1;
            want = target - m_message.size();
        } else if (!m_message.empty()) {
            want = kHeaderSize - m_message.size();
        }

        const ssize_t n = ::recv(m_socket, buffer, want, 0);
        if (n == 0) pvt_fail(" Remote socket closed while waiting for data");
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return pvt_waitReadable(limit);
            pvt_fail(" Socket error while waiting for data. " + socketErrorString(err));
        }

        m_lastActivity = ::time(nullptr);
        m_message.insert(m_message.end(), buffer, buffer + n);
        if (m_message.size() > largest)
            pvt_fail(" quav packet is too large [got: " + tos(m_message.size()) + " bytes, max: " + tos(largest) +
                     " bytes]");
        if (m_message[0] != kSync) {
            m_message.clear();
            continue;
        }
        if (m_message.size() >= kHeaderSize &&
            m_message.size() == readBigEndian16(&m_message[4]) + kQuavFrameOverhead) {
            m_state = m_nextState;
            return timeSliceResult::runAgain();
        }
    }
}

runnable::timeSliceResult protocol_relay_quav::state_StreamData()
{
    const uint16_t type = readBigEndian16(&m_message[2]);
    const size_t payloadLength = readBigEndian16(&m_message[4]);
    const bool debug = gOptions.relayQuavDebug();

    if (type >= 0x7000) {
        m_stream->writeQuavData(m_message);
    } else if (type >= 0x5000) {
        if (debug) serverLog::debug(m_logPrefix + " Pass thru metadata");
        m_stream->writeQuavMessageToFramedRings(m_message);
    } else if (type >= 0x3000) {
        if (debug) serverLog::debug(m_logPrefix + " Cacheable metadata");
        pvt_cacheableMetadata(type, payloadLength);
    } else {
        serverLog::error(m_logPrefix + " Unknown or out of sequence packet " + tos(type));
        if (type <= 0x1FFF && type != 0x1051) {
            size_t length = 0;
            formTextMessage("NAK:Unsupported packet type", m_streamConfig.maxPayloadSize, type, m_sendBuffer.get(),
                            kSendBufferSize, length);
            m_sendData = m_sendBuffer.get();
            m_sendLeft = length;
            m_state = &protocol_relay_quav::state_SendBuffer;
            m_nextState = &protocol_relay_quav::state_StreamDataGet;
            return timeSliceResult::waitWritable(m_socket, 0);
        }
    }

    m_message.clear();
    m_state = &protocol_relay_quav::state_GetPacket;
    m_nextState = &protocol_relay_quav::state_StreamData;
    return timeSliceResult::waitReadable(m_socket, gOptions.stream_autoDumpSourceTime(m_config.m_streamID));
}

void protocol_relay_quav::pvt_cacheableMetadata(uint16_t type, size_t payloadLength)
{
    metadataAssembly::fragment f;
    std::string problem;
    if (!metadataAssembly::readFragment(type, &m_message[kHeaderSize], payloadLength, f, problem)) {
        serverLog::error(m_logPrefix + problem);
        return;
    }

    const uint32_t key = (static_cast<uint32_t>(type) << 16) | f.id;
    const metadataAssemblyTable::addResult r = m_assemblies.add(key, f.span, f.index, f.bytes, f.length);
    for (const uint32_t dropped : r.dropped)
        serverLog::warning(m_logPrefix + " Dropped unfinished metadata message type=" +
                           stringUtil::toHex(static_cast<uint16_t>(dropped >> 16)) +
                           " id=" + tos(dropped & 0xFFFF) + ": too many unfinished metadata messages");
    if (!r.outcome.complete) return;

    m_stream->addQuavMetadata(type, r.content);
    uniString::utf8 note;
    if (!m_metadataLines.take(::time(nullptr), note)) return;
    uniString::utf8 line = m_logPrefix + " Got complete metadata message type=" + stringUtil::toHex(type) +
                           " id=" + tos(f.id) + " span=" + tos(f.span);
    if (type < 0x4000) line += " content=\n" + safeText::forLog(bytesToString(r.content));
    serverLog::info(line + note);
}

runnable::timeSliceResult protocol_relay_quav::state_SendBuffer()
{
    if (gOptions.relayQuavDebug()) serverLog::debug("state_SendBuffer");
    const int wait = sendDataBuffer(m_socket, m_sendData, m_sendLeft, m_lastActivity, m_logPrefix);
    if (wait != 0) return timeSliceResult::waitWritable(m_socket, wait);
    m_state = m_nextState;
    return timeSliceResult::runAgain();
}
