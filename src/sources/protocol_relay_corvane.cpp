/*
 * Reads a connected upstream whose body is audio, cut at a fixed interval by title blocks if the
 * response head announced one. After state_Initial has created the stream, state_StreamData and
 * state_Metadata alternate: one passes audio on until the interval is full, the other collects a
 * block and updates the song title. Positions within interval and block are kept in members, so
 * either state can stop at any byte and resume in a later slice. Both draw on one byte budget per
 * turn.
 */
#include "sources/protocol_relay_corvane.h"

#include <algorithm>

#include "core/serverLog.h"
#include "core/streamData.h"
#include "runtime/serverClock.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"

namespace {

using stringUtil::tos;

const size_t kReceiveSize = 32768;
const char *const kTimeout = " Timeout waiting for stream data";

} // namespace

protocol_relay_corvane::protocol_relay_corvane(connection &&conn, const config::streamConfig &streamConfig,
                                               const uniString::utf8 &path, const headerMap_t &headers)
    : relayConnection(std::move(conn), streamConfig, path, headers, " Relay disconnected"),
      m_state(&protocol_relay_corvane::state_Initial)
{
    if (gOptions.relayCorvaneDebug()) serverLog::debug("protocol_relay_corvane");
}

protocol_relay_corvane::~protocol_relay_corvane()
{
    if (gOptions.relayCorvaneDebug()) serverLog::debug("~protocol_relay_corvane");
}

// Returns 0, meaning no title blocks, for an empty value or one with anything but digits: "128x"
// and "-1" both give 0. Too large a number is cut to kMaxMetaInterval.
int protocol_relay_corvane::metaIntervalFrom(const uniString::utf8 &value)
{
    const uniString::utf8 text = stringUtil::stripWhitespace(value);
    if (text.empty()) return 0;
    long long n = 0;
    for (const unsigned char c : text) {
        if (c < '0' || c > '9') return 0;
        // Adding stops once the maximum is passed, so a long row of digits cannot overflow. The
        // loop still goes on, because a later byte that is no digit must make the whole value 0.
        if (n <= kMaxMetaInterval) n = n * 10 + (c - '0');
    }
    return n > kMaxMetaInterval ? kMaxMetaInterval : static_cast<int>(n);
}


runnable::timeSliceResult protocol_relay_corvane::pvt_runState()
{
    // A change between audio and title block returns runAgain and keeps the count, so a short
    // interval cannot win a new budget with each block. After a slice that ended otherwise the
    // count starts at 0.
    if (!m_turnContinues) m_turnBytes = 0;
    const timeSliceResult result = (this->*m_state)();
    m_turnContinues = result.m_runAgain;
    return result;
}

// ---------------------------------------------------------------- states

runnable::timeSliceResult protocol_relay_corvane::state_Initial()
{
    if (gOptions.relayCorvaneDebug()) serverLog::debug("state_Initial");
    const size_t id = m_config.m_streamID;
    m_conn.touch();

    const uniString::utf8 announced = stringUtil::mapGet(m_headers, "icy-metaint", "");
    m_metaInterval = metaIntervalFrom(announced);
    // An interval of 0 has three causes: no header, a plain "0", or an unusable value. Only the
    // last is worth a warning. In the same way the next test tells a value that was cut down from
    // one that equals the maximum.
    if (!announced.empty() && m_metaInterval == 0 && stringUtil::stripWhitespace(announced) != "0")
        serverLog::warning(m_conn.logPrefix() + " Ignoring bad icy-metaint value [" + safeText::forLog(announced) +
                           "]; reading the stream without title blocks");
    else if (m_metaInterval == kMaxMetaInterval && stringUtil::stripWhitespace(announced) != tos(kMaxMetaInterval))
        serverLog::warning(m_conn.logPrefix() + " icy-metaint value [" + safeText::forLog(announced) +
                           "] is too large; using " + tos(kMaxMetaInterval));
    m_audioCount = 0;

    const bool allowPublic =
        gOptions.streamAllowPublicRelayIsSet(id) ? gOptions.streamAllowPublicRelay(id) : gOptions.allowPublicRelay();
    // Overwrites whatever the upstream sent and must come before pvt_createStream, which receives
    // these headers. The stream's own setting, where present, wins over the general one.
    m_headers["icy-pub"] = allowPublic ? "1" : "0";

    pvt_createStream(m_headers);

    serverLog::info(m_conn.logPrefix() + " Relay connected using Corvane 1 protocol");
    m_state = &protocol_relay_corvane::state_StreamData;
    // The first audio may have come with the response head.
    return pvt_waitReadable(gOptions.stream_autoDumpSourceTime(id));
}

