#include "core/microServer.h"

#include <exception>
#include <stdexcept>
#include <sys/socket.h>

#include "config/config.h"
#include "core/microConnection.h"
#include "core/peerName.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/threadedRunner.h"
#include "runtime/stringUtil.h"
#include "runtime/tagged_error.h"

microServer::microServer(const std::string &bindAddress, int port, int protocolMask)
    : m_bindAddress(bindAddress), m_port(port), m_protocolMask(protocolMask)
{
    listen();
}

microServer::~microServer() { socketOps::closeAndResetSocket(m_socket); }

void microServer::listen()
{
    serverLog::info("[MICROSERVER] Listening for connection on port " + stringUtil::tos(m_port));
    try {
        m_socket = socketOps::createTCPSocketTHROW();
        int one = 1;
        ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        socketOps::bindTCPTHROW(m_socket, m_port, m_bindAddress);
        socketOps::listenTHROW(m_socket, 4);
        socketOps::setNonblockTHROW(m_socket, true);
    } catch (const std::exception &ex) {
        socketOps::closeAndResetSocket(m_socket);
        throw std::runtime_error("Error opening port " + stringUtil::tos(m_port) + " because " + ex.what());
    }
}

bool microServer::accept()
{
    std::string address;
    int port = 0;
    socketOps::tSOCKET s = socketOps::acceptTCPTHROW(m_socket, address, port, true);
    if (s == -1) return false;

    try {
        socketOps::getPeerAddress(s, address, port);
        // The address stands for the name until the look-up answers, and
        // for good when it fails.
        const peerName hostName(address);
        if (gOptions.nameLookups())
            m_resolver.nameOf(address, [hostName](bool found, const std::string &name) {
                if (found) hostName.set(name);
            });
        socketOps::setNonblockTHROW(s, true);
        if (gOptions.microServerDebug())
            serverLog::debug("[MICROSERVER] Connection received from " + address + ":" + stringUtil::tos(port));

        microConnection *connection = new microConnection(s, hostName, address, port, m_protocolMask);
        s = -1; // the connection holds it now and closes it when deleted
        if (!threadedRunner::scheduleRunnable(connection)) delete connection;
    } catch (...) {
        socketOps::closeAndResetSocket(s);
        throw;
    }
    return true;
}

runnable::timeSliceResult microServer::timeSlice()
{
    if (isStopRequested()) return timeSliceResult::done();
    m_resolver.process();
    bool failed = true;
    try {
        // The listen queue is short and a pass over a busy network thread
        // takes a while, so take every waiting connection (up to a bound,
        // to leave the thread's other work its turn) rather than one.
        for (int n = 0; n < kAcceptsPerSlice && accept(); ++n) {
        }
        failed = false;
    } catch (const tagged_error &ex) {
        serverLog::error(uniString::utf8(ex.what()));
    } catch (const std::exception &ex) {
        serverLog::error("[MICROSERVER] " + uniString::utf8(ex.what()));
    }
    if (failed) {
        // The pending connection is still there (out of descriptors, say):
        // waiting on the socket would return at once and spin the thread,
        // so try again after a pause instead.
        return timeSliceResult::sleepFor(1);
    }
    if (!m_resolver.busy()) return timeSliceResult::waitReadable(m_socket);
    nameResolver::waitSet w = m_resolver.waiting();
    w.m_readFds.push_back(m_socket);
    return timeSliceResult::waitForAll(w.m_readFds, w.m_writeFds, w.m_timeoutMicroseconds);
}
