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

// What a listener at the live edge gathers before it sends (see
// pvt_waitCaughtUp): at 128 kbit/s both come to two sends a second.
constexpr uint64_t kGatherBytes = 8192;
constexpr int64_t kGatherMs = 500;
// Gathering ends on a common beat of the clock, a little early rather than
// late: a network thread then runs its gathering listeners a few hundred at
// a time instead of waking for each one's own moment.
constexpr int64_t kGatherBeatMs = 20;

// What the kernel may queue for one player: a gathered run and the start
// burst's first pieces with room to spare. A player that stops reading
// then holds seconds of audio in the kernel, not minutes, and the send
// limit sees it stop (the kernel doubles the figure for its bookkeeping).
constexpr int kSendQueueBytes = 32768;
constexpr int64_t kProgressLookMs = 1000;
constexpr int64_t kSendingLookMs = 2000;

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

int64_t steadyNow() { return serverClock::steadyMs(); }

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

listenerBase::listenerBase(connection &&conn, const httpRequestInfo &request, const form &f)
    : m_conn(std::move(conn)),
      m_form(f),
      m_connectTime(steadyNow()),
      m_intervalStart(m_connectTime),
      m_request(new httpRequestInfo(request)),
      m_state(&listenerBase::state_AttachToStream),
      m_nextState(&listenerBase::state_Close)
{
    m_conn.setLogPrefix(dstLogString(m_conn.host().text(), m_conn.port()));
    // Every send must return at once, whatever the front door left.
    if (m_conn.isOpen()) socketOps::setNonblock(m_conn.fd(), true);
}

listenerBase::~listenerBase() {}

