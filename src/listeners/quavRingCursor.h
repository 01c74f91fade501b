#pragma once
// Where one Quavera listener reads in a stream's framed ring (2.0 or 2.1),
// kept so that the player only ever receives whole frames.
//
// The cursor walks the ring frame by frame from a recorded packet start: it
// reads each frame's header to learn where the frame ends and hands out at
// most the rest of that frame per piece. When a send stops inside a frame,
// the rest of the frame is copied out of the ring (once it is all written)
// so that falling behind later can never leave a frame half sent: a
// listener that falls behind starts again at a frame boundary.
//
// It follows the ring reading contract of streamData: every piece comes from
// a fresh ring record that passed isSafeToRead, and bytes copied out are
// checked again after the copy.
//
// Not thread-safe: owned and called by one listener on its network thread.
// It holds no lock and no reference; the ring memory stays valid while the
// listener holds its stream.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/streamData.h"

class quavRingCursor {
public:
    // A fresh record of the ring the listener reads.
    typedef std::function<streamData::ringBuffer()> ringSource_t;

    enum class step {
        send,   // a piece is ready
        wait,   // nothing to send: wait for data beyond the wait position
        behind, // fell behind at a frame boundary: restart at a start position
        lost    // fell behind inside a frame whose rest was overwritten
    };

    struct piece {
        const uint8_t *m_data = nullptr;
        size_t m_length = 0;
    };

    // Starts over at a frame boundary (a recorded packet start).
    void restart(uint64_t position);

    // The absolute ring position up to which the player has been given, or
    // promised from the cursor's own copy, whole bytes.
    uint64_t position() const { return m_readPos; }
    // Nothing of a frame is half sent: a restart or a switch to other data
    // keeps the framing.
    bool atBoundary() const { return m_tail.empty() && m_readPos == m_frameStart; }
    // A frame is half sent and its rest is not written yet: the listener
    // should wake up on the next ring write so the rest is secured at once.
    bool awaitingRestOfFrame() const { return m_tail.empty() && m_readPos != m_frameStart; }
    // Times a frame boundary did not hold a frame.
    uint64_t misalignedCount() const { return m_misaligned; }

    // What may go out now. With wait, `waitPosition` is the write position
    // seen, to be handed to waitFor...Data.
    step next(const ringSource_t &ring, piece &out, uint64_t &waitPosition);
    // `sent` bytes of the last piece went out. False when the rest of a half
    // sent frame was overwritten before it could be secured.
    bool sent(size_t sent, const ringSource_t &ring);
    // Copies the rest of a half sent frame out of the ring once all of it is
    // written; false when the ring overtook it first.
    bool secureRest(const ringSource_t &ring);

    // The end of the frame that holds `offset` in a buffer of whole frames
    // (offset itself at a boundary, the buffer's size when a header is cut
    // short or not a frame).
    static size_t frameEndIn(const std::vector<uint8_t> &frames, size_t offset);

private:
    // Copies the rest of the current frame out of the ring when all of it is
    // written; false when the ring overtook it. `taken` tells whether it was.
    bool pvt_secureRest(const streamData::ringBuffer &ring, const ringSource_t &source, bool &taken);

    uint64_t m_readPos = 0;
    uint64_t m_frameStart = 0; // the frame in progress, or m_readPos between frames
    uint64_t m_frameEnd = 0;
    std::vector<uint8_t> m_tail; // rest of a half sent frame, already out of the ring
    size_t m_tailSent = 0;
    bool m_lastFromTail = false;
    uint64_t m_misaligned = 0;
};
