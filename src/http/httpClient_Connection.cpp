/*
 * Carries out queued HTTP requests one after another over a single non-blocking TCP socket, as a
 * state machine stepped by fsm. The request at the front of m_requests holds its own progress
 * (text sent, buffer, read position, attempts) and passes through idle, connect, send, status
 * line, headers, body and completion; its callbacks run from within these states. A state does a
 * small piece of work per time slice and returns a trigger that either asks to run again or names
 * the socket to wait for. An exception in a slice leads to requestFailedState, which replaces the
 * socket and leaves the request at the front until its attempts are used up. The socket outlives a
 * request, so m_connected lets the next one skip the connect.
 */
#include "http/httpClient_Connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>

#include "http/fsm.h"
#include "runtime/stringUtil.h"

namespace {

// These texts go into the error message when a state throws something that is not a
// std::exception. requestState compares sigChunked by address, so the constant itself has to be
// passed, not a copy of its text.
const char *const sigEstablish =
    "trigger httpClient_Connection::establishConnectionState(const httpClient_Connection::message_t&)";
const char *const sigWaiting =
    "trigger httpClient_Connection::waitingForConnectionState(const httpClient_Connection::message_t&)";
const char *const sigSend = "trigger httpClient_Connection::sendRequestState(const httpClient_Connection::message_t&)";
const char *const sigStatus =
    "trigger httpClient_Connection::readStatusLineState(const httpClient_Connection::message_t&)";
const char *const sigHeader =
    "trigger httpClient_Connection::readHeaderLineState(const httpClient_Connection::message_t&)";
const char *const sigBody = "trigger httpClient_Connection::readBodyState(const httpClient_Connection::message_t&)";
const char *const sigChunked =
    "trigger httpClient_Connection::readBodyChunkedState(const httpClient_Connection::message_t&)";
const char *const sigTrailers =
    "trigger httpClient_Connection::entityTrailersState(const httpClient_Connection::message_t&)";

// Prefixes for the exceptions of queueChecked, one per queueRequest overload, so that the message
// shows which overload was called.
const char *const sigQueue1 =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), bool (*)(refPtr<httpClient_Request>, void*), void*)";
const char *const sigQueue2 =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), void*)";
const char *const sigQueue3 = "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";

const char *const badResponse = "Badly formed server response";
const char *const prematureEnd = "Premature end of stream";

// fsm::of casts to exactly this type, so a connection that runs its states has to be built as this
// fsm; a plain httpClient_Connection would make the cast in goTo invalid.
typedef fsm<httpClient_Connection, trigger> machine;

// A header looked up without regard to letter case; the map is not changed.
const std::string *findHeaderNoCase(const httpClient_RequestResponseEntry::headerMap &headers,
                                    const std::string &name)
{
    // Both sides are lowered and the map is scanned, because its keys keep the server's spelling.
    // If two names differ only in case, the first in map order wins. The returned pointer is valid
    // only while that map entry exists.
    const std::string wanted = stringUtil::toLower(name);
    for (const auto &header : headers) {
        if (stringUtil::toLower(header.first) == wanted) {
            return &header.second;
        }
    }
    return nullptr;
}

// A length the server sent: decimal or hexadecimal digits only, nothing
// else, and no more than the response may hold in all.
int64_t parseLength(const std::string &text, int base)
{
    // An empty text is an error and not zero; a chunk size line such as ";x" ends up here.
    if (text.empty()) {
        throw std::runtime_error(badResponse);
    }
    int64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            throw std::runtime_error(badResponse);
        }
        // "1f" in base 16 gives 1, then 1 * 16 + 15 = 31. The limit is tested after each digit, so
        // an endless row of digits is refused early instead of overflowing the value.
        value = value * base + digit;
        if (value > static_cast<int64_t>(httpClient_Connection::maxResponseBytes)) {
            throw std::runtime_error("Server response too large");
        }
    }
    return value;
}

// True for errors that only mean "not yet"; the callers then wait for a later slice instead of
// failing the request.
bool wouldBlock(int errorNumber)
{
    return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK || errorNumber == EINPROGRESS;
}

} // namespace

// Creates the socket but does not connect it; that happens when the first request is run. The
// destructor does not run for a constructor that throws, hence the explicit close before the
// rethrow.
httpClient_Connection::httpClient_Connection(const httpClient_hostAddress &host) : m_host(host)
{
    createSocket();
    try {
        setNonblock(true);
    } catch (...) {
        closeSocket();
        throw;
    }
}

