#pragma once
// One network thread and the runnables it owns.
//
// When a runnable is run: a pass calls the time slice only of the objects
// that are due, and of each as often as it answers "run again". An object is
// due when it is new (its first pass after it was added); when a descriptor
// it waits on is ready (readable or writable as asked, or in error or hung
// up); when its own deadline has come (a moment of the steady clock in
// milliseconds, as the slice named it); when a pipeDrivenSignal that it
// bound during a time slice (readFd) was signalled; or when the server
// stops (wakeEveryObject). Nothing is run on a clock of the runner's own:
// what an object must learn of (a kick, its stream's death) signals it. An
// object may also be run when nothing of that happened (a signal it bound
// earlier, a descriptor it shared), so every state must take a spurious run
// calmly; and an object that waits on nothing, with no deadline, is not run
// again until a signal wakes it. The
// thread waits once per pass, in epoll, for the earliest deadline of all its
// objects (no limit when none has one). Objects that report done or throw
// stop being waited for at once and are deleted at the end of the pass.
//
// Threads: the runner's own thread runs the passes; any thread may schedule,
// remove, stop or ask the load. m_lock guards m_toAdd, m_toRemove,
// m_running, m_stopping and m_wakeSignal; it is held only for bookkeeping,
// never while a time slice or a destructor runs, so a time slice may
// schedule new work freely. The slots, the descriptor table, the deadlines
// and the epoll set are the runner thread's alone. Signals name objects by slot id, never by pointer:
// an id whose object is gone finds no slot and is ignored.
// Lock order: gRunnersLock, then a runner's m_lock.
// Ownership: the runner owns everything in m_running and m_toAdd and deletes
// it; the owner of the runner stops, joins and deletes it. It owns its epoll
// descriptor and closes it in its destructor.

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/epoll.h>

#include "core/runnable.h"
#include "runtime/mutex.h"
#include "runtime/nullLock.h"
#include "runtime/pipeDrivenSignal.h"
#include "runtime/thread.h"
#include "runtime/wakeChannel.h"

class threadedRunner : public Tthread<vthread_stub> {
public:
    // Registers the runner in gRunners; the thread is not started. Throws
    // the wake channel's error, or "Could not create the network thread's
    // readiness set because " + the reason, when no descriptor can be made.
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
    // Runs every object of every runner once (the server is stopping: each
    // looks whether that concerns it).
    static void wakeEveryObject();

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
    // One object the thread runs, known to wake-ups by its id: its place in
    // m_slots in the low 32 bits, and above them how often that place was
    // used before, so that the id of an object that is gone finds no slot.
    struct slot {
        runnable *object = nullptr; // null while the place is free
        uint64_t id = 0;
        // The descriptors it waits on now, ascending, with their epoll events.
        std::vector<std::pair<int, uint32_t>> watched;
        int64_t deadline = 0; // steady milliseconds; 0: none
        int64_t entered = 0;  // its live entry in m_deadlines, never later than deadline
        bool queued = false;  // in m_due
        bool finished = false;
    };

    void runPass();
    void runSlot(slot &s);
    // The live slot of an id; null when its object is gone.
    slot *find(uint64_t id);
    void deleteAll();
    // Marks an object due (at most once per pass); unknown ids are ignored.
    void queue(uint64_t id);
    // What the slice asked for becomes the object's wait: descriptors
    // (re-armed every time, as a descriptor may have been closed and its
    // number reused since) and deadline.
    void watch(slot &s, const runnable::timeSliceResult &result);
    void unwatchAll(slot &s);
    void setWatch(int fd, uint64_t id, uint32_t events);
    void dropWatch(int fd, uint64_t id);
    // The epoll events the watchers of one descriptor want together.
    void applyWatch(int fd);
    void setDeadline(slot &s, int64_t deadline);
    // Waits for readiness, wake-ups or the earliest deadline (not at all
    // when objects are due already) and queues whatever became due.
    void waitAndCollect();
    // Joins the added, drops and deletes the finished.
    void bookkeeping();

    Zorvek_namespace::mutex m_lock;
    std::shared_ptr<wakeChannel> m_channel;
    pipeDrivenSignal<nullLock> m_wakeSignal GUARDED_BY(m_lock);
    bool m_stopping GUARDED_BY(m_lock) = false;
    std::set<runnable *> m_toAdd GUARDED_BY(m_lock);
    std::set<runnable *> m_toRemove GUARDED_BY(m_lock);
    std::set<runnable *> m_running GUARDED_BY(m_lock);
    uint64_t m_threadNumber = 0;

    // The runner thread's own state (see the header comment).
    int m_epoll = -1;
    // Indexed by the low half of an id: a wake-up, a deadline or a ready
    // descriptor finds its object without a search. Freed places are used
    // again first.
    std::vector<slot> m_slots;
    std::vector<uint32_t> m_freeSlots;
    std::unordered_map<runnable *, uint32_t> m_slotOf;
    // Per descriptor, who waits on it and for what.
    std::unordered_map<int, std::vector<std::pair<uint64_t, uint32_t>>> m_watchers;
    // A heap, earliest first, of (deadline, id). An object's live entry is
    // the one its `entered` names, due no later than its deadline; an entry
    // it left behind (its deadline came earlier, or it finished) is dropped
    // when it comes to the top. Every listener moves its deadline on every
    // run: an array costs no allocation per move.
    std::vector<std::pair<int64_t, uint64_t>> m_deadlines;
    std::vector<uint64_t> m_due;
    std::vector<uint64_t> m_passDue; // the due list a pass works through
    std::vector<wakeChannel::token_t> m_woken;
    std::vector<epoll_event> m_events;
    std::vector<std::pair<int, uint32_t>> m_wanted; // scratch of watch()
};

// Every runner, in creation order.
struct runnerOrder {
    bool operator()(const threadedRunner *a, const threadedRunner *b) const
    {
        return a->threadNumber() < b->threadNumber();
    }
};
extern Zorvek_namespace::mutex gRunnersLock;
extern std::set<threadedRunner *, runnerOrder> gRunners GUARDED_BY(gRunnersLock);
