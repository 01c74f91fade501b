#pragma once
// One listener's two time limits: how long it may stay (the stream's
// `streamlistenertime`, else the global `listenertime`) and how long a send
// may wait (the stream's `autodumpsourcetime`), read from the options at most
// once a second, and at once after a reload. The options' shared lock would
// otherwise be taken several times per write by every listener of every
// thread.
//
// Owned and used by one listener, on its network thread; no lock (the
// reload count is an atomic, which any thread may raise).

#include <cstddef>
#include <cstdint>

class listenerTimeLimits {
public:
    // Seconds; 0: no limit.
    uint64_t listenerSeconds(size_t streamId);
    // Seconds; 0 or less: no limit.
    int sendSeconds(size_t streamId);
    // The options changed (a reload): every listener reads them again.
    static void optionsChanged();

private:
    void refresh(size_t streamId);

    static constexpr int64_t kRereadMs = 1000;
    int64_t m_readAt = 0; // steady milliseconds
    size_t m_streamId = 0;
    bool m_read = false;
    uint64_t m_changesSeen = 0;
    uint64_t m_listenerSeconds = 0;
    int m_sendSeconds = 0;
};
