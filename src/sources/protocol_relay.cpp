/*
 * Drives one relay attempt as a chain of states: timeSlice runs the method m_state points to, and
 * each state does a step that does not block, names its successor and returns when it wants to run
 * again. The working configuration holds the URL now in use; a redirect overwrites it and goes
 * back to the first state, while a failed attempt restores it from the configured one. Failures
 * travel as exceptions to timeSlice, which decides between another attempt and giving up. A 200
 * answer ends the connector by moving its connection into a new runnable.
 */
#include "sources/protocol_relay.h"

#include <stdexcept>

#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/threadedRunner.h"
#include "runtime/safeText.h"
#include "runtime/serverClock.h"
#include "runtime/stringUtil.h"
#include "sources/protocol_relay_corvane.h"
#include "sources/protocol_relay_quav.h"

namespace {

using stringUtil::tos;

// Plain ASCII ranges keep the answer independent of the locale. Since "@", "[" and ":" are not
// among them, a target with user data or a bracketed IPv6 address is refused as a bad host.
bool isHostByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

} // namespace

protocol_relay::protocol_relay(const config::streamConfig &streamConfig, int startDelaySeconds)
    : m_workingConfig(streamConfig), m_configuredConfig(streamConfig), m_state(&protocol_relay::state_Initial)
{
    // Zero or a negative delay leaves m_startAfter at 0, which timeSlice reads as no delay. The
    // widening comes before the multiplication, so the product is formed in 64 bits.
    if (startDelaySeconds > 0) m_startAfter = serverClock::steadyMs() + int64_t(startDelaySeconds) * 1000;
    if (gOptions.relayDebug()) serverLog::debug("protocol_relay");
}

protocol_relay::~protocol_relay()
{
    if (gOptions.relayDebug()) serverLog::debug("~protocol_relay");
}

bool protocol_relay::schedule(const config::streamConfig &streamConfig)
{
    // A true result hands the object to its network thread, so it must not be touched afterwards;
    // on false it still belongs to this function.
    protocol_relay *relay = new protocol_relay(streamConfig);
    if (threadedRunner::scheduleRunnable(relay)) return true;
    delete relay;
    return false;
}

void protocol_relay::scheduleReconnect(const config::streamConfig &streamConfig, int64_t connectedSince,
                                       const uniString::utf8 &logPrefix)
{
    if (isStopRequested()) return;
    const int pause = gOptions.relayReconnectTime();
    const int64_t lived = serverClock::steadyMs() - connectedSince;
    int delay = 0;
    // The delay is the whole pause, not what is left of it. With a pause of 30, a connection that
    // lived 12000 ms is below 30000 and waits 30 seconds more, while one that lived 45000 ms is
    // replaced with no delay. A pause of 0 never delays.
    if (pause > 0 && lived < int64_t(pause) * 1000) {
        delay = pause;
        serverLog::info(logPrefix + " Relay ended after " + tos(lived / 1000) + " seconds; reconnecting in " +
                        tos(delay) + " seconds");
    }
    protocol_relay *next = new protocol_relay(streamConfig, delay);
    if (!threadedRunner::scheduleRunnable(next)) delete next;
}

// Host and path go in as they are, with no escaping, so a blank or line end in either would change
// the request. The icy-metadata line asks the far end to mix title blocks into the audio, and the
// last empty line ends the head.
uniString::utf8 protocol_relay::buildRequest(const uniString::utf8 &host, const uniString::utf8 &path)
{
    return "GET " + path + " " + "HTTP/1.1\r\n" + "Host:" + host + "\r\n" + "User-Agent:" + gUserAgent + " \r\n" +
           "Quavera transport type:TCP\r\n" + "Accept:*/*\r\n" + "icy-metadata:1\r\n" + "\r\n";
}

