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

protocol_HTTPStyle::protocol_HTTPStyle(connection &&conn, const std::string &requestLine, int protocolMask,
                                       bool isPost)
    : m_conn(std::move(conn)), m_requestLine(requestLine),
      m_postState(isPost ? frontDoorRules::kPostHeaders : frontDoorRules::kGet), m_protocolMask(protocolMask),
      m_state(&protocol_HTTPStyle::state_Initial)
{
    m_conn.setLogPrefix(dstLogString(m_conn.host().text(), m_conn.port()));
    m_conn.touch();
    m_conn.startUnit(gOptions.stream_autoDumpSourceTime(1));
}

protocol_HTTPStyle::~protocol_HTTPStyle() {}

runnable::timeSliceResult protocol_HTTPStyle::timeSlice() { return (this->*m_state)(); }

// ---- states, in wire order

runnable::timeSliceResult protocol_HTTPStyle::state_Initial()
{
    debugLine(m_conn.logPrefix() + " state_Initial");
    m_state = &protocol_HTTPStyle::state_GetHeaders;
    // The header lines may have come with the request line.
    return m_conn.waitForInput(m_conn.unitDeadline());
}

runnable::timeSliceResult protocol_HTTPStyle::state_GetHeaders()
{
    m_conn.checkUnit();
    if (!m_conn.readLine(m_lineBuffer, gOptions.maxHeaderLineSize())) return waitToRead();

    debugLine(m_conn.logPrefix() + " state_GetHeaders");
    m_conn.touch();
    // Lines of one name count as often as they come, so that they cannot
    // keep the request going beyond the header line limit.
    if (m_headerLines++ >= gOptions.maxHeaderLineCount()) m_conn.fail(" Max HTTP header lines exceeded");
    const frontDoorRules::headerStep step = frontDoorRules::takeHeaderLine(
        m_lineBuffer, m_postState, m_request, gOptions.maxHeaderLineCount(), m_conn.logPrefix());
    m_lineBuffer.clear();
    if (step == frontDoorRules::headerStep::complete) {
        m_state = &protocol_HTTPStyle::state_DetermineAction;
        return timeSliceResult::runAgain();
    }
    timeSliceResult result = timeSliceResult::runAgain();
    if (m_postState == frontDoorRules::kPostBody) startSizedBody(result);
    return result;
}

runnable::timeSliceResult protocol_HTTPStyle::state_GetBody()
{
    m_conn.checkUnit();
    if (!m_conn.readExact(m_bodyBuffer, m_bodySize)) return waitToRead();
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
    // A copy: the connection may be handed on below.
    const uniString::utf8 prefix = m_conn.logPrefix();
    debugLine(prefix + " state_DetermineAction");
    // An authorization header carries a password, and so may a URL in
    // another (a referer): neither reaches the log. (A POST keeps a line
    // without a colon as a header named after the whole line.)
    for (const auto &header : m_request.m_headers)
        debugLine(prefix + " http header [" +
                  (isAuthorizationText(header.first) ? uniString::utf8("authorization:(hidden)")
                                                     : headerLineForLog(header.first + ":" + header.second)) +
                  "]");

    if (!parseRequestLine(m_requestLine, m_request))
        m_conn.fail(" Badly formed HTTP request [" + urlUtils::hidePasswords(m_requestLine) + "]");
    debugLine(prefix + " Request [" + m_request.m_method + "]");
    debugLine(prefix + " Url     [" + urlForLog() + "]");
    debugLine(prefix + " Protocol[" + m_request.m_protocolName + "]");
    debugLine(prefix + " Version [" + m_request.m_version + "]");

    const decision d = decide(m_request, m_conn.address(), m_protocolMask, prefix, gOptions, gBanList, gRipList);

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
        serverLog::info(prefix + " Page not available [" + urlForLog() + "]");
        return state_Close();
    }
    case action::admin:
        return handOver(frontDoorRoutes::newAdminHandler(std::move(m_conn), m_request), "Administration", prefix);
    case action::streamRequest:
        break;
    }

    switch (d.m_listener) {
    case listenerKind::icy:
        return handOver(frontDoorRoutes::newIcyListener(std::move(m_conn), m_request), "Corvane 1 listener", prefix);
    case listenerKind::quavera:
        return handOver(frontDoorRoutes::newQuaveraListener(std::move(m_conn), m_request), "Corvane 2 listener",
                        prefix);
    case listenerKind::none:
        break;
    }
    // A stream request on a socket that serves no such listeners.
    return state_Close();
}

runnable::timeSliceResult protocol_HTTPStyle::state_Send()
{
    if (m_conn.flush()) return state_Close();
    const int limit = gOptions.autoDumpSourceTime();
    m_conn.checkIdle(limit, " Timeout waiting to send data");
    return m_conn.waitWritable(m_conn.idleDeadline(limit));
}

runnable::timeSliceResult protocol_HTTPStyle::state_Close()
{
    debugLine(m_conn.logPrefix() + " state_Close");
    return timeSliceResult::done();
}

// ---- shared steps

runnable::timeSliceResult protocol_HTTPStyle::sendMessageAndClose(const uniString::utf8 &text)
{
    m_conn.queue(text);
    m_conn.touch();
    m_state = &protocol_HTTPStyle::state_Send;
    return m_conn.waitWritable(m_conn.idleDeadline(gOptions.autoDumpSourceTime()));
}

runnable::timeSliceResult protocol_HTTPStyle::waitToRead() const
{
    // Always with a time limit: a thread whose other objects ask for none
    // would otherwise never come back to a client that stopped sending.
    return m_conn.waitReadable(m_conn.unitDeadline());
}

runnable::timeSliceResult protocol_HTTPStyle::handOver(runnable *handler, const char *what,
                                                      const uniString::utf8 &prefix)
{
    if (!handler) {
        serverLog::info(prefix + " " + what + " not available [" + urlForLog() + "]");
        return state_Close();
    }
    // The handler owns the connection from its construction on; one that no
    // thread takes closes it when it is deleted.
    if (!threadedRunner::scheduleRunnable(handler)) delete handler;
    debugLine(prefix + " state_Close");
    return timeSliceResult::done();
}

bool protocol_HTTPStyle::startSizedBody(timeSliceResult &result)
{
    const long long length = frontDoorRules::announcedBodyLength(m_request);
    if (length < 0) return false;
    // The body counts against the same limits as the line it stands for.
    if (m_request.m_headers.size() >= gOptions.maxHeaderLineCount()) m_conn.fail(" Max HTTP header lines exceeded");
    if (static_cast<unsigned long long>(length) > gOptions.maxHeaderLineSize())
        m_conn.fail(" protocol header line is too large");
    m_bodySize = static_cast<size_t>(length);
    m_bodyBuffer.clear();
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
