#pragma once
// Second base of every listener class, after runnable: the kicked flag that
// the administration interface sets through the statistics. Setting it wakes
// the listener, which ends when it finds the flag set. It lives in the core
// so that the statistics hold listeners without knowing their classes.
//
// Set from any thread (the statistics, under their lock), read by the
// listener's network thread: an atomic flag. The statistics never delete a
// listener through this base.

#include <atomic>

class clientProtocol {
public:
    clientProtocol() {}
    virtual ~clientProtocol() {}
    clientProtocol(const clientProtocol &) = delete;
    clientProtocol &operator=(const clientProtocol &) = delete;

    void setKicked()
    {
        m_kicked = true;
        wakeUp();
    }
    bool isKicked() const { return m_kicked; }

protected:
    // Runs the listener's next time slice at once; any thread.
    virtual void wakeUp() {}

    std::atomic<bool> m_kicked{false};
};