config::streamConfig::relayUrl protocol_relay::parseRedirectLocation(const uniString::utf8 &location,
                                                                     const uniString::utf8 &prefix)
{
    const std::string text = stringUtil::stripWhitespace(location.toStdString());
    // Throws in every case, so the code after a call of it can rely on the tested condition. The
    // text comes from the far end and therefore passes through forLog before it enters a message.
    const auto reject = [&](const std::string &why) {
        throw std::runtime_error(prefix.toStdString() + " Unsupported redirect location [" +
                                 safeText::forLog(text).toStdString() + "] (" + why + ")");
    };
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos)
        throw std::runtime_error(prefix.toStdString() + " Parse error in relay url (" +
                                 safeText::forLog(text).toStdString() + ")");
    if (stringUtil::toLower(text.substr(0, schemeEnd)) != "http") reject("not an http URL");

    const std::string rest = text.substr(schemeEnd + 3);
    // The authority ends at the first of the three characters, so a query or fragment may follow
    // the host directly: "host?x=1" gives the authority "host" and the path "?x=1", which becomes
    // "/?x=1" below.
    const size_t authorityEnd = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, authorityEnd);
    std::string path = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);

    const size_t colon = authority.find(':');
    // Without a colon the count is npos and substr takes the whole authority.
    const std::string host = authority.substr(0, colon);
    if (host.empty()) reject("no host");
    for (const unsigned char c : host)
        if (!isHostByte(c)) reject("bad host");

    int port = 80;
    if (colon != std::string::npos) {
        const std::string portText = authority.substr(colon + 1);
        // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before
        // the range test. An empty port, as in "host:", is refused instead of falling back to 80.
        if (portText.empty() || portText.size() > 5) reject("bad port");
        port = 0;
        for (const unsigned char c : portText) {
            if (c < '0' || c > '9') reject("bad port");
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) reject("bad port");
    }

    // The fragment goes before the slash is added, so "#top" first becomes empty and then "/".
    const size_t fragment = path.find('#');
    if (fragment != std::string::npos) path.erase(fragment);
    if (path.empty() || path[0] != '/') path = "/" + path;
    // The bytes are read as unsigned, so those from 0x80 up pass. Refusing blanks and line ends
    // here keeps a redirect from breaking up the request line that buildRequest makes.
    for (const unsigned char c : path)
        if (c <= 0x20 || c == 0x7F) reject("bad path");

    config::streamConfig::relayUrl url;
    url.m_url = text;
    url.m_server = host;
    url.m_port = port;
    url.m_path = path;
    return url;
}

// ---------------------------------------------------------------- helpers

void protocol_relay::pvt_debugState(const char *stateName) const
{
    if (gOptions.relayDebug()) serverLog::debug(stateName);
}

void protocol_relay::pvt_checkConnectTime(int limit) const
{
    // A limit of 0 or less switches this test off.
    if (limit > 0 && serverClock::steadyMs() >= m_conn.idleDeadline(limit)) pvt_fail(" Connect timeout");
}

// ---------------------------------------------------------------- time slice

runnable::timeSliceResult protocol_relay::timeSlice()
{
    const int64_t now = serverClock::steadyMs();
    // Looked at until the moment has passed, then set to 0, so later slices skip it.
    if (m_startAfter != 0) {
        if (now < m_startAfter) return timeSliceResult::sleepUntil(m_startAfter);
        m_startAfter = 0;
    }
    // The flag stays set after the first failure. Once the resume time is past the test lets every
    // slice through, until another failure moves m_failureTime on.
    if (m_retryWait) {
        const int64_t resume = m_failureTime + int64_t(gOptions.relayReconnectTime()) * 1000;
        if (now < resume) return timeSliceResult::sleepUntil(resume);
    }

    try {
        // The request goes out whole before the response is read.
        return m_conn.hasQueued() ? pvt_sendRequest() : (this->*m_state)();
    } catch (const std::exception &ex) {
        // The mark was made with the socket's descriptor, so it is dropped before the close gives
        // that number back for reuse. Cancelling the look-up keeps a late answer from reaching the
        // next attempt.
        m_ownMark.clear();
        m_conn.close();
        m_lookUp.cancel();
        ++m_retryCount;
        const int limit = gOptions.relayConnectRetries();
        if (gOptions.relayDebug())
            serverLog::debug("timeSlice m_retryCount:" + tos(m_retryCount) + " retryLimit:" + tos(limit));
        // The count includes the failure just caught and is never reset. With a limit of 3 the
        // first two failures lead to a wait and the third is thrown on to the caller; limits of 1,
        // 0 or less end the connector at its first failure.
        if (m_retryCount >= limit || limit < 1) throw std::runtime_error(m_conn.logPrefix().toStdString() + ex.what());

        serverLog::error(uniString::utf8(ex.what()));
        m_retryWait = true;
        m_state = &protocol_relay::state_Initial;
        // The next attempt starts from the configured URL again, not from the redirect target that
        // may have just failed.
        m_workingConfig = m_configuredConfig;
        m_failureTime = serverClock::steadyMs();
        return timeSliceResult::sleepUntil(m_failureTime + int64_t(gOptions.relayReconnectTime()) * 1000);
    }
}