runnable::timeSliceResult protocol_relay_corvane::state_StreamData()
{
    const int limit = gOptions.stream_autoDumpSourceTime(m_config.m_streamID);
    m_conn.checkIdle(limit, kTimeout);

    uint8_t buffer[kReceiveSize];
    for (;;) {
        // Tested before the budget, so a full interval always switches state first. The -1 tells
        // state_Metadata that the length byte has not been read.
        if (m_metaInterval != 0 && m_audioCount >= m_metaInterval) {
            m_metaRemaining = -1;
            m_metaText.clear();
            m_state = &protocol_relay_corvane::state_Metadata;
            return timeSliceResult::runAgain();
        }
        if (m_turnBytes >= kMaxBytesPerTurn) return pvt_endTurn(limit);
        // Never more than remains before the next title block, so audio and
        // title bytes are never mixed in one read.
        size_t want = m_metaInterval != 0 ? static_cast<size_t>(m_metaInterval - m_audioCount) : kReceiveSize;
        // Both tests above guarantee at least one byte of room. With an interval of 1000 and 900
        // bytes counted, at most 100 are asked for.
        want = std::min(want, std::min(kReceiveSize, kMaxBytesPerTurn - m_turnBytes));
        const size_t n = m_conn.receive(buffer, want, connection::kStreamData);
        if (n == 0) return pvt_waitReadable(limit);
        m_turnBytes += n;
        m_audioCount += static_cast<int>(n);
        m_stream->writeIcyData(buffer, n);
    }
}

runnable::timeSliceResult protocol_relay_corvane::state_Metadata()
{
    const int limit = gOptions.stream_autoDumpSourceTime(m_config.m_streamID);
    m_conn.checkIdle(limit, kTimeout);

    uint8_t buffer[kReceiveSize];
    for (;;) {
        // Reached after the last byte of a block and also straight after a length byte of 0.
        // Coming before the budget test, it finishes a complete block even when the turn is used
        // up.
        if (m_metaRemaining == 0) {
            pvt_titleBlockComplete();
            m_metaText.clear();
            m_metaRemaining = -1;
            m_audioCount = 0;
            m_state = &protocol_relay_corvane::state_StreamData;
            return timeSliceResult::runAgain();
        }
        if (m_turnBytes >= kMaxBytesPerTurn) return pvt_endTurn(limit);
        const bool lengthByte = m_metaRemaining < 0;
        size_t want = lengthByte ? 1 : static_cast<size_t>(m_metaRemaining);
        want = std::min(want, std::min(kReceiveSize, kMaxBytesPerTurn - m_turnBytes));
        const size_t n = m_conn.receive(buffer, want, connection::kStreamData);
        if (n == 0) return pvt_waitReadable(limit);
        m_turnBytes += n;
        if (lengthByte) {
            // The length byte counts units of 16 bytes: 3 announces 48 bytes, and the largest,
            // 255, announces 4080.
            m_metaRemaining = 16 * static_cast<int>(buffer[0]);
            m_metaText.clear();
        } else {
            // A block can come in pieces: with 48 bytes due and 20 received, 28 remain for the
            // next read.
            m_metaText.append(buffer, n);
            m_metaRemaining -= static_cast<int>(n);
        }
    }
}

// A block of length 0 says the title did not change.
void protocol_relay_corvane::pvt_titleBlockComplete()
{
    if (m_metaText.empty()) return;
    static const uniString::utf8 kOpen("itle='");
    static const uniString::utf8 kClose("';");
    // Leaving out the first letter accepts both "StreamTitle" and "Streamtitle".
    const size_t open = m_metaText.find(kOpen);
    // npos is passed along unchanged, since adding the size to it would wrap round to a small,
    // valid-looking position.
    const size_t start = open == uniString::utf8::npos ? open : open + kOpen.size();
    // In "StreamTitle='A - B';" the match is at 7, the title starts at 13 and the close is at 18,
    // giving 5 bytes. An apostrophe within the title does no harm unless a semicolon follows it.
    const size_t close = start == uniString::utf8::npos ? start : m_metaText.find(kClose, start);
    if (close == uniString::utf8::npos) {
        uniString::utf8 note;
        // When take returns false the line is dropped. Either way the block is skipped and the
        // current title stays.
        if (m_badTitleLines.take(serverClock::steadyMs() / 1000, note))
            serverLog::error(m_conn.logPrefix() + " Bad metadata string [" + safeText::forLog(m_metaText) + "]" +
                             note);
        return;
    }
    m_stream->updateSongTitle(m_metaText.substr(start, close - start));
}
