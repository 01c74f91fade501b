/*
 * Turns the far end's framed messages into calls on the local stream. Each turn enters through
 * pvt_runState, which sends waiting output before it runs the current state. The first state
 * checks the response headers and creates the stream, and the second then handles one message per
 * turn. A message gathers in m_message across turns, so a partly read one must stay there and a
 * handled one must be cleared. The payload limit set from the headers bounds every later read, so
 * the configuration has to be filled first.
 */
#include "sources/protocol_relay_quav.h"

#include <climits>
#include <cstdint>

#include "core/quavMessage.h"
#include "core/serverLog.h"
#include "core/streamData.h"
#include "runtime/serverClock.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"
#include "sources/quavTextMessage.h"

namespace {

using stringUtil::tos;

// First byte of every message; the reader uses it to find a message start again after stray bytes.
const uint8_t kSync = 0x5A;
const size_t kHeaderSize = 6; // sync, flags, type, payload length

// High byte first, whatever the host's byte order: 0x01 0x2C gives 300.
uint16_t readBigEndian16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Hexadecimal with an optional "0x"; 0 when no digit leads.
uint32_t hexValue(const uniString::utf8 &text)
{
    // Reading stops at the first character that is no digit, so "0x8001;x" gives 0x8001.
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
        // Once past 32 bits the value stops growing, so the 64-bit sum cannot overflow however
        // long the text is. "123456789" reaches 0x123456789 at its ninth digit and is returned as
        // 0xFFFFFFFF.
        if (value <= 0xFFFFFFFFull) value = value * 16 + static_cast<uint64_t>(digit);
    }
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

} // namespace

