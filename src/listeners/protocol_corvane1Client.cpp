#include "listeners/protocol_corvane1Client.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/types.h>

#include "config/config.h"
#include "core/connectionIO.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "listeners/listenerSend.h"
#include "runtime/stringUtil.h"
#include "runtime/w3cLog.h"
#include "runtime/xmlEscape.h"

namespace {

// A reply template with the version text in place of its first "^".
uniString::utf8 versioned(const char *text)
{
    uniString::utf8 out(text);
    const size_t at = out.find(static_cast<unsigned char>('^'));
    if (at != uniString::utf8::npos) out.replace(at, 1, getVersionBuildString());
    return out;
}

// The length up to the first zero byte, as the reply tables measure it.
size_t textLength(const uniString::utf8 &text)
{
    const size_t zero = text.find(static_cast<unsigned char>(0));
    return zero == uniString::utf8::npos ? text.size() : zero;
}

const char *const kCrlf = "\r\n";
const char *const kEmptyTitle = "StreamTitle='';";

// The largest 302 answer that may go out: it is formatted into 1024 bytes.
constexpr size_t kMaxRedirectText = 1023;

// How long a listener waiting for audio sleeps before it looks at its
// stream again.
constexpr int64_t kIdleRecheckSeconds = 1;

} // namespace

// ---------------------------------------------------------------- fixed texts

const uniString::utf8 &protocol_corvane1Client::icyUnavailableText()
{
    static const uniString::utf8 text = versioned(gProtocolResponses[kRespIcyUnavailable].m_text);
    return text;
}

const uniString::utf8 &protocol_corvane1Client::icyFullText()
{
    static const uniString::utf8 text = versioned(gProtocolResponses[kRespIcyFull].m_text);
    return text;
}

uniString::utf8 protocol_corvane1Client::redirectText(const uniString::utf8 &url)
{
    // The directory hands us this URL; it goes on a header line and into an
    // attribute, so anything that could end either is refused outright.
    if (!listenerCommon::isSafeRedirectUrl(url)) return uniString::utf8();
    const std::string tmpl = gProtocolResponses[kRespRedirect].m_text;
    const size_t first = tmpl.find("%s");
    const size_t second = first == std::string::npos ? first : tmpl.find("%s", first + 2);
    if (second == std::string::npos) return uniString::utf8();
    uniString::utf8 out(tmpl.substr(0, first));
    out += url;
    out += tmpl.substr(first + 2, second - first - 2);
    out += uniString::escapeXML(url);
    out += tmpl.substr(second + 2);
    // A cut redirect would be a broken page with a wrong Location; better
    // the plain refusal.
    if (out.size() > kMaxRedirectText) return uniString::utf8();
    return out;
}

// ---------------------------------------------------------------- life

protocol_corvane1Client::protocol_corvane1Client(socketOps::tSOCKET s, const peerName &clientHost,
                                                 const uniString::utf8 &clientAddr, int clientPort,
                                                 const httpRequestInfo &request)
    : m_socket(s),
      m_clientHost(clientHost),
      m_clientAddr(clientAddr),
      m_clientPort(clientPort),
      m_logPrefix(dstLogString(clientHost.text(), clientPort)),
      m_lastActivity(::time(nullptr)),
      m_connectTime(m_lastActivity),
      m_intervalStart(m_lastActivity),
      m_request(request),
      m_state(&protocol_corvane1Client::state_AttachToStream),
      m_nextState(&protocol_corvane1Client::state_Close)
{
    // Every send below must return at once, whatever the front door left.
    if (m_socket != -1) socketOps::setNonblock(m_socket, true);
    pvt_debug("protocol_corvane1Client");
}

protocol_corvane1Client::~protocol_corvane1Client()
{
    try {
        pvt_debug("~protocol_corvane1Client");
        if (gOptions.logClients())
            serverLog::info(m_logPrefix + " Corvane 1 client connection closed (" +
                            stringUtil::tos(::time(nullptr) - m_connectTime) + " seconds) [Bytes: " +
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
            m_stream->stopWaitingIcy(&m_signal);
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
            pvt_logAccess();
        } catch (const std::exception &e) {
            serverLog::error(e.what());
        }
    }
    socketOps::closeAndResetSocket(m_socket);
}