httpClient_Connection::~httpClient_Connection()
{
    closeSocket();
}

// Wall-clock milliseconds cut to 32 bits: the value wraps after about 49.7 days and can jump when
// the system time is set, which checkTime allows for. The seconds are widened first so that the
// multiplication does not overflow.
uint32_t httpClient_Connection::clockMs()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u);
}

// ---- socket ----------------------------------------------------------------

void httpClient_Connection::setNonblock(bool nonBlocking)
{
    if (m_socket == -1) {
        throw std::logic_error("httpClient_Connection::setNonblock() - Attempt to set nonblocking on invalid socket");
    }
    socketOps::setNonblockTHROW(m_socket, nonBlocking);
}

void httpClient_Connection::createSocket()
{
    if (m_socket != -1) {
        throw std::logic_error("httpClient_Connection::createSocket() - Attempt to create a socket when one already exists");
    }
    m_socket = socketOps::createTCPSocketTHROW();
}

// May be called without a socket. An error while switching back to blocking mode is swallowed,
// since the descriptor is closed next and the destructor also comes through here. Clearing
// m_connected makes the next request connect again.
void httpClient_Connection::closeSocket()
{
    if (m_socket != -1) {
        try {
            setNonblock(false);
        } catch (...) {
        }
        socketOps::closeTCPSocket(m_socket);
    }
    m_socket = -1;
    m_connected = false;
}

// Leaves a fresh, unconnected socket, so bytes still under way on the old connection cannot be
// taken for part of a later response. The descriptor may change, so triggers built before this
// call must not be returned after it.
void httpClient_Connection::resetSocket()
{
    closeSocket();
    try {
        createSocket();
        setNonblock(true);
    } catch (...) {
        // A blocking socket would stall the runner thread in connect(): go
        // without one until the next reset; the next connect then fails.
        closeSocket();
    }
}

// Tells the front request's progress callback, if there is one, what is being done; without a
// request or a callback nothing happens.
void httpClient_Connection::reportStatus(const std::string &text)
{
    refPtr<httpClient_RequestState> rs;
    if (m_requests.front(rs) && rs->m_progressCallback) {
        rs->m_progressCallback(rs->m_request, text, rs->m_userData);
    }
}

// ---- queueing ----------------------------------------------------------------

refPtr<httpClient_Request> httpClient_Connection::queueChecked(const char *signature, refPtr<httpClient_Request> request,
                                                               responseCallback_t onResponse, textCallback_t onError,
                                                               textCallback_t onProgress, continueCheck_t keepGoing,
                                                               void *userData, bool stateAsUserData)
{
    // The checks come before anything is built, so a refused request leaves the queue as it was.
    // Host and port have to equal those of the connection because its one socket serves every
    // request in the queue; the host is compared as plain text.
    if (request.isNull()) {
        throw std::logic_error(std::string(signature) + " - null request");
    }
    if (request->host() != m_host.m_hostName) {
        throw std::runtime_error(std::string(signature) + " - IP host in request does not match connection object");
    }
    if (request->port() != m_host.m_port) {
        throw std::runtime_error(std::string(signature) + " - IP port in request does not match connection object");
    }
    refPtr<httpClient_RequestState> rs(new httpClient_RequestState);
    rs->m_responseCallback = onResponse;
    rs->m_errorCallback = onError;
    rs->m_progressCallback = onProgress;
    rs->m_continueCheck = keepGoing;
    // The state is handed to its own callbacks as a raw pointer; a counted reference stored inside
    // the object itself would keep it alive for good.
    rs->m_userData = stateAsUserData ? rs.get() : userData;
    rs->m_response = refPtr<httpClient_RequestResponseEntry>(new httpClient_RequestResponseEntry);
    rs->m_request = request;
    rs->m_attempts = 0;
    // Retry limit and timeout are copied at queueing time, so later changes to the request do not
    // affect them. The request text, by contrast, is taken afresh when each attempt starts to
    // send.
    rs->m_attemptLimit = request->retryLimit();
    rs->m_timeoutMs = request->timeoutMs();
    // Queued last, when the state is complete, because idleState may start on a request as soon as
    // the queue is not empty.
    m_requests.pushBack(rs);
    return request;
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               responseCallback_t onResponse, textCallback_t onError,
                                                               textCallback_t onProgress, continueCheck_t keepGoing,
                                                               void *userData)
{
    return queueChecked(sigQueue1, request, onResponse, onError, onProgress, keepGoing, userData, false);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               responseCallback_t onResponse, textCallback_t onError,
                                                               textCallback_t onProgress, void *userData)
{
    // Without a continue check from the caller, alwaysContinue takes its place and the request
    // cannot be aborted that way.
    return queueChecked(sigQueue2, request, onResponse, onError, onProgress, &alwaysContinue, userData, false);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request)
{
    // Without callbacks the outcome is pushed onto the request itself, where the caller collects
    // it: progress entries first, then one response or one error entry.
    return queueChecked(sigQueue3, request, &pushResponse, &pushError, &pushProgress, &alwaysContinue, nullptr, true);
}

