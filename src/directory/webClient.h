#pragma once
// A small asynchronous HTTP/1.1 client, the base of the directory clients.
// It has no thread of its own: it runs as a runnable on one network thread,
// sends the queued requests one at a time in queue order, one non-blocking
// step per time slice (the name look-up of the host included), and hands each completed 200 response to the subclass
// through gotResponse. A failure closes the connection and resends the front
// request, at once after an immediate_retry_exception, else after a wait;
// both count against `ypmaxretries`.
//
// Threads and locks: the states, the connections, the buffers and the
// response belong to the network thread that runs the client. Any thread may
// call queueRequest and queueEntries. m_queueLock is held only for queue
// work; the hooks (gotResponse,
// prepareRequest, gotFailure) always run without it, so that a subclass may
// hold its own locks while it queues. Lock order: the subclass's class lock,
// its instance lock, then m_queueLock.
// Ownership: the client owns its connection and the kept-alive ones and
// closes them in its destructor, and its name look-up with the resolver's
// sockets; the network thread owns and deletes the client.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/runnable.h"
#include "runtime/mutex.h"
#include "runtime/nameResolver.h"
#include "runtime/nullLock.h"
#include "runtime/pipeDrivenSignal.h"
#include "runtime/uniString.h"

class webClient : public runnable {
public:
    // Thrown from a state or a hook: close the connection and resend the
    // front request at once (any other standard exception waits first).
    class immediate_retry_exception : public std::runtime_error {
    public:
        explicit immediate_retry_exception(const std::string &message) : std::runtime_error(message) {}
    };

    typedef std::map<uniString::utf8, uniString::utf8> textMap;

    // Directory replies are small; a larger body (by Content-Length, by
    // chunks or until close) fails the attempt instead of filling memory.
    static constexpr size_t maxResponseBodyBytes = 1024 * 1024;

    enum method_t { GET = 0, POST = 1 };

    // One request; a plain record copied by value.
    struct request {
        int m_method = GET;
        uniString::utf8 m_host;
        int m_port = 80;
        uniString::utf8 m_path = "/";
        textMap m_query; // sent in ascending byte order of the names
        std::vector<uint8_t> m_body;
        uniString::utf8 m_contentType;
        int m_retryCounter = 0; // attempts that failed so far
        bool m_keepAlive = false;
        int m_key = 0;     // the subclass's number for the request
        int m_command = 0; // the subclass's request type

        // Clears `out`, then writes the request line, headers and body.
        void toRequest(std::vector<uint8_t> &out) const;
    };

    struct response {
        int m_resultCode = 0; // 0 until the status line is read
        uniString::utf8 m_reason;
        textMap m_headers;  // names lower-cased
        textMap m_trailers; // names lower-cased
        std::vector<uint8_t> m_body;
    };

    // Throws the pipe's runtime error when no wake-up channel can be made.
    explicit webClient(const uniString::utf8 &logPrefix);
    ~webClient() override;
    webClient(const webClient &) = delete;
    webClient &operator=(const webClient &) = delete;

    timeSliceResult timeSlice() override;

    // Any thread; never blocks on the network.
    void queueRequest(const request &r);
    // Queued requests, the one in progress included. Any thread.
    size_t queueEntries();

    static std::string queryString(const textMap &query);
    static uniString::utf8 hostPortKey(const uniString::utf8 &host, int port);
    // "http://" + host + ":" + port + path, without the query.
    static uniString::utf8 requestURL(const request &r);
    // Points `r` at a redirect target; throws the runtime error
    // prefix + " Parse error in url (" + url + ")".
    static void retargetRequest(const uniString::utf8 &url, request &r, const uniString::utf8 &prefix);
    static uniString::utf8 headersToString(const textMap &headers);
    static uniString::utf8 responseToString(const response &r);

    // Test seam: the pause after a failure that is not an immediate retry
    // (60 seconds unless changed). Call before the client is scheduled.
    void setRetryWaitSeconds(int seconds) { m_retryWaitSeconds = seconds; }

protected:
    // Called without the queue lock, on the network thread. gotResponse gets
    // every 200 response; throwing from it resends the request (at once for
    // an immediate_retry_exception, else after the wait).
    virtual void gotResponse(const request &r, const response &resp);
    // Called on the copy that this attempt sends, just before it is
    // serialised.
    virtual void prepareRequest(request &r);
    // Called once when a request is dropped after its retries.
    virtual void gotFailure(const request &r);

    const uniString::utf8 &logPrefix() const { return m_logPrefix; }

private:
    typedef timeSliceResult (webClient::*state_t)();

    // Request states, in the order a request goes.
    timeSliceResult state_Idle();
    timeSliceResult state_StartRequest();
    timeSliceResult state_Resolve();
    timeSliceResult state_ResolveWait();
    timeSliceResult state_Connect();
    timeSliceResult state_ConnectWait();
    timeSliceResult state_SendRequest();
    timeSliceResult state_Wait();
    // Response states (webClient_response.cpp).
    timeSliceResult state_ParseHeader();
    timeSliceResult state_GetBody();
    timeSliceResult state_GetChunkSize();
    timeSliceResult state_GetChunkData();
    timeSliceResult state_GetChunkTerminator();
    timeSliceResult state_GetChunkTrailer();
    timeSliceResult state_ResponseComplete();

    // Reads the next line of the response into m_lineBuffer; false, with
    // the wait in `result`, while it is not whole.
    bool readLine(timeSliceResult &result);
    // Shared by the two body states: receives until m_remaining is 0 or
    // the socket would block; true when the body part is complete.
    bool receiveBody(timeSliceResult &result, bool closeEndsBody);
    void endOfHeaders();
    void raiseRetryCount();

    // Makes the connection of host:port the current one: the one just
    // connected, or one kept alive since an earlier request. False when
    // there is none.
    bool findConnection(const uniString::utf8 &host, int port);
    // Keeps the current connection for the next request to its server.
    void keepConnection();
    void closeConnection();

    // The current connection: open from the connect until the request ends
    // (or is kept alive).
    connection m_conn;
    // Connections kept alive between requests, by host:port; the one in use
    // is taken out.
    std::map<uniString::utf8, connection> m_keptAlive;
    uniString::utf8 m_currentHost;
    addressLookUp m_lookUp;
    std::string m_resolvedAddress;
    int m_currentPort = 0;

    uniString::utf8 m_lineBuffer;
    response m_response;

    // Steady milliseconds: the end of the look-up or connect in progress (0:
    // no limit), and of the pause after a failure.
    int64_t m_connectDeadline = 0;
    int64_t m_retryAt = 0;
    int m_retryWaitSeconds = 60;

    state_t m_state;

    const uniString::utf8 m_logPrefix;

    Zorvek_namespace::mutex m_queueLock;
    std::deque<request> m_requestQueue GUARDED_BY(m_queueLock);
    pipeDrivenSignal<nullLock> m_wakeSignal GUARDED_BY(m_queueLock);

    int m_redirectCount = 0;
    int m_remaining = 0;
};
