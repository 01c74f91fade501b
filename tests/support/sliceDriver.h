#pragma once
// Runs one runnable's time slices on the test's own thread, as a network
// thread would: again at once on "run again", else after a poll() on what
// the slice asked for. Returns when the object is done or threw (it is then
// deleted), or when a wait found nothing for quietMs; a wait whose own
// timeout is shorter runs the next slice when it ends.

#include <chrono>
#include <exception>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

#include "core/runnable.h"

namespace testSupport {

struct sliceOutcome {
    bool done = false;  // the object reported done
    std::string error;  // what it threw, if it did
};

// Whole seconds (rounded up) from now to the result's deadline; 0 when it
// names none.
inline int64_t secondsLeft(const runnable::timeSliceResult &r)
{
    if (r.m_deadline <= 0) return 0;
    const int64_t left = r.m_deadline - serverClock::steadyMs();
    return left > 0 ? (left + 999) / 1000 : 0;
}

template <typename T>
void pumpSlices(std::unique_ptr<T> &object, sliceOutcome &outcome, int quietMs)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (object && std::chrono::steady_clock::now() < giveUp) {
        runnable::timeSliceResult r;
        try {
            r = object->timeSlice();
        } catch (const std::exception &e) {
            outcome.error = e.what();
            object.reset();
            return;
        }
        if (r.m_done) {
            outcome.done = true;
            object.reset();
            return;
        }
        if (r.m_runAgain) continue;
        std::vector<pollfd> fds;
        for (int fd : r.m_readSet) fds.push_back({fd, POLLIN, 0});
        for (int fd : r.m_writeSet) fds.push_back({fd, POLLOUT, 0});
        const int64_t left = r.m_deadline > 0 ? r.m_deadline - serverClock::steadyMs() : -1;
        const int own = left < 0 ? (r.m_deadline > 0 ? 0 : -1) : static_cast<int>(left);
        const int wait = own >= 0 && own <= quietMs ? own : quietMs;
        if (::poll(fds.data(), fds.size(), wait) == 0 && wait != own) return;
    }
}

} // namespace testSupport
