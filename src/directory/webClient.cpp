/*
 * Builds HTTP requests as text and drives them through a state machine: each time slice calls the
 * member function m_state points to, which does one step, picks the next state and says when to
 * run again. A request goes from idle through start, look-up and connect, back to start, then to
 * sending, the response states and completion; an open connection to the same server skips the
 * look-up and connect. The request stays at the front of the queue until completion or the retry
 * limit removes it, so a failed attempt only has to change m_state to be repeated. Exceptions from
 * states and hooks all end in timeSlice, which chooses between reconnecting at once and pausing.
 */
#include "directory/webClient.h"

#include "config/config.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "runtime/serverClock.h"
#include "runtime/stringUtil.h"
#include "runtime/urlUtils.h"

namespace {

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
    // An entry with an empty value is written as its bare name, without "=": {a: "1", b: ""}
    // becomes "a=1&b".
    std::string result;
    for (const auto &entry : query) {
        if (!result.empty()) result += "&";
        result += urlUtils::escapeUnreserved(entry.first);
        if (!entry.second.empty()) result += "=" + urlUtils::escapeUnreserved(entry.second);
    }
    return result;
}

// The query travels in one of two places: after "?" in the request line for a GET, or as the form
// body of a POST whose m_body is empty. A POST with a body of its own sends no query. The path
// goes out as it stands, so it must already be in URL form.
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

    // A pointer spares a copy of m_body. formBody is declared out here because body may point to
    // it until the last insert.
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
    // Appended only after the debug line, which prints the whole of `out`.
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

webClient::webClient(const uniString::utf8 &logPrefix) : m_state(&webClient::state_Idle), m_logPrefix(logPrefix) {}

webClient::~webClient()
{
    // Only logs; the sockets are closed when the members themselves are destroyed.
    for (const auto &entry : m_keptAlive) serverLog::info(m_logPrefix + " cleaning up socket at " + entry.first);
    // One still connecting is closed without a word.
    if (m_conn.isOpen() && m_state != &webClient::state_ConnectWait)
        serverLog::info(m_logPrefix + " cleaning up socket at " + hostPortKey(m_currentHost, m_currentPort));
}

void webClient::queueRequest(const request &r)
{
    // m_wakeSignal has a nullLock, so m_queueLock is what protects it. Pushing and signalling
    // under one lock also pairs with state_Idle, which clears the signal and tests the queue under
    // the same lock: no request can slip in between unnoticed.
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

bool webClient::findConnection(const uniString::utf8 &host, int port)
{
    // An open connection to another server is closed here, not kept; only keepConnection puts one
    // into the cache. Host and port are recorded even when the answer is false, because the
    // look-up and connect states take their target from them.
    if (m_conn.isOpen() && (host != m_currentHost || port != m_currentPort)) closeConnection();
    m_currentHost = host;
    m_currentPort = port;
    if (m_conn.isOpen()) return true;
    const auto it = m_keptAlive.find(hostPortKey(host, port));
    if (it == m_keptAlive.end()) return false;
    m_conn = std::move(it->second);
    m_keptAlive.erase(it);
    return true;
}

void webClient::keepConnection()
{
    // An older connection to the same server is closed as it is replaced.
    m_keptAlive[hostPortKey(m_currentHost, m_currentPort)] = std::move(m_conn);
}

void webClient::closeConnection() { m_conn.close(); }

////////////////////////////////////////////////////////////////////////////
// Time slice and retries

void webClient::raiseRetryCount()
{
    // Counts on the queued request itself, since state_StartRequest sends a copy that is thrown
    // away. The queue may be empty when a state throws, hence the test.
    stackLock sl(m_queueLock);
    if (!m_requestQueue.empty()) ++m_requestQueue.front().m_retryCounter;
}

runnable::timeSliceResult webClient::timeSlice()
{
    // The immediate retry is itself a std::exception, so its handler must stand first or it would
    // be treated as a failure that waits.
    try {
        return (this->*m_state)();
    } catch (const immediate_retry_exception &ex) {
        raiseRetryCount();
        closeConnection();
        // The address of the last resolution is reused.
        m_state = &webClient::state_Connect;
        serverLog::warning(m_logPrefix + " " + ex.what() + " retrying");
        return timeSliceResult::runAgain();
    } catch (const std::exception &ex) {
        raiseRetryCount();
        closeConnection();
        // The failure may have come from state_ResolveWait, with the look-up still under way.
        m_lookUp.cancel();
        m_state = &webClient::state_Wait;
        // Widened before multiplying, so that a long pause can't overflow an int. The moment is
        // kept in a member because state_Wait checks it again on each run.
        m_retryAt = serverClock::steadyMs() + int64_t(m_retryWaitSeconds) * 1000;
        serverLog::error(m_logPrefix + " " + ex.what() + " Restarting in one minute");
        return timeSliceResult::sleepUntil(m_retryAt);
    } catch (...) {
        serverLog::error(m_logPrefix + " Fatal error. Cannot recover");
        // Rethrown to the runner, which stops waiting for an object that throws and deletes it at
        // the end of the pass.
        throw;
    }
}

////////////////////////////////////////////////////////////////////////////
// Request states

runnable::timeSliceResult webClient::state_Idle()
{
    stackLock sl(m_queueLock);
    // Cleared before the queue is tested, under the lock: a request pushed later raises the signal
    // again and wakes the wait on readFd. The 0 means no deadline.
    m_wakeSignal.clearSignal();
    if (m_requestQueue.empty()) return timeSliceResult::waitReadableUntil(m_wakeSignal.readFd(), 0);
    m_state = &webClient::state_StartRequest;
    return timeSliceResult::runAgain();
}

// Reached twice for a request that needs a new connection: first to find that none is open, then
// again from state_ConnectWait, when findConnection sees m_conn open. The front request is copied
// under the lock, so the hooks below run without it.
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
        // With a limit of 3, a request that has failed twice is still sent, while one that has
        // failed three times is dropped.
        if (front.m_retryCounter >= gOptions.ypMaxRetries()) {
            serverLog::error(m_logPrefix + " Request [" + requestURL(front) + "] failed. Retries exceeded.");
            m_requestQueue.pop_front();
            dropped = true;
        } else if (findConnection(front.m_host, front.m_port)) {
            m_conn.touch();
        } else {
            m_state = &webClient::state_Resolve;
            return result;
        }
    }

    // m_state is unchanged, so the next run looks at the following request, or goes idle if there
    // is none.
    if (dropped) {
        gotFailure(front);
        closeConnection();
        return result;
    }

    // Changes only this attempt's copy; a resend starts from the queued original and is prepared
    // afresh.
    prepareRequest(front);
    std::vector<uint8_t> text;
    front.toRequest(text);
    m_conn.queue(text.data(), text.size());
    // Clears what a failed attempt may have left half read, so that it can't mix with the new
    // response.
    m_response = response();
    m_lineBuffer.clear();
    m_state = &webClient::state_SendRequest;
    return result;
}

