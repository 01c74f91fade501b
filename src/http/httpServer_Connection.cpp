/*
 * Serves one accepted socket as a state machine that does not block on it: request line, headers,
 * plain or chunked body, handler, reply, and then either the next request or the close. Each state
 * takes a message, does its setup on enter and one step of work per time slice, and returns a
 * trigger that names descriptors to watch, asks to run again or reports the end. Input gathers in
 * m_input while m_readPosition marks how far it has been parsed; both carry over from state to
 * state. Failures in the reading, handling and sending states go through fail() to errorState and
 * closedState.
 */
#include "http/httpServer_Connection.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/types.h>

#include "http/fsm.h"
#include "http/httpServer_SocketListener.h"
#include "runtime/stringUtil.h"
#include "runtime/uniFile.h"
#include "runtime/urlUtils.h"

namespace {

// Prefix for error texts, so that m_errorText tells which state failed.
std::string signature(const char *state)
{
    return std::string("trigger httpServer_Connection::") + state +
           "(const httpServer_Connection::message_t&)";
}

const char badRequest[] = "Badly formed http request";

} // namespace

// Takes over the socket: closeSocket closes it unless a socket handler takes it away first. The
// listener is held by reference and used in dispatch, so it must outlive the connection.
httpServer_Connection::httpServer_Connection(socketOps::tSOCKET s, httpServer_SocketListener &listener)
    : m_socket(s), m_listener(listener)
{
    if (m_socket == -1) {
        throw std::logic_error(std::string("httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, "
                                           "httpServer_SocketListener&)") +
                               " - " + "Attempt to set nonblocking on invalid socket");
    }
    socketOps::setNonblockTHROW(m_socket, true);
}

httpServer_Connection::~httpServer_Connection()
{
    closeSocket();
}

// May be called repeatedly. The first call sets m_socket to -1, which turns the destructor's call
// after closedState into a no-op.
void httpServer_Connection::closeSocket()
{
    if (m_socket != -1) {
        socketOps::setNonblock(m_socket, false);
        socketOps::closeTCPSocket(m_socket);
    }
    m_socket = -1;
}

void httpServer_Connection::setState(state_t next)
{
    fsm<httpServer_Connection, trigger>::of(*this).setState(next);
}

// Common way out of a failed state. It asks to run again so that errorState gets its slice without
// waiting for the socket, which may have nothing more to report.
void httpServer_Connection::fail(trigger &t, const std::string &text)
{
    m_errorText = text;
    setState(&httpServer_Connection::errorState);
    t.runAgain = true;
}

// Counts the bytes received but not yet parsed. The comparison comes first because the subtraction
// is unsigned and would wrap if the position were past the end.
size_t httpServer_Connection::unconsumed() const
{
    return m_readPosition < m_input.size() ? static_cast<size_t>(m_input.size() - m_readPosition) : 0;
}

// Makes one recv() of at most 32768 bytes. If both flags come back false, either data was added or
// there was none yet; callers tell which from unconsumed().
httpServer_Connection::receiveResult httpServer_Connection::receive()
{
    receiveResult result;
    char block[32768];
    const ssize_t got = ::recv(m_socket, block, sizeof(block), 0);
    if (got < 0) {
        const int err = socketOps::lastSocketError();
        // These codes mean "nothing now, try later" on a nonblocking socket and must not end the
        // connection.
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINPROGRESS && err != EINTR) {
            result.hardError = true;
            result.errorNumber = err;
        }
    } else if (got == 0) {
        result.peerClosed = true;
    } else {
        m_input.append(block, static_cast<size_t>(got));
    }
    return result;
}