bool httpClient_Connection::alwaysContinue(refPtr<httpClient_Request>, void *)
{
    return true;
}

void httpClient_Connection::pushResponse(refPtr<httpClient_Request> request,
                                         refPtr<httpClient_RequestResponseEntry> response, void *)
{
    // The kind lets the reader of the request's entries tell the response from progress and error
    // entries.
    response->m_kind = httpClient_RequestResponseEntry::kindResponse;
    request->pushResponse(response);
}

void httpClient_Connection::pushProgress(refPtr<httpClient_Request> request, const std::string &text, void *)
{
    // This also carries the error text of an attempt that will be repeated, so a progress entry
    // may describe a failure that is not final.
    request->pushResponse(refPtr<httpClient_RequestResponseEntry>(
        new httpClient_RequestResponseEntry(httpClient_RequestResponseEntry::kindProgress, text)));
}

void httpClient_Connection::pushError(refPtr<httpClient_Request> request, const std::string &text, void *)
{
    request->pushResponse(refPtr<httpClient_RequestResponseEntry>(
        new httpClient_RequestResponseEntry(httpClient_RequestResponseEntry::kindError, text)));
}

// ---- shared steps ----------------------------------------------------------------

trigger httpClient_Connection::goTo(state_t next)
{
    // setState runs the old state's exit and the new state's enter before it returns, and drops
    // their triggers. again() then gives the new state its first time slice without waiting for
    // the socket, which matters when the data it needs is already in the buffer.
    machine::of(*this).setState(next);
    return again();
}

trigger httpClient_Connection::fail(const std::string &text)
{
    // Stored before the switch, because requestFailedState reads it during its enter call, which
    // runs inside goTo.
    m_errorText = text;
    return goTo(&httpClient_Connection::requestFailedState);
}

// Without a socket the trigger is left with no descriptor to wait for. Descriptor 0 is a valid
// one, so the test is for negative values.
void httpClient_Connection::watch(std::vector<int> &fds) const
{
    if (m_socket >= 0) {
        fds.push_back(m_socket);
    }
}

// An abort is thrown like any other error, so it counts as a failed attempt; if attempts remain,
// the callback is asked again when the next one starts.
void httpClient_Connection::checkContinue(httpClient_RequestState &rs)
{
    if (rs.m_continueCheck && !rs.m_continueCheck(rs.m_request, rs.m_userData)) {
        throw std::runtime_error("User abort");
    }
}

void httpClient_Connection::checkTime(httpClient_RequestState &rs, const char *timeoutText)
{
    const uint32_t now = clockMs();
    if (now < rs.m_startTime) {
        // The clock went back or wrapped: measure from here.
        rs.m_startTime = now;
    }
    // A timeout of 0 means no limit. With a start of 1000 and a timeout of 5000, a slice at 6000
    // still passes and one at 6001 throws. The start is set on entering the connect state and
    // again on entering the send state, so connecting has its own allowance while sending and the
    // whole response share the second.
    if (rs.m_timeoutMs != 0 && now - rs.m_startTime > static_cast<uint32_t>(rs.m_timeoutMs)) {
        throw std::runtime_error(timeoutText);
    }
}

