#pragma once
// The five process events through which signals reach the server, and the
// wait on them. The signal thread (and the service's stop) raise them; the
// main loop waits on them. Every event guards itself; any thread may raise.

#include "runtime/event.h"

enum processEventIndex {
    kStopEvent = 0, // manual reset
    kSigWinchEvent = 1,
    kSigHupEvent = 2,
    kSigUsr1Event = 3,
    kSigUsr2Event = 4,
    kProcessEventCount = 5
};

// Stop (manual reset), then SIGWINCH, SIGHUP, SIGUSR1, SIGUSR2 (auto reset).
extern event gSignalEvents[kProcessEventCount];

// Sets one event and wakes a waiter of waitForProcessEvent; false when
// setting failed.
bool raiseProcessEvent(int index);

// Waits at most timeoutMs (monotonic) for any of the events, taking the
// first set one in order: 1 + its index, or 0 on timeout. Blocks on a
// condition instead of polling.
int waitForProcessEvent(int timeoutMs);
