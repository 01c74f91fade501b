#include "sources/protocol_corvaneSource.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "config/config.h"
#include "core/connectionIO.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/streamData.h"
#include "runtime/safeText.h"
#include "runtime/serverClock.h"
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

protocol_corvaneSource::protocol_corvaneSource(connection &&conn, const uniString::utf8 &firstLine)
    : m_conn(std::move(conn)), m_password(stringUtil::stripWhitespace(firstLine)),
      m_state(&protocol_corvaneSource::state_ConfirmPassword)
{
    m_conn.setLogPrefix(srcLogStringWithSid(m_conn.address(), m_conn.port(), kStreamId));
    serverLog::info(m_conn.logPrefix() + " Corvane 1 source connection.");
}

protocol_corvaneSource::~protocol_corvaneSource() {}

runnable::timeSliceResult protocol_corvaneSource::timeSlice()
{
    if (m_stream.isDead()) return timeSliceResult::done();
    pvt_logStateChange();
    // A reply goes out whole before the next state reads or ends.
    timeSliceResult result = m_conn.hasQueued() ? pvt_sendReply() : (this->*m_state)();
    return result;
}

void protocol_corvaneSource::pvt_logStateChange()
{
    if (m_state == m_loggedState || !gOptions.corvaneSourceDebug()) return;
    m_loggedState = m_state;
    const char *stateName = "unknown state";
    if (m_state == &protocol_corvaneSource::state_ConfirmPassword) stateName = "state_ConfirmPassword";
    else if (m_state == &protocol_corvaneSource::state_IcyHeaders) stateName = "state_IcyHeaders";
    else if (m_state == &protocol_corvaneSource::state_StreamData) stateName = "state_StreamData";
    else if (m_state == &protocol_corvaneSource::state_CloseConnection) stateName = "state_CloseConnection";
    serverLog::debug(m_conn.logPrefix() + " " + stateName);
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
            serverLog::error(m_conn.logPrefix() +
                             " No source password is set for stream 1 (streampassword_1 or password);"
                             " legacy sources are refused.");
    } else {
        accepted = safeText::sameSecret(m_password, expected);
    }

    const protocolResponse &reply = gProtocolResponses[accepted ? kRespSourceAccepted : kRespInvalidPassword];
    m_conn.queue(reinterpret_cast<const uint8_t *>(reply.m_text), reply.m_length);
    if (accepted) {
        m_state = &protocol_corvaneSource::state_IcyHeaders;
    } else {
        serverLog::error(m_conn.logPrefix() + " connection denied. Bad password.");
        m_state = &protocol_corvaneSource::state_CloseConnection;
    }
    m_password.clear();
    return pvt_sendReply();
}

runnable::timeSliceResult protocol_corvaneSource::pvt_sendReply()
{
    const int limit = gOptions.autoDumpSourceTime();
    m_conn.checkIdle(limit, " Timeout waiting to send data");
    if (!m_conn.flush()) return m_conn.waitWritable(m_conn.idleDeadline(limit));
    // The first header line's time counts from the moment the reply is out.
    m_conn.startUnit(gOptions.stream_autoDumpSourceTime(kStreamId));
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_corvaneSource::state_IcyHeaders()
{
    m_conn.checkUnit();
    if (!m_conn.readLine(m_lineBuffer, gOptions.maxHeaderLineSize())) return m_conn.waitReadable(m_conn.unitDeadline());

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

    m_conn.startUnit(gOptions.stream_autoDumpSourceTime(kStreamId));
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_corvaneSource::pvt_headersComplete()
{
    m_headers["icy-name"] = safeText::applyFormat(gOptions.titleFormat(), stringUtil::mapGet(m_headers, "icy-name", ""));
    m_headers["icy-url"] = safeText::applyFormat(gOptions.urlFormat(), stringUtil::mapGet(m_headers, "icy-url", ""));
    boundBitrate(m_headers);

    if (gOptions.corvaneSourceDebug())
        for (const auto &header : m_headers)
            serverLog::debug(m_conn.logPrefix() + " icy header [" + header.first + ":" + header.second + "]");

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

    m_stream.take(streamData::createIcyStream(kStreamId, record.m_authHash, m_headers, m_conn.address(),
                                              m_conn.port(), streamUrl, "", record.m_maxStreamUser,
                                              record.m_allowPublicRelay));
    if (!m_stream) pvt_fail(" Could not create stream, a source is probably already connected.");

    // The first audio may have come with the last header line.
    m_state = &protocol_corvaneSource::state_StreamData;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_corvaneSource::state_StreamData()
{
    const int limit = gOptions.stream_autoDumpSourceTime(kStreamId);
    m_conn.checkIdle(limit, " Timeout waiting for stream data");

    uint8_t buffer[kReceiveSize];
    size_t taken = 0;
    while (taken < kMaxBytesPerSlice) {
        const size_t n =
            m_conn.receive(buffer, std::min(sizeof(buffer), kMaxBytesPerSlice - taken), connection::kStreamData);
        if (n == 0) break;
        m_stream->writeIcyData(buffer, n);
        taken += n;
    }
    // What the header reads held is taken first, far below the cap, so
    // nothing is left behind while the socket is waited on.
    return m_conn.waitReadable(m_conn.idleDeadline(limit));
}

runnable::timeSliceResult protocol_corvaneSource::state_CloseConnection()
{
    return timeSliceResult::done();
}
