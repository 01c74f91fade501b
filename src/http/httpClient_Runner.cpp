/*
 * Runs the client's network thread: each pass gives every listed connection some time slices,
 * drops the finished ones and then sleeps in select() on the descriptors the others named. The
 * list lock covers the whole pass, so other threads get at the list only between passes, helped by
 * the turnstile lock. The sleep is short after activity and grows step by step while idle.
 */
#include "http/httpClient_Runner.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <sys/select.h>

namespace {

// Caps the calls in a row for one connection, so that a busy one cannot keep the rest of the list
// waiting.
const int maxCallsPerPass = 5;

// select() can only watch descriptors below FD_SETSIZE; a connection with a
// larger one is still served, by polling at the maximum timeout.
bool selectable(int fd)
{
    return fd >= 0 && fd < FD_SETSIZE;
}

} // namespace

httpClient_Runner::httpClient_Runner(const selectTiming &timing)
    : m_maxTimeoutUs(timing.maxTimeoutUs), m_minTimeoutUs(timing.minTimeoutUs), m_stepUs(timing.stepUs),
      m_timeoutUs(timing.minTimeoutUs)
{
    // Comes last because the new thread uses the locks, timings and list at once.
    start();
}

httpClient_Runner::~httpClient_Runner()
{
    {
        // The inner scope releases the lock before join(). Held across it, the lock would block
        // the runner in stopRequested and neither thread would go on.
        stackLock lock(m_stopLock);
        m_stop = true;
    }
    join();
}

int httpClient_Runner::operator()()
{
    run();
    return 0;
}

bool httpClient_Runner::stopRequested()
{
    stackLock lock(m_stopLock);
    return m_stop;
}

void httpClient_Runner::run()
{
    while (!stopRequested()) {
        {
            stackLock list(m_listLock);
            std::vector<int> readFds;
            std::vector<int> writeFds;
            std::vector<size_t> finished;
            for (size_t i = 0; i < m_connections.size(); ++i) {
                trigger result = m_connections[i]->timeSlice();
                for (int calls = 1; !result.done && result.runAgain && calls < maxCallsPerPass; ++calls) {
                    result = m_connections[i]->timeSlice();
                }
                // A connection that still wants to run after its five calls adds no descriptors;
                // it gets its next turn in the following pass.
                if (result.done) {
                    finished.push_back(i);
                } else if (!result.runAgain) {
                    readFds.insert(readFds.end(), result.readFds.begin(), result.readFds.end());
                    writeFds.insert(writeFds.end(), result.writeFds.begin(), result.writeFds.end());
                }
            }
            // Indexes were gathered in rising order and are erased from the back, so the earlier
            // ones stay valid. With 1 and 3 finished, erasing 1 first would move the other to 2.
            for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
                m_connections.erase(m_connections.begin() + static_cast<std::ptrdiff_t>(*it));
            }
            waitForActivity(readFds, writeFds);
        }
        // Whoever waits in addConnection or removeConnection holds the
        // turnstile, so this lets them at the list before the next pass.
        stackLock turnstile(m_turnstileLock);
    }
}

void httpClient_Runner::waitForActivity(const std::vector<int> &readFds, const std::vector<int> &writeFds)
{
    fd_set readSet;
    fd_set writeSet;
    fd_set exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    // select() wants the highest descriptor plus one. With no descriptors it stays 0 and the call
    // is a plain timed sleep.
    int count = 0;
    for (int fd : readFds) {
        if (selectable(fd)) {
            FD_SET(fd, &readSet);
            FD_SET(fd, &exceptSet);
            count = std::max(count, fd + 1);
        }
    }
    for (int fd : writeFds) {
        if (selectable(fd)) {
            FD_SET(fd, &writeSet);
            FD_SET(fd, &exceptSet);
            count = std::max(count, fd + 1);
        }
    }
    // Built afresh each time: select() may change the timeout it is given,
    // and a limit of a second or more must not reach it as microseconds.
    const int64_t waitUs = std::max<int64_t>(0, m_timeoutUs);
    // For example, 2500000 microseconds become 2 seconds and 500000 microseconds.
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(waitUs / 1000000);
    timeout.tv_usec = static_cast<suseconds_t>(waitUs % 1000000);
    const int rc = ::select(count, &readSet, &writeSet, &exceptSet, &timeout);
    // With the default timing, idle passes wait 100, 200, 300 and so on up to 1000 microseconds.
    // Activity, but also a failed select(), goes back to the minimum.
    if (rc == 0) {
        m_timeoutUs = std::min<int64_t>(m_maxTimeoutUs, m_timeoutUs + m_stepUs);
    } else {
        m_timeoutUs = m_minTimeoutUs;
    }
}

void httpClient_Runner::addConnection(connectionPtr connection)
{
    stackLock turnstile(m_turnstileLock);
    stackLock list(m_listLock);
    // Done under the list lock, before the runner thread can give the connection a slice.
    connection->resetSocket();
    m_connections.push_back(connection);
}

void httpClient_Runner::removeConnection(connectionPtr connection)
{
    stackLock turnstile(m_turnstileLock);
    stackLock list(m_listLock);
    auto it = std::find(m_connections.begin(), m_connections.end(), connection);
    if (it == m_connections.end()) {
        throw std::logic_error(
            "void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_Connection, trigger> >)"
            " Connection for " +
            connection->host().m_address + ":" + std::to_string(connection->host().m_port) + " does not exist");
    }
    // The list lock keeps the runner out of a time slice while the socket is closed under it.
    connection->closeSocket();
    m_connections.erase(it);
}

httpClient_Runner::connectionPtr httpClient_Runner::createConnection(const httpClient_hostAddress &host)
{
    connectionPtr connection(new connection_t(host));
    addConnection(connection);
    return connection;
}

// Waits for the pass in progress, its select() included, before it can read the value.
int64_t httpClient_Runner::currentTimeoutUs()
{
    stackLock list(m_listLock);
    return m_timeoutUs;
}

size_t httpClient_Runner::connectionCount()
{
    stackLock list(m_listLock);
    return m_connections.size();
}