// Tries to find one whole line, reading once first. On true, lineEnd is the index of its "\r", and
// nothing has been consumed: the caller moves m_readPosition to lineEnd + 2. On false, lineEnd is
// untouched and the caller waits for more input. A line already buffered in full is still returned
// when the peer has closed.
bool httpServer_Connection::readLine(size_t &lineEnd)
{
    const receiveResult r = receive();
    if (r.hardError) {
        throw std::runtime_error(socketOps::errMsg(r.errorNumber));
    }
    if (unconsumed() == 0) {
        if (r.peerClosed) {
            throw std::runtime_error("Premature end of stream");
        }
        return false;
    }
    // The search starts again at the unparsed position each time, so a "\r\n" split between two
    // reads is still found.
    const size_t found = m_input.find("\r\n", static_cast<size_t>(m_readPosition));
    if (found == std::string::npos) {
        // A peer must not make the buffer grow without end by never ending
        // its line.
        if (unconsumed() > maxLineBytes) {
            throw std::runtime_error("Line too long");
        }
        if (r.peerClosed) {
            throw std::runtime_error("Premature end of stream");
        }
        return false;
    }
    // A long line can also arrive with its end in the same read, which the check on unfinished
    // lines does not see.
    if (found - m_readPosition > maxLineBytes) {
        throw std::runtime_error("Line too long");
    }
    lineEnd = found;
    return true;
}

trigger httpServer_Connection::startState(const message_t &m)
{
    trigger t;
    if (m.isTimeSlice()) {
        setState(&httpServer_Connection::readRequestLineState);
        t.runAgain = true;
    }
    return t;
}

trigger httpServer_Connection::readRequestLineState(const message_t &m)
{
    trigger t;
    // A requested close takes effect only between requests. The position stays 0 until a request
    // line has been parsed, so a request past that point is still answered. The socket itself is
    // closed by the destructor in this case.
    if (m_closeRequested && m_readPosition == 0) {
        t.done = true;
        return t;
    }
    try {
        // Each request, also a later one on a kept connection, gets a new entry, an empty buffer
        // and a header count of zero. A handler that still holds the previous entry is therefore
        // not disturbed.
        if (m.isEnter()) {
            m_entry = refPtr<httpServer_RequestEntry>(new httpServer_RequestEntry());
            socketOps::getPeerAddress(m_socket, m_entry->m_peerAddress, m_entry->m_peerPort);
            m_input.clear();
            m_readPosition = 0;
            m_headerLines = 0;
        } else if (m.isTimeSlice()) {
            // Named before reading, so an incomplete line leaves the trigger waiting for the
            // socket to become readable.
            t.readFds.push_back(m_socket);
            size_t lineEnd = 0;
            if (readLine(lineEnd)) {
                parseRequestLine(lineEnd);
                setState(&httpServer_Connection::readHeaderLineState);
                t.runAgain = true;
            }
        }
    } catch (const std::exception &e) {
        fail(t, signature("readRequestLineState") + " - " + e.what());
    } catch (...) {
        fail(t, signature("readRequestLineState") + " - " + "Unknown exception");
    }
    return t;
}

