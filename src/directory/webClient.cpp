#include "directory/webClient.h"

#include <cerrno>

#include "config/config.h"
#include "core/connectionIO.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "runtime/stringUtil.h"
#include "runtime/urlUtils.h"

namespace {

time_t now() { return ::time(nullptr); }

void appendText(std::vector<uint8_t> &out, const std::string &text) { out.insert(out.end(), text.begin(), text.end()); }

void appendText(std::vector<uint8_t> &out, const uniString::utf8 &text)
{
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace

////////////////////////////////////////////////////////////////////////////
// Request text

std::string webClient::queryString(const textMap &query)
{
    std::string result;
    for (const auto &entry : query) {
        if (!result.empty()) result += "&";
        result += urlUtils::escapeUnreserved(entry.first);
        if (!entry.second.empty()) result += "=" + urlUtils::escapeUnreserved(entry.second);
    }
    return result;
}

void webClient::request::toRequest(std::vector<uint8_t> &out) const
{
    out.clear();
    const std::string query = queryString(m_query);

    appendText(out, std::string(m_method == POST ? "POST" : "GET") + " ");
    appendText(out, m_path);
    if (m_method != POST && !m_query.empty()) appendText(out, "?" + query);
    appendText(out, std::string(" HTTP/1.1\r\n"));

    appendText(out, "Host:" + m_host + "\r\n");
    appendText(out, "User-Agent:" + gUserAgent + " \r\n");
    if (m_keepAlive) appendText(out, std::string("Connection:Keep-Alive\r\n"));
    appendText(out, std::string("Accept:*/*\r\n"));

    const std::vector<uint8_t> *body = &m_body;
    std::vector<uint8_t> formBody;
    if (m_method == POST && m_body.empty()) {
        formBody.assign(query.begin(), query.end());
        body = &formBody;
        appendText(out, std::string("Content-Type:application/x-www-form-urlencoded\r\n"));
    } else if (!m_contentType.empty()) {
        appendText(out, "Content-Type:" + m_contentType + "\r\n");
    }
    appendText(out, "Content-Length:" + stringUtil::tos(body->size()) + "\r\n");
    appendText(out, std::string("\r\n"));
    // The body carries the stream's authhash, so only the head is logged.
    if (gOptions.webClientDebug())
        serverLog::debug(uniString::utf8("toRequest ") + uniString::utf8(out.begin(), out.end()) + "(" +
                         stringUtil::tos(body->size()) + " bytes of body)");
    out.insert(out.end(), body->begin(), body->end());
}

uniString::utf8 webClient::hostPortKey(const uniString::utf8 &host, int port)
{
    return host + ":" + stringUtil::tos(port);
}

uniString::utf8 webClient::requestURL(const request &r)
{
    return "http://" + r.m_host + ":" + stringUtil::tos(r.m_port) + r.m_path;
}

////////////////////////////////////////////////////////////////////////////
// Life cycle and queue

webClient::webClient(const uniString::utf8 &logPrefix)
    : m_state(&webClient::state_Idle), m_nextState(&webClient::state_Idle), m_logPrefix(logPrefix)
{
}

webClient::~webClient()
{
    for (auto &entry : m_socketCache) {
        serverLog::info(m_logPrefix + " cleaning up socket at " + entry.first);
        socketOps::closeAndResetSocket(entry.second);
    }
    m_socketCache.clear();
    // The current socket is always in the cache while open; this catches
    // one whose connect never finished.
    if (m_socket != -1) socketOps::closeAndResetSocket(m_socket);
}

void webClient::queueRequest(const request &r)
{
    stackLock sl(m_queueLock);
    m_requestQueue.push_back(r);
    m_wakeSignal.signal();
}

size_t webClient::queueEntries()
{
    stackLock sl(m_queueLock);
    return m_requestQueue.size();
}

void webClient::gotResponse(const request &, const response &resp)
{
    if (gOptions.webClientDebug()) serverLog::debug(m_logPrefix + " " + responseToString(resp));
}

void webClient::prepareRequest(request &) {}

void webClient::gotFailure(const request &) {}

////////////////////////////////////////////////////////////////////////////
// Connection cache

bool webClient::findCachedSocket(const uniString::utf8 &host, int port)
{
    m_currentHost = host;
    m_currentPort = port;
    const auto it = m_socketCache.find(hostPortKey(host, port));
    if (it == m_socketCache.end()) {
        m_socket = -1;
        return false;
    }
    m_socket = it->second;
    return true;
}

void webClient::cacheSocket(const uniString::utf8 &host, int port, socketOps::tSOCKET s)
{
    const uniString::utf8 key = hostPortKey(host, port);
    const auto it = m_socketCache.find(key);
    if (it != m_socketCache.end() && it->second != s) socketOps::closeAndResetSocket(it->second);
    m_socketCache[key] = s;
}

void webClient::closeConnection()
{
    if (m_socket == -1) return;
    const auto it = m_socketCache.find(hostPortKey(m_currentHost, m_currentPort));
    if (it != m_socketCache.end() && it->second == m_socket) m_socketCache.erase(it);
    socketOps::closeAndResetSocket(m_socket);
}

void webClient::closeCachedSocket(const uniString::utf8 &host, int port)
{
    const auto it = m_socketCache.find(hostPortKey(host, port));
    if (it == m_socketCache.end()) return;
    if (it->second == m_socket) m_socket = -1;
    socketOps::closeAndResetSocket(it->second);
    m_socketCache.erase(it);
}

////////////////////////////////////////////////////////////////////////////
// Time slice and retries

void webClient::raiseRetryCount()
{
    stackLock sl(m_queueLock);
    if (!m_requestQueue.empty()) ++m_requestQueue.front().m_retryCounter;
}

runnable::timeSliceResult webClient::timeSlice()
{
    try {
        return (this->*m_state)();
    } catch (const immediate_retry_exception &ex) {
        raiseRetryCount();
        closeConnection();
        // The address of the last resolution is reused.
        m_state = &webClient::state_CreateSocket;
        serverLog::warning(m_logPrefix + " " + ex.what() + " retrying");
        return timeSliceResult::runAgain();
    } catch (const std::exception &ex) {
        raiseRetryCount();
        closeConnection();
        m_lookUp.cancel();
        m_state = &webClient::state_Wait;
        m_waitSeconds = m_retryWaitSeconds;
        m_nextState = &webClient::state_Resolve;
        m_lastActivity = now();
        serverLog::error(m_logPrefix + " " + ex.what() + " Restarting in one minute");
        return timeSliceResult::sleepFor(m_waitSeconds);
    } catch (...) {
        serverLog::error(m_logPrefix + " Fatal error. Cannot recover");
        throw;
    }
}

////////////////////////////////////////////////////////////////////////////
// Request states

runnable::timeSliceResult webClient::state_Idle()
{
    stackLock sl(m_queueLock);
    m_wakeSignal.clearSignal();
    if (m_requestQueue.empty()) return timeSliceResult::waitReadable(m_wakeSignal.readFd());
    m_state = &webClient::state_StartRequest;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult webClient::state_StartRequest()
{
    const timeSliceResult result = timeSliceResult::runAgain();

    request front;
    bool dropped = false;
    {
        stackLock sl(m_queueLock);
        if (m_requestQueue.empty()) {
            m_wakeSignal.clearSignal();
            m_state = &webClient::state_Idle;
            return result;
        }
        front = m_requestQueue.front();
        if (front.m_retryCounter >= gOptions.ypMaxRetries()) {
            serverLog::error(m_logPrefix + " Request [" + requestURL(front) + "] failed. Retries exceeded.");
            m_requestQueue.pop_front();
            dropped = true;
        } else if (findCachedSocket(front.m_host, front.m_port)) {
            m_lastActivity = now();
        } else {
            m_state = &webClient::state_Resolve;
            return result;
        }
    }

    if (dropped) {
        gotFailure(front);
        closeConnection();
        return result;
    }

    prepareRequest(front);
    front.toRequest(m_sendBuffer);
    m_sendPtr = m_sendBuffer.data();
    m_bytesToSend = m_sendBuffer.size();
    m_nextState = &webClient::state_RequestSent;
    m_state = &webClient::state_SendBuffer;
    return result;
}

runnable::timeSliceResult webClient::state_Resolve()
{
    m_lookUp.start(m_currentHost.toStdString());
    m_lastActivity = now();
    m_state = &webClient::state_ResolveWait;
    return timeSliceResult::runAgain();
}

// The default directory is a name: a silent name server must hold up only
// this client, and no longer than a silent directory would.
runnable::timeSliceResult webClient::state_ResolveWait()
{
    if (m_lookUp.answered()) {
        m_resolvedAddress = m_lookUp.address();
        if (m_resolvedAddress.empty())
            throw std::runtime_error((m_logPrefix + " Could not resolve host address " + m_currentHost).toStdString());
        m_state = &webClient::state_CreateSocket;
        return timeSliceResult::runAgain();
    }
    const time_t t = now();
    if (t < m_lastActivity) m_lastActivity = t;
    const int limit = gOptions.ypTimeout();
    if (t - m_lastActivity > limit) throw std::runtime_error((m_logPrefix + " Connect timeout").toStdString());

    nameResolver::waitSet w = m_lookUp.waiting();
    w.limitTo(timeSliceResult::secondsLeft(m_lastActivity, limit, t) * 1000000);
    return timeSliceResult::waitForAll(w.m_readFds, w.m_writeFds, w.m_timeoutMicroseconds);
}

runnable::timeSliceResult webClient::state_CreateSocket()
{
    closeConnection(); // never lose a socket of an earlier attempt
    m_socket = socketOps::createTCPSocketTHROW();
    socketOps::setNonblock(m_socket, true);
    m_state = &webClient::state_Connect;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult webClient::state_Connect()
{
    serverLog::info(m_logPrefix + "Connecting to " + m_currentHost);
    // A non-blocking connect reports "in progress"; the wait state reads the
    // outcome. One refused outright (a bad port from a redirect) never
    // started, and the wait state would take the idle socket as connected.
    if (socketOps::connectTCP(m_socket, m_resolvedAddress, m_currentPort) != 0) {
        const int err = errno;
        if (err != EINPROGRESS && err != EINTR && err != EAGAIN)
            throw std::runtime_error((m_logPrefix + " " + socketOps::errMsg(err)).toStdString());
    }
    m_lastActivity = now();
    m_state = &webClient::state_ConnectWait;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult webClient::state_ConnectWait()
{
    const time_t t = now();
    const int limit = gOptions.ypTimeout();
    if (t - m_lastActivity > limit) throw std::runtime_error((m_logPrefix + " Connect timeout").toStdString());

    std::string errorText;
    switch (socketOps::nonBlockConnectStatus(m_socket, errorText)) {
    case 1:
        return timeSliceResult::waitConnected(m_socket, timeSliceResult::secondsLeft(m_lastActivity, limit, t));
    case 2:
        m_lastActivity = t;
        cacheSocket(m_currentHost, m_currentPort, m_socket);
        m_state = &webClient::state_StartRequest;
        return timeSliceResult::runAgain();
    case 0:
        throw std::runtime_error((m_logPrefix + " " + errorText).toStdString());
    default:
        throw std::runtime_error((m_logPrefix + " Unknown non-blocking connect state.").toStdString());
    }
}

runnable::timeSliceResult webClient::state_SendBuffer()
{
    int wait = 0;
    try {
        wait = sendDataBuffer(m_socket, m_sendPtr, m_bytesToSend, m_lastActivity, "");
    } catch (const std::exception &ex) {
        throw immediate_retry_exception(ex.what());
    }
    if (m_bytesToSend > 0) return timeSliceResult::waitWritable(m_socket, wait);
    m_sendBuffer.clear();
    m_sendPtr = nullptr;
    m_state = m_nextState;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult webClient::state_Wait()
{
    const time_t t = now();
    if (t < m_lastActivity) m_lastActivity = t;
    if (t - m_lastActivity < m_waitSeconds) return timeSliceResult::sleepFor(m_waitSeconds + m_lastActivity - t);
    m_state = m_nextState;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult webClient::state_ResponseComplete()
{
    request front;
    {
        stackLock sl(m_queueLock);
        if (!m_requestQueue.empty()) front = m_requestQueue.front();
    }
    gotResponse(front, m_response);
    {
        stackLock sl(m_queueLock);
        if (!m_requestQueue.empty()) m_requestQueue.pop_front();
    }
    m_state = &webClient::state_Idle;
    if (stringUtil::mapGet(m_response.m_headers, "connection", "") == "close" || !front.m_keepAlive)
        closeConnection();
    return timeSliceResult::runAgain();
}
