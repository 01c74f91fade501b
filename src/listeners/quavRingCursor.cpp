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
    m_frameEnd = position;
    m_tail.clear();
    m_tailSent = 0;
    m_lastFromTail = false;
}

quavRingCursor::step quavRingCursor::next(const ringSource_t &source, piece &out, uint64_t &waitPosition)
{
    out = piece();
    m_lastFromTail = false;
    if (!m_tail.empty()) {
        out.m_data = m_tail.data() + m_tailSent;
        out.m_length = m_tail.size() - m_tailSent;
        m_lastFromTail = true;
        return step::send;
    }

    const streamData::ringBuffer ring = source();
    waitPosition = ring.m_writePosition;
    if (!ring.isSafeToRead(m_readPos)) return atBoundary() ? step::behind : step::lost;
    const uint64_t w = ring.m_writePosition;

    if (m_readPos == m_frameStart) {
        if (m_frameEnd == m_frameStart) {
            // Between two frames: the next header says where this one ends.
            if (w - m_readPos < kHeaderBytes) return step::wait;
            uint8_t header[kHeaderBytes];
            for (uint64_t i = 0; i < kHeaderBytes; ++i) header[i] = ring.m_data[(m_readPos + i) & ring.m_ptrMask];
            if (!source().isSafeToRead(m_readPos)) return step::behind;
            if (header[0] != kSyncByte) {
                ++m_misaligned;
                return step::behind;
            }
            const uint64_t payload = (static_cast<uint64_t>(header[4]) << 8) | header[5];
            m_frameEnd = m_readPos + payload + kFrameOverhead;
        }
    } else {
        bool taken = false;
        if (!pvt_secureRest(ring, source, taken)) return step::lost;
        if (taken) {
            out.m_data = m_tail.data();
            out.m_length = m_tail.size();
            m_lastFromTail = true;
            return step::send;
        }
    }

    const uint64_t end = std::min(w, m_frameEnd);
    if (end <= m_readPos) return step::wait;
    const uint64_t offset = m_readPos & ring.m_ptrMask;
    out.m_data = ring.m_data + offset;
    out.m_length = static_cast<size_t>(std::min(end - m_readPos, ring.m_bufferSize - offset));
    return step::send;
}

bool quavRingCursor::sent(size_t sent, const ringSource_t &source)
{
    if (m_lastFromTail) {
        m_tailSent += sent;
        if (m_tailSent >= m_tail.size()) {
            m_tail.clear();
            m_tailSent = 0;
        }
        return true;
    }
    if (sent == 0) return true;
    m_readPos += sent;
    if (m_readPos >= m_frameEnd) {
        m_frameStart = m_readPos;
        m_frameEnd = m_readPos;
        return true;
    }
    // The player now holds part of a frame: secure the rest before the
    // socket keeps us away from the ring for a while.
    bool taken = false;
    return pvt_secureRest(source(), source, taken);
}

bool quavRingCursor::secureRest(const ringSource_t &source)
{
    if (!awaitingRestOfFrame()) return true;
    bool taken = false;
    return pvt_secureRest(source(), source, taken);
}

bool quavRingCursor::pvt_secureRest(const streamData::ringBuffer &ring, const ringSource_t &source, bool &taken)
{
    taken = false;
    if (m_frameEnd > ring.m_writePosition) return true; // still being written; nothing is lost yet
    if (!ring.isSafeToRead(m_readPos)) return false;
    const uint64_t length = m_frameEnd - m_readPos;
    m_tail.resize(static_cast<size_t>(length));
    for (uint64_t i = 0; i < length; ++i) m_tail[static_cast<size_t>(i)] = ring.m_data[(m_readPos + i) & ring.m_ptrMask];
    if (!source().isSafeToRead(m_readPos)) {
        m_tail.clear();
        return false;
    }
    m_tailSent = 0;
    m_readPos = m_frameEnd;
    m_frameStart = m_frameEnd;
    taken = true;
    return true;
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
