#pragma once
// How a weblet answers the requests of one path: a plain value copied in and
// out of the handler map, so a registration made while a request is served
// never touches the record that request uses.

#include <cstdint>
#include <functional>
#include <string>

#include "http/refPtr.h"
#include "runtime/socketOps.h"

class httpServer_RequestEntry;

class httpServer_handlerRecord {
public:
    enum kind_t {
        NO_HANDLER = 0,   // the lookup found nothing
        ASYNC = 1,        // queued on the listener, answered by another thread
        CALLBACK = 2,     // polled until it says the response is ready
        FILE_REPLY = 3,   // a whole file with a content type
        CONTENT = 4,      // a fixed body with a content type
        SOCKET = 5        // the callback takes the connection's socket over
    };

    // True once the entry's response is ready. Runs on the runner thread.
    typedef std::function<bool(refPtr<httpServer_RequestEntry>)> doneCallback_t;
    // Owns the socket from the call on. Runs on the runner thread.
    typedef std::function<void(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET)> socketCallback_t;

    httpServer_handlerRecord() = default;
    explicit httpServer_handlerRecord(uint64_t userWord) : m_kind(ASYNC), m_userWord(userWord) {}
    httpServer_handlerRecord(doneCallback_t done, uint64_t userWord)
        : m_kind(CALLBACK), m_doneCallback(std::move(done)), m_userWord(userWord) {}
    // kind FILE_REPLY (text is a file name) or CONTENT (text is the body).
    httpServer_handlerRecord(int kind, const std::string &contentType, const std::string &text)
        : m_kind(kind), m_contentType(contentType), m_fileNameOrContent(text) {}
    httpServer_handlerRecord(socketCallback_t socketCallback, uint64_t userWord)
        : m_kind(SOCKET), m_socketCallback(std::move(socketCallback)), m_userWord(userWord) {}

    int m_kind = NO_HANDLER;
    doneCallback_t m_doneCallback;
    socketCallback_t m_socketCallback;
    std::string m_contentType;
    std::string m_fileNameOrContent;
    uint64_t m_userWord = 0;
};