// Splits the line at its first two blanks. In "GET /a?x=1 HTTP/1.1" they stand at 3 and 10 and the
// line ends at 19, so the method is "GET", the URI "/a?x=1", the protocol "HTTP/1.1" and the next
// line starts at 21. The path becomes "/a", with the query parsed separately.
void httpServer_Connection::parseRequestLine(size_t lineEnd)
{
    httpServer_RequestEntry &entry = *m_entry;
    const size_t firstBlank = m_input.find(' ', static_cast<size_t>(m_readPosition));
    // The buffer may already hold header lines, so a blank found at or after lineEnd belongs to
    // them and not to this line.
    if (firstBlank == std::string::npos || firstBlank >= lineEnd) {
        throw std::runtime_error(badRequest);
    }
    entry.m_method = m_input.substr(static_cast<size_t>(m_readPosition), firstBlank - m_readPosition);
    m_readPosition = firstBlank + 1;

    const size_t secondBlank = m_input.find(' ', static_cast<size_t>(m_readPosition));
    if (secondBlank == std::string::npos || secondBlank >= lineEnd) {
        throw std::runtime_error(badRequest);
    }
    entry.m_uri = m_input.substr(static_cast<size_t>(m_readPosition), secondBlank - m_readPosition);
    entry.m_protocol = m_input.substr(secondBlank + 1, lineEnd - secondBlank - 1);
    m_readPosition = lineEnd + 2;

    const std::string &uri = entry.m_uri;
    if (uri.empty()) {
        throw std::runtime_error(std::string(badRequest) + ". Request URI empty");
    }
    std::string path;
    if (uri[0] == '/') {
        path = uri;
    } else {
        const size_t scheme = uri.find("://");
        if (scheme == std::string::npos) {
            throw std::runtime_error(std::string(badRequest) + ". Absolute URI missing protocol specifier.");
        }
        if (scheme + 3 >= uri.size()) {
            throw std::runtime_error(std::string(badRequest) + ". URI has no host after protocol specifier");
        }
        const size_t slash = uri.find('/', scheme + 3);
        if (slash == std::string::npos) {
            throw std::runtime_error(std::string(badRequest) + ". There is no path.");
        }
        path = uri.substr(slash);
    }

    entry.m_queryParameters.clear();
    // The path must lose its query before dispatch looks it up in the handler map. A "?" at the
    // very end is removed too, without any parameters being parsed.
    const size_t question = path.find('?');
    if (question != std::string::npos) {
        if (question + 1 < path.size()) {
            urlUtils::parseQuery(path.substr(question + 1), entry.m_queryParameters);
        }
        path.erase(question);
    }
    entry.m_path = path;
}

void httpServer_Connection::parseHeaderLine(size_t lineEnd)
{
    // Headers and trailers share this count, since it is reset only when a new request begins.
    if (++m_headerLines > maxHeaderLines) {
        throw std::runtime_error("Too many header lines");
    }
    // Only the first colon separates, so "Host: a:80" gives the name "host" and the value "a:80".
    const size_t colon = m_input.find(':', static_cast<size_t>(m_readPosition));
    if (colon == std::string::npos || colon >= lineEnd) {
        throw std::runtime_error(badRequest);
    }
    const std::string name = m_input.substr(static_cast<size_t>(m_readPosition), colon - m_readPosition);
    const std::string value = m_input.substr(colon + 1, lineEnd - colon - 1);
    // Names are stored in lower case because the lookups in this class ask for them that way. A
    // repeated name replaces the earlier value.
    m_entry->m_headers[stringUtil::toLower(stringUtil::stripWhitespace(name))] =
        stringUtil::stripWhitespace(value);
    m_readPosition = lineEnd + 2;
}

// Headers and chunked trailers share one form: lines up to a blank one.
// True once the blank line was taken; false while more input is needed.
bool httpServer_Connection::readHeaderLines()
{
    size_t lineEnd = 0;
    while (readLine(lineEnd)) {
        // A line that ends where it starts is the blank one closing the block.
        if (lineEnd != m_readPosition) {
            parseHeaderLine(lineEnd);
            continue;
        }
        m_readPosition = lineEnd + 2;
        return true;
    }
    return false;
}

trigger httpServer_Connection::readHeaderLineState(const message_t &m)
{
    trigger t;
    try {
        if (m.isEnter()) {
            m_entry->m_headers.clear();
        } else if (m.isTimeSlice()) {
            t.readFds.push_back(m_socket);
            if (readHeaderLines()) {
                const httpServer_RequestEntry &entry = *m_entry;
                const std::string encoding = stringUtil::toLower(entry.header("transfer-encoding"));
                // A transfer encoding other than "identity" is decided before any content length
                // is looked at, so a chunked request ignores that header. Encodings other than
                // "chunked" end the connection, because the end of such a body could not be found.
                if (entry.hasHeader("transfer-encoding") && encoding != "identity") {
                    if (encoding != "chunked") {
                        throw std::runtime_error("Unsupported transfer encoding (" +
                                                 entry.header("transfer-encoding") + ")");
                    }
                    setState(&httpServer_Connection::readBodyChunkedStartState);
                } else {
                    setState(&httpServer_Connection::readBodyState);
                }
                t.runAgain = true;
            }
        }
    } catch (const std::exception &e) {
        fail(t, signature("readHeaderLineState") + " - " + e.what());
    } catch (...) {
        fail(t, signature("readHeaderLineState") + " - " + "Unknown exception");
    }
    return t;
}

