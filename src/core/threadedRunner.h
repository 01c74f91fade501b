#pragma once
// One network thread and the runnables it owns. Each pass calls the time
// slice of every runnable, then waits once, with poll(), on the union of the
// descriptors they asked for plus the thread's wake channel, for the largest
// timeout any of them asked for (no limit when none did). Objects that report
// done or throw are deleted at the end of the pass.
//
// Threads: the runner's own thread runs the passes; any thread may schedule,
// remove, stop or ask the load. m_lock guards m_toAdd, m_toRemove, the
// membership of m_running, m_stopping and m_wakeSignal; it is held only for
// bookkeeping, never while a time slice or a destructor runs, so a time slice
// may schedule new work freely. m_running is changed only by the runner's
// thread (under m_lock), which therefore reads it without the lock.
// Lock order: gRunnersLock, then a runner's m_lock.
// Ownership: the runner owns everything in m_running and m_toAdd and deletes
// it; the owner of the runner stops, joins and deletes it.

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include <poll.h>

#include "core/runnable.h"
#include "runtime/mutex.h"
#include "runtime/nullLock.h"
#include "runtime/pipeDrivenSignal.h"
#include "runtime/thread.h"
#include "runtime/wakeChannel.h"

class threadedRunner : public Tthread<vthread_stub> {
public:
    // Registers the runner in gRunners; the thread is not started. Throws
    // the wake channel's error when no descriptor can be made.
    threadedRunner();
    // Stops and joins a thread still running, then leaves gRunners.
    ~threadedRunner() override;
    threadedRunner(const threadedRunner &) = delete;
    threadedRunner &operator=(const threadedRunner &) = delete;

    // Hands a new object to the least-loaded runner, trying every runner in
    // turn when that one refuses. True: a runner owns the object now; false:
    // the caller still does (no runner, or all stopping).
    static bool scheduleRunnable(runnable *r);
    // Under gRunnersLock, asks each runner to remove the object; stops at the
    // first that accepts.
    static void removeFromAll(runnable *r);

    bool addRunnable(runnable *r);
    bool addRunnables(const std::set<runnable *> &objects);
    // Only for an object this runner runs; it is deleted after the pass.
    bool removeRunnable(runnable *r);
    // True makes the thread leave its loop at the end of the current pass
    // and delete every object; the runner refuses new work from then on.
    void stop(bool value);
    // Running plus waiting minus finishing objects, never below 0.
    size_t load();
    uint64_t threadNumber() const { return m_threadNumber; }

    int operator()() override;

private:
    void runPass();
    void deleteAll();
    // Adds one object's descriptors to m_pollFds. The wake channel, which
    // most of them share, is left out: waitForReadiness adds it once.
    void addPollFds(const fdSet &fds, short events);
    // One poll() on m_pollFds and the wake channel; timeoutMs -1 waits
    // without limit. Returns whether the wake channel was readable.
    bool waitForReadiness(int timeoutMs);

    Zorvek_namespace::mutex m_lock;
    std::shared_ptr<wakeChannel> m_channel;
    pipeDrivenSignal<nullLock> m_wakeSignal;
    bool m_stopping = false;
    std::set<runnable *> m_toAdd;
    std::set<runnable *> m_toRemove;
    std::set<runnable *> m_running;
    // m_running in a plain array, which a pass walks: refreshed by the
    // runner's thread whenever the membership changed.
    std::vector<runnable *> m_passOrder;
    bool m_passOrderStale = false;
    uint64_t m_threadNumber = 0;
    // Only the runner's own thread touches it: refilled each pass, kept so
    // that a pass over thousands of listeners allocates nothing for poll().
    std::vector<pollfd> m_pollFds;
};

// Every runner, in creation order, guarded by gRunnersLock.
struct runnerOrder {
    bool operator()(const threadedRunner *a, const threadedRunner *b) const
    {
        return a->threadNumber() < b->threadNumber();
    }
};
extern std::set<threadedRunner *, runnerOrder> gRunners;
extern Zorvek_namespace::mutex gRunnersLock;
