/*
 * Reads both clocks from the installed source, or from the system when none is set.
 */
#include "runtime/serverClock.h"

#include <atomic>

namespace serverClock {

namespace {

std::atomic<source *> gSource{nullptr};

int64_t systemSteadyMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 2 s and 345678901 ns give 2345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int64_t steadyMs()
{
    source *const s = gSource.load(std::memory_order_relaxed);
    return s ? s->steadyMs() : systemSteadyMs();
}

time_t wallSeconds()
{
    source *const s = gSource.load(std::memory_order_relaxed);
    return s ? s->wallSeconds() : ::time(nullptr);
}

time_t wallSecondsAt(int64_t when)
{
    const int64_t ago = steadyMs() - when;
    // Takes the moment's age off the wall clock: 2500 ms ago gives 2 seconds back, and a moment in
    // the future counts as now.
    return wallSeconds() - static_cast<time_t>(ago > 0 ? ago / 1000 : 0);
}

void setSource(source *s) { gSource.store(s); }

} // namespace serverClock
