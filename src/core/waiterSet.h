#pragma once
// The listeners waiting for one ring's next write.
//
// Members are kept in parts, one per network thread (a thread picks its part
// once, by the order in which threads first use a waiter set). A listener
// registers, looks itself up and leaves on its own thread, so thousands of
// listeners spread over a dozen threads never queue for one lock; the
// writer visits the parts in turn and signals every member of each.
//
// Threads: any thread may call any operation. Each part's lock guards its
// members; no other lock is taken while one is held except a member's own
// signal lock (pipeDrivenSignal::signal). The set holds no ownership: a
// member must be erased before its signal is destroyed.

#include <cstddef>
#include <vector>

#include "runtime/mutex.h"
#include "runtime/pipeDrivenSignal.h"

class waiterSet {
public:
    typedef pipeDrivenSignal<Zorvek_namespace::mutex> waiter_t;

    waiterSet() = default;
    waiterSet(const waiterSet &) = delete;
    waiterSet &operator=(const waiterSet &) = delete;

    // True when the signal was not a member yet.
    bool insert(waiter_t *w);
    // Removes the signal wherever it was registered; harmless when it was
    // not.
    void erase(waiter_t *w);
    // Signals every member once; members stay registered.
    void signalAll();
    size_t size();

private:
    static constexpr size_t kParts = 16;
    // Members sorted by address: a listener looks itself up on every
    // wait and the writer walks all of them on every write, and both stay
    // within a few cache lines; joining and leaving, which move the tail,
    // are rare by comparison.
    struct part {
        Zorvek_namespace::mutex lock;
        std::vector<waiter_t *> members GUARDED_BY(lock);
    };
    // The part of the calling thread.
    part &ownPart();

    part m_parts[kParts];
};
