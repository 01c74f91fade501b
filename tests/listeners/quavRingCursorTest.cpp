// The frame-keeping ring reader of the Quavera listener, over a ring the test
// writes itself: pieces stop at frame ends, a half sent frame is finished
// from a private copy, and falling behind restarts only between frames.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "listeners/quavRingCursor.h"

namespace {

typedef quavRingCursor::step step;

// A ring of `size` bytes that the test writes like the stream's writer.
class fakeRing {
public:
    explicit fakeRing(uint64_t size) : m_memory(size, 0)
    {
        m_ring.m_data = m_memory.data();
        m_ring.m_bufferSize = size;
        m_ring.m_ptrMask = size - 1;
    }
    void write(const std::vector<uint8_t> &bytes)
    {
        for (uint8_t b : bytes) m_memory[(m_ring.m_writePosition++) & m_ring.m_ptrMask] = b;
    }
    quavRingCursor::ringSource_t source()
    {
        return [this]() { return m_ring; };
    }
    uint64_t written() const { return m_ring.m_writePosition; }

private:
    std::vector<uint8_t> m_memory;
    streamData::ringBuffer m_ring;
};

// One frame whose payload bytes all hold `fill`.
std::vector<uint8_t> frame(size_t payload, uint8_t fill)
{
    std::vector<uint8_t> f = {0x5A, 0x00, 0x70, 0x00, static_cast<uint8_t>(payload >> 8),
                              static_cast<uint8_t>(payload & 0xFF)};
    f.insert(f.end(), payload, fill);
    f.push_back(0x00);
    return f;
}

// Sends everything the cursor offers, `chunk` bytes at most per send, until
// it asks to wait; returns the bytes in send order and the last step.
std::vector<uint8_t> drain(quavRingCursor &c, fakeRing &r, size_t chunk, step &last)
{
    std::vector<uint8_t> out;
    for (int guard = 0; guard < 10000; ++guard) {
        quavRingCursor::piece p;
        uint64_t waitAt = 0;
        last = c.next(r.source(), p, waitAt);
        if (last != step::send) return out;
        const size_t n = std::min(chunk, p.m_length);
        out.insert(out.end(), p.m_data, p.m_data + n);
        if (!c.sent(n, r.source())) {
            last = step::lost;
            return out;
        }
    }
    ADD_FAILURE() << "the cursor never ran dry";
    return out;
}

TEST(quavRingCursor, piecesEndAtFrameEndsAndAcrossTheRingEnd)
{
    fakeRing ring(256);
    ring.write(std::vector<uint8_t>(224, 0xEE)); // what came before the listener
    quavRingCursor c;
    c.restart(224);
    // 40 + 27 bytes: the first frame wraps around the end of the array.
    ring.write(frame(33, 1));
    ring.write(frame(20, 2));
    struct row {
        size_t length;
        bool boundaryAfter;
    };
    // Up to the end of the array; the rest of that frame; then the whole
    // second frame, though it was all written long before.
    for (const row &r : {row{32, false}, row{8, true}, row{27, true}}) {
        quavRingCursor::piece p;
        uint64_t waitAt = 0;
        ASSERT_EQ(c.next(ring.source(), p, waitAt), step::send);
        EXPECT_EQ(p.m_length, r.length);
        ASSERT_TRUE(c.sent(p.m_length, ring.source()));
        EXPECT_EQ(c.atBoundary(), r.boundaryAfter) << r.length;
    }
    quavRingCursor::piece p;
    uint64_t waitAt = 0;
    EXPECT_EQ(c.next(ring.source(), p, waitAt), step::wait);
    EXPECT_EQ(waitAt, ring.written());
    EXPECT_EQ(c.position(), ring.written());
}

TEST(quavRingCursor, waitsForAWholeHeaderAndForTheRestOfAFrame)
{
    fakeRing ring(256);
    quavRingCursor c;
    c.restart(0);
    const std::vector<uint8_t> f = frame(50, 7);
    ring.write(std::vector<uint8_t>(f.begin(), f.begin() + 4));
    quavRingCursor::piece p;
    uint64_t waitAt = 0;
    EXPECT_EQ(c.next(ring.source(), p, waitAt), step::wait) << "no length yet";
    EXPECT_EQ(waitAt, 4u);
    ring.write(std::vector<uint8_t>(f.begin() + 4, f.begin() + 30));
    ASSERT_EQ(c.next(ring.source(), p, waitAt), step::send);
    EXPECT_EQ(p.m_length, 30u);
    ASSERT_TRUE(c.sent(30, ring.source()));
    EXPECT_TRUE(c.awaitingRestOfFrame());
    EXPECT_EQ(c.next(ring.source(), p, waitAt), step::wait);
    ring.write(std::vector<uint8_t>(f.begin() + 30, f.end()));
    ASSERT_TRUE(c.secureRest(ring.source()));
    EXPECT_FALSE(c.awaitingRestOfFrame());
    step last;
    const std::vector<uint8_t> rest = drain(c, ring, 1000, last);
    EXPECT_EQ(rest, std::vector<uint8_t>(f.begin() + 30, f.end()));
    EXPECT_EQ(last, step::wait);
}

TEST(quavRingCursor, aHalfSentFrameIsFinishedEvenWhenTheRingMovesOn)
{
    fakeRing ring(64); // guard 32: a reader may lag 32 bytes at most
    quavRingCursor c;
    c.restart(0);
    const std::vector<uint8_t> first = frame(13, 1); // 20 bytes
    ring.write(first);
    quavRingCursor::piece p;
    uint64_t waitAt = 0;
    ASSERT_EQ(c.next(ring.source(), p, waitAt), step::send);
    ASSERT_TRUE(c.sent(5, ring.source())); // the socket took 5 bytes only
    // The writer laps the reader: the array no longer holds the first frame.
    for (int i = 0; i < 4; ++i) ring.write(frame(13, static_cast<uint8_t>(10 + i)));
    step last;
    const std::vector<uint8_t> out = drain(c, ring, 3, last);
    EXPECT_EQ(out, std::vector<uint8_t>(first.begin() + 5, first.end()));
    EXPECT_EQ(last, step::behind) << "behind only once the frame is whole";
    EXPECT_TRUE(c.atBoundary());
}

TEST(quavRingCursor, lappedInsideAnUnwrittenFrameIsLost)
{
    fakeRing ring(64);
    quavRingCursor c;
    c.restart(0);
    const std::vector<uint8_t> f = frame(13, 1);
    ring.write(std::vector<uint8_t>(f.begin(), f.begin() + 10));
    quavRingCursor::piece p;
    uint64_t waitAt = 0;
    ASSERT_EQ(c.next(ring.source(), p, waitAt), step::send);
    ASSERT_TRUE(c.sent(10, ring.source()));
    ring.write(std::vector<uint8_t>(f.begin() + 10, f.end()));
    for (int i = 0; i < 4; ++i) ring.write(frame(13, 2));
    EXPECT_FALSE(c.secureRest(ring.source()));
    EXPECT_EQ(c.next(ring.source(), p, waitAt), step::lost);
}

TEST(quavRingCursor, aBoundaryWithoutASyncByteAsksForARestart)
{
    fakeRing ring(64);
    ring.write({0x11, 0x22, 0x33, 0x44, 0x00, 0x01, 0x00, 0x00});
    quavRingCursor c;
    c.restart(0);
    quavRingCursor::piece p;
    uint64_t waitAt = 0;
    EXPECT_EQ(c.next(ring.source(), p, waitAt), step::behind);
    EXPECT_EQ(c.misalignedCount(), 1u);
}

TEST(quavRingCursor, frameEndInACopy)
{
    std::vector<uint8_t> frames = frame(3, 1); // 10 bytes
    const std::vector<uint8_t> second = frame(5, 2); // 12 bytes
    frames.insert(frames.end(), second.begin(), second.end());
    struct row {
        size_t offset;
        size_t end;
    };
    for (const row &r : {row{0, 0}, row{1, 10}, row{9, 10}, row{10, 10}, row{11, 22}, row{22, 22}})
        EXPECT_EQ(quavRingCursor::frameEndIn(frames, r.offset), r.end) << "offset " << r.offset;
    frames.push_back(0x33); // a trailing byte that is no frame
    EXPECT_EQ(quavRingCursor::frameEndIn(frames, 22), 22u);
    EXPECT_EQ(quavRingCursor::frameEndIn({0x5A, 0x00, 0x70}, 1), 3u);
}

} // namespace
