/*
 * Listens on one TCP port, filters peers by address and drives the accepted connections, as a
 * state machine. Time slices lead from startState to acceptWaitState, which slices the connections
 * and then accepts at most one peer. An exception there leads to errorState, which reopens the
 * socket while the connections go on. A stop message leads to drainState, which finishes once no
 * connection is left. startState does not open the socket; that is left to an earlier
 * createSocket() call.
 */
#include "http/httpServer_SocketListener.h"

#include <stdexcept>
#include <sys/socket.h>

#include "http/fsm.h"
#include "http/sliceAll.h"
#include "runtime/stringUtil.h"

bool httpServer_addressMatches(const socketOps::endpoint &peer, const socketOps::endpoint &entry)
{
    const std::vector<std::string> peerParts = stringUtil::tokenize(peer.m_address, '.');
    const std::vector<std::string> entryParts = stringUtil::tokenize(entry.m_address, '.');
    if (peerParts.size() != 4) {
        throw std::runtime_error("Bad address format being tested against white or black list.");
    }
    if (entryParts.size() != 4) {
        throw std::runtime_error("Bad address format in white or black list.");
    }
    for (size_t i = 0; i < 4; ++i) {
        if (entryParts[i] != "*" && entryParts[i] != peerParts[i]) {
            return false;
        }
    }
    return true;
}

httpServer_SocketListener::httpServer_SocketListener(const socketOps::endpoint &where,
                                                     const addressList &whiteList,
                                                     const addressList &blackList)
    : m_endpoint(where), m_whiteList(whiteList), m_blackList(blackList)
{
    // Serves as the default until a setDefault...Handler() call replaces it. The page is a global
    // of another source file, so a listener must not be built during static initialisation.
    setDefaultContentHandler("text/html", httpServer_notFoundPage);
}

httpServer_SocketListener::httpServer_SocketListener(int port, const std::string &address,
                                                     const addressList &whiteList,
                                                     const addressList &blackList)
    : httpServer_SocketListener(socketOps::endpoint(address, port), whiteList, blackList)
{
}

httpServer_SocketListener::~httpServer_SocketListener()
{
    closeSocket();
    // Sockets are closed explicitly because another refPtr may keep a connection object alive
    // after this list is gone.
    for (auto &connection : m_connections) {
        connection->closeSocket();
    }
}

void httpServer_SocketListener::setState(state_t next)
{
    // The fsm wrapper keeps the current state, so the states work only on a listener built as a
    // refCountedTimeSlicer.
    fsm<httpServer_SocketListener, trigger>::of(*this).setState(next);
}

void httpServer_SocketListener::createSocket()
{
    if (m_socket != -1) {
        throw std::logic_error(std::string("void httpServer_SocketListener::createSocket()") + " - " +
                               " socket already exists");
    }
    try {
        m_socket = socketOps::createTCPSocketTHROW();
        const int on = 1;
        // Without this, bind can fail while old connections on the port linger in TIME_WAIT, which
        // matters when resetSocket() reopens the same endpoint.
        if (::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
            throw std::runtime_error(std::string("void httpServer_SocketListener::createSocket()") + " - " +
                                     " could not set socket address reuse becase " +
                                     socketOps::lastErrorMessage());
        }
        socketOps::bindTCPTHROW(m_socket, m_endpoint);
        socketOps::listenTHROW(m_socket, 10);
        // acceptWaitState tries to accept on each time slice, whether or not a peer waits; a
        // blocking socket could stall the runner thread and its other listeners.
        setNonblock(true);
    } catch (...) {
        // Puts m_socket back to -1, so a later createSocket() can try again after a failed bind or
        // listen.
        closeSocket();
        throw;
    }
}

void httpServer_SocketListener::closeSocket()
{
    if (m_socket != -1) {
        socketOps::setNonblock(m_socket, false);
        socketOps::closeTCPSocket(m_socket);
    }
    // Makes a repeated call do nothing: errorState closes on entry and again through
    // resetSocket().
    m_socket = -1;
}

void httpServer_SocketListener::resetSocket()
{
    closeSocket();
    createSocket();
}

void httpServer_SocketListener::setNonblock(bool nonBlocking)
{
    if (m_socket == -1) {
        throw std::logic_error("httpServer_SocketListener::setNonblock() - Attempt to set nonblocking on invalid socket");
    }
    socketOps::setNonblockTHROW(m_socket, nonBlocking);
}

// Asks the socket, not m_endpoint: with port 0 the system picks the port at bind, and m_endpoint
// still says 0.
void httpServer_SocketListener::localEndpoint(socketOps::endpoint &local) const
{
    socketOps::getSockAddressTHROW(m_socket, local);
}

bool httpServer_SocketListener::listMatches(const addressList &list, const socketOps::endpoint &peer)
{
    for (const auto &entry : list) {
        if (httpServer_addressMatches(peer, entry)) {
            return true;
        }
    }
    return false;
}

bool httpServer_SocketListener::isWhiteListed(const socketOps::endpoint &peer)
{
    stackLock guard(m_listsLock);
    return listMatches(m_whiteList, peer);
}

bool httpServer_SocketListener::isBlackListed(const socketOps::endpoint &peer)
{
    stackLock guard(m_listsLock);
    return listMatches(m_blackList, peer);
}

// A white-list entry only exempts a peer from the black list.
bool httpServer_SocketListener::admits(const socketOps::endpoint &peer)
{
    // A peer on both lists is admitted, and so is a peer on neither; only one that is on the black
    // list alone is refused.
    return isWhiteListed(peer) || !isBlackListed(peer);
}