// ---------------------------------------------------------------- states

runnable::timeSliceResult protocol_relay::state_Initial()
{
    pvt_debugState("state_Initial");
    // After a redirect this is the new target, so host, path and log prefix all have to be taken
    // afresh here.
    const config::streamConfig::relayUrl &url = m_workingConfig.m_relayUrl;
    m_host = url.m_server;
    m_path = url.m_path;
    m_conn.setLogPrefix("[" + m_host + ":" + tos(url.m_port) + m_path + "]");
    m_state = &protocol_relay::state_ResolveServer;
    return timeSliceResult::runAgain();
}

// A dotted address (the usual relay URL) is answered at once; a name is
// asked of the name servers while the thread goes on with its other work.
runnable::timeSliceResult protocol_relay::state_ResolveServer()
{
    pvt_debugState("state_ResolveServer");
    m_lookUp.start(m_host.toStdString());
    // The time limit checked in state_ResolveWait counts from this touch; without it, time spent
    // waiting for a retry could count against the look-up.
    m_conn.touch();
    m_state = &protocol_relay::state_ResolveWait;
    return timeSliceResult::runAgain();
}

// A silent name server costs this attempt what a silent upstream would: the
// connect time limit, then the usual retry.
runnable::timeSliceResult protocol_relay::state_ResolveWait()
{
    // An answer is taken before the time is checked, so one found on the very slice in which the
    // limit passes still counts. An empty address means the look-up ended without a result.
    if (m_lookUp.answered()) {
        if (m_lookUp.address().empty()) pvt_fail(" Could not resolve host address");
        m_state = &protocol_relay::state_Connect;
        return timeSliceResult::runAgain();
    }
    const int limit = gOptions.stream_autoDumpSourceTime(m_workingConfig.m_streamID);
    pvt_checkConnectTime(limit);
    // The wait also ends at the look-up's own deadline, so that it gets its turn even when no
    // descriptor becomes ready.
    const nameResolver::waitSet w = m_lookUp.waiting();
    return timeSliceResult::waitForAllUntil(w.m_readFds, w.m_writeFds,
                                            timeSliceResult::earliest(w.deadline(), m_conn.idleDeadline(limit)));
}