trigger httpServer_Connection::readBodyState(const message_t &m)
{
    trigger t;
    try {
        if (m.isEnter()) {
            m_entry->m_body.clear();
            // A request without a content length has an empty body, so the first slice completes
            // it whatever receive() reports.
            m_entry->m_pendingLength = 0;
            if (m_entry->hasHeader("content-length")) {
                m_entry->m_pendingLength = stringUtil::atoi(m_entry->header("content-length"));
            }
        } else if (m.isTimeSlice()) {
            t.readFds.push_back(m_socket);
            const int64_t pending = m_entry->m_pendingLength;
            // A negative length could never be met; a huge one would let the
            // peer fill memory.
            if (pending < 0) {
                throw std::runtime_error("Bad content length");
            }
            if (pending > maxBodyBytes) {
                throw std::runtime_error("Request body too large");
            }
            const receiveResult r = receive();
            // Bytes that came along with the headers count as well: for a length of 10 with 4
            // already buffered, 6 more are enough. The signed length was checked above, as a
            // negative one would turn into a huge number in this cast. Socket errors and a close
            // matter only while the body is incomplete.
            if (static_cast<uint64_t>(unconsumed()) >= static_cast<uint64_t>(pending)) {
                m_entry->m_body = m_input.substr(static_cast<size_t>(m_readPosition), static_cast<size_t>(pending));
                m_readPosition += static_cast<uint64_t>(pending);
                setState(&httpServer_Connection::requestCompleteState);
                t.runAgain = true;
            } else if (r.hardError) {
                throw std::runtime_error(socketOps::errMsg(r.errorNumber));
            } else if (r.peerClosed) {
                throw std::runtime_error("Premature socket close");
            }
        }
    } catch (const std::exception &e) {
        fail(t, e.what());
    } catch (...) {
        fail(t, signature("readBodyState") + " - " + " - Unknown exception");
    }
    return t;
}

// Clears the body once, ahead of the first chunk. The size state cannot do that, because it is
// entered again for each chunk and would throw away what was gathered.
trigger httpServer_Connection::readBodyChunkedStartState(const message_t &m)
{
    trigger t;
    if (m.isEnter()) {
        m_entry->m_body.clear();
    } else if (m.isTimeSlice()) {
        setState(&httpServer_Connection::readBodyChunkedSizeState);
        t.runAgain = true;
    }
    return t;
}

