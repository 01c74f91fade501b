#pragma once

#include "runtime/win32SyncObject.h"

// Polls count objects (each with a zero wait, which acquires a mutex and
// clears an automatic-reset event) in passes 1 ms apart, for at most
// timeoutMs passes (-1: no limit; 0 or less: returns 0 at once).
// Result: 0 timed out; waitAll false: 1 + the index of the first object found;
// waitAll true: 1 once every object was found; -1 when anything threw.
int waitForMultipleObjects(int count, Win32SyncObject *objects[], bool waitAll, int timeoutMs) noexcept;