runnable::timeSliceResult protocol_relay::state_Connect()
{
    pvt_debugState("state_Connect");
    serverLog::info(m_conn.logPrefix() + " Connecting as relay.");
    const std::string &address = m_lookUp.address();
    const int port = m_workingConfig.m_relayUrl.m_port;
    // The new object starts with descriptor -1 and replaces the old connection entirely, so the
    // log prefix has to be carried over before the move.
    connection conn(-1, peerName(m_host), address, port);
    conn.setLogPrefix(m_conn.logPrefix());
    m_conn = std::move(conn);
    m_conn.connectTo(address, port);
    m_state = &protocol_relay::state_ConnectWait;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_relay::state_ConnectWait()
{
    pvt_debugState("state_ConnectWait");
    const int limit = gOptions.stream_autoDumpSourceTime(m_workingConfig.m_streamID);
    pvt_checkConnectTime(limit);
    if (!m_conn.connectFinished()) return m_conn.waitConnected(m_conn.idleDeadline(limit));
    // Set as soon as the socket is connected and before the request is queued, so the mark is in
    // place when a listener reads the request.
    m_ownMark.mark(m_conn.fd(), m_workingConfig.m_streamID);
    m_state = &protocol_relay::state_SendGreeting;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_relay::state_SendGreeting()
{
    pvt_debugState("state_SendGreeting");
    // The same object serves redirects and retries. Headers left from an earlier response, an old
    // "location" for instance, would otherwise mix with the new ones.
    m_headers.clear();
    m_headerLines = 0;
    m_responseLine.clear();
    m_lineBuffer.clear();
    const uniString::utf8 request = buildRequest(m_host, m_path);
    if (gOptions.relayDebug()) serverLog::debug(m_conn.logPrefix() + " Sending request" + "\n" + request);
    m_conn.queue(request);
    // Set before the sending is done: while bytes are queued, timeSlice calls pvt_sendRequest
    // instead of the state, so a partly sent request resumes there and the reading starts only
    // afterwards.
    m_state = &protocol_relay::state_HeaderLine;
    return pvt_sendRequest();
}

runnable::timeSliceResult protocol_relay::pvt_sendRequest()
{
    const int limit = gOptions.autoDumpSourceTime();
    // Sending is held to the server-wide limit, whereas the response head timed from below gets
    // the stream's own.
    m_conn.checkIdle(limit, " Timeout waiting to send data");
    if (!m_conn.flush()) return m_conn.waitWritable(m_conn.idleDeadline(limit));
    m_conn.startUnit(gOptions.stream_autoDumpSourceTime(m_workingConfig.m_streamID));
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_relay::state_HeaderLine()
{
    // Two clocks run here: the unit bounds the whole head, the idle check the gap between received
    // bytes. The wait below ends at whichever comes first.
    m_conn.checkUnit();
    // Between two of its bytes the head also gets no longer than stream 1's
    // limit, as the server's header readers have always allowed.
    const int byteLimit = gOptions.stream_autoDumpSourceTime(1);
    m_conn.checkIdle(byteLimit, " Timeout waiting for data");
    // A line may arrive over several slices; its beginning stays in m_lineBuffer, which is emptied
    // only after a whole line was taken.
    if (!m_conn.readLine(m_lineBuffer, gOptions.maxHeaderLineSize()))
        return m_conn.waitReadable(timeSliceResult::earliest(m_conn.unitDeadline(), m_conn.idleDeadline(byteLimit)));

    // Every header line counts, a repeated name too (an upstream that sends
    // one name without end must not hold the connector), and the test comes
    // first, so the empty line that ends the head is refused too once the
    // limit is reached.
    if (m_headerLines >= gOptions.maxHeaderLineCount()) pvt_fail(" Max HTTP header lines exceeded");
    // The response line is not counted, as m_responseLine is still empty when it arrives. With a
    // maximum of 3, a head of two header lines passes, and after three the closing empty line is
    // refused.
    if (!m_responseLine.empty()) ++m_headerLines;

    const uniString::utf8 line = stringUtil::stripWhitespace(m_lineBuffer);
    m_lineBuffer.clear();
    if (line.empty()) {
        m_state = &protocol_relay::state_DetermineProtocol;
        return timeSliceResult::runAgain();
    }

    if (m_responseLine.empty()) {
        m_responseLine = line;
    } else {
        const auto reject = [&]() {
            pvt_fail(" connection rejected. Bad HTTP header string [" + safeText::forLog(line).toStdString() + "]");
        };
        // The first colon divides the line, so a value may hold more of them, as a URL does.
        const size_t colon = line.find(':');
        if (colon == uniString::utf8::npos) reject();
        const uniString::utf8 name = stringUtil::stripWhitespace(line.substr(0, colon));
        if (name.empty()) reject();
        // Names are stored in lower case because the look-ups use lower case keys. A repeated name
        // replaces the earlier value.
        m_headers[stringUtil::toLower(name)] = safeText::headerValue(line.substr(colon + 1));
    }
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_relay::state_DetermineProtocol()
{
    pvt_debugState("state_DetermineProtocol");
    if (m_responseLine.empty()) pvt_fail(" Empty greeting response");

    const std::string responseLine = safeText::forLog(m_responseLine).toStdString();
    const auto badLine = [&]() { pvt_fail(" Badly formed response line [" + responseLine + "]"); };
    // "HTTP/1.1 302 Found" has its first blank at 8, which leaves "302 Found"; the blank at 3
    // there ends the code 302. What precedes the first blank is not examined, so "ICY 200 OK" is
    // read as 200 too.
    const size_t firstBlank = m_responseLine.find(' ');
    if (firstBlank == uniString::utf8::npos) badLine();
    const uniString::utf8 rest = stringUtil::stripWhitespace(m_responseLine.substr(firstBlank));
    const size_t secondBlank = rest.find(' ');
    if (secondBlank == uniString::utf8::npos) badLine();
    const int code = stringUtil::atoi(rest.substr(0, secondBlank));

    // Only 200 itself is a success; other codes below 300 fall through to the last failure.
    if (code == 200) return pvt_handover();
    if (code >= 300 && code <= 399) return pvt_redirect();
    if (code >= 400) pvt_fail(" Source responded with error [" + responseLine + "]");
    pvt_fail(" Unsupported HTTP response code [" + responseLine + "]");
}

runnable::timeSliceResult protocol_relay::pvt_handover()
{
    if (gOptions.relayDebug()) {
        uniString::utf8 text = m_conn.logPrefix() + " Received headers" + "\n";
        for (const auto &header : m_headers) text += header.first + ": " + header.second + "\n";
        serverLog::debug(text);
    }

    // Done while m_conn still holds the socket, since the move below takes it away.
    m_ownMark.clear();
    runnable *next = nullptr;
    // Only this exact content type selects the Quavera relay, and a missing or different one means
    // Corvane. A "server" header without "Quavera/2.1", or none at all, selects version 2.0.
    if (stringUtil::mapGet(m_headers, "content-type", "") == "misc/quavera") {
        const bool quav20 = stringUtil::mapGet(m_headers, "server", "").find(uniString::utf8("Quavera/2.1")) ==
                            uniString::utf8::npos;
        // The configured record is passed on, not the working one, so a redirect's target does not
        // become part of the stream's configuration. The path is the one actually requested.
        next = new protocol_relay_quav(quav20, std::move(m_conn), m_configuredConfig, m_path, m_headers);
    } else {
        next = new protocol_relay_corvane(std::move(m_conn), m_configuredConfig, m_path, m_headers);
    }
    // The new object owns the connection from here; if no thread takes it,
    // its destructor closes it.
    if (!threadedRunner::scheduleRunnable(next)) delete next;

    return timeSliceResult::done();
}

runnable::timeSliceResult protocol_relay::pvt_redirect()
{
    const uniString::utf8 location = stringUtil::mapGet(m_headers, "location", "");
    serverLog::warning(m_conn.logPrefix() + " Received redirect to " + safeText::forLog(location));
    ++m_redirectCount;
    // The count was raised first, so a maximum of 5 lets five redirects through and fails the
    // sixth. It is not reset by a retry.
    if (m_redirectCount > gOptions.maxHTTPRedirects()) pvt_fail(" Max redirects exceeded");
    // A missing or unusable location throws here and is handled by timeSlice as a failed attempt;
    // a redirect that is followed leaves the retry count alone.
    m_workingConfig.m_relayUrl = parseRedirectLocation(location, m_conn.logPrefix());
    m_state = &protocol_relay::state_Initial;
    m_ownMark.clear();
    m_conn.close();
    return timeSliceResult::runAgain();
}
