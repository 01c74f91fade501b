#include "listeners/quavRingCursor.h"

#include <algorithm>
#include <cstring>

namespace {

// Sync byte, flags, type and payload length: what must be held to know
// where a frame ends.
constexpr uint64_t kHeaderBytes = 6;
constexpr uint64_t kFrameOverhead = 7;
constexpr uint8_t kSyncByte = 0x5A;

// Where the frames handed out are copied; shared by the cursors of a thread.
std::vector<uint8_t> &threadCopy()
{
    thread_local std::vector<uint8_t> copy;
    return copy;
}

} // namespace

void quavRingCursor::restart(uint64_t position)
{
    m_readPos = position;
    m_frameStart = position;
    m_frame.clear();
    m_frameSent = 0;
    m_handed = 0;
}

quavRingCursor::step quavRingCursor::next(const ringSource_t &source, piece &out, uint64_t &waitPosition,
                                          size_t limit)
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

    // The whole frames that are written, up to the limit.
    uint64_t length = 0;
    for (;;) {
        const uint64_t at = m_readPos + length;
        const uint64_t available = ring.m_writePosition - at;
        if (available < kHeaderBytes) break;
        uint8_t header[kHeaderBytes];
        for (uint64_t i = 0; i < kHeaderBytes; ++i) header[i] = ring.m_data[(at + i) & ring.m_ptrMask];
        if (header[0] != kSyncByte) {
            if (length > 0) break; // handed out by itself next time
            if (!source().isSafeToRead(m_readPos)) return step::behind; // overwritten while we looked
            ++m_misaligned;
            return step::behind;
        }
        const uint64_t frame = ((static_cast<uint64_t>(header[4]) << 8) | header[5]) + kFrameOverhead;
        if (frame > available) break; // the writer has not finished it
        if (length > 0 && length + frame > limit) break;
        length += frame;
    }
    if (length == 0) return step::wait;

    std::vector<uint8_t> &copy = threadCopy();
    copy.resize(static_cast<size_t>(length));
    const uint64_t offset = m_readPos & ring.m_ptrMask;
    const uint64_t first = std::min(length, ring.m_bufferSize - offset);
    std::memcpy(copy.data(), ring.m_data + offset, static_cast<size_t>(first));
    std::memcpy(copy.data() + first, ring.m_data, static_cast<size_t>(length - first));
    if (!source().isSafeToRead(m_readPos)) {
        // The writer reached the frames during the copy: nothing of them
        // went out, so starting again keeps the player's framing.
        return step::behind;
    }
    m_frameStart = m_readPos;
    m_readPos += length;
    m_handed = static_cast<size_t>(length);
    out.m_data = copy.data();
    out.m_length = m_handed;
    return step::send;
}

void quavRingCursor::sent(size_t sent)
{
    if (m_handed > 0) {
        const size_t handed = m_handed;
        m_handed = 0;
        if (sent == 0) {
            m_readPos = m_frameStart;
        } else if (sent < handed) {
            const std::vector<uint8_t> &copy = threadCopy();
            m_frame.assign(copy.begin() + static_cast<long>(sent), copy.begin() + static_cast<long>(handed));
            m_frameSent = 0;
        }
        return;
    }
    m_frameSent += sent;
    if (m_frameSent >= m_frame.size()) {
        // A player that is slow once is not kept in memory for good.
        std::vector<uint8_t>().swap(m_frame);
        m_frameSent = 0;
    }
}

void quavRingCursor::cut(size_t length)
{
    if (length == 0 || length >= m_handed) return;
    m_handed = length;
    m_readPos = m_frameStart + length;
}

size_t quavRingCursor::frameEndIn(const std::vector<uint8_t> &frames, size_t offset)
{
    return frameEndIn(frames.data(), frames.size(), offset);
}

size_t quavRingCursor::frameEndIn(const uint8_t *frames, size_t size, size_t offset)
{
    size_t pos = 0;
    while (pos < size) {
        if (offset == pos) return pos;
        if (size - pos < kHeaderBytes || frames[pos] != kSyncByte) return size;
        const size_t end = pos + ((static_cast<size_t>(frames[pos + 4]) << 8) | frames[pos + 5]) + kFrameOverhead;
        if (offset < end) return std::min(end, size);
        pos = end;
    }
    return size;
}
