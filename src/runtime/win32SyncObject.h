#pragma once

// A waitable object: something a thread can block on, with or without a limit
// in milliseconds (-1 waits without limit, 0 only looks). Implemented by the
// mutex (waiting acquires it) and by event (waiting observes it set).
class Win32SyncObject {
public:
    virtual void wait() = 0;
    // True when acquired or signalled, false when the time ran out.
    virtual bool wait(int timeoutMs) = 0;
    virtual ~Win32SyncObject() {}

    // The timed wait with every exception swallowed: 1 acquired or signalled,
    // 0 timed out, -1 when the wait threw.
    int tryWait(int timeoutMs) noexcept;
};
