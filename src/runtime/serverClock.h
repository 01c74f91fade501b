#pragma once
// The two clocks of the server. Every time limit and deadline counts in
// milliseconds of the steady clock, which no time sync or manual change of
// the system clock moves; the wall clock is read only where people or the
// directory see a date (log lines, the access log, statistics pages, the
// directory's report times).
//
// Any thread may read either clock. The source is swapped only by a unit
// test, before the code it drives runs and back after it is done, so that
// the test can step the wall clock while the steady one goes on; nothing
// locks around the swap.

#include <cstdint>
#include <ctime>

namespace serverClock {

// Milliseconds since an arbitrary start; only differences mean anything.
int64_t steadyMs();
// Seconds since the epoch.
time_t wallSeconds();

// The wall-clock second of a steady moment in the past, for log lines that
// show when something last happened.
time_t wallSecondsAt(int64_t steadyMs);

// Where both readings come from.
class source {
public:
    virtual ~source() {}
    virtual int64_t steadyMs() = 0;
    virtual time_t wallSeconds() = 0;
};
// Null: the system's clocks.
void setSource(source *s);

} // namespace serverClock