trigger httpServer_Connection::readBodyChunkedSizeState(const message_t &m)
{
    trigger t;
    try {
        if (m.isEnter()) {
            m_entry->m_pendingLength = 0;
        } else if (m.isTimeSlice()) {
            t.readFds.push_back(m_socket);
            size_t lineEnd = 0;
            if (readLine(lineEnd)) {
                std::string sizeText = m_input.substr(static_cast<size_t>(m_readPosition), lineEnd - m_readPosition);
                // A chunk extension after ";" is ignored: "1A;name=x" is read as hexadecimal 1A, a
                // chunk of 26 bytes.
                const size_t semicolon = sizeText.find(';');
                if (semicolon != std::string::npos) {
                    sizeText.erase(semicolon);
                }
                sizeText = stringUtil::stripWhitespace(sizeText);
                // strtol() sets errno only on failure, so a value left from an earlier call would
                // look like an overflow.
                errno = 0;
                const long size = std::strtol(sizeText.c_str(), nullptr, 16);
                // The whole body, not just one chunk, stays within the bound.
                if (size < 0 || errno == ERANGE ||
                    size > maxBodyBytes - static_cast<int64_t>(m_entry->m_body.size())) {
                    throw std::runtime_error("Bad chunk size");
                }
                m_readPosition = lineEnd + 2;
                m_entry->m_pendingLength = size;
                // A chunk of size zero ends the body and leads to the trailers; any other size
                // leads to the chunk's data.
                setState(size != 0 ? &httpServer_Connection::readBodyChunkedContentState
                                   : &httpServer_Connection::readBodyChunkedTrailersState);
                t.runAgain = true;
            }
        }
    } catch (const std::exception &e) {
        fail(t, e.what());
    } catch (...) {
        fail(t, signature("readBodyChunkedSizeState") + " - " + " - Unknown exception.");
    }
    return t;
}

trigger httpServer_Connection::readBodyChunkedContentState(const message_t &m)
{
    trigger t;
    try {
        if (m.isTimeSlice()) {
            t.readFds.push_back(m_socket);
            const receiveResult r = receive();
            const uint64_t pending = static_cast<uint64_t>(m_entry->m_pendingLength);
            // Waits for the data and the "\r\n" after it together. A chunk of 26 bytes needs 28
            // unconsumed ones: 26 go to the body and the position moves by 28, to the start of the
            // next size line.
            if (static_cast<uint64_t>(unconsumed()) >= pending + 2) {
                m_entry->m_body.append(m_input, static_cast<size_t>(m_readPosition), static_cast<size_t>(pending));
                m_readPosition += pending + 2;
                setState(&httpServer_Connection::readBodyChunkedSizeState);
                t.runAgain = true;
            } else if (r.hardError) {
                throw std::runtime_error(socketOps::errMsg(r.errorNumber));
            } else if (r.peerClosed) {
                throw std::runtime_error("Premature end of stream");
            }
        }
    } catch (const std::exception &e) {
        fail(t, e.what());
    } catch (...) {
        fail(t, signature("readBodyChunkedContentState") + " - " + " - Unknown exception.");
    }
    return t;
}

// Trailers go into the same map as the headers, so a trailer replaces a header of the same name.
// With no trailers the blank line alone completes the request.
trigger httpServer_Connection::readBodyChunkedTrailersState(const message_t &m)
{
    trigger t;
    try {
        if (m.isTimeSlice()) {
            t.readFds.push_back(m_socket);
            if (readHeaderLines()) {
                setState(&httpServer_Connection::requestCompleteState);
                t.runAgain = true;
            }
        }
    } catch (const std::exception &e) {
        fail(t, signature("readBodyChunkedTrailersState") + " - " + e.what());
    } catch (...) {
        fail(t, signature("readBodyChunkedTrailersState") + " - " + "Unknown exception");
    }
    return t;
}

trigger httpServer_Connection::requestCompleteState(const message_t &m)
{
    trigger t;
    try {
        if (m.isEnter()) {
            // Cleared on enter only. The slices that follow may run dispatch several times for one
            // request, and a reply being built must survive that.
            m_entry->m_response.clear();
            m_entry->m_sendOffset = 0;
        } else if (m.isTimeSlice()) {
            dispatch(t);
        }
    } catch (const std::exception &e) {
        fail(t, signature("requestCompleteState") + " - " + e.what());
    } catch (...) {
        fail(t, signature("requestCompleteState") + " - " + "Unknown exception");
    }
    return t;
}

