#include "core/sourceHold.h"

void sourceHold::take(streamData *stream)
{
    release();
    m_stream = stream;
    if (!m_stream) return;
    // Bound to this thread and this source, which a signal raised from any
    // other thread then runs.
    m_signal.readFd();
    m_stream->watchAsSource(&m_signal);
}

void sourceHold::release() noexcept
{
    if (!m_stream) return;
    streamData *stream = m_stream;
    m_stream = nullptr;
    try {
        stream->stopWatchingAsSource(&m_signal);
    } catch (...) {
    }
    streamData::streamSourceLost(stream);
}
