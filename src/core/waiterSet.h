#pragma once
// The listeners waiting for one ring's next write, each for the write that
// takes the ring beyond a position of its own.
//
// Members are kept in parts, one per network thread (a thread picks its part
// once, by the order in which threads first use a waiter set). A listener
// registers, looks itself up and leaves on its own thread, so thousands of
// listeners spread over a dozen threads never queue for one lock; the
// writer visits the parts in turn and signals the members of each that its
// write reached. A listener that is gathering several writes before it
// sends waits beyond a later position than the next byte, so the writes in
// between cost it nothing.
//
// Threads: any thread may call any operation. Each part's lock guards its
// members; no other lock is taken while one is held except a member's own
// signal lock (pipeDrivenSignal::signal). The set holds no ownership: a
// member must be erased before its signal is destroyed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/mutex.h"
#include "runtime/pipeDrivenSignal.h"

class waiterSet {
public:
    typedef pipeDrivenSignal<Zorvek_namespace::mutex> waiter_t;

    waiterSet() = default;
    waiterSet(const waiterSet &) = delete;
    waiterSet &operator=(const waiterSet &) = delete;

    // Registers the signal for writes beyond `position` (a member's earlier
    // position is replaced); true when it was not a member yet.
    bool insert(waiter_t *w, uint64_t position);
    // Removes the signal wherever it was registered; harmless when it was
    // not.
    void erase(waiter_t *w);
    // Signals the members waiting beyond a position below writePosition;
    // members stay registered.
    void signalWritten(uint64_t writePosition);
    // Wakes every member, whatever it waits for and whether or not its flag
    // is up already (the stream changed: its source left or came back, it
    // died, its configuration was reloaded); members stay registered.
    void signalAll();
    size_t size();

private:
    static constexpr size_t kParts = 16;
    // Members sorted by address: a listener looks itself up on every
    // wait and the writer walks all of them on every write, and both stay
    // within a few cache lines; joining and leaving, which move the tail,
    // are rare by comparison.
    struct member {
        waiter_t *signal;
        uint64_t position; // signalled by a write beyond it
    };
    struct part {
        Zorvek_namespace::mutex lock;
        std::vector<member> members GUARDED_BY(lock);
    };
    // The part of the calling thread.
    part &ownPart();

    part m_parts[kParts];
};