protocol_relay_quav::protocol_relay_quav(bool quav20, connection &&conn, const config::streamConfig &streamConfig,
                                         const uniString::utf8 &path, const headerMap_t &headers)
    : relayConnection(std::move(conn), streamConfig, path, headers,
                      quav20 ? " Quavera relay disconnected" : " Corvane 2 relay disconnected"),
      m_state(&protocol_relay_quav::state_Initial)
{
    // The protocol name and the choice of the MIME type both branch on this number later.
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

runnable::timeSliceResult protocol_relay_quav::pvt_runState()
{
    // A reply that was only partly sent comes back here on the next turn, so no state runs while
    // output is still queued.
    return m_conn.hasQueued() ? pvt_sendQueued() : (this->*m_state)();
}

runnable::timeSliceResult protocol_relay_quav::pvt_sendQueued()
{
    // Sending is held to the server-wide limit; the wait for input below uses the stream's own.
    const int limit = gOptions.autoDumpSourceTime();
    m_conn.checkIdle(limit, " Timeout waiting to send data");
    if (!m_conn.flush()) return m_conn.waitWritable(m_conn.idleDeadline(limit));
    return pvt_waitReadable(gOptions.stream_autoDumpSourceTime(m_config.m_streamID));
}

// ---------------------------------------------------------------- states

runnable::timeSliceResult protocol_relay_quav::state_Initial()
{
    m_conn.touch();
    pvt_fillConfiguration();

    // The configuration must be complete here, as the stream is created from it. A bad header has
    // already thrown by now, with no stream to give back.
    pvt_createStream(m_streamConfig);

    serverLog::info(m_conn.logPrefix() + " Stream configuration " + m_streamConfig.toString());
    serverLog::info(m_conn.logPrefix() + " Relay connected using " + pvt_protocolName() + " protocol");
    m_state = &protocol_relay_quav::state_StreamData;
    return timeSliceResult::runAgain();
}

void protocol_relay_quav::pvt_fillConfiguration()
{
    streamConfiguration &c = m_streamConfig;
    // Only type 2 takes its MIME type from the headers: three known class values map to a fixed
    // type, and any other, or a missing one (read as 0), falls back to content-type.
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
    // pvt_fail does not return, so an empty value never reaches the number check.
    if (maxMsg.empty()) pvt_fail(" Missing Quavera-Max-Msg header");
    const int64_t maxPayload = stringUtil::atoi64(maxMsg);
    // Checked while still signed: a negative number turned into size_t first would become a huge
    // limit.
    if (maxPayload < 1 || maxPayload > static_cast<int64_t>(kQuavMaxPayload))
        pvt_fail(" Bad Quavera-Max-Msg value " + tos(static_cast<uint64_t>(maxPayload)));
    c.maxPayloadSize = static_cast<size_t>(maxPayload);

    c.avgBitrate = stringUtil::atoi(stringUtil::mapGet(m_headers, "quavera-avg-bitrate", "0"));
    c.maxBitrate = stringUtil::atoi(stringUtil::mapGet(m_headers, "quavera-max-bitrate", "0"));
    const int bitrate = stringUtil::atoi(stringUtil::mapGet(m_headers, "quavera-bitrate", "0"));
    // A single positive bitrate replaces both values: average 64000 and maximum 128000 with
    // bitrate 96000 become 96000 and 96000. Without it the pair stays as read.
    if (bitrate > 0) c.avgBitrate = c.maxBitrate = bitrate;
    // Missing headers were read as "0", so a far end that names no bitrate at all fails here.
    if (c.avgBitrate < 1) pvt_fail(" Bad avg bitrate specified (" + tos(c.avgBitrate) + ")");
    if (c.maxBitrate < 1) pvt_fail(" Bad max bitrate specified (" + tos(c.maxBitrate) + ")");

    c.desiredBufferSize = 0;
    c.minimumBufferSize = 0;
    c.icyName = stringUtil::mapGet(m_headers, "quavera-title", "");
    c.icyGenre = stringUtil::mapGet(m_headers, "quavera-genre", "");
    c.icyURL = stringUtil::mapGet(m_headers, "quavera-url", "");
    // Whether the stream is public is decided by the local record, not by the far end.
    c.icyPub = m_config.m_allowPublicRelay ? 1 : 0;
}

// Reads never go past the end of the message being read: the search for the
// sync byte and the head go one byte at a time, the rest no further than the
// length the head announced (and one byte past the allowed size, which is
// how an oversized message is caught).
bool protocol_relay_quav::pvt_messageArrived()
{
    m_conn.checkIdle(gOptions.stream_autoDumpSourceTime(m_config.m_streamID), " Timeout waiting for data");

    // Whole message size, not payload: the announced lengths below get the same overhead added
    // before the two are compared.
    const size_t largest = m_streamConfig.maxPayloadSize + kQuavFrameOverhead;
    for (;;) {
        // The target is the total size m_message should reach, in three stages: 1 byte to find the
        // sync, 6 for the head, then the full length. With a limit of 1000 payload bytes and 60000
        // announced, it stops at 1000 + 7 + 1 = 1008, enough to prove the message too large.
        size_t target = 1;
        if (m_message.size() >= kHeaderSize) {
            const size_t total = readBigEndian16(&m_message[4]) + kQuavFrameOverhead;
            target = total < largest + 1 ? total : largest + 1;
        } else if (!m_message.empty()) {
            target = kHeaderSize;
        }

        const bool got = m_conn.readExact(m_message, target);
        if (m_message.size() > largest)
            pvt_fail(" quav packet is too large [got: " + tos(m_message.size()) + " bytes, max: " + tos(largest) +
                     " bytes]");
        // Only one byte is held while searching, so a wrong one is dropped alone: 00 11 5A loses
        // two bytes and starts a message at 5A.
        if (!m_message.empty() && m_message[0] != kSync) {
            m_message.clear();
            continue;
        }
        // The head alone never matches, since even an empty payload makes 7 bytes; the next pass
        // then reads the rest.
        if (m_message.size() >= kHeaderSize &&
            m_message.size() == readBigEndian16(&m_message[4]) + kQuavFrameOverhead)
            return true;
        // The bytes so far stay in m_message and the next turn goes on from them.
        if (!got) return false;
    }
}

runnable::timeSliceResult protocol_relay_quav::state_StreamData()
{
    const int limit = gOptions.stream_autoDumpSourceTime(m_config.m_streamID);
    if (!pvt_messageArrived()) return pvt_waitReadable(limit);
    // Type sits in bytes 2 and 3, payload length in bytes 4 and 5.
    const uint16_t type = readBigEndian16(&m_message[2]);
    const size_t payloadLength = readBigEndian16(&m_message[4]);
    const bool debug = gOptions.relayQuavDebug();

    // The ranges are tested from the top down, so each branch needs only its lower bound: the
    // pass-through one covers 0x5000 to 0x6FFF, the cacheable one 0x3000 to 0x4FFF.
    if (type >= 0x7000) {
        m_stream->writeQuavData(m_message);
    } else if (type >= 0x5000) {
        if (debug) serverLog::debug(m_conn.logPrefix() + " Pass thru metadata");
        m_stream->writeQuavMessageToFramedRings(m_message);
    } else if (type >= 0x3000) {
        if (debug) serverLog::debug(m_conn.logPrefix() + " Cacheable metadata");
        pvt_cacheableMetadata(type, payloadLength);
    } else {
        serverLog::error(m_conn.logPrefix() + " Unknown or out of sequence packet " + tos(type));
        // Types 0x2000 to 0x2FFF and 0x1051 are only logged; the rest below them are answered with
        // a NAK under their own type.
        if (type <= 0x1FFF && type != 0x1051) {
            std::vector<uint8_t> frame(kSendBufferSize);
            size_t length = 0;
            formTextMessage("NAK:Unsupported packet type", m_streamConfig.maxPayloadSize, type, frame.data(),
                            frame.size(), length);
            m_conn.queue(frame.data(), length);
            // Cleared before sending, because that call returns from this turn. Left in place, the
            // message would count as complete again and be answered twice.
            m_message.clear();
            return pvt_sendQueued();
        }
    }

    m_message.clear();
    return pvt_waitReadable(limit);
}

void protocol_relay_quav::pvt_cacheableMetadata(uint16_t type, size_t payloadLength)
{
    metadataAssembly::fragment f;
    std::string problem;
    // A malformed fragment costs only itself; the relay and other unfinished messages go on.
    if (!metadataAssembly::readFragment(type, &m_message[kHeaderSize], payloadLength, f, problem)) {
        serverLog::error(m_conn.logPrefix() + problem);
        return;
    }

    // Type in the high half, id in the low: type 0x3001 with id 5 gives 0x30010005. Equal ids
    // under different types therefore never mix, and the warning below can split a dropped key
    // again.
    const uint32_t key = (static_cast<uint32_t>(type) << 16) | f.id;
    const metadataAssemblyTable::addResult r = m_assemblies.add(key, f.span, f.index, f.bytes, f.length);
    for (const uint32_t dropped : r.dropped)
        serverLog::warning(m_conn.logPrefix() + " Dropped unfinished metadata message type=" +
                           stringUtil::toHex(static_cast<uint16_t>(dropped >> 16)) +
                           " id=" + tos(dropped & 0xFFFF) + ": too many unfinished metadata messages");
    if (!r.outcome.complete) return;

    // Handed over before the log line is paced, so a suppressed line never costs the stream its
    // metadata.
    m_stream->addQuavMetadata(type, r.content);
    uniString::utf8 note;
    if (!m_metadataLines.take(serverClock::steadyMs() / 1000, note)) return;
    uniString::utf8 line = m_conn.logPrefix() + " Got complete metadata message type=" + stringUtil::toHex(type) +
                           " id=" + tos(f.id) + " span=" + tos(f.span);
    // Content is logged only for types 0x3000 to 0x3FFF, made fit for the log first as it comes
    // from the far end.
    if (type < 0x4000) line += " content=\n" + safeText::forLog(bytesToString(r.content));
    serverLog::info(line + note);
}
