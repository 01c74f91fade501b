#pragma once
// The unit of network work. A runnable is a non-blocking state machine: each
// time slice does what can be done now and says what to wait for next. Every
// listening socket, connection handler, relay and directory client is one.
//
// A runnable is touched only by the network thread it was scheduled on (and
// by its creator before scheduling); threadedRunner.h says when that thread
// runs it. That thread owns it and deletes it when
// a time slice reports done or throws; the destructor of each subclass
// releases what the object holds (sockets, stream references).

#include <cstdint>
#include <vector>

#include "core/fdSet.h"
#include "runtime/serverClock.h"
#include "runtime/uniString.h"

class runnable {
public:
    // What a time slice asks for next; a plain record copied by value.
    // Deadlines are moments of the steady clock in milliseconds
    // (serverClock::steadyMs); 0 asks for none.
    class timeSliceResult {
    public:
        fdSet m_readSet;
        fdSet m_writeSet;
        bool m_done = false;
        int64_t m_deadline = 0;
        // Call the time slice again at once; the descriptors are not waited on.
        bool m_runAgain = false;

        void reset() { *this = timeSliceResult(); }

        // The answers a state gives.
        static timeSliceResult done()
        {
            timeSliceResult r;
            r.m_done = true;
            return r;
        }
        static timeSliceResult runAgain()
        {
            timeSliceResult r;
            r.m_runAgain = true;
            return r;
        }
        static timeSliceResult waitReadableUntil(int fd, int64_t deadline)
        {
            timeSliceResult r;
            r.m_readSet.insert(fd);
            r.m_deadline = deadline;
            return r;
        }
        static timeSliceResult waitWritableUntil(int fd, int64_t deadline)
        {
            timeSliceResult r;
            r.m_writeSet.insert(fd);
            r.m_deadline = deadline;
            return r;
        }
        // A connect in progress: it ends by turning readable or writable.
        static timeSliceResult waitConnectedUntil(int fd, int64_t deadline)
        {
            timeSliceResult r;
            r.m_readSet.insert(fd);
            r.m_writeSet.insert(fd);
            r.m_deadline = deadline;
            return r;
        }
        // Any number of descriptors at once (a name look-up in progress asks
        // for its resolver's).
        static timeSliceResult waitForAllUntil(const std::vector<int> &readFds, const std::vector<int> &writeFds,
                                               int64_t deadline)
        {
            timeSliceResult r;
            for (int fd : readFds) r.m_readSet.insert(fd);
            for (int fd : writeFds) r.m_writeSet.insert(fd);
            r.m_deadline = deadline;
            return r;
        }
        // Nothing to wait on but the clock; a deadline that has come (or
        // none) runs again at once.
        static timeSliceResult sleepUntil(int64_t deadline)
        {
            if (deadline <= 0 || deadline <= serverClock::steadyMs()) return runAgain();
            timeSliceResult r;
            r.m_deadline = deadline;
            return r;
        }
        // Nothing to wait on but a signal bound during the slice.
        static timeSliceResult waitForSignal() { return timeSliceResult(); }

        // The earlier of two deadlines, 0 meaning none.
        static int64_t earliest(int64_t a, int64_t b)
        {
            if (a <= 0) return b;
            if (b <= 0) return a;
            return a < b ? a : b;
        }
        // The wait ends by `deadline` at the latest; an earlier one stays.
        // Done and run-again results are left as they are.
        void limitTo(int64_t deadline)
        {
            if (m_done || m_runAgain) return;
            m_deadline = earliest(m_deadline, deadline);
        }
    };

    virtual timeSliceResult timeSlice() = 0;
    virtual uniString::utf8 name() const = 0;
    virtual ~runnable() {}
};
