/*
 * Keeps a listener's two limits between reads of the options. A reload raises one process-wide
 * counter, and each listener compares it with the value it saw at its last read, so no list of
 * listeners is needed.
 */
#include "listeners/listenerTimeLimits.h"

#include "config/config.h"
#include "runtime/serverClock.h"

#include <atomic>

namespace {
std::atomic<uint64_t> gChanges{0};
}

void listenerTimeLimits::optionsChanged() { gChanges.fetch_add(1, std::memory_order_relaxed); }

void listenerTimeLimits::refresh(size_t streamId)
{
    const int64_t now = serverClock::steadyMs();
    // Loaded before the options are read: a reload that raises the count after this leaves
    // m_changesSeen behind, and the next call reads again.
    const uint64_t changes = gChanges.load(std::memory_order_relaxed);
    if (m_read && now - m_readAt < kRereadMs && streamId == m_streamId && changes == m_changesSeen) return;
    m_changesSeen = changes;
    const size_t minutes = gOptions.streamListenerTimeIsSet(streamId) ? gOptions.streamListenerTime(streamId)
                                                                       : gOptions.listenerTime();
    m_listenerSeconds = static_cast<uint64_t>(minutes) * 60;
    m_sendSeconds = gOptions.stream_autoDumpSourceTime(streamId);
    m_readAt = now;
    m_streamId = streamId;
    m_read = true;
}

uint64_t listenerTimeLimits::listenerSeconds(size_t streamId)
{
    refresh(streamId);
    return m_listenerSeconds;
}

int listenerTimeLimits::sendSeconds(size_t streamId)
{
    refresh(streamId);
    return m_sendSeconds;
}
