#pragma once

// A lock that does nothing, for objects whose owner already serialises every
// call under a lock of its own.
class nullLock {
public:
    void lock() {}
    void unlock() {}
};
