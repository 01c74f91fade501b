#pragma once
// The thread of the embedded HTTP server: it time-slices any number of
// listening sockets (and through them their connections) and sleeps in one
// poll() on the descriptors they name, plus the 'done' pipe (shutdown) and
// the 'unlock' pipe (another thread adds or removes a listener).
//
// Locks: the thread holds the list lock for a whole pass, poll() included. Adders and
// removers take m_turnstileLock, then m_listLock; the thread never holds both
// (it drops the list lock, passes the turnstile, then takes the list lock
// again), so a waiting adder always gets in after the thread's poll().
// Destroying the runner stops the thread and releases the listeners.

#include <cstdint>
#include <vector>

#include "http/httpServer_SocketListener.h"
#include "http/refCountedTimeSlicer.h"
#include "http/refPtr.h"
#include "http/trigger.h"
#include "runtime/mutex.h"
#include "runtime/socketOps.h"
#include "runtime/thread.h"

class httpServer_Runner : public Tthread<vthread_stub> {
public:
    typedef refCountedTimeSlicer<httpServer_SocketListener, trigger> listener_t;
    typedef refPtr<listener_t> listenerPtr;

    // graceMicroseconds: how long the shutdown may go on serving requests
    // already under way.
    explicit httpServer_Runner(int graceMicroseconds);
    ~httpServer_Runner() override;
    httpServer_Runner(const httpServer_Runner &) = delete;
    httpServer_Runner &operator=(const httpServer_Runner &) = delete;

    // Opens the listener's socket in the calling thread and adds it; a
    // duplicate endpoint throws std::logic_error, socket errors reach the
    // caller and nothing is added.
    void addListener(listenerPtr listener);
    listenerPtr createListener(const socketOps::endpoint &where,
                               const httpServer_SocketListener::addressList &whiteList,
                               const httpServer_SocketListener::addressList &blackList);
    void removeListener(listenerPtr listener);
    void removeListener(const socketOps::endpoint &where);

    static uint64_t nowMilliseconds();

private:
    int operator()() override;
    void run();
    bool hasListener(const socketOps::endpoint &where) const REQUIRES(m_listLock);
    // One pass over the listeners and one wait.
    void pass() REQUIRES(m_listLock);
    void waitForActivity(const std::vector<int> &readFds, const std::vector<int> &writeFds);
    bool stopRequested();
    void closePipes();

    int m_donePipe[2] = {-1, -1};
    int m_unlockPipe[2] = {-1, -1};
    Zorvek_namespace::mutex m_stopLock;
    bool m_stop GUARDED_BY(m_stopLock) = false;
    Zorvek_namespace::mutex m_listLock;
    Zorvek_namespace::mutex m_turnstileLock;
    std::vector<listenerPtr> m_listeners GUARDED_BY(m_listLock);
    int m_graceTime;
};