void listenerBase::pvt_leave(const char *debugLine)
{
    try {
        pvt_debug(debugLine);
        if (gOptions.logClients())
            serverLog::info(m_conn.logPrefix() + m_form.m_word + " client connection closed (" +
                            stringUtil::tos((steadyNow() - m_connectTime) / 1000) + " seconds)" + m_form.m_closeGap +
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
    const int64_t timeUp = pvt_timeUp();
    if (timeUp != 0 && steadyNow() >= timeUp) {
        serverLog::info(m_conn.logPrefix() + " listener time exceeded.");
        return timeSliceResult::done();
    }
    if (m_kicked.load()) {
        serverLog::info(m_conn.logPrefix() + " kicked");
        return timeSliceResult::done();
    }
    if (m_stream && m_stream->isDead()) return timeSliceResult::done();

    timeSliceResult result = (this->*m_state)();
    result.limitTo(timeUp);
    return result;
}

// ---------------------------------------------------------------- states

runnable::timeSliceResult listenerBase::state_AttachToStream()
{
    pvt_debug("state_AttachToStream");
    // Bound to this thread and this listener from now on: a kick, the
    // stream's death or a change of its source wake it whatever it waits
    // for.
    m_signal.readFd();
    const int id = frontDoorRules::listenerStreamId(m_request->m_url, gOptions.getStreamConfigs());
    m_streamId = id > 0 ? static_cast<size_t>(id) : 0;
    m_conn.setLogPrefix(dstLogStringWithSid(m_conn.host().text(), m_conn.port(), m_streamId));
    m_userAgent = stringUtil::mapGet(m_request->m_headers, "user-agent", "");

    bool available = false;
    m_stream = streamData::accessStreamWithState(m_streamId, available);
    if (!m_stream || !available) {
        if (gOptions.logClients())
            serverLog::error(m_conn.logPrefix() + m_form.m_word + " client connection rejected. Stream not available. " +
                             safeText::forLog(m_userAgent));
        return pvt_sendThenClose(pvt_unavailableAnswer());
    }

    const relayLoopGuard::relayedStream::verdict relay =
        m_relayed.take(socketOps::endpoint(m_conn.address().toStdString(), m_conn.port()), m_streamId);
    if (relay.m_loop) {
        // The relay would get back what it feeds in, and the streams would
        // pass it round as fast as they can copy it. The connector tries
        // again after `relayreconnecttime`, so the line is said once.
        if (relay.m_firstReport) serverLog::error(m_conn.logPrefix() + loopText(relay.m_circle));
        return pvt_sendThenClose(pvt_unavailableAnswer());
    }

    if (!stats::addClient(m_streamId, this, m_conn.address(), m_conn.port(), m_userAgent, m_conn.host())) {
        m_relayed.clear();
        const uniString::utf8 url = m_stream->streamRedirectURL();
        if (!url.empty()) {
            // Empty when the URL cannot go on a header line safely: the
            // plain refusal then.
            const uniString::utf8 answer = redirectText(url);
            if (!answer.empty()) {
                if (gOptions.logClients())
                    serverLog::warning(m_conn.logPrefix() + m_form.m_word +
                                       " client connection rejected. Max users reached. Redirecting to " + url +
                                       ". " + safeText::forLog(m_userAgent));
                return pvt_sendThenClose(answer);
            }
        }
        if (gOptions.logClients())
            serverLog::error(m_conn.logPrefix() + m_form.m_word + " client connection rejected. Max users reached. " +
                             safeText::forLog(m_userAgent));
        return pvt_sendThenClose(pvt_fullAnswer());
    }

    m_inStats = !stats::isExemptUserAgent(m_userAgent);
    m_conn.capSendQueue(kSendQueueBytes);
    // A member of the ring's waiter set, woken by no write yet, so that the
    // stream's changes reach it while its header goes out.
    pvt_registerForRing(UINT64_MAX);
    const timeSliceResult result = pvt_admitted();
    // Thousands of listeners would otherwise keep their request for good.
    m_request.reset();
    return result;
}

runnable::timeSliceResult listenerBase::state_Send()
{
    timeSliceResult wait;
    if (!pvt_flushed(wait)) return wait;
    m_state = m_nextState;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult listenerBase::state_Close()
{
    pvt_debug("state_Close");
    return timeSliceResult::done();
}

// ---------------------------------------------------------------- shared steps

runnable::timeSliceResult listenerBase::pvt_accept(const uniString::utf8 &header, state_t next)
{
    if (pvt_debugOn()) pvt_debug(m_conn.logPrefix() + " sending [" + header + "]");
    if (gOptions.logClients())
        serverLog::info(m_conn.logPrefix() + m_form.m_word + " client connection accepted. " +
                        safeText::forLog(m_userAgent));
    return pvt_sendThen(header.data(), header.size(), next);
}

runnable::timeSliceResult listenerBase::pvt_sendThenClose(const uniString::utf8 &text)
{
    return pvt_sendThen(text.data(), text.size(), &listenerBase::state_Close);
}

runnable::timeSliceResult listenerBase::pvt_sendThen(const uint8_t *data, size_t length, state_t next)
{
    m_conn.queue(data, length);
    m_state = &listenerBase::state_Send;
    m_nextState = next;
    return pvt_waitWritable();
}

bool listenerBase::pvt_flushed(timeSliceResult &wait)
{
    if (!m_conn.hasQueued() || m_conn.flush()) return true;
    wait = pvt_waitWritable();
    return false;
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
    // What the player took of the sends before this one, looked at every
    // other second while its sends go (a look is a system call, a send goes
    // twice a second), and every second once they cannot.
    m_conn.lookAtProgress(kSendingLookMs);
    return m_conn.sendParts(parts, count, sent);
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
}

int64_t listenerBase::pvt_sendDeadline() const
{
    const int limit = pvt_sendTimeLimit();
    return limit > 0 ? m_conn.lastProgress() + int64_t(limit) * 1000 : 0;
}

void listenerBase::pvt_checkSendTimeout()
{
    const int64_t deadline = pvt_sendDeadline();
    if (deadline == 0 || steadyNow() < deadline) return;
    // Bytes the player took since the last look count before it is dropped.
    m_conn.lookAtProgress();
    const int64_t now = steadyNow();
    const int64_t last = m_conn.lastProgress();
    if (now < pvt_sendDeadline()) return;
    const time_t wallNow = serverClock::wallSeconds();
    const int64_t passed = (now - last) / 1000;
    throw std::runtime_error(m_conn.logPrefix().toStdString() + " Timeout waiting to send data (" +
                             stringUtil::tos(wallNow) + " " + stringUtil::tos(wallNow - passed) + "[" +
                             stringUtil::tos(passed) + "] )");
}

int64_t listenerBase::pvt_sendWaitDeadline() const
{
    // Progress is seen when the listener looks; while the player may still
    // hold bytes back it looks every second, so that its last progress is
    // known to within a second when the limit comes.
    return timeSliceResult::earliest(pvt_sendDeadline(),
                                     m_conn.mayHoldBytes() ? steadyNow() + kProgressLookMs : 0);
}

runnable::timeSliceResult listenerBase::pvt_waitWritable()
{
    // A player that takes nothing for the send limit is dropped here, on the
    // send that could not go, rather than before a send that could.
    m_conn.lookAtProgress(kProgressLookMs);
    pvt_checkSendTimeout();
    return m_conn.waitWritable(pvt_sendWaitDeadline());
}

runnable::timeSliceResult listenerBase::pvt_waitForRing(uint64_t position)
{
    m_signal.clearSignal();
    const timeSliceResult result = timeSliceResult::waitReadableUntil(m_signal.readFd(), pvt_sendWaitDeadline());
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
    // Without a source the backup takes over, which the ring state sees
    // when it finds nothing to send: it looks now, as nothing will wake it.
    if (!streamData::isSourceConnected(m_stream)) {
        m_streamChanged = false;
        return timeSliceResult::runAgain();
    }
    if (m_streamChanged || gather < 2) {
        m_streamChanged = false;
        return pvt_waitForRing(position);
    }
    const int64_t now = steadyNow();
    m_gatherUntil = (now + kGatherMs) / kGatherBeatMs * kGatherBeatMs;
    m_gatherPosition = position + gather - 1;
    m_signal.clearSignal();
    // Within the send time limit too, which is a second or more.
    const timeSliceResult result = timeSliceResult::waitReadableUntil(m_signal.readFd(), m_gatherUntil);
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
        wait = timeSliceResult::waitReadableUntil(m_signal.readFd(), m_gatherUntil);
        return true;
    }
    // Woken early with less than it waits for: not by a write, so by a
    // change of the stream.
    const uint64_t written = pvt_ringInfo().m_writePosition;
    m_streamChanged = woken && now < m_gatherUntil && written <= m_gatherPosition;
    // The state sends what came, or (nothing came) waits for the next write
    // under the send limit as a listener that never gathers does.
    m_gatherUntil = 0;
    return false;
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
    const double seconds = static_cast<double>(steadyNow() - m_backupSince) / 1e3;
    const int64_t due = static_cast<int64_t>(static_cast<double>(rate) * (seconds + kBackupLeadSeconds));
    const int64_t sent = static_cast<int64_t>(m_totalBytes - m_bytesBeforeBackup);
    const int64_t room = due > sent ? due - sent : 0;
    // At most two sends a second, as at the live edge.
    const int64_t piece = std::min<int64_t>(static_cast<int64_t>(length),
                                            std::max<int64_t>(1, std::min<int64_t>(kGatherBytes, rate / 2)));
    if (room >= piece) return static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(length)));
    m_signal.clearSignal();
    wait = timeSliceResult::waitReadableUntil(m_signal.readFd(), steadyNow() + (piece - room) * 1000 / rate + 1);
    return 0;
}