// Chooses the handler by path, falling back on the map's default, and either prepares the reply or
// waits for it. It runs again on each slice until the state changes, and looks the handler up anew
// each time.
void httpServer_Connection::dispatch(trigger &t)
{
    httpServer_handlerMap &map = m_listener.handlerMap();
    m_handler = map.get(m_entry->m_path);
    if (m_handler.m_kind == httpServer_handlerRecord::NO_HANDLER) {
        m_handler = map.getDefault();
    }
    m_entry->m_handlerWord = m_handler.m_userWord;

    switch (m_handler.m_kind) {
    case httpServer_handlerRecord::ASYNC:
        // The flag keeps a later slice from queueing the same entry twice. Until the answer is
        // ready the trigger watches the entry's response pipe instead of the client socket.
        if (!m_entry->m_queued) {
            m_entry->m_queued = true;
            t.readFds.push_back(m_entry->responseReadFd());
            m_listener.queueRequest(m_entry);
            return;
        }
        // 1 means the answer is complete and 0 that it is still being worked on. The zero timeout
        // keeps this thread from blocking on a slow handler.
        switch (m_entry->m_completion.tryWait(0)) {
        case 1:
            m_entry->drainResponsePipe();
            setState(&httpServer_Connection::sendResponseState);
            t.runAgain = true;
            return;
        case 0:
            t.readFds.push_back(m_entry->responseReadFd());
            return;
        default:
            throw std::runtime_error("Event object abandonded");
        }
    case httpServer_handlerRecord::CALLBACK:
        if (!m_handler.m_doneCallback) {
            throw std::runtime_error("Callback handler without a callback");
        }
        // A callback that returns false has not finished: the state stays the same and the
        // callback is called again on the next slice. It therefore has to cope with repeated calls
        // for one entry.
        if (m_handler.m_doneCallback(m_entry)) {
            setState(&httpServer_Connection::sendResponseState);
        }
        t.runAgain = true;
        return;
    case httpServer_handlerRecord::FILE_REPLY:
        setFileReply();
        break;
    case httpServer_handlerRecord::CONTENT:
        // The length is the stored content's size in bytes, so the client can find the end of the
        // reply on a connection that stays open.
        m_entry->m_response = "HTTP/1.1 200 OK\r\nContent-Type:" + m_handler.m_contentType +
                              "\r\nContent-Length:" + stringUtil::tos(m_handler.m_fileNameOrContent.size()) +
                              "\r\n\r\n" + m_handler.m_fileNameOrContent;
        break;
    case httpServer_handlerRecord::SOCKET:
        if (!m_handler.m_socketCallback) {
            throw std::runtime_error("Socket handler without a callback");
        }
        // The callback takes over the socket. Setting m_socket to -1 afterwards keeps closedState
        // and the destructor from closing a descriptor that now belongs to someone else. If the
        // callback throws, m_socket is still set and the error path closes it here.
        m_handler.m_socketCallback(m_entry, m_socket);
        m_socket = -1;
        setState(&httpServer_Connection::closedState);
        t.runAgain = true;
        return;
    // Also reached when neither the path nor the default yields a handler.
    default:
        setNotFoundReply();
        break;
    }
    setState(&httpServer_Connection::sendResponseState);
    t.runAgain = true;
}

void httpServer_Connection::setNotFoundReply()
{
    m_entry->m_response = httpServer_notFoundStatusLine + "Content-Type:text/html\r\nContent-Length:" +
                          stringUtil::tos(httpServer_notFoundPage.size()) + "\r\n\r\n" + httpServer_notFoundPage;
}

// Reads the whole file into memory and puts the reply header in front. A missing file, an
// unreadable one and an empty one all get the not-found page, as does any exception, so a file
// problem costs the client a page and not the connection.
void httpServer_Connection::setFileReply()
{
    try {
        const uniString::utf8 fileName(m_handler.m_fileNameOrContent);
        const size_t size = uniFile::fileExists(fileName) ? uniFile::fileSize(fileName) : 0;
        FILE *file = size != 0 ? uniFile::fopen(fileName, "rb") : nullptr;
        if (!file) {
            setNotFoundReply();
            return;
        }
        std::string data(size, '\0');
        const size_t got = std::fread(&data[0], 1, size, file);
        std::fclose(file);
        // The file may have shrunk since its size was taken. Cutting the data to what was read
        // keeps Content-Length equal to the bytes that follow.
        data.resize(got);
        m_entry->m_response = "HTTP/1.1 200 OK\r\nContent-Type:" + m_handler.m_contentType +
                              "\r\nContent-Length:" + stringUtil::tos(got) + "\r\n\r\n" + data;
    } catch (...) {
        setNotFoundReply();
    }
}

