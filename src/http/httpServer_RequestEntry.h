#pragma once
// One request and its response. The connection builds a new entry for every
// request and fills the request fields; the handler fills the response.
// Shared by reference count because an asynchronous handler may still hold
// it after its connection moved on.
//
// Threads: the runner thread owns every field, except that between
// httpServer_SocketListener::queueRequest and complete() an asynchronous
// handler's thread reads the request and writes the response. The runner
// reads the response only after it has seen the completion event, which is
// its own lock; the pipe only wakes the runner.

#include <cstdint>
#include <map>
#include <string>

#include "http/refCountBaseMT.h"
#include "runtime/event.h"
#include "runtime/urlUtils.h"

class httpServer_RequestEntry : public refCountBaseMT {
public:
    // Throws "httpServer_RequestEntry error creating response pipe".
    httpServer_RequestEntry();
    ~httpServer_RequestEntry() override;
    httpServer_RequestEntry(const httpServer_RequestEntry &) = delete;
    httpServer_RequestEntry &operator=(const httpServer_RequestEntry &) = delete;

    // The value of a header (give the name lower-cased), or an empty text.
    const std::string &header(const std::string &name) const;
    bool hasHeader(const std::string &name) const;

    // A 200 response with this body, then complete().
    void respond(const void *data, size_t length, const std::string &contentType);
    // Marks the response ready and wakes the runner. Call it once the
    // response is written in full.
    void complete();

    int responseReadFd() const { return m_responsePipe[0]; }
    // Takes back the byte complete() wrote.
    void drainResponsePipe();

    event m_completion{false};
    int m_responsePipe[2] = {-1, -1};
    std::string m_response;
    uint64_t m_sendOffset = 0;
    uint64_t m_handlerWord = 0;
    bool m_queued = false;
    std::string m_uri;
    std::string m_method;
    std::string m_protocol;
    std::string m_path;
    urlUtils::parameterList m_queryParameters;
    std::map<std::string, std::string> m_headers;
    std::string m_body;
    int64_t m_pendingLength = 0;
    std::string m_peerAddress;
    int m_peerPort = 0;
};