void listenerBase::pvt_fellBehind()
{
    ++m_lagCount;
    pvt_debug(m_conn.logPrefix() + " fell behind the ring (" + stringUtil::tos(m_lagCount) + "), resyncing");
}

void listenerBase::pvt_overtaken()
{
    ++m_lagCount;
    pvt_debug(m_conn.logPrefix() + " overtaken while sending (" + stringUtil::tos(m_lagCount) + ")");
}

bool listenerBase::pvt_listedAsPublic() const
{
    const bool relayHidden = isRelayUserAgent(stringUtil::toLower(m_userAgent)) && !m_stream->streamAllowPublicRelay();
    return !relayHidden && m_stream->streamPublic();
}

void listenerBase::pvt_logAccess()
{
    const int64_t now = steadyNow();
    if (gOptions.w3cEnable()) {
        const int64_t seconds = now > m_intervalStart ? (now - m_intervalStart) / 1000 : 0;
        const int bitsPerSecond = seconds > 0 ? static_cast<int>(m_intervalBytes * 8 / seconds) : 0;
        w3cLog::log(m_streamId, m_conn.address(), m_conn.host().text(), pvt_accessLogTitle(), m_userAgent,
                    m_intervalBytes, seconds, bitsPerSecond);
    }
    m_intervalStart = now;
    m_intervalBytes = 0;
}

int64_t listenerBase::pvt_timeUp()
{
    const uint64_t limit = pvt_listenerTimeLimit();
    return limit != 0 ? m_connectTime + static_cast<int64_t>(limit) * 1000 : 0;
}

uint64_t listenerBase::pvt_listenerTimeLimit() const { return m_limits.listenerSeconds(m_streamId); }

int listenerBase::pvt_sendTimeLimit() const { return m_limits.sendSeconds(m_streamId); }

void listenerBase::pvt_debug(const uniString::utf8 &text) const
{
    if (pvt_debugOn()) serverLog::debug(text);
}
