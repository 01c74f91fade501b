#pragma once
// One HTTP request of the embedded client, shared by reference count between
// its creator, the connection it is queued on and the callbacks.
//
// Everything but the response queue is set before the request is queued and
// read only by the runner thread afterwards. The response queue is written by
// the runner thread and read by a waiting thread; its own lock guards it,
// and the response event is set after every push.

#include <map>
#include <string>

#include "http/httpClient_RequestResponseEntry.h"
#include "http/httpClient_hostAddress.h"
#include "http/lockedQueue.h"
#include "http/refCountBaseMT.h"
#include "http/refCountedTimeSlicer.h"
#include "http/refPtr.h"
#include "http/trigger.h"
#include "runtime/event.h"
#include "runtime/urlInfo.h"

class httpClient_Connection;

class httpClient_Request : public refCountBaseMT {
public:
    typedef std::map<std::string, std::string> headerMap;
    typedef refPtr<refCountedTimeSlicer<httpClient_Connection, trigger>> connectionPtr;

    httpClient_Request(const std::string &host, const std::string &path);
    httpClient_Request(const std::string &host, int port, const std::string &path);
    httpClient_Request(const std::string &host, int port, const std::string &method, const std::string &path);
    httpClient_Request(const httpClient_hostAddress &host, int port, const std::string &method,
                       const std::string &path);
    httpClient_Request(const urlInfo &url, const std::string &method);
    ~httpClient_Request() override = default;

    const urlInfo &url() const { return m_url; }
    const std::string &method() const { return m_method; }
    int retryLimit() const { return m_retryLimit; }
    int timeoutMs() const { return m_timeoutMs; }
    const headerMap &headers() const { return m_headers; }
    const std::string &body() const { return m_body; }
    // The host and port the client compares and connects with.
    std::string host() const { return m_url.m_location.m_host.toStdString(); }
    int port() const;

    // Only before the request is queued.
    void setRetryLimit(int attempts) { m_retryLimit = attempts; }
    void setTimeoutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }
    void setHeader(const std::string &name, const std::string &value) { m_headers[name] = value; }
    void setBody(const std::string &body) { m_body = body; }

    // The bytes sent on the wire.
    std::string requestText() const;

    void pushResponse(refPtr<httpClient_RequestResponseEntry> entry);
    bool responsesEmpty();
    // The oldest entry, or null when there is none.
    refPtr<httpClient_RequestResponseEntry> takeResponse();

    // Queues this request on the connection and sleeps until its final
    // answer: the response is returned, an error is thrown as
    // std::runtime_error. Must not run on that connection's runner thread;
    // the request must already be held by a refPtr.
    refPtr<httpClient_RequestResponseEntry> waitForResponse(connectionPtr connection);

private:
    void setDefaults();

    urlInfo m_url;
    std::string m_method = "GET";
    int m_retryLimit = 1;
    int m_timeoutMs = 30000; // 0 = no limit
    headerMap m_headers;
    std::string m_body;

    lockedQueue<refPtr<httpClient_RequestResponseEntry>> m_responses;
    event m_responseEvent{false};
};

// A GET-style request of the given method for the record's host and port.
refPtr<httpClient_Request> httpClient_makeRequest(const httpClient_hostAddress &host, const std::string &method,
                                                  const std::string &path);
