#include "listeners/protocol_HTTPStyle.h"

#include <stdexcept>

#include "config/banList.h"
#include "config/config.h"
#include "config/ripList.h"
#include "core/connectionIO.h"
#include "core/serverLog.h"
#include "core/threadedRunner.h"
#include "listeners/frontDoorRoutes.h"
#include "runtime/safeText.h"
#include "runtime/urlUtils.h"

protocol_HTTPStyle::protocol_HTTPStyle(socketOps::tSOCKET s, const peerName &clientHost,
                                       const std::string &clientAddr, int clientPort, const std::string &requestLine,
                                       int protocolMask, bool isPost)
    : m_socket(s), m_clientHost(clientHost), m_clientAddr(clientAddr), m_clientPort(clientPort),
      m_logPrefix(dstLogString(clientHost.text(), clientPort)), m_requestLine(requestLine),
      m_postState(isPost ? frontDoorRules::kPostHeaders : frontDoorRules::kGet), m_protocolMask(protocolMask),
      m_lastActivity(::time(nullptr)), m_requestStart(m_lastActivity), m_state(&protocol_HTTPStyle::state_Initial),
      m_nextState(&protocol_HTTPStyle::state_Initial)
{
}

protocol_HTTPStyle::~protocol_HTTPStyle() { socketOps::closeAndResetSocket(m_socket); }

runnable::timeSliceResult protocol_HTTPStyle::timeSlice() { return (this->*m_state)(); }

// ---- states, in wire order

runnable::timeSliceResult protocol_HTTPStyle::state_Initial()
{
    debugLine(m_logPrefix + " state_Initial");
    m_state = &protocol_HTTPStyle::state_GetLine;
    m_nextState = &protocol_HTTPStyle::state_GetHeaders;
    return waitToRead();
}

runnable::timeSliceResult protocol_HTTPStyle::state_GetLine()
{
    checkReadDeadline(m_requestStart, gOptions.stream_autoDumpSourceTime(1), m_logPrefix);
    const int wait = getHeaderLine(m_socket, m_lineBuffer, m_lastActivity, m_logPrefix);
    if (wait == 0) {
        m_state = m_nextState;
        return timeSliceResult::runAgain();
    }
    return waitToRead();
}

runnable::timeSliceResult protocol_HTTPStyle::state_GetHeaders()
{
    debugLine(m_logPrefix + " state_GetHeaders");
    m_lastActivity = ::time(nullptr);
    // Lines of one name count as often as they come, so that they cannot
    // keep the request going beyond the header line limit.
    if (m_headerLines++ >= gOptions.maxHeaderLineCount())
        throw std::runtime_error((m_logPrefix + " Max HTTP header lines exceeded").toStdString());
    const frontDoorRules::headerStep step = frontDoorRules::takeHeaderLine(
        m_lineBuffer, m_postState, m_request, gOptions.maxHeaderLineCount(), m_logPrefix);
    m_lineBuffer.clear();
    if (step == frontDoorRules::headerStep::complete) {
        m_state = &protocol_HTTPStyle::state_DetermineAction;
        return timeSliceResult::runAgain();
    }
    timeSliceResult result;
    if (m_postState == frontDoorRules::kPostBody && startSizedBody(result)) return result;
    m_state = &protocol_HTTPStyle::state_GetLine;
    m_nextState = &protocol_HTTPStyle::state_GetHeaders;
    return waitToRead();
}

