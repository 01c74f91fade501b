#pragma once
// Serves one accepted connection of an httpServer_SocketListener: reads the
// requests one after the other, lets the weblet of each path answer, sends
// the response and waits for the next request or closes. Run as a
// refCountedTimeSlicer<httpServer_Connection, trigger> held by its listener;
// only the listener's runner thread calls it, so nothing here is locked.
// The connection owns its socket and closes it when it goes, unless a socket
// weblet took it over.
//
// Every length a peer controls is bounded: a line, the number of header
// lines and the body. A request that breaks a bound, like any malformed
// request, ends the connection without a reply.

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/fsmMessage.h"
#include "http/httpServer_RequestEntry.h"
#include "http/httpServer_handlerRecord.h"
#include "http/refPtr.h"
#include "http/trigger.h"
#include "runtime/socketOps.h"

class httpServer_SocketListener;

class httpServer_Connection {
public:
    typedef fsmMessage message_t;
    typedef trigger (httpServer_Connection::*state_t)(const message_t &);

    // Bounds on what a peer may send in one request.
    static const size_t maxLineBytes = 8192;
    static const size_t maxHeaderLines = 100;
    static const int64_t maxBodyBytes = 16 * 1024 * 1024;

    httpServer_Connection(socketOps::tSOCKET s, httpServer_SocketListener &listener);
    ~httpServer_Connection();
    httpServer_Connection(const httpServer_Connection &) = delete;
    httpServer_Connection &operator=(const httpServer_Connection &) = delete;

    void closeSocket();
    // Set by the listener's drain: end instead of waiting for a new request.
    void requestClose() { m_closeRequested = true; }

    const std::string &errorText() const { return m_errorText; }
    socketOps::tSOCKET socket() const { return m_socket; }

    // States, in the order the wire goes.
    trigger startState(const message_t &m);
    trigger readRequestLineState(const message_t &m);
    trigger readHeaderLineState(const message_t &m);
    trigger readBodyState(const message_t &m);
    trigger readBodyChunkedStartState(const message_t &m);
    trigger readBodyChunkedSizeState(const message_t &m);
    trigger readBodyChunkedContentState(const message_t &m);
    trigger readBodyChunkedTrailersState(const message_t &m);
    trigger requestCompleteState(const message_t &m);
    trigger sendResponseState(const message_t &m);
    trigger errorState(const message_t &m);
    trigger closedState(const message_t &m);

private:
    struct receiveResult {
        bool hardError = false;
        int errorNumber = 0;
        bool peerClosed = false;
    };

    receiveResult receive();
    // True when a whole line (ending in CR LF) starts at the read position;
    // lineEnd is then the index of its CR.
    bool readLine(size_t &lineEnd);
    void parseRequestLine(size_t lineEnd);
    void parseHeaderLine(size_t lineEnd);
    bool readHeaderLines();
    void dispatch(trigger &t);
    void setNotFoundReply();
    void setFileReply();
    bool keepAlive() const;

    void setState(state_t next);
    void fail(trigger &t, const std::string &text);
    size_t unconsumed() const;

    socketOps::tSOCKET m_socket;
    std::string m_errorText;
    std::string m_input;
    uint64_t m_readPosition = 0;
    refPtr<httpServer_RequestEntry> m_entry;
    httpServer_handlerRecord m_handler;
    httpServer_SocketListener &m_listener;
    bool m_closeRequested = false;
    size_t m_headerLines = 0;
};