// Makes one recv call and appends what it got to the buffer. If neither flag is set, data arrived
// or there was none yet; callers tell by looking at the buffer. Closing and errors are returned,
// not thrown, because the body states may still be able to finish with what they have.
httpClient_Connection::received httpClient_Connection::receiveStep(httpClient_RequestState &rs)
{
    received r;
    char chunk[recvChunkBytes];
    const ssize_t n = ::recv(m_socket, chunk, sizeof(chunk), 0);
    if (n < 0) {
        const int errorNumber = errno;
        if (!wouldBlock(errorNumber)) {
            r.error = true;
            r.errorNumber = errorNumber;
        }
    } else if (n == 0) {
        r.closed = true;
    } else {
        // Parsing moves m_position but removes nothing from the buffer, so this limit covers
        // status line, headers, body and chunk framing together.
        if (rs.m_receiveBuffer.size() + static_cast<size_t>(n) > maxResponseBytes) {
            throw std::runtime_error("Server response too large");
        }
        rs.m_receiveBuffer.append(chunk, static_cast<size_t>(n));
    }
    return r;
}

// Returns the position of the line's CRLF, or npos while the line is incomplete. The length is
// checked in both cases, so a line that never ends is refused too. m_position must not lie beyond
// the buffer's end, or the subtraction would wrap.
size_t httpClient_Connection::findLineEnd(const httpClient_RequestState &rs) const
{
    const size_t end = rs.m_receiveBuffer.find("\r\n", rs.m_position);
    const size_t length = (end == std::string::npos ? rs.m_receiveBuffer.size() : end) - rs.m_position;
    if (length > maxLineBytes) {
        throw std::runtime_error("Server response line too long");
    }
    return end;
}

void httpClient_Connection::parseHeaderLine(httpClient_RequestState &rs, size_t lineEnd)
{
    const std::string &buffer = rs.m_receiveBuffer;
    // The search runs on past this line, so a colon found at or after lineEnd belongs to later
    // data and this line has none.
    const size_t colon = buffer.find(':', rs.m_position);
    if (colon == std::string::npos || colon >= lineEnd) {
        throw std::runtime_error(badResponse);
    }
    // The count is cleared only on entering the header state, so chunked trailers add to the count
    // of the headers before them.
    if (++rs.m_headerLines > maxHeaderLines) {
        throw std::runtime_error("Too many server response headers");
    }
    const std::string name = stringUtil::stripWhitespace(buffer.substr(rs.m_position, colon - rs.m_position));
    const std::string value = stringUtil::stripWhitespace(buffer.substr(colon + 1, lineEnd - colon - 1));
    // A repeated name with the same spelling replaces the earlier value. The position then skips
    // the line's CRLF.
    rs.m_response->m_headers[name] = value;
    rs.m_position = lineEnd + 2;
}

// Chooses the body state once the headers are complete. Chunked encoding wins over a
// Content-Length, which is then not even checked; "identity" is treated as if no encoding had been
// given.
httpClient_Connection::state_t httpClient_Connection::bodyStateFor(httpClient_RequestState &rs)
{
    const httpClient_RequestResponseEntry::headerMap &headers = rs.m_response->m_headers;
    const std::string *encoding = findHeaderNoCase(headers, "Transfer-Encoding");
    if (encoding) {
        const std::string lower = stringUtil::toLower(*encoding);
        if (lower == "chunked") {
            return &httpClient_Connection::readBodyChunkedState;
        }
        if (lower != "identity") {
            throw std::runtime_error("Unsupported transfer encoding (" + *encoding + ")");
        }
    }
    // The body state trusts this length, so it is checked here, once.
    const std::string *length = findHeaderNoCase(headers, "Content-Length");
    if (length) {
        // Called only for the exception it throws on a bad or too large number; the value itself
        // is read again on entering readBodyState.
        parseLength(*length, 10);
    }
    return &httpClient_Connection::readBodyState;
}

// Response headers and chunked trailers share one form: lines up to a blank
// one. True once the blank line was taken; false while more input is needed.
bool httpClient_Connection::readHeaderLines(httpClient_RequestState &rs)
{
    checkContinue(rs);
    checkTime(rs, "Timeout");
    const received r = receiveStep(rs);
    if (r.error) {
        throw std::runtime_error(socketOps::errMsg(r.errorNumber));
    }
    // A closed connection is an error only if input is still missing: lines already in the buffer
    // are parsed first.
    if (rs.m_position >= rs.m_receiveBuffer.size() && r.closed) {
        throw std::runtime_error(prematureEnd);
    }
    // Takes as many whole lines as the buffer holds, since one recv may bring several. With "A: 1"
    // CRLF CRLF at position 0, the first line end is 4 and the position moves to 6; there the line
    // end equals the position, so the blank line is taken and parsing stops at 8, where the body
    // begins.
    while (rs.m_position < rs.m_receiveBuffer.size()) {
        const size_t lineEnd = findLineEnd(rs);
        if (lineEnd == std::string::npos) {
            if (r.closed) {
                throw std::runtime_error(prematureEnd);
            }
            return false;
        }
        if (lineEnd == rs.m_position) {
            rs.m_position += 2;
            return true;
        }
        parseHeaderLine(rs, lineEnd);
    }
    return false;
}

