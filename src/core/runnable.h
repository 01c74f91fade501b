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
#include "runtime/uniString.h"

class runnable {
public:
    // What a time slice asks for next; a plain record copied by value.
    class timeSliceResult {
    public:
        struct timeout_t {
            int64_t m_seconds = 0;
            int64_t m_microseconds = 0;
        };

        fdSet m_readSet;
        fdSet m_writeSet;
        bool m_done = false;
        // {0, 0} (or anything not positive) asks for no time limit.
        timeout_t m_timeout;
        // Call the time slice again at once; the descriptors are not waited on.
        bool m_runAgain = false;

        void reset() { *this = timeSliceResult(); }

        // The answers a state gives. A limit in seconds that is not
        // positive asks for no time limit.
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
        static timeSliceResult waitReadable(int fd, int64_t seconds = 0)
        {
            timeSliceResult r;
            r.m_readSet.insert(fd);
            r.setTimeoutSeconds(seconds);
            return r;
        }
        static timeSliceResult waitWritable(int fd, int64_t seconds = 0)
        {
            timeSliceResult r;
            r.m_writeSet.insert(fd);
            r.setTimeoutSeconds(seconds);
            return r;
        }
        // The same with a limit in microseconds, for a wait that is to end
        // within the second; one that is not positive asks for none.
        static timeSliceResult waitReadableMicroseconds(int fd, int64_t microseconds)
        {
            timeSliceResult r;
            r.m_readSet.insert(fd);
            if (microseconds > 0) {
                r.m_timeout.m_seconds = microseconds / 1000000;
                r.m_timeout.m_microseconds = microseconds % 1000000;
            }
            return r;
        }
        // A connect in progress: it ends by turning readable or writable.
        static timeSliceResult waitConnected(int fd, int64_t seconds)
        {
            timeSliceResult r;
            r.m_readSet.insert(fd);
            r.m_writeSet.insert(fd);
            r.setTimeoutSeconds(seconds);
            return r;
        }
        // Any number of descriptors at once (a name look-up in progress asks
        // for its resolver's), with a limit in microseconds; one that is not
        // positive asks for none.
        static timeSliceResult waitForAll(const std::vector<int> &readFds, const std::vector<int> &writeFds,
                                          int64_t microseconds)
        {
            timeSliceResult r;
            for (int fd : readFds) r.m_readSet.insert(fd);
            for (int fd : writeFds) r.m_writeSet.insert(fd);
            if (microseconds > 0) {
                r.m_timeout.m_seconds = microseconds / 1000000;
                r.m_timeout.m_microseconds = microseconds % 1000000;
            }
            return r;
        }
        // Seconds left of an inactivity limit measured from `since`: none
        // (0) without a limit, else at least one, so a limit reached within
        // this second is still tested on the next pass.
        static int64_t secondsLeft(int64_t since, int64_t limit, int64_t now)
        {
            if (limit <= 0) return 0;
            return since + limit - now > 0 ? since + limit - now : 1;
        }
        // Nothing to wait on but the clock; a non-positive wait runs again.
        static timeSliceResult sleepFor(int64_t seconds)
        {
            if (seconds <= 0) return runAgain();
            timeSliceResult r;
            r.setTimeoutSeconds(seconds);
            return r;
        }

        // How often a source looks whether its stream was killed (a kick, a
        // reload, shutdown), which nothing signals to it.
        static constexpr int64_t kStreamRecheckSeconds = 1;

        // A wait that is to end within `seconds` at the latest, for a state
        // that must look again at something nothing signals (a kick, a dead
        // stream): an earlier timeout stays. Done and run-again results are
        // left as they are.
        void waitAtMost(int64_t seconds)
        {
            if (m_done || m_runAgain || seconds <= 0) return;
            if (m_timeout.m_seconds <= 0 && m_timeout.m_microseconds <= 0) setTimeoutSeconds(seconds);
            else if (m_timeout.m_seconds >= seconds) setTimeoutSeconds(seconds);
        }

        // Seconds left before an inactivity limit, as the connection step
        // operations report it: positive becomes the timeout, anything else
        // none.
        void setTimeoutSeconds(int64_t seconds)
        {
            m_timeout.m_seconds = seconds > 0 ? seconds : 0;
            m_timeout.m_microseconds = 0;
        }
    };

    virtual timeSliceResult timeSlice() = 0;
    virtual uniString::utf8 name() const = 0;
    virtual ~runnable() {}
};
