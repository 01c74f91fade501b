#include "listeners/protocol_corvane2Client.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "core/connectionIO.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "listeners/frontDoorRules.h"
#include "listeners/listenerSend.h"
#include "listeners/protocol_corvane1Client.h"
#include "metadata/metadata.h"
#include "runtime/stringUtil.h"
#include "runtime/w3cLog.h"

namespace {

// A reply template with each printf conversion replaced, in order, by the
// next ready-made text. Numbers are formatted by the caller, so no value
// ever meets a conversion of another width or sign.
uniString::utf8 fillTemplate(const char *tmpl, const std::vector<uniString::utf8> &args)
{
    uniString::utf8 out;
    size_t next = 0;
    for (const char *p = tmpl; *p; ++p) {
        if (*p != '%') {
            out.push_back(static_cast<unsigned char>(*p));
            continue;
        }
        ++p;
        if (*p == '\0') break;
        if (*p == '%') {
            out.push_back('%');
            continue;
        }
        while (*p && !std::isalpha(static_cast<unsigned char>(*p))) ++p; // flags and width
        if (*p == '\0') break;
        if (next < args.size()) out += args[next++];
    }
    return out;
}

uniString::utf8 upperHex(int value)
{
    std::ostringstream s;
    s << std::uppercase << std::hex << static_cast<unsigned>(value);
    return s.str();
}

// A framed metadata message: 6 header bytes, then a fragment header of 6
// bytes (id, count, index) before the content.
constexpr size_t kFrameHeader = 6;
constexpr size_t kFragmentHeader = 6;

// The longest a time slice waits before it looks at its limits again.
constexpr int64_t kLongestWaitSeconds = 1;

} // namespace

// ---------------------------------------------------------------- fixed texts

uniString::utf8 protocol_corvane2Client::responseHeader(bool protocol20, const headerFields &f)
{
    using listenerCommon::headerValue;
    const uniString::utf8 pub = f.m_public ? "1" : "0";
    if (protocol20)
        return fillTemplate(gProtocolResponses[kRespQuav20Header].m_text,
                            {pub, stringUtil::tos(f.m_maxPayload), stringUtil::tos(f.m_streamId),
                             stringUtil::tos(f.m_avgBitrate), stringUtil::tos(f.m_maxBitrate)});
    return fillTemplate(gProtocolResponses[kRespQuav21Header].m_text,
                        {pub, stringUtil::tos(f.m_streamId), stringUtil::tos(f.m_avgBitrate), headerValue(f.m_name),
                         headerValue(f.m_genre), headerValue(f.m_url), stringUtil::tos(f.m_maxPayload),
                         upperHex(f.m_classType)});
}

uniString::utf8 protocol_corvane2Client::titleOfMetadata(const std::vector<uint8_t> &messages, bool protocol20)
{
    uniString::utf8 text;
    size_t at = 0;
    while (messages.size() - at > kFrameHeader + kFragmentHeader) {
        const size_t length = (static_cast<size_t>(messages[at + 4]) << 8) | messages[at + 5];
        if (length + 7 > messages.size() - at) break;
        if (length > kFragmentHeader)
            text.append(messages.begin() + at + kFrameHeader + kFragmentHeader,
                        messages.begin() + at + kFrameHeader + length);
        at += length + 7;
    }
    if (text.empty()) return text;
    // The XML comes from the source: a broken document costs the title of
    // one log line, never the listener.
    try {
        return protocol20 ? metadata::frameXmlToArtistTitle(metadata::songXmlToFrameXml(text))
                          : metadata::frameXmlToArtistTitle(text);
    } catch (const std::exception &) {
        return uniString::utf8();
    }
}

// ---------------------------------------------------------------- life

protocol_corvane2Client::protocol_corvane2Client(socketOps::tSOCKET s, const peerName &clientHost,
                                                 const uniString::utf8 &clientAddr, int clientPort,
                                                 const httpRequestInfo &request, bool protocol20)
    : m_socket(s),
      m_clientHost(clientHost),
      m_clientAddr(clientAddr),
      m_clientPort(clientPort),
      m_logPrefix(dstLogString(clientHost.text(), clientPort)),
      m_lastActivity(::time(nullptr)),
      m_connectTime(m_lastActivity),
      m_intervalStart(m_lastActivity),
      m_protocol20(protocol20),
      m_request(request),
      m_state(&protocol_corvane2Client::state_AttachToStream),
      m_nextState(&protocol_corvane2Client::state_Close)
{
    // Every send below must return at once, whatever the front door left.
    if (m_socket != -1) socketOps::setNonblock(m_socket, true);
    pvt_debug("protocol_corvane2Client");
}

