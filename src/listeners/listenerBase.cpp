#include "listeners/listenerBase.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

#include "config/config.h"
#include "core/connectionIO.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/stats.h"
#include "listeners/frontDoorRules.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"
#include "runtime/w3cLog.h"
#include "runtime/xmlEscape.h"

namespace {

// The largest 302 answer that may go out: it is formatted into 1024 bytes.
constexpr size_t kMaxRedirectText = 1023;

// The longest a time slice waits before it looks at its limits again.
constexpr int64_t kLongestWaitSeconds = 1;

// What a listener at the live edge gathers before it sends (see
// pvt_waitCaughtUp): at 128 kbit/s both come to two sends a second.
constexpr uint64_t kGatherBytes = 8192;
constexpr int64_t kGatherNanoseconds = 500 * 1000 * 1000;
// Gathering ends on a common beat of the clock, a little early rather than
// late: a network thread then runs its gathering listeners a few hundred at
// a time instead of waking for each one's own moment.
constexpr int64_t kGatherBeatNanoseconds = 20 * 1000 * 1000;

// " Relay loop found: ..." for the circle {relay's stream, stream asked
// for, ..., relay's stream}.
std::string loopText(const std::vector<size_t> &circle)
{
    std::string way;
    for (const size_t id : circle) way += (way.empty() ? "" : " <- ") + stringUtil::tos(id);
    return " Relay loop found: stream " + stringUtil::tos(circle.front()) + " would relay stream " +
           stringUtil::tos(circle[1]) + " of this server, which relays stream " + stringUtil::tos(circle.front()) +
           " (" + way + "). Relay refused.";
}

// How far a backup may run ahead of its time, and the rate of a stream that
// names none.
constexpr int64_t kBackupLeadSeconds = 2;
constexpr int64_t kBackupDefaultBitsPerSecond = 320000;

int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

uniString::utf8 listenerBase::redirectText(const uniString::utf8 &url)
{
    // The directory hands us this URL; it goes on a header line and into an
    // attribute, so anything that could end either is refused outright.
    if (!safeText::isPlainUrl(url)) return uniString::utf8();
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

listenerBase::listenerBase(socketOps::tSOCKET s, const peerName &clientHost, const uniString::utf8 &clientAddr,
                           int clientPort, const httpRequestInfo &request, const form &f)
    : m_socket(s),
      m_clientHost(clientHost),
      m_clientAddr(clientAddr),
      m_clientPort(clientPort),
      m_logPrefix(dstLogString(clientHost.text(), clientPort)),
      m_form(f),
      m_lastActivity(::time(nullptr)),
      m_connectTime(m_lastActivity),
      m_intervalStart(m_lastActivity),
      m_request(new httpRequestInfo(request)),
      m_state(&listenerBase::state_AttachToStream),
      m_nextState(&listenerBase::state_Close)
{
    // Every send must return at once, whatever the front door left.
    if (m_socket != -1) socketOps::setNonblock(m_socket, true);
}

listenerBase::~listenerBase() { socketOps::closeAndResetSocket(m_socket); }

void listenerBase::pvt_leave(const char *debugLine)
{
    try {
        pvt_debug(debugLine);
        if (gOptions.logClients())
            serverLog::info(m_logPrefix + m_form.m_word + " client connection closed (" +
                            stringUtil::tos(::time(nullptr) - m_connectTime) + " seconds)" + m_form.m_closeGap +
                            "[Bytes: " + stringUtil::tos(m_totalBytes) + "] Agent: `" +
                            safeText::forLog(m_userAgent) + "'");
    } catch (const std::exception &e) {
        serverLog::error(e.what());
    }
    try {
        if (m_inStats) stats::removeClient(m_streamId, this);
    } catch (const std::exception &e) {
        serverLog::error(e.what());
    }
    if (!m_stream) return;
    try {
        switch (m_form.m_ring) {
        case ring::icy: m_stream->stopWaitingIcy(&m_signal); break;
        case ring::quav20: m_stream->stopWaitingQuav20(&m_signal); break;
        case ring::quav21: m_stream->stopWaitingQuav21(&m_signal); break;
        }
    } catch (const std::exception &e) {
        serverLog::error(e.what());
    }
    // The snapshots are keyed by the stream's holders; drop them while the
    // stream is still held.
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

runnable::timeSliceResult listenerBase::timeSlice()
{
    // The time limit first: a kicked listener that is over its limit too is
    // logged as over its limit.
    const time_t now = ::time(nullptr);
    const uint64_t limit = pvt_listenerTimeLimit();
    if (limit != 0 && now >= m_connectTime && static_cast<uint64_t>(now - m_connectTime) > limit) {
        serverLog::info(m_logPrefix + " listener time exceeded.");
        return timeSliceResult::done();
    }
    if (m_kicked.load()) {
        serverLog::info(m_logPrefix + " kicked");
        return timeSliceResult::done();
    }
    if (m_stream && m_stream->isDead()) return timeSliceResult::done();

    timeSliceResult result = (this->*m_state)();

    // Nothing wakes a waiting listener when it is kicked, its stream dies or
    // its source leaves (the backup must take over then), nor when its time
    // is up: look again at least once a second.
    result.waitAtMost(kLongestWaitSeconds);
    return result;
}

// ---------------------------------------------------------------- states

runnable::timeSliceResult listenerBase::state_AttachToStream()
{
    pvt_debug("state_AttachToStream");
    const int id = frontDoorRules::listenerStreamId(m_request->m_url, gOptions.getStreamConfigs());
    m_streamId = id > 0 ? static_cast<size_t>(id) : 0;
    m_logPrefix = dstLogStringWithSid(m_clientHost.text(), m_clientPort, m_streamId);
    m_userAgent = stringUtil::mapGet(m_request->m_headers, "user-agent", "");

    bool available = false;
    m_stream = streamData::accessStreamWithState(m_streamId, available);
    if (!m_stream || !available) {
        if (gOptions.logClients())
            serverLog::error(m_logPrefix + m_form.m_word + " client connection rejected. Stream not available. " +
                             safeText::forLog(m_userAgent));
        m_outBuffer = pvt_unavailableAnswer();
        return pvt_sendThenClose(m_outBuffer);
    }

    const relayLoopGuard::relayedStream::verdict relay =
        m_relayed.take(socketOps::endpoint(m_clientAddr.toStdString(), m_clientPort), m_streamId);
    if (relay.m_loop) {
        // The relay would get back what it feeds in, and the streams would
        // pass it round as fast as they can copy it. The connector tries
        // again after `relayreconnecttime`, so the line is said once.
        if (relay.m_firstReport) serverLog::error(m_logPrefix + loopText(relay.m_circle));
        m_outBuffer = pvt_unavailableAnswer();
        return pvt_sendThenClose(m_outBuffer);
    }

    if (!stats::addClient(m_streamId, this, m_clientAddr, m_clientPort, m_userAgent, m_clientHost)) {
        m_relayed.clear();
        const uniString::utf8 url = m_stream->streamRedirectURL();
        if (!url.empty()) {
            // Empty when the URL cannot go on a header line safely: the
            // plain refusal then.
            m_outBuffer = redirectText(url);
            if (!m_outBuffer.empty()) {
                if (gOptions.logClients())
                    serverLog::warning(m_logPrefix + m_form.m_word +
                                       " client connection rejected. Max users reached. Redirecting to " + url +
                                       ". " + safeText::forLog(m_userAgent));
                return pvt_sendThenClose(m_outBuffer);
            }
        }
        if (gOptions.logClients())
            serverLog::error(m_logPrefix + m_form.m_word + " client connection rejected. Max users reached. " +
                             safeText::forLog(m_userAgent));
        m_outBuffer = pvt_fullAnswer();
        return pvt_sendThenClose(m_outBuffer);
    }

    m_inStats = !stats::isExemptUserAgent(m_userAgent);
    const timeSliceResult result = pvt_admitted();
    // Thousands of listeners would otherwise keep their request for good.
    m_request.reset();
    return result;
}

runnable::timeSliceResult listenerBase::state_Send()
{
    const int wait = sendDataChecked(m_socket, m_sendPointer, m_bytesLeft, m_lastActivity, m_logPrefix);
    if (wait == 0) {
        // Nothing reads a header or an answer again once it is out.
        uniString::utf8().swap(m_outBuffer);
        m_state = m_nextState;
        return timeSliceResult::runAgain();
    }
    return timeSliceResult::waitWritable(m_socket, wait);
}

runnable::timeSliceResult listenerBase::state_Close()
{
    pvt_debug("state_Close");
    return timeSliceResult::done();
}

// ---------------------------------------------------------------- shared steps

runnable::timeSliceResult listenerBase::pvt_accept(const uniString::utf8 &header, state_t next)
{
    m_outBuffer = header;
    if (pvt_debugOn()) pvt_debug(m_logPrefix + " sending [" + m_outBuffer + "]");
    if (gOptions.logClients())
        serverLog::info(m_logPrefix + m_form.m_word + " client connection accepted. " +
                        safeText::forLog(m_userAgent));
    return pvt_sendThen(m_outBuffer.data(), m_outBuffer.size(), next);
}

runnable::timeSliceResult listenerBase::pvt_sendThenClose(const uniString::utf8 &text)
{
    // text is m_outBuffer, which outlives the send.
    return pvt_sendThen(text.data(), text.size(), &listenerBase::state_Close);
}

runnable::timeSliceResult listenerBase::pvt_sendThen(const uint8_t *data, size_t length, state_t next)
{
    m_sendPointer = data;
    m_bytesLeft = length;
    m_state = &listenerBase::state_Send;
    m_nextState = next;
    return pvt_waitWritable();
}

bool listenerBase::pvt_sendPiece(const uint8_t *data, size_t length, size_t &sent)
{
    iovec part;
    part.iov_base = const_cast<uint8_t *>(data);
    part.iov_len = length;
    return pvt_sendParts(&part, 1, sent);
}

bool listenerBase::pvt_sendParts(const iovec *parts, size_t count, size_t &sent)
{
    sent = 0;
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) length += parts[i].iov_len;
    if (length == 0) return true;
    msghdr msg{};
    msg.msg_iov = const_cast<iovec *>(parts);
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL: a player that went away is a send error, not a signal.
    const ssize_t n = ::sendmsg(m_socket, &msg, MSG_NOSIGNAL);
    if (n == 0) throw std::runtime_error(m_logPrefix.toStdString() + " Remote socket closed while sending data");
    if (n < 0) {
        const int e = socketOps::lastSocketError();
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return false;
        throw std::runtime_error(m_logPrefix.toStdString() + " Socket error while waiting to send data. " +
                                 socketErrorString(e));
    }
    sent = static_cast<size_t>(n);
    return true;
}

runnable::timeSliceResult listenerBase::pvt_sendFromCopy(const std::vector<uint8_t> &copy, size_t &offset, size_t end)
{
    size_t sent = 0;
    if (!pvt_sendPiece(copy.data() + offset, end - offset, sent)) return pvt_waitWritable();
    offset += sent;
    pvt_countSent(sent);
    return pvt_waitWritable();
}

void listenerBase::pvt_countSent(size_t sent)
{
    m_intervalBytes += sent;
    m_totalBytes += sent;
    m_lastActivity = ::time(nullptr);
}

void listenerBase::pvt_checkSendTimeout() const
{
    const int limit = pvt_sendTimeLimit();
    const time_t now = ::time(nullptr);
    if (limit > 0 && now - m_lastActivity >= limit)
        throw std::runtime_error(m_logPrefix.toStdString() + " Timeout waiting to send data (" + stringUtil::tos(now) +
                                 " " + stringUtil::tos(m_lastActivity) + "[" +
                                 stringUtil::tos(now - m_lastActivity) + "] )");
}

runnable::timeSliceResult listenerBase::pvt_waitWritable() const
{
    // A player that takes nothing for the send limit is dropped here, on the
    // send that could not go, rather than before a send that could.
    pvt_checkSendTimeout();
    return timeSliceResult::waitWritable(
        m_socket, timeSliceResult::secondsLeft(m_lastActivity, pvt_sendTimeLimit(), ::time(nullptr)));
}

runnable::timeSliceResult listenerBase::pvt_waitForRing(uint64_t position)
{
    m_signal.clearSignal();
    const timeSliceResult result = timeSliceResult::waitReadable(
        m_signal.readFd(), timeSliceResult::secondsLeft(m_lastActivity, pvt_sendTimeLimit(), ::time(nullptr)));
    pvt_registerForRing(position);
    return result;
}

void listenerBase::pvt_registerForRing(uint64_t position)
{
    switch (m_form.m_ring) {
    case ring::icy: m_stream->waitForIcyData(&m_signal, position); break;
    case ring::quav20: m_stream->waitForQuav20Data(&m_signal, position); break;
    case ring::quav21: m_stream->waitForQuav21Data(&m_signal, position); break;
    }
}

runnable::timeSliceResult listenerBase::pvt_waitCaughtUp(uint64_t position)
{
    const streamData::ringBuffer ring = pvt_ringInfo();
    // Woken long before the writer could reach what is gathered.
    const uint64_t gather = std::min(kGatherBytes, (ring.m_bufferSize - ring.guard()) / 2);
    if (m_streamChanged || gather < 2 || !streamData::isSourceConnected(m_stream)) {
        m_streamChanged = false;
        return pvt_waitForRing(position);
    }
    const int64_t now = steadyNow();
    m_gatherUntil = (now + kGatherNanoseconds) / kGatherBeatNanoseconds * kGatherBeatNanoseconds;
    m_gatherPosition = position + gather - 1;
    m_caughtUpAt = now;
    m_caughtUpPosition = position;
    m_signal.clearSignal();
    // Within the send time limit too, which is a second or more.
    const timeSliceResult result =
        timeSliceResult::waitReadableMicroseconds(m_signal.readFd(), (m_gatherUntil - now + 999) / 1000);
    pvt_registerForRing(m_gatherPosition);
    return result;
}

bool listenerBase::pvt_gathering(timeSliceResult &wait)
{
    if (m_gatherUntil == 0) return false;
    const int64_t now = steadyNow();
    const bool woken = m_signal.isSignalled();
    if (!woken && now < m_gatherUntil) {
        // Run before its time by something else: the registration stands.
        wait = timeSliceResult::waitReadableMicroseconds(m_signal.readFd(), (m_gatherUntil - now + 999) / 1000);
        return true;
    }
    // Woken early with less than it waits for: not by a write, so by a
    // change of the stream.
    const uint64_t written = pvt_ringInfo().m_writePosition;
    m_streamChanged = woken && now < m_gatherUntil && written <= m_gatherPosition;
    m_gatherUntil = 0;
    if (m_streamChanged || written > m_caughtUpPosition) return false;
    // Nothing came while it gathered: wait on for the next write as a
    // listener that never gathers does, a second from its last send, so the
    // send limit is looked at when it always was.
    const int64_t left = m_caughtUpAt + kLongestWaitSeconds * 1000000000 - now;
    if (left <= 0) return false;
    m_signal.clearSignal();
    wait = timeSliceResult::waitReadableMicroseconds(m_signal.readFd(), (left + 999) / 1000);
    pvt_registerForRing(m_caughtUpPosition);
    return true;
}

streamData::ringBuffer listenerBase::pvt_ringInfo() const
{
    switch (m_form.m_ring) {
    case ring::icy: return m_stream->icyRingInfo();
    case ring::quav20: return m_stream->quav20RingInfo();
    case ring::quav21: break;
    }
    return m_stream->quav21RingInfo();
}

uint64_t listenerBase::pvt_ringStart() const
{
    switch (m_form.m_ring) {
    case ring::icy: return m_stream->getIcyClientStartPosition();
    case ring::quav20: return m_stream->getQuav20ClientStartPosition();
    case ring::quav21: break;
    }
    return m_stream->getQuav21ClientStartPosition();
}

bool listenerBase::pvt_takeIntro()
{
    specialFileData &intro = m_stream->getIntroFile();
    m_introData = m_form.m_ring == ring::icy ? intro.icySnapshot() : intro.quavSnapshot();
    m_introOffset = 0;
    return m_introData != nullptr;
}

bool listenerBase::pvt_takeBackup()
{
    // Without a copy in hand the backup takes over now; with one it only
    // starts over.
    if (!m_backupData) {
        m_backupSince = steadyNow();
        m_bytesBeforeBackup = m_totalBytes;
    }
    specialFileData &backup = m_stream->getBackupFile();
    m_backupData = m_form.m_ring == ring::icy ? backup.icySnapshot() : backup.quavSnapshot();
    m_backupOffset = 0;
    return m_backupData != nullptr;
}

size_t listenerBase::pvt_backupRoom(size_t length, timeSliceResult &wait)
{
    const int bits = m_stream->streamAvgBitrate();
    const int64_t rate = (bits > 0 ? bits : kBackupDefaultBitsPerSecond) / 8;
    const double seconds = static_cast<double>(steadyNow() - m_backupSince) / 1e9;
    const int64_t due = static_cast<int64_t>(static_cast<double>(rate) * (seconds + kBackupLeadSeconds));
    const int64_t sent = static_cast<int64_t>(m_totalBytes - m_bytesBeforeBackup);
    const int64_t room = due > sent ? due - sent : 0;
    // At most two sends a second, as at the live edge.
    const int64_t piece = std::min<int64_t>(static_cast<int64_t>(length),
                                            std::max<int64_t>(1, std::min<int64_t>(kGatherBytes, rate / 2)));
    if (room >= piece) return static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(length)));
    m_signal.clearSignal();
    wait = timeSliceResult::waitReadableMicroseconds(m_signal.readFd(), (piece - room) * 1000000 / rate + 1);
    return 0;
}