void httpServer_SocketListener::sliceConnections(std::vector<int> &readFds, std::vector<int> &writeFds,
                                                 bool &runAgain)
{
    // sliceAll() has already run each connection until it waits or is finished, so none needs
    // another call at once.
    runAgain = false;
    sliceAll(m_connections, readFds, writeFds);
}

void httpServer_SocketListener::setDefaultAsyncHandler(uint64_t userWord)
{
    m_handlerMap.setDefault(httpServer_handlerRecord(userWord));
}

void httpServer_SocketListener::setDefaultCallbackHandler(httpServer_handlerRecord::doneCallback_t done,
                                                          uint64_t userWord)
{
    m_handlerMap.setDefault(httpServer_handlerRecord(std::move(done), userWord));
}

void httpServer_SocketListener::setDefaultFileHandler(const std::string &contentType,
                                                      const uniString::utf8 &fileName)
{
    m_handlerMap.setDefault(
        httpServer_handlerRecord(httpServer_handlerRecord::FILE_REPLY, contentType, fileName.toStdString()));
}

void httpServer_SocketListener::setDefaultContentHandler(const std::string &contentType,
                                                         const std::string &content)
{
    m_handlerMap.setDefault(httpServer_handlerRecord(httpServer_handlerRecord::CONTENT, contentType, content));
}

void httpServer_SocketListener::queueRequest(refPtr<httpServer_RequestEntry> entry)
{
    // The entry goes in before the event is set, so a woken worker can find it. Three requests
    // queued before a worker waits may give only one wake-up, so workers should pop until they get
    // a null refPtr.
    m_requestQueue.pushBack(entry);
    m_queueEvent.set();
}

bool httpServer_SocketListener::requestQueueEmpty()
{
    return m_requestQueue.empty();
}

refPtr<httpServer_RequestEntry> httpServer_SocketListener::popRequest()
{
    refPtr<httpServer_RequestEntry> oldest;
    // Checks and removes under one lock, so two workers cannot get the same entry; on an empty
    // queue oldest stays null.
    m_requestQueue.takeFront(oldest);
    return oldest;
}

trigger httpServer_SocketListener::startState(const message_t &m)
{
    trigger t;
    if (m.isTimeSlice()) {
        setState(&httpServer_SocketListener::acceptWaitState);
    }
    // Lets acceptWaitState run in the same pass; otherwise the runner would go to poll() without
    // this listener's socket.
    t.runAgain = true;
    return t;
}

trigger httpServer_SocketListener::acceptWaitState(const message_t &m)
{
    trigger t;
    if (m.isStop()) {
        setState(&httpServer_SocketListener::drainState);
    }
    if (!m.isTimeSlice()) {
        t.runAgain = true;
        return t;
    }
    socketOps::tSOCKET accepted = -1;
    try {
        sliceConnections(t.readFds, t.writeFds, t.runAgain);
        socketOps::endpoint peer;
        accepted = socketOps::acceptTCPTHROW(m_socket, peer, true);
        if (accepted != -1) {
            if (admits(peer)) {
                refPtr<connection_t> connection(new connection_t(accepted, *this));
                // The connection holds the descriptor now, so the catch blocks below must not
                // close it too.
                accepted = -1;
                m_connections.push_back(connection);
                // Another slice follows before poll(), so the new connection can name its
                // descriptors and the next waiting peer is accepted. The descriptors in this
                // trigger are discarded and gathered afresh.
                t.runAgain = true;
            } else {
                socketOps::closeAndResetSocket(accepted);
            }
        }
        t.readFds.push_back(m_socket);
    } catch (const std::exception &e) {
        socketOps::closeAndResetSocket(accepted);
        m_errorText = e.what();
        setState(&httpServer_SocketListener::errorState);
        t.runAgain = true;
    } catch (...) {
        socketOps::closeAndResetSocket(accepted);
        m_errorText = std::string("trigger httpServer_SocketListener::acceptWaitState(const "
                                  "httpServer_SocketListener::message_t&)") +
                      " - " + " - Unknown exception";
        setState(&httpServer_SocketListener::errorState);
        t.runAgain = true;
    }
    return t;
}

trigger httpServer_SocketListener::errorState(const message_t &m)
{
    trigger t;
    if (m.isEnter()) {
        closeSocket();
    }
    if (m.isStop()) {
        setState(&httpServer_SocketListener::drainState);
    }
    if (!m.isTimeSlice()) {
        t.runAgain = true;
        return t;
    }
    // A failure here must not end the runner: keep serving the connections
    // and try the socket again on the next pass.
    try {
        sliceConnections(t.readFds, t.writeFds, t.runAgain);
    } catch (...) {
    }
    try {
        resetSocket();
        setState(&httpServer_SocketListener::acceptWaitState);
        t.runAgain = true;
    } catch (const std::exception &e) {
        // runAgain stays false, so sliceAll() moves on instead of retrying in a tight loop; the
        // next attempt comes with the next pass.
        m_errorText = e.what();
    } catch (...) {
        m_errorText = "Unknown exception";
    }
    return t;
}

trigger httpServer_SocketListener::drainState(const message_t &m)
{
    trigger t;
    if (m.isEnter()) {
        for (auto &connection : m_connections) {
            connection->requestClose();
        }
    }
    if (!m.isTimeSlice()) {
        t.runAgain = true;
        return t;
    }
    try {
        sliceConnections(t.readFds, t.writeFds, t.runAgain);
    } catch (...) {
    }
    // This state accepts nobody, so the list can only shrink. Reporting done makes sliceAll() drop
    // the listener from its caller's list.
    if (m_connections.empty()) {
        t.done = true;
    }
    return t;
}