// ---- states ----------------------------------------------------------------

trigger httpClient_Connection::again()
{
    trigger t;
    t.runAgain = true;
    return t;
}

// The trigger names the socket held at the time of the call, so the states build it anew on every
// call.
trigger httpClient_Connection::waitingToRead() const
{
    trigger t;
    watch(t.readFds);
    return t;
}

trigger httpClient_Connection::waitingToWrite() const
{
    trigger t;
    watch(t.writeFds);
    return t;
}

trigger httpClient_Connection::requestState(const message_t &message, const trigger &waiting, const char *signature,
                                            const enterStep_t &enter, const sliceStep_t &slice)
{
    refPtr<httpClient_RequestState> rs;
    // Without a front request a state has nothing to work on, so a time slice sends the machine
    // back to idle.
    if (!m_requests.front(rs)) {
        return message.isTimeSlice() ? goTo(&httpClient_Connection::idleState) : waiting;
    }
    // Enter steps run outside the try block below. When a slice switches states, though, the enter
    // call is nested in that slice, so an exception from it is caught there and fails the request.
    if (message.isEnter()) {
        if (enter) {
            enter(*rs);
        }
        return waiting;
    }
    // Exit and stop messages do no work in these states.
    if (!message.isTimeSlice()) {
        return waiting;
    }
    // Slices report every failure by throwing; turning that into fail() here keeps exceptions away
    // from the runner and gives all of them the same retry handling.
    try {
        return slice(*rs);
    } catch (const std::exception &e) {
        return fail(e.what());
    } catch (...) {
        // The chunked-body state's text alone ends with a full stop.
        return fail(std::string(signature) +
                    (signature == sigChunked ? " - Unknown exception." : " - Unknown exception"));
    }
}

trigger httpClient_Connection::startState(const message_t &message)
{
    if (message.isTimeSlice()) {
        return goTo(&httpClient_Connection::idleState);
    }
    return again();
}

// An empty queue also returns again(), so a newly queued request is noticed on a later slice. A
// request awaiting its retry is still in the queue and is picked up here as well.
trigger httpClient_Connection::idleState(const message_t &message)
{
    if (message.isTimeSlice() && !m_requests.empty()) {
        return goTo(&httpClient_Connection::establishConnectionState);
    }
    return again();
}

trigger httpClient_Connection::establishConnectionState(const message_t &message)
{
    const auto enter = [](httpClient_RequestState &rs) { rs.m_startTime = clockMs(); };
    return requestState(message, again(), sigEstablish, enter, [this](httpClient_RequestState &rs) {
        checkContinue(rs);
        // The connection was left open after the previous response, so it is used again.
        if (m_connected) {
            return goTo(&httpClient_Connection::sendRequestState);
        }
        reportStatus("Connecting");
        in_addr parsed{};
        if (inet_pton(AF_INET, m_host.m_address.c_str(), &parsed) != 1) {
            // inet_addr would turn such a text into 255.255.255.255.
            throw std::runtime_error(socketOps::errMsg(EINVAL));
        }
        if (socketOps::connectTCP(m_socket, m_host.m_address, m_host.m_port) == 0) {
            m_connected = true;
            return goTo(&httpClient_Connection::sendRequestState);
        }
        const int errorNumber = socketOps::lastSocketError();
        // The usual outcome on a non-blocking socket: the connect goes on in the background and
        // the next state follows it.
        if (errorNumber == EINPROGRESS || errorNumber == EAGAIN) {
            return goTo(&httpClient_Connection::waitingForConnectionState);
        }
        throw std::runtime_error(socketOps::errMsg(errorNumber));
    });
}

