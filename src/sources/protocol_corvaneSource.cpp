#include "sources/protocol_corvaneSource.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/types.h>

#include "config/config.h"
#include "core/connectionIO.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/streamData.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"
#include "runtime/urlInfo.h"
#include "runtime/urlUtils.h"

namespace {

// The legacy protocol carries no stream number: everything here is stream 1.
const size_t kStreamId = 1;
const size_t kReceiveSize = 32768;
// A fast encoder could otherwise keep its network thread busy for as long as
// it keeps the socket full, starving every listener on that thread: past this
// much audio the step waits for readability again, which the socket answers
// at once, after the thread's other connections had their turn.
const size_t kMaxBytesPerSlice = 65536;

// Set once the missing source password has been reported, so that an encoder
// retrying every few seconds does not flood the log with the same advice.
std::atomic<bool> gEmptyPasswordReported{false};


// The stream turns "icy-br" (kbit/s) into bits per second in a 32-bit
// integer; a value past what that can hold is pinned to the largest one that
// fits, so a silly announcement cannot wrap into a wrong or negative rate.
void boundBitrate(protocol_corvaneSource::headerMap_t &headers)
{
    const auto it = headers.find("icy-br");
    if (it == headers.end()) return;
    const int kbps = stringUtil::atoi(it->second);
    const int limit = INT_MAX / 1000;
    if (kbps > limit) it->second = stringUtil::tos(limit);
    else if (kbps < -limit) it->second = stringUtil::tos(-limit);
}

// An encoder that sends its password once more, as if it were a header,
// must not find it quoted in the log: no password of the stream or the
// server is.
bool isPassword(const uniString::utf8 &line)
{
    const uniString::utf8 passwords[] = {gOptions.streamPassword(kStreamId), gOptions.password(),
                                         gOptions.streamAdminPassword(kStreamId), gOptions.adminPassword()};
    for (const uniString::utf8 &password : passwords)
        if (!password.empty() && line == stringUtil::stripWhitespace(password)) return true;
    return false;
}

} // namespace

protocol_corvaneSource::protocol_corvaneSource(socketOps::tSOCKET s, const std::string &, const std::string &address,
                                               int port, const uniString::utf8 &firstLine)
    : m_socket(s), m_address(address), m_port(port), m_logPrefix(srcLogStringWithSid(address, port, kStreamId)),
      m_password(stringUtil::stripWhitespace(firstLine)), m_lastActivity(::time(nullptr)),
      m_state(&protocol_corvaneSource::state_ConfirmPassword)
{
    serverLog::info(m_logPrefix + " Corvane 1 source connection.");
}

protocol_corvaneSource::~protocol_corvaneSource()
{
    if (m_stream) {
        streamData::streamSourceLost(m_stream);
        m_stream = nullptr;
    }
    socketOps::closeAndResetSocket(m_socket);
}

runnable::timeSliceResult protocol_corvaneSource::timeSlice()
{
    if (m_stream && m_stream->isDead()) {
        return timeSliceResult::done();
    }
    pvt_logStateChange();
    timeSliceResult result = (this->*m_state)();
    if (m_stream) result.waitAtMost(timeSliceResult::kStreamRecheckSeconds);
    return result;
}

void protocol_corvaneSource::pvt_logStateChange()
{
    if (m_state == m_loggedState || !gOptions.corvaneSourceDebug()) return;
    m_loggedState = m_state;
    const char *stateName = "unknown state";
    if (m_state == &protocol_corvaneSource::state_ConfirmPassword) stateName = "state_ConfirmPassword";
    else if (m_state == &protocol_corvaneSource::state_SendBuffer) stateName = "state_SendBuffer";
    else if (m_state == &protocol_corvaneSource::state_IcyHeadersGet) stateName = "state_IcyHeadersGet";
    else if (m_state == &protocol_corvaneSource::state_GetLine) stateName = "state_GetLine";
    else if (m_state == &protocol_corvaneSource::state_IcyHeaders) stateName = "state_IcyHeaders";
    else if (m_state == &protocol_corvaneSource::state_StreamData) stateName = "state_StreamData";
    else if (m_state == &protocol_corvaneSource::state_CloseConnection) stateName = "state_CloseConnection";
    serverLog::debug(m_logPrefix + " " + stateName);
}