protocol_corvane2Client::~protocol_corvane2Client()
{
    try {
        pvt_debug("~protocol_corvane2Client");
        if (gOptions.logClients())
            serverLog::info(m_logPrefix + pvt_formWord() + " client connection closed (" +
                            stringUtil::tos(::time(nullptr) - m_connectTime) + " seconds)  [Bytes: " +
                            stringUtil::tos(m_totalBytes) + "] Agent: `" + m_userAgent + "'");
    } catch (const std::exception &e) {
        serverLog::error(e.what());
    }
    try {
        if (m_inStats) stats::removeClient(m_streamId, this);
    } catch (const std::exception &e) {
        serverLog::error(e.what());
    }
    if (m_stream) {
        try {
            if (m_protocol20)
                m_stream->stopWaitingQuav20(&m_signal);
            else
                m_stream->stopWaitingQuav21(&m_signal);
        } catch (const std::exception &e) {
            serverLog::error(e.what());
        }
        // The snapshots are keyed by the stream's holders; drop them while
        // the stream is still held.
        m_introData.reset();
        m_backupData.reset();
        streamData::releaseStream(m_stream);
        m_stream = nullptr;
        try {
            pvt_logW3CEntry();
        } catch (const std::exception &e) {
            serverLog::error(e.what());
        }
    }
    socketOps::closeAndResetSocket(m_socket);
}

runnable::timeSliceResult protocol_corvane2Client::timeSlice()
{
    const time_t now = ::time(nullptr);
    const uint64_t limit = pvt_listenerTimeLimit();
    const timeSliceResult done = timeSliceResult::done();
    if (limit != 0 && now >= m_connectTime && static_cast<uint64_t>(now - m_connectTime) > limit) {
        serverLog::info(m_logPrefix + " listener time exceeded.");
        return done;
    }
    if (m_kicked.load()) {
        serverLog::info(m_logPrefix + " kicked");
        return done;
    }
    if (m_stream && m_stream->isDead()) return done;

    timeSliceResult result = (this->*m_state)();

    // Nothing wakes a waiting listener when it is kicked, its stream dies or
    // its source leaves (the backup must take over then), nor when its time
    // is up: look again at least once a second.
    result.waitAtMost(kLongestWaitSeconds);
    return result;
}

// ---------------------------------------------------------------- states

runnable::timeSliceResult protocol_corvane2Client::state_AttachToStream()
{
    pvt_debug("state_AttachToStream");
    const int id = frontDoorRules::listenerStreamId(m_request.m_url, gOptions.getStreamConfigs());
    m_streamId = id > 0 ? static_cast<size_t>(id) : 0;
    m_logPrefix = dstLogStringWithSid(m_clientHost.text(), m_clientPort, m_streamId);
    m_userAgent = stringUtil::mapGet(m_request.m_headers, "user-agent", "");

    bool available = false;
    m_stream = streamData::accessStreamWithState(m_streamId, available);
    if (!m_stream || !available) {
        if (gOptions.logClients())
            serverLog::error(m_logPrefix + pvt_formWord() + " client connection rejected. Stream not available. " +
                             m_userAgent);
        m_outBuffer = gProtocolResponses[kRespHttpNotFound].m_text;
        return pvt_sendThenClose(m_outBuffer);
    }

    if (!stats::addClient(m_streamId, this, m_clientAddr, m_clientPort, m_userAgent, m_clientHost)) {
        const uniString::utf8 url = m_stream->streamRedirectURL();
        if (!url.empty()) {
            // Empty when the URL cannot go on a header line safely: the
            // plain refusal then.
            m_redirectText = protocol_corvane1Client::redirectText(url);
            if (!m_redirectText.empty()) {
                if (gOptions.logClients())
                    serverLog::warning(m_logPrefix + pvt_formWord() +
                                       " client connection rejected. Max users reached. Redirecting to " + url +
                                       ". " + m_userAgent);
                return pvt_sendThenClose(m_redirectText);
            }
        }
        if (gOptions.logClients())
            serverLog::error(m_logPrefix + pvt_formWord() + " client connection rejected. Max users reached. " +
                             m_userAgent);
        m_outBuffer = gProtocolResponses[kRespHttpLimitReached].m_text;
        return pvt_sendThenClose(m_outBuffer);
    }

    m_inStats = !stats::isExemptUserAgent(m_userAgent);
    headerFields f;
    const bool relayHidden = isRelayUserAgent(stringUtil::toLower(m_userAgent)) && !m_stream->streamAllowPublicRelay();
    f.m_public = !relayHidden && m_stream->streamPublic();
    f.m_streamId = m_streamId;
    f.m_avgBitrate = m_stream->streamAvgBitrate();
    f.m_maxBitrate = m_stream->streamMaxBitrate();
    f.m_name = m_stream->streamName();
    f.m_genre = m_stream->streamGenre();
    f.m_url = m_stream->streamURL();
    f.m_maxPayload = m_stream->streamMaxPayloadSize();
    f.m_classType = m_stream->streamClassType();
    m_outBuffer = responseHeader(m_protocol20, f);
    pvt_debug(m_logPrefix + " sending [" + m_outBuffer + "]");
    if (gOptions.logClients())
        serverLog::info(m_logPrefix + pvt_formWord() + " client connection accepted. " + m_userAgent);

    m_sendPointer = m_outBuffer.data();
    m_bytesLeft = m_outBuffer.size();
    m_state = &protocol_corvane2Client::state_Send;
    m_nextState = &protocol_corvane2Client::state_InitiateStream;
    return pvt_waitWritable();
}

