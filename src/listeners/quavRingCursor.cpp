#include "listeners/quavRingCursor.h"

#include <algorithm>

namespace {

// Sync byte, flags, type and payload length: what must be held to know
// where a frame ends.
constexpr uint64_t kHeaderBytes = 6;
constexpr uint64_t kFrameOverhead = 7;
constexpr uint8_t kSyncByte = 0x5A;

} // namespace

void quavRingCursor::restart(uint64_t position)
{
    m_readPos = position;
    m_frameStart = position;
    m_frame.clear();
    m_frameSent = 0;
}

quavRingCursor::step quavRingCursor::next(const ringSource_t &source, piece &out, uint64_t &waitPosition)
{
    out = piece();
    if (!m_frame.empty()) {
        out.m_data = m_frame.data() + m_frameSent;
        out.m_length = m_frame.size() - m_frameSent;
        return step::send;
    }

    const streamData::ringBuffer ring = source();
    waitPosition = ring.m_writePosition;
    if (!ring.isSafeToRead(m_readPos)) return step::behind;
    const uint64_t available = ring.m_writePosition - m_readPos;
    if (available < kHeaderBytes) return step::wait;

    uint8_t header[kHeaderBytes];
    for (uint64_t i = 0; i < kHeaderBytes; ++i) header[i] = ring.m_data[(m_readPos + i) & ring.m_ptrMask];
    if (header[0] != kSyncByte) {
        if (!source().isSafeToRead(m_readPos)) return step::behind; // overwritten while we looked
        ++m_misaligned;
        return step::behind;
    }
    const uint64_t length = ((static_cast<uint64_t>(header[4]) << 8) | header[5]) + kFrameOverhead;
    if (length > available) return step::wait; // the writer has not finished it

    m_frame.resize(static_cast<size_t>(length));
    for (uint64_t i = 0; i < length; ++i)
        m_frame[static_cast<size_t>(i)] = ring.m_data[(m_readPos + i) & ring.m_ptrMask];
    if (!source().isSafeToRead(m_readPos)) {
        // The writer reached the frame during the copy: nothing of it went
        // out, so starting again keeps the player's framing.
        m_frame.clear();
        return step::behind;
    }
    m_frameStart = m_readPos;
    m_readPos += length;
    m_frameSent = 0;
    out.m_data = m_frame.data();
    out.m_length = m_frame.size();
    return step::send;
}

void quavRingCursor::sent(size_t sent)
{
    m_frameSent += sent;
    if (m_frameSent >= m_frame.size()) {
        m_frame.clear();
        m_frameSent = 0;
    }
}

size_t quavRingCursor::frameEndIn(const std::vector<uint8_t> &frames, size_t offset)
{
    size_t pos = 0;
    while (pos < frames.size()) {
        if (offset == pos) return pos;
        if (frames.size() - pos < kHeaderBytes || frames[pos] != kSyncByte) return frames.size();
        const size_t end = pos + ((static_cast<size_t>(frames[pos + 4]) << 8) | frames[pos + 5]) + kFrameOverhead;
        if (offset < end) return std::min(end, frames.size());
        pos = end;
    }
    return frames.size();
}
