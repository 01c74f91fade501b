#pragma once
// One client connection of the embedded HTTP/1.1 client: one host and port,
// one non-blocking socket kept open from one request to the next, and a queue
// of requests worked through in order. Runs as
// refCountedTimeSlicer<httpClient_Connection, trigger> on an
// httpClient_Runner.
//
// Threads: any thread may call queueRequest, which touches only the host
// (fixed at construction) and the request queue (guarded by the queue's own
// mutex). The socket, the states and the error text belong to the runner
// thread, or to a thread holding that runner's list lock. Every callback
// runs on the runner thread under the list lock. The connection closes its
// own socket; request states still queued go with it, without callbacks.
//
// Everything the server sends is bounded before it is kept: a line longer
// than maxLineBytes, more than maxHeaderLines header and trailer lines, or
// more than maxResponseBytes received for one response fail the request.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "http/fsmMessage.h"
#include "http/httpClient_Request.h"
#include "http/httpClient_RequestResponseEntry.h"
#include "http/httpClient_hostAddress.h"
#include "http/lockedQueue.h"
#include "http/refCountBaseMT.h"
#include "http/refPtr.h"
#include "http/trigger.h"
#include "runtime/socketOps.h"

class httpClient_Connection {
public:
    typedef fsmMessage message_t;
    typedef void (*responseCallback_t)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void *);
    typedef void (*textCallback_t)(refPtr<httpClient_Request>, const std::string &, void *);
    typedef bool (*continueCheck_t)(refPtr<httpClient_Request>, void *);

    static constexpr size_t maxLineBytes = 8192;
    static constexpr size_t maxHeaderLines = 100;
    static constexpr size_t maxResponseBytes = 16 * 1024 * 1024;
    static constexpr size_t recvChunkBytes = 32768;

    // One queued request and its progress; touched only by the runner
    // thread once queued.
    class httpClient_RequestState : public refCountBaseMT {
    public:
        int m_timeoutMs = 0; // 0 = no limit
        uint32_t m_startTime = 0;
        int m_attempts = 0;
        int m_attemptLimit = 1;
        std::string m_requestText;
        size_t m_sent = 0;
        std::string m_receiveBuffer;
        size_t m_position = 0;
        refPtr<httpClient_RequestResponseEntry> m_response;
        refPtr<httpClient_Request> m_request;
        bool m_lengthFlag = false;
        int64_t m_length = 0;
        size_t m_headerLines = 0;
        textCallback_t m_errorCallback = nullptr;
        textCallback_t m_progressCallback = nullptr;
        responseCallback_t m_responseCallback = nullptr;
        continueCheck_t m_continueCheck = nullptr;
        void *m_userData = nullptr;
    };

    explicit httpClient_Connection(const httpClient_hostAddress &host);
    ~httpClient_Connection();
    httpClient_Connection(const httpClient_Connection &) = delete;
    httpClient_Connection &operator=(const httpClient_Connection &) = delete;

    const httpClient_hostAddress &host() const { return m_host; }
    socketOps::tSOCKET socket() const { return m_socket; }
    bool connected() const { return m_connected; }
    const std::string &errorText() const { return m_errorText; }
    bool queueEmpty() { return m_requests.empty(); }

    void setNonblock(bool nonBlocking);
    void createSocket();
    void closeSocket();
    void resetSocket();
    void reportStatus(const std::string &text);

    // Each returns its request. A request for another host or port throws
    // std::runtime_error and is not queued. Form 3 answers through the
    // request's own response queue.
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, responseCallback_t onResponse,
                                            textCallback_t onError, textCallback_t onProgress,
                                            continueCheck_t keepGoing, void *userData);
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, responseCallback_t onResponse,
                                            textCallback_t onError, textCallback_t onProgress, void *userData);
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request);

    // The states, in the order the wire goes.
    trigger startState(const message_t &message);
    trigger idleState(const message_t &message);
    trigger establishConnectionState(const message_t &message);
    trigger waitingForConnectionState(const message_t &message);
    trigger sendRequestState(const message_t &message);
    trigger readStatusLineState(const message_t &message);
    trigger readHeaderLineState(const message_t &message);
    trigger readBodyState(const message_t &message);
    trigger readBodyChunkedState(const message_t &message);
    trigger entityTrailersState(const message_t &message);
    trigger requestCompleteState(const message_t &message);
    trigger requestFailedState(const message_t &message);

    // Milliseconds of the wall clock, cut to 32 bits.
    static uint32_t clockMs();

private:
    typedef trigger (httpClient_Connection::*state_t)(const message_t &);

    struct received {
        bool closed = false;
        bool error = false;
        int errorNumber = 0;
    };

    refPtr<httpClient_Request> queueChecked(const char *signature, refPtr<httpClient_Request> request,
                                            responseCallback_t onResponse, textCallback_t onError,
                                            textCallback_t onProgress, continueCheck_t keepGoing, void *userData,
                                            bool stateAsUserData);
    static bool alwaysContinue(refPtr<httpClient_Request>, void *);
    static void pushResponse(refPtr<httpClient_Request> request, refPtr<httpClient_RequestResponseEntry> response,
                             void *);
    static void pushProgress(refPtr<httpClient_Request> request, const std::string &text, void *);
    static void pushError(refPtr<httpClient_Request> request, const std::string &text, void *);

    typedef std::function<void(httpClient_RequestState &)> enterStep_t;
    typedef std::function<trigger(httpClient_RequestState &)> sliceStep_t;

    // The opening every request state shares: without a queued request a
    // time slice goes back to idle; entering the state runs `enter` (when
    // given); a time slice runs `slice`, and whatever it throws fails the
    // request. Every other call gets `waiting`.
    trigger requestState(const message_t &message, const trigger &waiting, const char *signature,
                         const enterStep_t &enter, const sliceStep_t &slice);
    static trigger again();
    trigger waitingToRead() const;
    trigger waitingToWrite() const;
    trigger goTo(state_t next);
    trigger fail(const std::string &text);
    void checkContinue(httpClient_RequestState &rs);
    void checkTime(httpClient_RequestState &rs, const char *timeoutText);
    received receiveStep(httpClient_RequestState &rs);
    size_t findLineEnd(const httpClient_RequestState &rs) const;
    void parseHeaderLine(httpClient_RequestState &rs, size_t lineEnd);
    bool readHeaderLines(httpClient_RequestState &rs);
    state_t bodyStateFor(httpClient_RequestState &rs);
    void watch(std::vector<int> &fds) const;

    httpClient_hostAddress m_host;
    socketOps::tSOCKET m_socket = -1;
    bool m_connected = false;
    std::string m_errorText;
    lockedQueue<refPtr<httpClient_RequestState>> m_requests;
};