runnable::timeSliceResult protocol_corvane2Client::state_Send()
{
    const int wait = sendDataChecked(m_socket, m_sendPointer, m_bytesLeft, m_lastActivity, m_logPrefix);
    if (wait == 0) {
        m_state = m_nextState;
        return timeSliceResult::runAgain();
    }
    return timeSliceResult::waitWritable(m_socket, wait);
}

runnable::timeSliceResult protocol_corvane2Client::state_InitiateStream()
{
    pvt_debug("state_InitiateStream");
    pvt_resetReadPtr();
    m_sendData = pvt_cachedMetadata(m_cursor.position());
    if (m_sendData.empty()) return pvt_startIntroOrStream();
    pvt_debug("state_InitiateStream sending metadata " + uniString::utf8(m_sendData.begin(), m_sendData.end()));
    m_sendPointer = m_sendData.data();
    m_bytesLeft = m_sendData.size();
    m_state = &protocol_corvane2Client::state_SendCachedMetadata;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_corvane2Client::state_SendCachedMetadata()
{
    pvt_debug("state_SendCachedMetadata");
    timeSliceResult wait;
    if (!pvt_sendCached(wait)) return wait;
    if (m_protocol20) return pvt_startIntroOrStream();

    m_sendData = m_stream->getQuavMetadataTable4(m_cursor.position());
    if (!m_sendData.empty()) {
        m_state = &protocol_corvane2Client::state_SendCachedStreamAlbumArt;
        pvt_debug("state_SendCachedStreamAlbumArt sending stream albumart: " + stringUtil::tos(m_sendData.size()) +
                  " bytes, mime type: " + stringUtil::tos(m_stream->getStreamAlbumArtMimeType()));
    } else {
        m_sendData = m_stream->getQuavMetadataTable5(m_cursor.position());
        if (m_sendData.empty()) return pvt_startIntroOrStream();
        m_state = &protocol_corvane2Client::state_SendCachedPlayingAlbumArt;
        pvt_debug("state_SendCachedPlayingAlbumArt sending playing albumart: " + stringUtil::tos(m_sendData.size()) +
                  " bytes, mime type: " + stringUtil::tos(m_stream->getPlayingAlbumArtMimeType()));
    }
    m_sendPointer = m_sendData.data();
    m_bytesLeft = m_sendData.size();
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_corvane2Client::state_SendCachedStreamAlbumArt()
{
    timeSliceResult wait;
    if (!pvt_sendCached(wait)) return wait;
    m_sendData = m_stream->getQuavMetadataTable5(m_cursor.position());
    if (m_sendData.empty()) return pvt_startIntroOrStream();
    pvt_debug("state_SendCachedPlayingAlbumArt sending playing albumart: " + stringUtil::tos(m_sendData.size()) +
              " bytes, mime type: " + stringUtil::tos(m_stream->getPlayingAlbumArtMimeType()));
    m_sendPointer = m_sendData.data();
    m_bytesLeft = m_sendData.size();
    m_state = &protocol_corvane2Client::state_SendCachedPlayingAlbumArt;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_corvane2Client::state_SendCachedPlayingAlbumArt()
{
    timeSliceResult wait;
    if (!pvt_sendCached(wait)) return wait;
    return pvt_startIntroOrStream();
}

runnable::timeSliceResult protocol_corvane2Client::state_SendIntroData()
{
    m_signal.clearSignal();
    listenerSend::checkSendTimeout(m_lastActivity, pvt_sendTimeLimit(), m_logPrefix);
    if (!m_introData || m_introOffset >= m_introData->size()) {
        m_introData.reset();
        m_state = &protocol_corvane2Client::state_SendStreamData;
        pvt_resetReadPtr();
        return timeSliceResult::runAgain();
    }
    if (!m_songMetadata.empty()) {
        pvt_logW3CEntry();
        m_songMetadata.clear();
    }
    return pvt_sendFromCopy(*m_introData, m_introOffset, m_introData->size());
}

runnable::timeSliceResult protocol_corvane2Client::state_SendStreamData()
{
    m_signal.clearSignal();
    const quavRingCursor::ringSource_t source = [this]() { return pvt_ringInfo(); };
    quavRingCursor::piece piece;
    uint64_t waitPosition = 0;
    quavRingCursor::step step = m_cursor.next(source, piece, waitPosition);
    if (step == quavRingCursor::step::behind) {
        // The writer may be overwriting what we would read: start again at
        // a packet start, between two frames as the player is.
        ++m_lagCount;
        pvt_debug(m_logPrefix + " fell behind the ring (" + stringUtil::tos(m_lagCount) + "), resyncing");
        pvt_resetReadPtr();
        step = m_cursor.next(source, piece, waitPosition);
        // A start position that holds no frame: wait for the writer to
        // record a newer one.
        if (step == quavRingCursor::step::behind) step = quavRingCursor::step::wait;
    }

    const int limit = pvt_sendTimeLimit();
    listenerSend::checkSendTimeout(m_lastActivity, limit, m_logPrefix);

    if (step == quavRingCursor::step::send) {
        if (gOptions.w3cEnable()) {
            std::vector<uint8_t> inForce = pvt_cachedMetadata(m_cursor.position());
            if (inForce != m_songMetadata) {
                pvt_logW3CEntry();
                m_songMetadata.swap(inForce);
            }
        }
        size_t sent = 0;
        if (!listenerSend::sendPiece(m_socket, piece.m_data, piece.m_length, sent, m_logPrefix))
            return pvt_waitWritable();
        m_cursor.sent(sent);
        pvt_countSent(sent);
        if (sent < piece.m_length) return pvt_waitWritable();
        // Caught up with the writer: wait for its next write now rather
        // than after one more pass over every listener of this thread. A
        // frame taken in hand by this look goes out on the next turn.
        if (m_cursor.next(source, piece, waitPosition) != quavRingCursor::step::wait) return pvt_waitWritable();
    }

    // Nothing is in hand here, so the backup takes over between two frames.
    if (!streamData::isSourceConnected(m_stream)) {
        m_backupData = listenerCommon::quavSnapshot(m_stream->getBackupFile());
        m_backupOffset = 0;
        if (m_backupData) {
            m_state = &protocol_corvane2Client::state_SendBackupData;
            return timeSliceResult::runAgain();
        }
    }

    m_signal.clearSignal();
    const timeSliceResult result = timeSliceResult::waitReadable(
        m_signal.readFd(), timeSliceResult::secondsLeft(m_lastActivity, limit, ::time(nullptr)));
    pvt_waitForData(waitPosition);
    return result;
}

runnable::timeSliceResult protocol_corvane2Client::state_SendBackupData()
{
    m_signal.clearSignal();
    listenerSend::checkSendTimeout(m_lastActivity, pvt_sendTimeLimit(), m_logPrefix);
    if (streamData::isSourceConnected(m_stream)) {
        // The source is back: finish the frame the player has begun, then
        // the ring.
        const size_t frameEnd =
            m_backupData ? quavRingCursor::frameEndIn(*m_backupData, m_backupOffset) : m_backupOffset;
        if (!m_backupData || m_backupOffset >= frameEnd) {
            m_backupData.reset();
            pvt_resetReadPtr();
            m_state = &protocol_corvane2Client::state_SendStreamData;
            return timeSliceResult::runAgain();
        }
        return pvt_sendFromCopy(*m_backupData, m_backupOffset, frameEnd);
    }
    if (!m_backupData || m_backupOffset >= m_backupData->size()) {
        m_backupData = listenerCommon::quavSnapshot(m_stream->getBackupFile());
        m_backupOffset = 0;
        if (!m_backupData) {
            pvt_resetReadPtr();
            m_state = &protocol_corvane2Client::state_SendStreamData;
        }
        return timeSliceResult::runAgain();
    }
    if (!m_songMetadata.empty()) {
        pvt_logW3CEntry();
        m_songMetadata.clear();
    }
    return pvt_sendFromCopy(*m_backupData, m_backupOffset, m_backupData->size());
}

runnable::timeSliceResult protocol_corvane2Client::state_Close()
{
    pvt_debug("state_Close");
    return timeSliceResult::done();
}

// ---------------------------------------------------------------- shared steps

runnable::timeSliceResult protocol_corvane2Client::pvt_sendThenClose(const uniString::utf8 &text)
{
    // text is m_outBuffer or m_redirectText; both outlive the send.
    m_sendPointer = text.data();
    m_bytesLeft = text.size();
    m_state = &protocol_corvane2Client::state_Send;
    m_nextState = &protocol_corvane2Client::state_Close;
    return pvt_waitWritable();
}

bool protocol_corvane2Client::pvt_sendCached(timeSliceResult &result)
{
    const int wait = sendDataBuffer(m_socket, m_sendPointer, m_bytesLeft, m_lastActivity, m_logPrefix);
    if (wait == 0) return true;
    result = timeSliceResult::waitWritable(m_socket, wait);
    return false;
}

runnable::timeSliceResult protocol_corvane2Client::pvt_startIntroOrStream()
{
    m_sendData.clear();
    m_introData = listenerCommon::quavSnapshot(m_stream->getIntroFile());
    m_introOffset = 0;
    m_state = m_introData ? &protocol_corvane2Client::state_SendIntroData
                          : &protocol_corvane2Client::state_SendStreamData;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_corvane2Client::pvt_sendFromCopy(const std::vector<uint8_t> &copy, size_t &offset,
                                                                    size_t end)
{
    size_t sent = 0;
    if (!listenerSend::sendPiece(m_socket, copy.data() + offset, end - offset, sent, m_logPrefix))
        return pvt_waitWritable();
    offset += sent;
    pvt_countSent(sent);
    return pvt_waitWritable();
}

void protocol_corvane2Client::pvt_countSent(size_t sent)
{
    m_intervalBytes += sent;
    m_totalBytes += sent;
    m_lastActivity = ::time(nullptr);
}

uint64_t protocol_corvane2Client::pvt_resetReadPtr()
{
    const uint64_t start =
        m_protocol20 ? m_stream->getQuav20ClientStartPosition() : m_stream->getQuav21ClientStartPosition();
    m_cursor.restart(start);
    const uint64_t written = pvt_ringInfo().m_writePosition;
    const uint64_t available = written > start ? written - start : 0;
    pvt_debug("resetReadPtr readPtr=" + stringUtil::tos(start) + " amt=" + stringUtil::tos(available));
    return available;
}

streamData::ringBuffer protocol_corvane2Client::pvt_ringInfo() const
{
    return m_protocol20 ? m_stream->quav20RingInfo() : m_stream->quav21RingInfo();
}

std::vector<uint8_t> protocol_corvane2Client::pvt_cachedMetadata(uint64_t position) const
{
    return m_protocol20 ? m_stream->getQuav3901Metadata(position) : m_stream->getQuav3902Metadata(position);
}

void protocol_corvane2Client::pvt_waitForData(uint64_t position)
{
    if (m_protocol20)
        m_stream->waitForQuav20Data(&m_signal, position);
    else
        m_stream->waitForQuav21Data(&m_signal, position);
}

void protocol_corvane2Client::pvt_logW3CEntry()
{
    if (!gOptions.w3cEnable()) return;
    const time_t now = ::time(nullptr);
    const int64_t seconds = now > m_intervalStart ? static_cast<int64_t>(now - m_intervalStart) : 0;
    const int bitsPerSecond = seconds > 0 ? static_cast<int>(m_intervalBytes * 8 / seconds) : 0;
    w3cLog::log(m_streamId, m_clientAddr, m_clientHost.text(), titleOfMetadata(m_songMetadata, m_protocol20),
                m_userAgent, m_intervalBytes, seconds, bitsPerSecond);
    m_intervalStart = now;
    m_intervalBytes = 0;
}

uint64_t protocol_corvane2Client::pvt_listenerTimeLimit() const { return m_limits.listenerSeconds(m_streamId); }

int protocol_corvane2Client::pvt_sendTimeLimit() const { return m_limits.sendSeconds(m_streamId); }

runnable::timeSliceResult protocol_corvane2Client::pvt_waitWritable() const
{
    return listenerCommon::waitWritable(m_socket, m_lastActivity, pvt_sendTimeLimit());
}

void protocol_corvane2Client::pvt_debug(const uniString::utf8 &text) const
{
    if (gOptions.corvane2ClientDebug()) serverLog::debug(text);
}