// There is no enter step, so the time set in establishConnectionState keeps running and the
// connect timeout covers the whole connect. Status 2 means connected and 1 still under way; any
// other value fails with the text the call supplied. A socket becomes writable when its connect
// ends, hence the wait for writing.
trigger httpClient_Connection::waitingForConnectionState(const message_t &message)
{
    return requestState(message, again(), sigWaiting, nullptr, [this](httpClient_RequestState &rs) {
        checkContinue(rs);
        checkTime(rs, "Connect timeout");
        std::string errorText;
        switch (socketOps::nonBlockConnectStatus(m_socket, errorText)) {
        case 2:
            m_connected = true;
            return goTo(&httpClient_Connection::sendRequestState);
        case 1:
            return waitingToWrite();
        default:
            throw std::runtime_error(errorText);
        }
    });
}

trigger httpClient_Connection::sendRequestState(const message_t &message)
{
    const trigger waiting = waitingToWrite();
    const auto enter = [this](httpClient_RequestState &rs) {
        rs.m_startTime = clockMs();
        // The text is built and the sent count cleared for each attempt, so a retry sends the
        // request from its first byte.
        rs.m_requestText = rs.m_request->requestText();
        rs.m_sent = 0;
        reportStatus("Sending request");
    };
    return requestState(message, waiting, sigSend, enter, [this, &waiting](httpClient_RequestState &rs) {
        checkContinue(rs);
        checkTime(rs, "Timeout");
        const std::string &text = rs.m_requestText;
        // Send may take only part of the text. If 600 of 1000 bytes go out, m_sent is 600 and the
        // next slice offers the other 400; the slice after that finds nothing left and moves on to
        // the status line.
        if (rs.m_sent >= text.size()) {
            return goTo(&httpClient_Connection::readStatusLineState);
        }
        const size_t rest = text.size() - rs.m_sent;
        // MSG_NOSIGNAL: a peer that went away is an error of this request,
        // not a signal for the process.
        const ssize_t n = ::send(m_socket, text.data() + rs.m_sent, rest, MSG_NOSIGNAL);
        if (n < 0) {
            // Saved at once, before another call can change errno.
            const int errorNumber = errno;
            if (wouldBlock(errorNumber)) {
                return waiting;
            }
            throw std::runtime_error(socketOps::errMsg(errorNumber));
        }
        if (static_cast<size_t>(n) > rest) {
            throw std::runtime_error("Impossible socket send() error");
        }
        rs.m_sent += static_cast<size_t>(n);
        return waiting;
    });
}

trigger httpClient_Connection::readStatusLineState(const message_t &message)
{
    const trigger waiting = waitingToRead();
    const auto enter = [this](httpClient_RequestState &rs) {
        // A retry uses the same request state, so bytes of the broken attempt have to go before
        // the new response is read.
        rs.m_receiveBuffer.clear();
        rs.m_position = 0;
        reportStatus("Reading response status");
    };
    return requestState(message, waiting, sigStatus, enter, [this, &waiting](httpClient_RequestState &rs) {
        checkContinue(rs);
        checkTime(rs, "Timeout");
        const received r = receiveStep(rs);
        if (r.error) {
            throw std::runtime_error(socketOps::errMsg(r.errorNumber));
        }
        const std::string &buffer = rs.m_receiveBuffer;
        const size_t lineEnd = rs.m_position >= buffer.size() ? std::string::npos : findLineEnd(rs);
        if (lineEnd == std::string::npos) {
            if (r.closed) {
                throw std::runtime_error(prematureEnd);
            }
            return waiting;
        }
        // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, giving the version "HTTP/1.1",
        // status 404 and message "Not Found". A space beyond lineEnd belongs to a later line and
        // does not count. The status is only stored: a 404 reaches the response callback like a
        // 200.
        size_t p = rs.m_position;
        const size_t s1 = buffer.find(' ', p);
        if (s1 == std::string::npos || s1 > lineEnd) {
            throw std::runtime_error(badResponse);
        }
        const std::string version = buffer.substr(p, s1 - p);
        p = s1 + 1;
        const size_t s2 = buffer.find(' ', p);
        if (s2 == std::string::npos || s2 > lineEnd) {
            throw std::runtime_error(badResponse);
        }
        rs.m_response->m_version = version;
        rs.m_response->m_status = stringUtil::atoi(buffer.substr(p, s2 - p));
        p = s2 + 1;
        rs.m_response->m_message = buffer.substr(p, lineEnd - p);
        rs.m_position = lineEnd + 2;
        return goTo(&httpClient_Connection::readHeaderLineState);
    });
}