// An explicit "keep-alive" holds the connection open for any protocol. Without it, "HTTP/1.0"
// closes, and other protocols stay open unless the header says "close". So HTTP/1.1 with no
// Connection header stays open, and with "Close" it ends, since the value is compared in lower
// case.
bool httpServer_Connection::keepAlive() const
{
    const httpServer_RequestEntry &entry = *m_entry;
    const std::string connection = stringUtil::toLower(entry.header("connection"));
    if (entry.hasHeader("connection") && connection == "keep-alive") {
        return true;
    }
    if (entry.m_protocol == "HTTP/1.0") {
        return false;
    }
    if (!entry.hasHeader("connection")) {
        return true;
    }
    return connection != "close";
}

// Sends at most one piece per slice and remembers the progress in m_sendOffset. If 60 of 100 bytes
// are accepted, the next slice offers the remaining 40. The slice that finds nothing left decides
// between the next request and the close.
trigger httpServer_Connection::sendResponseState(const message_t &m)
{
    trigger t;
    try {
        if (m.isEnter()) {
            m_entry->m_sendOffset = 0;
        } else if (m.isTimeSlice()) {
            t.writeFds.push_back(m_socket);
            const std::string &response = m_entry->m_response;
            if (m_entry->m_sendOffset < response.size()) {
                const size_t left = static_cast<size_t>(response.size() - m_entry->m_sendOffset);
                const int ask = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
                // No SIGPIPE for a peer that went away: that is an error here.
                const ssize_t sent = ::send(m_socket, response.data() + m_entry->m_sendOffset,
                                            static_cast<size_t>(ask), MSG_NOSIGNAL);
                if (sent < 0) {
                    const int err = socketOps::lastSocketError();
                    // A full send buffer is no failure: the offset stays put and the same bytes
                    // are offered again once the socket is writable.
                    if (err != EAGAIN && err != EWOULDBLOCK && err != EINPROGRESS && err != EINTR) {
                        throw std::runtime_error(socketOps::errMsg(err));
                    }
                } else if (sent > ask) {
                    throw std::runtime_error("Impossible socket send() error");
                } else {
                    m_entry->m_sendOffset += static_cast<uint64_t>(sent);
                }
            } else {
                // Going back to the request line state starts a new entry, so the finished one
                // must not be needed after this point.
                setState(keepAlive() ? &httpServer_Connection::readRequestLineState
                                     : &httpServer_Connection::closedState);
                t.runAgain = true;
            }
        }
    } catch (const std::exception &e) {
        fail(t, signature("sendResponseState") + " - " + e.what());
    } catch (...) {
        fail(t, signature("sendResponseState") + " - " + "Unknown exception");
    }
    return t;
}

// Sends the peer nothing; it only leads on to the close. The text stored by fail() stays in
// m_errorText.
trigger httpServer_Connection::errorState(const message_t &m)
{
    trigger t;
    if (m.isTimeSlice()) {
        setState(&httpServer_Connection::closedState);
        t.runAgain = true;
    }
    return t;
}

trigger httpServer_Connection::closedState(const message_t &m)
{
    trigger t;
    if (m.isTimeSlice()) {
        closeSocket();
        // Reports the end to whoever runs the time slices, after the socket has been closed. For a
        // socket given away to a handler, closeSocket finds -1 and does nothing.
        t.done = true;
    }
    return t;
}