runnable::timeSliceResult protocol_corvane1Client::timeSlice()
{
    const time_t now = ::time(nullptr);
    const uint64_t limit = pvt_listenerTimeLimit();
    const bool overLimit = limit != 0 && now >= m_connectTime && static_cast<uint64_t>(now - m_connectTime) > limit;
    if (m_kicked.load()) {
        serverLog::info(m_logPrefix + (overLimit ? " listener time exceeded." : " kicked"));
        return timeSliceResult::done();
    }
    if (overLimit) {
        serverLog::info(m_logPrefix + " listener time exceeded.");
        return timeSliceResult::done();
    }
    if (m_stream && m_stream->isDead()) {
        return timeSliceResult::done();
    }

    timeSliceResult result = (this->*m_state)();

    // Nothing wakes a waiting listener when it is kicked, its stream dies or
    // its time is up: look again within a second for those.
    result.waitAtMost(kIdleRecheckSeconds);
    return result;
}

// ---------------------------------------------------------------- states

runnable::timeSliceResult protocol_corvane1Client::state_AttachToStream()
{
    pvt_debug("state_AttachToStream");
    m_streamId = pvt_chooseStream();
    m_logPrefix = dstLogStringWithSid(m_clientHost.text(), m_clientPort, m_streamId);
    m_userAgent = stringUtil::mapGet(m_request.m_headers, "user-agent", "");

    bool available = false;
    m_stream = streamData::accessStreamWithState(m_streamId, available);
    if (!m_stream || !available) {
        if (gOptions.logClients())
            serverLog::error(m_logPrefix + " Corvane 1 client connection rejected. Stream not available. " +
                             m_userAgent);
        return pvt_sendThenClose(icyUnavailableText());
    }

    if (!stats::addClient(m_streamId, this, m_clientAddr, m_clientPort, m_userAgent, m_clientHost)) {
        const uniString::utf8 url = m_stream->streamRedirectURL();
        if (!url.empty()) {
            m_redirectText = redirectText(url);
            if (!m_redirectText.empty()) {
                if (gOptions.logClients())
                    serverLog::warning(m_logPrefix +
                                       " Corvane 1 client connection rejected. Max users reached. Redirecting to " +
                                       url + ". " + m_userAgent);
                return pvt_sendThenClose(m_redirectText);
            }
        }
        if (gOptions.logClients())
            serverLog::error(m_logPrefix + " Corvane 1 client connection rejected. Max users reached. " +
                             m_userAgent);
        return pvt_sendThenClose(icyFullText());
    }

    m_inStats = !stats::isExemptUserAgent(m_userAgent);
    m_wantMetadata = stringUtil::mapGetBool(m_request.m_headers, "icy-metadata", false);
    const int interval = gOptions.metaInterval();
    m_metaInterval = interval > 255 ? static_cast<size_t>(interval) : 256;

    m_outBuffer = pvt_responseHeader();
    if (gOptions.corvane1ClientDebug()) serverLog::debug(m_logPrefix + " sending [" + m_outBuffer + "]");
    if (gOptions.logClients())
        serverLog::info(m_logPrefix + " Corvane 1 client connection accepted. " + m_userAgent);

    m_sendPointer = m_outBuffer.data();
    m_bytesLeft = m_outBuffer.size();
    m_state = &protocol_corvane1Client::state_Send;
    m_nextState = &protocol_corvane1Client::state_InitiateStream;
    return pvt_waitWritable();
}

runnable::timeSliceResult protocol_corvane1Client::state_Send()
{
    const int wait = sendDataChecked(m_socket, m_sendPointer, m_bytesLeft, m_lastActivity, m_logPrefix);
    if (wait == 0) {
        m_state = m_nextState;
        return timeSliceResult::runAgain();
    }
    return timeSliceResult::waitWritable(m_socket, wait);
}

