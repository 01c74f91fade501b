#pragma once
// The thread of the embedded HTTP client: drives any number of client
// connections in passes of time slices and one select() on the descriptors
// they name, with a timeout that grows while nothing happens.
//
// Threads: the runner thread runs every state and every callback of its
// connections. Other threads construct and destroy the runner and add or
// remove connections. Locks: adders and removers take the turnstile lock,
// then the list lock, always in that order. The runner thread holds the list lock for a whole pass,
// select() included, so callbacks must never add or remove connections of
// their own runner.

#include <cstdint>
#include <vector>

#include "http/httpClient_Connection.h"
#include "http/httpClient_hostAddress.h"
#include "http/refCountedTimeSlicer.h"
#include "http/refPtr.h"
#include "http/trigger.h"
#include "runtime/mutex.h"
#include "runtime/thread.h"

class httpClient_Runner : public Tthread<vthread_stub> {
public:
    typedef refCountedTimeSlicer<httpClient_Connection, trigger> connection_t;
    typedef refPtr<connection_t> connectionPtr;

    struct selectTiming {
        selectTiming(int64_t maxUs = 1000, int64_t minUs = 100, int64_t step = 100)
            : maxTimeoutUs(maxUs), minTimeoutUs(minUs), stepUs(step) {}
        int64_t maxTimeoutUs;
        int64_t minTimeoutUs;
        int64_t stepUs;
    };

    // Starts the thread; a failure to start it propagates.
    explicit httpClient_Runner(const selectTiming &timing = selectTiming());
    // Stops and joins the thread, then releases every connection left.
    ~httpClient_Runner() override;
    httpClient_Runner(const httpClient_Runner &) = delete;
    httpClient_Runner &operator=(const httpClient_Runner &) = delete;

    // Gives the connection a fresh socket and appends it.
    void addConnection(connectionPtr connection);
    // Closes its socket and drops it; its queued requests are never
    // answered. Throws std::logic_error when it is not in the list.
    void removeConnection(connectionPtr connection);
    connectionPtr createConnection(const httpClient_hostAddress &host);

    // The timeout the next select() will use. Not from a callback.
    int64_t currentTimeoutUs();
    size_t connectionCount(); // not from a callback either

    int operator()() override;

private:
    void run();
    bool stopRequested();
    void waitForActivity(const std::vector<int> &readFds, const std::vector<int> &writeFds) REQUIRES(m_listLock);

    Zorvek_namespace::mutex m_stopLock;
    bool m_stop GUARDED_BY(m_stopLock) = false;
    int64_t m_maxTimeoutUs;
    int64_t m_minTimeoutUs;
    int64_t m_stepUs;
    Zorvek_namespace::mutex m_listLock;
    Zorvek_namespace::mutex m_turnstileLock;
    int64_t m_timeoutUs GUARDED_BY(m_listLock); // of the next select()
    std::vector<connectionPtr> m_connections GUARDED_BY(m_listLock);
};