trigger httpClient_Connection::readHeaderLineState(const message_t &message)
{
    const trigger waiting = waitingToRead();
    const auto enter = [this](httpClient_RequestState &rs) {
        // The response object is shared by all attempts of a request, so headers from an earlier
        // one are dropped here.
        rs.m_response->m_headers.clear();
        rs.m_headerLines = 0;
        reportStatus("Reading response headers");
    };
    return requestState(message, waiting, sigHeader, enter, [this, &waiting](httpClient_RequestState &rs) {
        return readHeaderLines(rs) ? goTo(bodyStateFor(rs)) : waiting;
    });
}

trigger httpClient_Connection::readBodyState(const message_t &message)
{
    const trigger waiting = waitingToRead();
    const auto enter = [this](httpClient_RequestState &rs) {
        rs.m_response->m_body.clear();
        // Already checked by bodyStateFor.
        const std::string *length = findHeaderNoCase(rs.m_response->m_headers, "Content-Length");
        // Without a Content-Length the body runs until the server closes the connection.
        rs.m_lengthFlag = length != nullptr;
        rs.m_length = length ? stringUtil::atoi(*length) : 0;
        reportStatus("Reading response body (identity encoding)");
    };
    return requestState(message, waiting, sigBody, enter, [this, &waiting](httpClient_RequestState &rs) {
        checkContinue(rs);
        checkTime(rs, "Timeout");
        const received r = receiveStep(rs);
        const std::string &buffer = rs.m_receiveBuffer;
        const size_t available = buffer.size() - rs.m_position;
        if (rs.m_lengthFlag) {
            const size_t length = static_cast<size_t>(rs.m_length);
            // Tested before error and close, so a body that arrived in full counts even if the
            // connection ended in the same slice. With a length of 10 and 12 bytes available, the
            // first 10 become the body and the 2 extra ones cause the reset. A length of 0
            // completes at once.
            if (available >= length) {
                rs.m_response->m_body = buffer.substr(rs.m_position, length);
                rs.m_position += length;
                if (available > length) {
                    // Bytes beyond the declared body belong to no request we
                    // sent: the stream is out of step, start afresh.
                    resetSocket();
                }
                return goTo(&httpClient_Connection::requestCompleteState);
            }
            if (r.error) {
                throw std::runtime_error(socketOps::errMsg(r.errorNumber));
            }
            if (r.closed) {
                // A body cut short is no response.
                throw std::runtime_error(prematureEnd);
            }
            return waiting;
        }
        // No length was given, so the end of the connection marks the end of the body; a receive
        // error ends it too, and what has arrived is delivered. That connection is used up, hence
        // the reset.
        if (!r.error && !r.closed) {
            return waiting;
        }
        rs.m_response->m_body = buffer.substr(rs.m_position);
        rs.m_position = buffer.size();
        resetSocket();
        return goTo(&httpClient_Connection::requestCompleteState);
    });
}

trigger httpClient_Connection::readBodyChunkedState(const message_t &message)
{
    const trigger waiting = waitingToRead();
    const auto enter = [this](httpClient_RequestState &rs) {
        rs.m_response->m_body.clear();
        // In this state the flag means that a size line has been read and its data is still to be
        // taken.
        rs.m_lengthFlag = false;
        reportStatus("Reading response body (chunked encoding)");
    };
    return requestState(message, waiting, sigChunked, enter, [this, &waiting](httpClient_RequestState &rs) {
        checkContinue(rs);
        checkTime(rs, "Timeout");
        const received r = receiveStep(rs);
        const bool ended = r.closed || r.error;
        const std::string &buffer = rs.m_receiveBuffer;
        // Everything received is taken; what is missing still may come.
        const auto needMore = [&]() {
            // Called only when the buffer cannot supply the next piece, so chunks that arrived
            // together with the close are still used.
            if (ended) {
                throw std::runtime_error(prematureEnd);
            }
            return waiting;
        };
        if (rs.m_position >= buffer.size()) {
            return needMore();
        }
        // With "4" CRLF "Wiki" CRLF "0" CRLF, the size line gives 4 and moves the position to 3;
        // the CRLF expected at 7 is there, "Wiki" is appended and the position becomes 9; the size
        // 0 moves it to 12 and the trailers begin.
        while (rs.m_position < buffer.size()) {
            if (rs.m_lengthFlag) {
                const size_t length = static_cast<size_t>(rs.m_length);
                // A chunk is taken only when its data and the closing CRLF are both present, so no
                // part of it is ever appended twice.
                if (buffer.size() - rs.m_position < length + 2) {
                    return needMore();
                }
                if (buffer.compare(rs.m_position + length, 2, "\r\n") != 0) {
                    // The size line lied: what follows is not our framing.
                    throw std::runtime_error(badResponse);
                }
                rs.m_response->m_body.append(buffer, rs.m_position, length);
                rs.m_position += length + 2;
                rs.m_lengthFlag = false;
                continue;
            }
            const size_t lineEnd = findLineEnd(rs);
            if (lineEnd == std::string::npos) {
                return needMore();
            }
            // Anything after a semicolon is a chunk extension and is ignored: "1a;x=1" is a size
            // of 26.
            size_t sizeEnd = buffer.find(';', rs.m_position);
            if (sizeEnd == std::string::npos || sizeEnd > lineEnd) {
                sizeEnd = lineEnd;
            }
            const int64_t size =
                parseLength(stringUtil::stripWhitespace(buffer.substr(rs.m_position, sizeEnd - rs.m_position)), 16);
            rs.m_lengthFlag = true;
            rs.m_length = size;
            rs.m_position = lineEnd + 2;
            // The zero chunk ends the data. The loop has to be left here, since the lines that
            // follow are trailers and would be misread as chunk sizes.
            if (size == 0) {
                return goTo(&httpClient_Connection::entityTrailersState);
            }
        }
        return waiting;
    });
}