runnable::timeSliceResult protocol_corvane1Client::state_InitiateStream()
{
    pvt_debug("state_InitiateStream");
    m_bytesSinceMetadata = 0;
    pvt_resetReadPosition();
    m_introData = listenerCommon::icySnapshot(m_stream->getIntroFile());
    m_introOffset = 0;
    m_state = m_introData ? &protocol_corvane1Client::state_SendIntroData
                          : &protocol_corvane1Client::state_SendStreamData;
    m_intervalStart = ::time(nullptr);
    m_intervalBytes = 0;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_corvane1Client::state_SendIntroData()
{
    if (!m_introData || m_introOffset >= m_introData->size()) {
        m_introData.reset();
        m_state = &protocol_corvane1Client::state_SendStreamData;
        pvt_resetReadPosition();
        return timeSliceResult::runAgain();
    }
    if (m_wantMetadata && m_bytesSinceMetadata >= m_metaInterval)
        return pvt_sendTitleBlock(kEmptyTitle, &protocol_corvane1Client::state_SendIntroData);

    pvt_checkSendTimeout();
    const size_t piece = pvt_roomBeforeTitle(m_introData->size() - m_introOffset);
    size_t sent = 0;
    if (!pvt_sendPiece(m_introData->data() + m_introOffset, piece, sent)) return pvt_waitWritable();
    m_introOffset += sent;
    pvt_countSent(sent);
    return pvt_waitWritable();
}

runnable::timeSliceResult protocol_corvane1Client::state_SendStreamData()
{
    m_signal.clearSignal();

    streamData::ringBuffer ring = m_stream->icyRingInfo();
    if (!ring.isSafeToRead(m_readPos)) {
        // The writer may be overwriting what we would read: skip ahead to a
        // packet start again rather than send damaged audio.
        ++m_lagCount;
        pvt_debug(m_logPrefix + " fell behind the ring (" + stringUtil::tos(m_lagCount) + "), resyncing");
        pvt_resetReadPosition();
        ring = m_stream->icyRingInfo();
        if (!ring.isSafeToRead(m_readPos)) m_readPos = ring.m_writePosition;
    }

    // A title block goes out once the writer has passed its position: until
    // then a title change may still land right there, and the player would
    // not hear of it before the next block.
    if (m_wantMetadata && m_bytesSinceMetadata >= m_metaInterval && m_readPos < ring.m_writePosition) {
        const uniString::utf8 text = m_stream->getIcyMetadata(m_readPos).first;
        return pvt_sendTitleBlock(text, &protocol_corvane1Client::state_SendStreamData);
    }

    const uint64_t available = ring.m_writePosition - m_readPos;
    const uint64_t offset = m_readPos & ring.m_ptrMask;
    const size_t piece =
        pvt_roomBeforeTitle(static_cast<size_t>(std::min<uint64_t>(available, ring.m_bufferSize - offset)));

    pvt_checkSendTimeout();

    if (piece > 0) {
        const bool titleDue = m_wantMetadata && m_bytesSinceMetadata + piece >= m_metaInterval;
        if (titleDue && m_readPos + piece < ring.m_writePosition)
            return pvt_sendAudioThenTitle(ring.m_data + offset, piece);
        size_t sent = 0;
        if (!pvt_sendPiece(ring.m_data + offset, piece, sent)) return pvt_waitWritable();
        const uint64_t from = m_readPos;
        m_readPos += sent;
        pvt_countSent(sent);
        const streamData::ringBuffer after = m_stream->icyRingInfo();
        // What went out was intact unless the writer lapped us meanwhile;
        // count it so that a listener that keeps lagging shows up.
        if (!after.isSafeToRead(from)) {
            ++m_lagCount;
            pvt_debug(m_logPrefix + " overtaken while sending (" + stringUtil::tos(m_lagCount) + ")");
        }
        // Caught up with the writer: wait for its next write now rather
        // than after one more pass over every listener of this thread.
        if (sent < piece || after.m_writePosition != m_readPos) return pvt_waitWritable();
        return pvt_waitForAudio();
    }

    if (!streamData::isSourceConnected(m_stream)) {
        m_backupData = listenerCommon::icySnapshot(m_stream->getBackupFile());
        m_backupOffset = 0;
        if (m_backupData) {
            m_state = &protocol_corvane1Client::state_SendBackupData;
            return timeSliceResult::runAgain();
        }
    }
    return pvt_waitForAudio();
}

runnable::timeSliceResult protocol_corvane1Client::pvt_waitForAudio()
{
    // The stream signals new audio but not the loss of its source, a kick
    // or its death: look again within a second for those.
    const int limit = pvt_sendTimeLimit();
    int64_t wait = kIdleRecheckSeconds;
    if (limit > 0) wait = std::min<int64_t>(wait, timeSliceResult::secondsLeft(m_lastActivity, limit, ::time(nullptr)));
    m_signal.clearSignal();
    const timeSliceResult result = timeSliceResult::waitReadable(m_signal.readFd(), wait);
    m_stream->waitForIcyData(&m_signal, m_readPos);
    return result;
}

runnable::timeSliceResult protocol_corvane1Client::state_SendBackupData()
{
    if (streamData::isSourceConnected(m_stream)) {
        m_backupData.reset();
        pvt_resetReadPosition();
        m_state = &protocol_corvane1Client::state_SendStreamData;
        return timeSliceResult::runAgain();
    }
    if (!m_backupData || m_backupOffset >= m_backupData->size()) {
        m_backupData = listenerCommon::icySnapshot(m_stream->getBackupFile());
        m_backupOffset = 0;
        if (!m_backupData) {
            pvt_resetReadPosition();
            m_state = &protocol_corvane1Client::state_SendStreamData;
        }
        return timeSliceResult::runAgain();
    }
    if (m_wantMetadata && m_bytesSinceMetadata >= m_metaInterval)
        return pvt_sendTitleBlock(kEmptyTitle, &protocol_corvane1Client::state_SendBackupData);

    pvt_checkSendTimeout();
    const size_t piece = pvt_roomBeforeTitle(m_backupData->size() - m_backupOffset);
    size_t sent = 0;
    if (!pvt_sendPiece(m_backupData->data() + m_backupOffset, piece, sent)) return pvt_waitWritable();
    m_backupOffset += sent;
    pvt_countSent(sent);
    return pvt_waitWritable();
}

runnable::timeSliceResult protocol_corvane1Client::state_Close()
{
    pvt_debug("state_Close");
    return timeSliceResult::done();
}

// ---------------------------------------------------------------- shared steps

size_t protocol_corvane1Client::pvt_chooseStream() const
{
    const uniString::utf8 &url = m_request.m_url;
    size_t id = 1;
    static const uniString::utf8 marker("/stream/");
    const size_t at = url.find(marker);
    if (at != uniString::utf8::npos) {
        const int value = stringUtil::atoi(url.substr(at + marker.size()));
        id = value > 0 ? static_cast<size_t>(value) : 0;
    }
    for (const auto &entry : gOptions.getStreamConfigs()) {
        const uniString::utf8 &path = entry.second.m_urlPath;
        if (path == url) return entry.first;
        if (!path.empty() && url.size() > path.size() && url.compare(0, path.size(), path) == 0 &&
            (url[path.size()] == ';' || url[path.size()] == '/'))
            return entry.first;
    }
    return id;
}

uniString::utf8 protocol_corvane1Client::pvt_responseHeader()
{
    using listenerCommon::headerValue;
    uniString::utf8 h = versioned(gProtocolResponses[kRespIcyOk].m_text);
    h += "icy-name:" + headerValue(m_stream->streamName()) + kCrlf;
    h += "icy-genre:" + headerValue(m_stream->streamGenre()) + kCrlf;
    h += "icy-url:" + headerValue(m_stream->streamURL()) + kCrlf;
    h += "content-type:" + headerValue(m_stream->streamContentType()) + kCrlf;
    const bool relayHidden = isRelayUserAgent(stringUtil::toLower(m_userAgent)) && !m_stream->streamAllowPublicRelay();
    h += uniString::utf8("icy-pub:") + (!relayHidden && m_stream->streamPublic() ? "1" : "0") + kCrlf;
    if (m_wantMetadata) h += "icy-metaint:" + stringUtil::tos(m_metaInterval) + kCrlf;
    h += "icy-br:" + stringUtil::tos(m_stream->streamBitrate()) + kCrlf;
    h += kCrlf;
    return h;
}

runnable::timeSliceResult protocol_corvane1Client::pvt_sendThenClose(const uniString::utf8 &text)
{
    // The text is one of the shared refusals or m_redirectText; both outlive
    // the send.
    m_sendPointer = text.data();
    m_bytesLeft = textLength(text);
    m_state = &protocol_corvane1Client::state_Send;
    m_nextState = &protocol_corvane1Client::state_Close;
    return pvt_waitWritable();
}

runnable::timeSliceResult protocol_corvane1Client::pvt_sendTitleBlock(const uniString::utf8 &text, state_t after)
{
    if (text == m_lastMetadata) {
        m_metadataBlock.assign(1, 0);
    } else {
        m_metadataBlock = listenerCommon::titleBlock(text);
        if (!m_lastMetadata.empty()) pvt_logAccess();
        m_lastMetadata = text;
    }
    m_bytesSinceMetadata = 0;
    m_sendPointer = m_metadataBlock.data();
    m_bytesLeft = m_metadataBlock.size();
    m_state = &protocol_corvane1Client::state_Send;
    m_nextState = after;
    return pvt_waitWritable();
}

// The audio up to a title and the title block in one writev: a separate
// send of the (mostly one byte) block cost a pass and a segment of its own.
// The title is taken only once all the audio before it is out.
runnable::timeSliceResult protocol_corvane1Client::pvt_sendAudioThenTitle(const uint8_t *audio, size_t length)
{
    const uniString::utf8 text = m_stream->getIcyMetadata(m_readPos + length).first;
    std::vector<uint8_t> block = text == m_lastMetadata ? std::vector<uint8_t>(1, 0) : listenerCommon::titleBlock(text);
    iovec parts[2];
    parts[0].iov_base = const_cast<uint8_t *>(audio);
    parts[0].iov_len = length;
    parts[1].iov_base = block.data();
    parts[1].iov_len = block.size();
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    const ssize_t n = ::sendmsg(m_socket, &msg, MSG_NOSIGNAL);
    if (n == 0) throw std::runtime_error(m_logPrefix.toStdString() + " Remote socket closed while sending data");
    if (n < 0) {
        const int e = socketOps::lastSocketError();
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return pvt_waitWritable();
        throw std::runtime_error(m_logPrefix.toStdString() + " Socket error while waiting to send data. " +
                                 socketErrorString(e));
    }
    const size_t sent = static_cast<size_t>(n);
    const size_t audioSent = std::min(sent, length);
    const uint64_t from = m_readPos;
    m_readPos += audioSent;
    pvt_countSent(audioSent);
    if (!m_stream->icyRingInfo().isSafeToRead(from)) {
        ++m_lagCount;
        pvt_debug(m_logPrefix + " overtaken while sending (" + stringUtil::tos(m_lagCount) + ")");
    }
    if (audioSent < length) return pvt_waitWritable();

    const timeSliceResult wait = pvt_sendTitleBlock(text, &protocol_corvane1Client::state_SendStreamData);
    const size_t titleSent = sent - audioSent;
    m_sendPointer += titleSent;
    m_bytesLeft -= titleSent;
    if (m_bytesLeft > 0) return wait;
    m_state = m_nextState;
    return pvt_waitWritable();
}

bool protocol_corvane1Client::pvt_sendPiece(const uint8_t *data, size_t length, size_t &sent)
{
    return listenerSend::sendPiece(m_socket, data, length, sent, m_logPrefix);
}

size_t protocol_corvane1Client::pvt_roomBeforeTitle(size_t length) const
{
    if (!m_wantMetadata) return length;
    const size_t room = m_metaInterval > m_bytesSinceMetadata ? m_metaInterval - m_bytesSinceMetadata : 0;
    return std::min(length, room);
}

void protocol_corvane1Client::pvt_countSent(size_t sent)
{
    m_intervalBytes += sent;
    m_totalBytes += sent;
    m_bytesSinceMetadata += sent;
    m_lastActivity = ::time(nullptr);
}

void protocol_corvane1Client::pvt_resetReadPosition() { m_readPos = m_stream->getIcyClientStartPosition(); }

void protocol_corvane1Client::pvt_checkSendTimeout() const
{
    listenerSend::checkSendTimeout(m_lastActivity, pvt_sendTimeLimit(), m_logPrefix);
}

void protocol_corvane1Client::pvt_logAccess()
{
    const time_t now = ::time(nullptr);
    if (gOptions.w3cEnable()) {
        const int64_t seconds = now > m_intervalStart ? static_cast<int64_t>(now - m_intervalStart) : 0;
        const int bitsPerSecond = seconds > 0 ? static_cast<int>(m_intervalBytes * 8 / seconds) : 0;
        w3cLog::log(m_streamId, m_clientAddr, m_clientHost.text(), listenerCommon::extractTitle(m_lastMetadata),
                    m_userAgent, m_intervalBytes, seconds, bitsPerSecond);
    }
    m_intervalStart = now;
    m_intervalBytes = 0;
}

uint64_t protocol_corvane1Client::pvt_listenerTimeLimit() const { return m_limits.listenerSeconds(m_streamId); }

int protocol_corvane1Client::pvt_sendTimeLimit() const { return m_limits.sendSeconds(m_streamId); }

runnable::timeSliceResult protocol_corvane1Client::pvt_waitWritable() const
{
    return listenerCommon::waitWritable(m_socket, m_lastActivity, pvt_sendTimeLimit());
}

void protocol_corvane1Client::pvt_debug(const uniString::utf8 &text) const
{
    if (gOptions.corvane1ClientDebug()) serverLog::debug(text);
}