void protocol_corvaneSource::pvt_fail(const std::string &text) const
{
    throw std::runtime_error(m_logPrefix.toStdString() + text);
}

// The password is never logged, not even when it is wrong.
runnable::timeSliceResult protocol_corvaneSource::state_ConfirmPassword()
{
    uniString::utf8 expected = gOptions.streamPassword(kStreamId);
    if (expected.empty()) expected = gOptions.password();

    // Start-up lets `password` stay empty when `adminpassword` is set; that
    // must not turn into an open door for anyone sending an empty line.
    bool accepted = false;
    if (expected.empty()) {
        if (!gEmptyPasswordReported.exchange(true))
            serverLog::error(m_logPrefix + " No source password is set for stream 1 (streampassword_1 or password);"
                                           " legacy sources are refused.");
    } else {
        accepted = safeText::sameSecret(m_password, expected);
    }

    if (accepted) {
        m_outData = gProtocolResponses[kRespSourceAccepted].m_text;
        m_outLeft = gProtocolResponses[kRespSourceAccepted].m_length;
        m_nextState = &protocol_corvaneSource::state_IcyHeadersGet;
    } else {
        serverLog::error(m_logPrefix + " connection denied. Bad password.");
        m_outData = gProtocolResponses[kRespInvalidPassword].m_text;
        m_outLeft = gProtocolResponses[kRespInvalidPassword].m_length;
        m_nextState = &protocol_corvaneSource::state_CloseConnection;
    }
    m_password.clear();
    m_state = &protocol_corvaneSource::state_SendBuffer;
    return timeSliceResult::waitWritable(m_socket, 0);
}

runnable::timeSliceResult protocol_corvaneSource::state_SendBuffer()
{
    const int wait = sendDataChecked(m_socket, m_outData, m_outLeft, m_lastActivity, m_logPrefix);
    if (wait == 0) {
        m_state = m_nextState;
        return timeSliceResult::runAgain();
    }
    return timeSliceResult::waitWritable(m_socket, wait);
}

runnable::timeSliceResult protocol_corvaneSource::state_IcyHeadersGet()
{
    m_state = &protocol_corvaneSource::state_GetLine;
    m_nextState = &protocol_corvaneSource::state_IcyHeaders;
    m_lineStart = ::time(nullptr);
    return pvt_waitForLine();
}

runnable::timeSliceResult protocol_corvaneSource::state_GetLine()
{
    checkReadDeadline(m_lineStart, gOptions.stream_autoDumpSourceTime(kStreamId), m_logPrefix);
    const int wait = getHeaderLine(m_socket, m_lineBuffer, m_lastActivity, m_logPrefix);
    if (wait == 0) {
        m_state = m_nextState;
        return timeSliceResult::runAgain();
    }
    return pvt_waitForLine();
}

runnable::timeSliceResult protocol_corvaneSource::state_IcyHeaders()
{
    // Every line counts, a repeated name too (an encoder sending one name
    // without end must not hold the thread), and the test comes before every
    // line, the empty line that ends the headers included.
    if (m_headerLines >= gOptions.maxHeaderLineCount()) pvt_fail(" Max icy header lines exceeded");
    ++m_headerLines;

    const uniString::utf8 line = stringUtil::stripWhitespace(m_lineBuffer);
    m_lineBuffer.clear();
    if (line.empty()) return pvt_headersComplete();

    const auto reject = [&]() {
        pvt_fail(" connection rejected. Bad icy header string [" +
                 (isPassword(line) ? std::string("(hidden)")
                                   : safeText::forLog(urlUtils::hidePasswords(line.toStdString())).toStdString()) +
                 "]");
    };
    const size_t colon = line.find(':');
    if (colon == uniString::utf8::npos) reject();
    const uniString::utf8 name = stringUtil::stripWhitespace(line.substr(0, colon));
    uniString::utf8 value = safeText::headerValue(line.substr(colon + 1));
    if (name.empty()) reject();
    // Encoders built on the common source library send every messenger line
    // whether or not the user filled it in, so an empty value is taken as
    // empty; the three messenger names, as the encoder wrote them, keep the
    // values the pages show for "not given".
    if (value.empty()) {
        if (name == "icy-irc" || name == "icy-plix") value = "N/A";
        else if (name == "icy-kwep") value = "0";
    }
    m_headers[stringUtil::toLower(name)] = value;

    m_state = &protocol_corvaneSource::state_GetLine;
    m_nextState = &protocol_corvaneSource::state_IcyHeaders;
    m_lineStart = ::time(nullptr);
    return pvt_waitForLine();
}