runnable::timeSliceResult protocol_HTTPStyle::state_GetBody()
{
    checkReadDeadline(m_requestStart, gOptions.stream_autoDumpSourceTime(1), m_logPrefix);
    const size_t offset = m_bodyBuffer.size() - m_bodyLeft;
    const int wait = readExactBytes(m_socket, m_bodyBuffer.data(), offset, m_bodyLeft, m_lastActivity, m_logPrefix);
    if (wait != 0) return waitToRead();
    size_t length = m_bodyBuffer.size();
    while (length > 0 && (m_bodyBuffer[length - 1] == '\r' || m_bodyBuffer[length - 1] == '\n')) --length;
    m_request.m_body = uniString::utf8(m_bodyBuffer.data(), length);
    m_bodyBuffer.clear();
    m_state = &protocol_HTTPStyle::state_DetermineAction;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_HTTPStyle::state_DetermineAction()
{
    using namespace frontDoorRules;
    debugLine(m_logPrefix + " state_DetermineAction");
    // An authorization header carries a password, and so may a URL in
    // another (a referer): neither reaches the log. (A POST keeps a line
    // without a colon as a header named after the whole line.)
    for (const auto &header : m_request.m_headers)
        debugLine(m_logPrefix + " http header [" +
                  (isAuthorizationText(header.first) ? uniString::utf8("authorization:(hidden)")
                                                     : headerLineForLog(header.first + ":" + header.second)) +
                  "]");

    if (!parseRequestLine(m_requestLine, m_request))
        throw std::runtime_error(m_logPrefix.toStdString() + " Badly formed HTTP request [" +
                                 urlUtils::hidePasswords(m_requestLine) + "]");
    debugLine(m_logPrefix + " Request [" + m_request.m_method + "]");
    debugLine(m_logPrefix + " Url     [" + urlForLog() + "]");
    debugLine(m_logPrefix + " Protocol[" + m_request.m_protocolName + "]");
    debugLine(m_logPrefix + " Version [" + m_request.m_version + "]");

    const decision d = decide(m_request, m_clientAddr, m_protocolMask, m_logPrefix, gOptions, gBanList, gRipList);
    frontDoorRoutes::client who;
    who.m_host = m_clientHost;
    who.m_address = m_clientAddr;
    who.m_port = m_clientPort;

    switch (d.m_action) {
    case action::refuse:
        serverLog::info(d.m_logLine);
        return sendMessageAndClose(kForbiddenResponse);
    case action::redirect:
        return sendMessageAndClose(redirectResponse(d.m_redirectUrl));
    case action::sendPage: {
        frontDoorRoutes::pageRequest pageWanted;
        pageWanted.m_page = d.m_page;
        pageWanted.m_streamId = d.m_stream.m_streamId;
        pageWanted.m_streamPath = d.m_stream.m_streamPath;
        pageWanted.m_host = d.m_host;
        uniString::utf8 answer;
        if (frontDoorRoutes::publicPageAnswer(pageWanted, answer)) return sendMessageAndClose(answer);
        serverLog::info(m_logPrefix + " Page not available [" + urlForLog() + "]");
        return state_Close();
    }
    case action::admin:
        return handOver(frontDoorRoutes::newAdminHandler(m_socket, who, m_request), "Administration");
    case action::streamRequest:
        break;
    }

    switch (d.m_listener) {
    case listenerKind::icy:
        return handOver(frontDoorRoutes::newIcyListener(m_socket, who, m_request), "Corvane 1 listener");
    case listenerKind::quavera:
        return handOver(frontDoorRoutes::newQuaveraListener(m_socket, who, m_request), "Corvane 2 listener");
    case listenerKind::none:
        break;
    }
    // A stream request on a socket that serves no such listeners.
    return state_Close();
}

runnable::timeSliceResult protocol_HTTPStyle::state_Send()
{
    const int wait = sendDataChecked(m_socket, m_sendPointer, m_bytesLeft, m_lastActivity, m_logPrefix);
    if (wait != 0) return timeSliceResult::waitWritable(m_socket, wait);
    m_state = m_nextState;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_HTTPStyle::state_Close()
{
    debugLine(m_logPrefix + " state_Close");
    return timeSliceResult::done();
}

// ---- shared steps

runnable::timeSliceResult protocol_HTTPStyle::sendMessageAndClose(const uniString::utf8 &text)
{
    m_outBuffer = text;
    m_sendPointer = m_outBuffer.data();
    m_bytesLeft = m_outBuffer.size();
    m_state = &protocol_HTTPStyle::state_Send;
    m_nextState = &protocol_HTTPStyle::state_Close;
    return timeSliceResult::waitWritable(m_socket, gOptions.autoDumpSourceTime());
}

runnable::timeSliceResult protocol_HTTPStyle::waitToRead()
{
    // Always with a time limit: a thread whose other objects ask for none
    // would otherwise never come back to a client that stopped sending.
    const int limit = gOptions.stream_autoDumpSourceTime(1);
    const time_t since = m_requestStart < m_lastActivity ? m_requestStart : m_lastActivity;
    return timeSliceResult::waitReadable(m_socket, timeSliceResult::secondsLeft(since, limit, ::time(nullptr)));
}

runnable::timeSliceResult protocol_HTTPStyle::handOver(runnable *handler, const char *what)
{
    if (!handler) {
        serverLog::info(m_logPrefix + " " + what + " not available [" + urlForLog() + "]");
        return state_Close();
    }
    // The handler owns the socket from its construction on; one that no
    // thread takes closes it when it is deleted.
    m_socket = -1;
    if (!threadedRunner::scheduleRunnable(handler)) delete handler;
    return state_Close();
}

bool protocol_HTTPStyle::startSizedBody(timeSliceResult &result)
{
    const long long length = frontDoorRules::announcedBodyLength(m_request);
    if (length < 0) return false;
    // The body counts against the same limits as the line it stands for.
    if (m_request.m_headers.size() >= gOptions.maxHeaderLineCount())
        throw std::runtime_error((m_logPrefix + " Max HTTP header lines exceeded").toStdString());
    if (static_cast<unsigned long long>(length) > gOptions.maxHeaderLineSize())
        throw std::runtime_error((m_logPrefix + " protocol header line is too large").toStdString());
    m_bodyBuffer.assign(static_cast<size_t>(length), 0);
    m_bodyLeft = m_bodyBuffer.size();
    m_state = length == 0 ? &protocol_HTTPStyle::state_DetermineAction : &protocol_HTTPStyle::state_GetBody;
    result = timeSliceResult::runAgain();
    return true;
}

// The path is decoded: "%3Fpass=" shows as a "pass" parameter there.
uniString::utf8 protocol_HTTPStyle::urlForLog() const
{
    return safeText::forLog(urlUtils::hidePasswords(m_request.m_url.toStdString()));
}

void protocol_HTTPStyle::debugLine(const uniString::utf8 &text) const
{
    if (gOptions.httpStyleDebug()) serverLog::debug(text);
}