// There is no enter step because the trailers are added to the headers already collected,
// replacing values of the same name. If the blank line follows the zero chunk directly, the first
// slice completes the request.
trigger httpClient_Connection::entityTrailersState(const message_t &message)
{
    const trigger waiting = waitingToRead();
    return requestState(message, waiting, sigTrailers, nullptr, [this, &waiting](httpClient_RequestState &rs) {
        return readHeaderLines(rs) ? goTo(&httpClient_Connection::requestCompleteState) : waiting;
    });
}

trigger httpClient_Connection::requestCompleteState(const message_t &message)
{
    const trigger t = again();
    if (!message.isTimeSlice()) {
        return t;
    }
    refPtr<httpClient_RequestState> rs;
    if (m_requests.front(rs)) {
        if (rs->m_responseCallback) {
            try {
                // The request is still at the front of the queue while its callback runs, so a
                // request queued from within the callback waits behind it.
                rs->m_responseCallback(rs->m_request, rs->m_response, rs->m_userData);
            } catch (...) {
                // The request is finished either way; a throwing callback
                // must not take the runner thread down.
            }
        }
        const auto &headers = rs->m_response->m_headers;
        const auto connection = headers.find("Connection");
        if (connection != headers.end() && connection->second == "close") {
            // Clears m_connected, so the next request opens a new connection instead of sending
            // into one the server is closing.
            resetSocket();
        }
        m_requests.popFront();
    }
    return goTo(&httpClient_Connection::idleState);
}

// The work is done in the enter call, which runs inside fail(); the time slice that follows only
// returns to idle.
trigger httpClient_Connection::requestFailedState(const message_t &message)
{
    const trigger t = again();
    if (message.isTimeSlice()) {
        return goTo(&httpClient_Connection::idleState);
    }
    if (!message.isEnter()) {
        return t;
    }
    // A half-finished exchange cannot be resumed, so both a retry and the next request start on a
    // new connection.
    resetSocket();
    refPtr<httpClient_RequestState> rs;
    if (!m_requests.front(rs)) {
        return t;
    }
    rs->m_attempts += 1;
    try {
        // With a limit of 3, the first and second failures are reported as progress and the
        // request stays at the front, where idleState starts it again; the third goes to the error
        // callback. A limit of 0 or 1 allows a single attempt.
        if (rs->m_attempts < rs->m_attemptLimit) {
            if (rs->m_progressCallback) {
                rs->m_progressCallback(rs->m_request, m_errorText, rs->m_userData);
            }
            return t;
        }
        if (rs->m_errorCallback) {
            rs->m_errorCallback(rs->m_request, m_errorText, rs->m_userData);
        }
    } catch (...) {
        // As in requestCompleteState: the outcome stands.
    }
    // Outside the try block, so that an error callback that throws cannot keep a finished request
    // at the front and block those behind it.
    if (rs->m_attempts >= rs->m_attemptLimit) {
        m_requests.popFront();
    }
    return t;
}