void listenerBase::pvt_fellBehind()
{
    ++m_lagCount;
    pvt_debug(m_logPrefix + " fell behind the ring (" + stringUtil::tos(m_lagCount) + "), resyncing");
}

void listenerBase::pvt_overtaken()
{
    ++m_lagCount;
    pvt_debug(m_logPrefix + " overtaken while sending (" + stringUtil::tos(m_lagCount) + ")");
}

bool listenerBase::pvt_listedAsPublic() const
{
    const bool relayHidden = isRelayUserAgent(stringUtil::toLower(m_userAgent)) && !m_stream->streamAllowPublicRelay();
    return !relayHidden && m_stream->streamPublic();
}

void listenerBase::pvt_logAccess()
{
    const time_t now = ::time(nullptr);
    if (gOptions.w3cEnable()) {
        const int64_t seconds = now > m_intervalStart ? static_cast<int64_t>(now - m_intervalStart) : 0;
        const int bitsPerSecond = seconds > 0 ? static_cast<int>(m_intervalBytes * 8 / seconds) : 0;
        w3cLog::log(m_streamId, m_clientAddr, m_clientHost.text(), pvt_accessLogTitle(), m_userAgent,
                    m_intervalBytes, seconds, bitsPerSecond);
    }
    m_intervalStart = now;
    m_intervalBytes = 0;
}

uint64_t listenerBase::pvt_listenerTimeLimit() const { return m_limits.listenerSeconds(m_streamId); }

int listenerBase::pvt_sendTimeLimit() const { return m_limits.sendSeconds(m_streamId); }

void listenerBase::pvt_debug(const uniString::utf8 &text) const
{
    if (pvt_debugOn()) serverLog::debug(text);
}
