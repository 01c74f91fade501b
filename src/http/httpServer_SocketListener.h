#pragma once
// One listening socket of the embedded HTTP server, run as a
// refCountedTimeSlicer<httpServer_SocketListener, trigger> by an
// httpServer_Runner. It accepts connections, admits peers by its white and
// black address lists, time-slices the connections it accepted and owns the
// handler map of its weblets and the queue of requests that wait for an
// asynchronous handler.
//
// Threads: the runner thread alone calls the states and reaches the
// connections (and the destructor, which closes the listening socket and
// every connection's socket). Other threads may use the handler map (its own
// lock), the request queue (its own lock) and the address lists (m_listsLock).

#include <cstdint>
#include <string>
#include <vector>

#include "http/fsmMessage.h"
#include "http/httpServer_Connection.h"
#include "http/httpServer_RequestEntry.h"
#include "http/httpServer_handlerMap.h"
#include "http/lockedQueue.h"
#include "http/refCountedTimeSlicer.h"
#include "http/refPtr.h"
#include "http/trigger.h"
#include "runtime/event.h"
#include "runtime/mutex.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

// A peer matches an entry when each of the four dotted parts of the entry is
// "*" or the same text as the peer's part. Ports are not looked at. Throws
// std::runtime_error for a peer address or an entry that is not four parts.
bool httpServer_addressMatches(const socketOps::endpoint &peer, const socketOps::endpoint &entry);

class httpServer_SocketListener {
public:
    typedef fsmMessage message_t;
    typedef std::vector<socketOps::endpoint> addressList;
    typedef refCountedTimeSlicer<httpServer_Connection, trigger> connection_t;

    httpServer_SocketListener(const socketOps::endpoint &where, const addressList &whiteList,
                              const addressList &blackList);
    httpServer_SocketListener(int port, const std::string &address, const addressList &whiteList,
                              const addressList &blackList);
    ~httpServer_SocketListener();
    httpServer_SocketListener(const httpServer_SocketListener &) = delete;
    httpServer_SocketListener &operator=(const httpServer_SocketListener &) = delete;

    void createSocket();
    void closeSocket();
    void resetSocket();
    void setNonblock(bool nonBlocking);
    void localEndpoint(socketOps::endpoint &local) const;
    const socketOps::endpoint &getEndpoint() const { return m_endpoint; }
    socketOps::tSOCKET socket() const { return m_socket; }
    // The text of the last failure; read it on the runner thread or once the
    // runner is gone.
    const std::string &errorText() const { return m_errorText; }

    bool isWhiteListed(const socketOps::endpoint &peer);
    bool isBlackListed(const socketOps::endpoint &peer);

    void sliceConnections(std::vector<int> &readFds, std::vector<int> &writeFds, bool &runAgain);
    size_t connectionCount() const { return m_connections.size(); }

    httpServer_handlerMap &handlerMap() { return m_handlerMap; }
    void setDefaultAsyncHandler(uint64_t userWord);
    void setDefaultCallbackHandler(httpServer_handlerRecord::doneCallback_t done, uint64_t userWord);
    void setDefaultFileHandler(const std::string &contentType, const uniString::utf8 &fileName);
    void setDefaultContentHandler(const std::string &contentType, const std::string &content);

    // Requests waiting for an asynchronous handler, oldest first.
    void queueRequest(refPtr<httpServer_RequestEntry> entry);
    bool requestQueueEmpty();
    // The oldest entry, removed; a null refPtr when none waits.
    refPtr<httpServer_RequestEntry> popRequest();
    // Set (auto-reset) each time a request is queued; workers may wait on it.
    event &queueEvent() { return m_queueEvent; }

    trigger startState(const message_t &m);
    trigger acceptWaitState(const message_t &m);
    trigger errorState(const message_t &m);
    trigger drainState(const message_t &m);

private:
    typedef trigger (httpServer_SocketListener::*state_t)(const message_t &);
    void setState(state_t next);
    static bool listMatches(const addressList &list, const socketOps::endpoint &peer);
    bool admits(const socketOps::endpoint &peer);

    httpServer_handlerMap m_handlerMap;
    socketOps::endpoint m_endpoint;
    socketOps::tSOCKET m_socket = -1;
    std::string m_errorText;
    Zorvek_namespace::mutex m_listsLock;
    addressList m_whiteList GUARDED_BY(m_listsLock);
    addressList m_blackList GUARDED_BY(m_listsLock);
    lockedQueue<refPtr<httpServer_RequestEntry>> m_requestQueue;
    event m_queueEvent{false};
    std::vector<refPtr<connection_t>> m_connections;
};