runnable::timeSliceResult protocol_corvaneSource::pvt_waitForLine() const
{
    // The line's own deadline comes no later than the inactivity limit the
    // line reader applies (same limit, counted from an earlier moment).
    return timeSliceResult::waitReadable(
        m_socket,
        timeSliceResult::secondsLeft(m_lineStart, gOptions.stream_autoDumpSourceTime(kStreamId), ::time(nullptr)));
}

runnable::timeSliceResult protocol_corvaneSource::pvt_headersComplete()
{
    m_headers["icy-name"] = safeText::applyFormat(gOptions.titleFormat(), stringUtil::mapGet(m_headers, "icy-name", ""));
    m_headers["icy-url"] = safeText::applyFormat(gOptions.urlFormat(), stringUtil::mapGet(m_headers, "icy-url", ""));
    boundBitrate(m_headers);

    if (gOptions.corvaneSourceDebug())
        for (const auto &header : m_headers)
            serverLog::debug(m_logPrefix + " icy header [" + header.first + ":" + header.second + "]");

    config::streamConfigs_t configs = gOptions.getStreamConfigs();
    const auto found = configs.find(kStreamId);
    urlInfo streamUrl("", stringUtil::tos(gPublicPort), "/");
    config::streamConfig record;
    if (found != configs.end()) {
        record = found->second;
        streamUrl.setPath(record.m_urlPath);
    } else if (gOptions.requireStreamConfigs()) {
        pvt_fail(" Source rejected. Stream " + stringUtil::tos(kStreamId) + " must be defined in config file");
    }

    m_stream = streamData::createIcyStream(kStreamId, record.m_authHash, m_headers, m_address, m_port, streamUrl, "",
                                           record.m_maxStreamUser, record.m_allowPublicRelay);
    if (!m_stream) pvt_fail(" Could not create stream, a source is probably already connected.");

    m_state = &protocol_corvaneSource::state_StreamData;
    return timeSliceResult::waitReadable(m_socket, gOptions.stream_autoDumpSourceTime(kStreamId));
}

runnable::timeSliceResult protocol_corvaneSource::state_StreamData()
{
    const int limit = gOptions.stream_autoDumpSourceTime(kStreamId);
    const time_t now = ::time(nullptr);
    // A clock set back restarts the measurement instead of counting
    // negative time.
    if (now < m_lastActivity) m_lastActivity = now;
    if (limit > 0 && now - m_lastActivity >= limit)
        pvt_fail(" Timeout waiting for stream data (" + stringUtil::tos(now) + " " + stringUtil::tos(m_lastActivity) +
                 "[" + stringUtil::tos(now - m_lastActivity) + "] )");

    uint8_t buffer[kReceiveSize];
    size_t taken = 0;
    while (taken < kMaxBytesPerSlice) {
        const ssize_t n = ::recv(m_socket, buffer, std::min(sizeof(buffer), kMaxBytesPerSlice - taken), 0);
        if (n > 0) {
            m_lastActivity = ::time(nullptr);
            m_stream->writeIcyData(buffer, static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) pvt_fail(" Remote socket closed while waiting for stream data");
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        pvt_fail(" Socket error while waiting for stream data. " + socketErrorString(err));
    }

    if (limit <= 0) return timeSliceResult::waitReadable(m_socket, 0);
    const time_t left = m_lastActivity + limit - ::time(nullptr);
    return timeSliceResult::waitReadable(m_socket, left > 0 ? static_cast<int>(left) : 1);
}

runnable::timeSliceResult protocol_corvaneSource::state_CloseConnection()
{
    return timeSliceResult::done();
}