runnable::timeSliceResult webClient::state_Resolve()
{
    m_lookUp.start(m_currentHost.toStdString());
    const int limit = gOptions.ypTimeout();
    // A limit of 0 or less means no deadline. With a limit of 30 and the clock at 5000 ms, the
    // look-up must end by 35000.
    m_connectDeadline = limit > 0 ? serverClock::steadyMs() + int64_t(limit) * 1000 : 0;
    m_state = &webClient::state_ResolveWait;
    return timeSliceResult::runAgain();
}

// The default directory is a name: a silent name server must hold up only
// this client, and no longer than a silent directory would.
runnable::timeSliceResult webClient::state_ResolveWait()
{
    // Tested before the deadline, so an answer that is there is used even if this run comes late.
    if (m_lookUp.answered()) {
        m_resolvedAddress = m_lookUp.address();
        if (m_resolvedAddress.empty())
            throw std::runtime_error((m_logPrefix + " Could not resolve host address " + m_currentHost).toStdString());
        m_state = &webClient::state_Connect;
        return timeSliceResult::runAgain();
    }
    if (m_connectDeadline > 0 && serverClock::steadyMs() >= m_connectDeadline)
        throw std::runtime_error((m_logPrefix + " Connect timeout").toStdString());

    const nameResolver::waitSet w = m_lookUp.waiting();
    return timeSliceResult::waitForAllUntil(w.m_readFds, w.m_writeFds,
                                            timeSliceResult::earliest(w.deadline(), m_connectDeadline));
}

runnable::timeSliceResult webClient::state_Connect()
{
    serverLog::info(m_logPrefix + "Connecting to " + m_currentHost);
    // The connect's failure texts carry the client's prefix; those of the
    // reads and sends go without one (the retry line puts it first).
    m_conn.setLogPrefix(m_logPrefix + " ");
    // Any socket of an earlier attempt is closed first.
    m_conn.connectTo(m_resolvedAddress, m_currentPort);
    const int limit = gOptions.ypTimeout();
    // Replaces the look-up's deadline; the connect is timed separately.
    m_connectDeadline = limit > 0 ? m_conn.lastActivity() + int64_t(limit) * 1000 : 0;
    m_state = &webClient::state_ConnectWait;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult webClient::state_ConnectWait()
{
    // Unlike in the look-up, the deadline comes first: a connect found finished only after it
    // still fails.
    if (m_connectDeadline > 0 && serverClock::steadyMs() >= m_connectDeadline)
        throw std::runtime_error((m_logPrefix + " Connect timeout").toStdString());
    if (!m_conn.connectFinished()) return m_conn.waitConnected(m_connectDeadline);
    m_conn.setLogPrefix("");
    m_state = &webClient::state_StartRequest;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult webClient::state_SendRequest()
{
    const int limit = gOptions.autoDumpSourceTime();
    // Any failure here becomes an immediate retry: a server may close a kept-alive connection
    // between requests, which shows only on use, and a new connection can cure that without the
    // pause.
    try {
        m_conn.checkIdle(limit, " Timeout waiting to send data");
        if (!m_conn.flush()) return m_conn.waitWritable(m_conn.idleDeadline(limit));
    } catch (const std::exception &ex) {
        throw immediate_retry_exception(ex.what());
    }
    m_state = &webClient::state_ParseHeader;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult webClient::state_Wait()
{
    // A spurious run before the time goes back to sleep. Requests queued meanwhile also wait out
    // the pause, as this state doesn't wait on the wake signal.
    if (serverClock::steadyMs() < m_retryAt) return timeSliceResult::sleepUntil(m_retryAt);
    m_state = &webClient::state_Resolve;
    return timeSliceResult::runAgain();
}

// The request is popped only after gotResponse returns, so a hook that throws leaves it in front
// to be resent. Releasing the lock in between is harmless to the order: other threads only append,
// and popping happens on this thread.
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
    // The connection is kept only if the request asked for it and the response's header is not
    // "close". If the queue was empty, `front` is a default request without keep-alive, and the
    // connection is closed.
    if (stringUtil::mapGet(m_response.m_headers, "connection", "") == "close" || !front.m_keepAlive)
        closeConnection();
    else
        keepConnection();
    return timeSliceResult::runAgain();
}
