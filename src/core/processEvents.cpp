/*
 * Passes process events to a waiting loop: the waiter scans them in index order and, between
 * scans, sleeps on a shared notice until something is raised or its deadline passes.
 */
#include "core/processEvents.h"

#include <chrono>

event gSignalEvents[kProcessEventCount] = {event(true), event(false), event(false), event(false), event(false)};

namespace {
// Raised after any process event, so the main loop sleeps until one comes.
event gProcessEventNotice(false);
} // namespace

bool raiseProcessEvent(int index)
{
    if (index < 0 || index >= kProcessEventCount) return false;
    const bool ok = gSignalEvents[index].safeSet();
    // Set after the event, so a waiter woken by the notice finds that event in its scan.
    gProcessEventNotice.safeSet();
    return ok;
}

int waitForProcessEvent(int timeoutMs)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The scan comes before the time check, so a timeout of 0 still polls once.
        for (int i = 0; i < kProcessEventCount; ++i)
            if (gSignalEvents[i].wait(0)) return i + 1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return 0;
        gProcessEventNotice.timedWait(static_cast<int>(left));
    }
}
