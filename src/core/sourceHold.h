#pragma once
// A source's hold on the stream it feeds (the legacy and Quavera sources
// and the connected relays): the source reference that came with the stream
// from streamData::createIcyStream or createQuavStream, given back with
// streamData::streamSourceLost when the hold ends, and the signal the
// stream raises when it dies. A source waits on its socket; without the
// signal it would learn of a kick, a reload or shutdown only when its
// encoder next sent something.
//
// Used on the source's network thread only. Releases the reference (and
// leaves the stream's watch) when released or destroyed, before the signal
// goes.

#include "core/streamData.h"
#include "runtime/mutex.h"
#include "runtime/pipeDrivenSignal.h"

class sourceHold {
public:
    sourceHold() = default;
    ~sourceHold() { release(); }
    sourceHold(const sourceHold &) = delete;
    sourceHold &operator=(const sourceHold &) = delete;

    // Takes the stream just created (null: none), during a time slice of
    // the source, so that its death wakes this source.
    void take(streamData *stream);
    // Gives the source reference back; nothing when none is held.
    void release() noexcept;

    streamData *get() const { return m_stream; }
    streamData *operator->() const { return m_stream; }
    explicit operator bool() const { return m_stream != nullptr; }
    // The stream died (a kick, a reload, shutdown): the source ends.
    bool isDead() const { return m_stream && m_stream->isDead(); }

private:
    streamData *m_stream = nullptr;
    streamData::waiter_t m_signal;
};
