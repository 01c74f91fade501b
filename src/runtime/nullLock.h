#pragma once

#include "runtime/threadSafety.h"

// A lock that does nothing, for objects whose owner already serialises every
// call under a lock of its own.
class CAPABILITY("mutex") nullLock {
public:
    void lock() ACQUIRE() {}
    void unlock() RELEASE() {}
};
