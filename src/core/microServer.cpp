#include "core/microServer.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <vector>
#include <sys/socket.h>

#include "config/config.h"
#include "core/microConnection.h"
#include "core/peerName.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/threadedRunner.h"
#include "runtime/serverClock.h"
#include "runtime/stringUtil.h"
#include "runtime/tagged_error.h"

namespace {

// Out of descriptors, every listening socket fails every try (accept wants
// a descriptor before it looks at the queue): one error line a second for
// all of them together, the next one saying how many were left out. The
// seconds are those of the steady clock, so a step of the system clock
// neither floods the log nor silences it.
void logAcceptFailure(const uniString::utf8 &text)
{
    static std::atomic<int64_t> lastSecond{-1};
    static std::atomic<unsigned> leftOut{0};
    const int64_t now = serverClock::steadyMs() / 1000;
    int64_t last = lastSecond.load();
    if (now == last || !lastSecond.compare_exchange_strong(last, now)) {
        ++leftOut;
        return;
    }
    const unsigned skipped = leftOut.exchange(0);
    if (skipped == 0) serverLog::error(text);
    else serverLog::error(text + " (" + stringUtil::tos(skipped) + " more like it since the last line)");
}

} // namespace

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
        socketOps::listenTHROW(m_socket, socketOps::maxListenBacklog());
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
    const int64_t now = serverClock::steadyMs();
    if (now >= m_pausedUntil) {
        try {
            // A pass over a busy network thread takes a while, so take
            // every waiting connection (up to a bound, to leave the thread's
            // other work its turn) rather than one.
            for (int n = 0; n < kAcceptsPerSlice && accept(); ++n) {
            }
        } catch (const tagged_error &ex) {
            pauseAccepting(now);
            logAcceptFailure(uniString::utf8(ex.what()));
        } catch (const std::exception &ex) {
            pauseAccepting(now);
            logAcceptFailure("[MICROSERVER] " + uniString::utf8(ex.what()));
        }
    }

    std::vector<int> readFds, writeFds;
    int64_t deadline = 0;
    if (m_resolver.busy()) {
        nameResolver::waitSet w = m_resolver.waiting();
        readFds = w.m_readFds;
        writeFds = w.m_writeFds;
        deadline = w.deadline();
    }
    // The pending connection is still there after a failure (out of
    // descriptors, say): waiting on the socket would return at once and spin
    // the thread and the log, so the socket leaves the wait for a second (the
    // connections wait in the listen queue meanwhile).
    if (now >= m_pausedUntil) readFds.push_back(m_socket);
    // Back when the pause ends; a stop request runs it by itself.
    const int64_t pauseEnds = now >= m_pausedUntil ? 0 : m_pausedUntil;
    return timeSliceResult::waitForAllUntil(readFds, writeFds, timeSliceResult::earliest(deadline, pauseEnds));
}
