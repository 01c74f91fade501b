#pragma once

#include "runtime/conditionVariable.h"
#include "runtime/mutex.h"
#include "runtime/win32SyncObject.h"

// A set/reset flag threads wait on. A manual-reset event stays set until
// reset; an automatic-reset event is cleared by the one wait that observes it.
// Any thread may call every operation.
class event : public Win32SyncObject {
public:
    explicit event(bool manualReset);
    ~event() override {}
    event(const event &) = delete;
    event &operator=(const event &) = delete;

    void set();
    void reset();
    // set / reset with every exception swallowed; false when one was thrown.
    bool safeSet() noexcept;
    bool safeReset() noexcept;

    void wait() override;
    // -1 waits without limit, 0 only looks; never waits longer than asked.
    bool timedWait(int timeoutMs);
    bool wait(int timeoutMs) override { return timedWait(timeoutMs); }

private:
    const bool m_manualReset;
    bool m_signalled GUARDED_BY(m_lock) = false;
    // Declared in this order so the condition goes before the lock.
    Zorvek_namespace::mutex m_lock;
    conditionVariable m_condition;
};
