#pragma once
// Where one Quavera listener reads in a stream's framed ring (2.0 or 2.1),
// kept so that the player only ever receives whole, intact frames.
//
// The cursor walks the ring frame by frame from a recorded packet start. It
// reads each frame's header to learn where the frame ends, copies the whole
// frames that are written (as many as a send may take) out of the ring, and
// checks the ring again after the copy: frames that passed are handed out
// from the copy, so the writer lapping the listener during a slow send
// cannot damage what goes out. A listener that falls behind learns it
// between two frames and starts again at a fresh packet start, so the
// framing never breaks.
//
// The copy is made into a buffer of the calling thread, which every cursor
// of that thread shares: only what a send left over is kept by the cursor,
// so thousands of listeners at the live edge hold no audio of their own.
//
// This follows the reading contract of streamData for readers that copy
// bytes out (check, copy, check again).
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
        send,  // a piece of a frame is ready
        wait,  // nothing whole to send: wait for data beyond the wait position
        behind // fell behind between two frames: restart at a start position
    };

    struct piece {
        const uint8_t *m_data = nullptr;
        size_t m_length = 0;
    };

    // Starts over at a frame boundary (a recorded packet start).
    void restart(uint64_t position);

    // The ring position of the frames in hand, or of the next one to read
    // when none are: what cached metadata "in force" is looked up at.
    uint64_t position() const { return atBoundary() ? m_readPos : m_frameStart; }
    // Nothing of a frame is half sent: a restart or a switch to other data
    // keeps the framing.
    bool atBoundary() const { return m_frame.empty() && m_handed == 0; }
    // Times a frame boundary did not hold a frame.
    uint64_t misalignedCount() const { return m_misaligned; }

    // What may go out now: the rest of the frames in hand, else the next
    // whole frames of the ring, `limit` bytes of them at most but at least
    // one frame. With wait, `waitPosition` is the write position seen, to be
    // handed to waitFor...Data. The piece stays valid until the next call
    // of next or sent of any cursor of this thread; sent must come first.
    step next(const ringSource_t &ring, piece &out, uint64_t &waitPosition, size_t limit = 0);
    // `sent` bytes of the last piece went out. Frames of which nothing went
    // out are given back to the ring, to be read again (and checked again).
    void sent(size_t sent);
    // Before anything of it is sent: only the first `length` bytes of the
    // piece just handed out from the ring go (a frame boundary within it);
    // the frames after it are given back to the ring.
    void cut(size_t length);

    // The end of the frame that holds `offset` in a buffer of whole frames
    // (offset itself at a boundary, the buffer's size when a header is cut
    // short or not a frame).
    static size_t frameEndIn(const std::vector<uint8_t> &frames, size_t offset);
    static size_t frameEndIn(const uint8_t *frames, size_t size, size_t offset);

private:
    uint64_t m_readPos = 0;    // next ring byte not yet taken
    uint64_t m_frameStart = 0; // ring position of the frames in hand
    // What a send left over of the frames in hand, out of the ring; empty
    // when nothing is in hand or they are still in the thread's buffer.
    std::vector<uint8_t> m_frame;
    size_t m_frameSent = 0;
    // The frames last handed out from the thread's buffer.
    size_t m_handed = 0;
    uint64_t m_misaligned = 0;
};
