// The frame-keeping ring reader of the Quavera listener, over a ring the test
// writes itself: whole frames are handed out from checked copies, a half
// sent frame is finished whatever the writer does, and falling behind
// restarts only between frames.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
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
    // A source whose second and later records show the writer `ahead`
    // bytes further on, as if it wrote during the reader's copy.
    quavRingCursor::ringSource_t racingSource(uint64_t ahead)
    {
        auto calls = std::make_shared<int>(0);
        return [this, ahead, calls]() {
            streamData::ringBuffer r = m_ring;
            if ((*calls)++ > 0) r.m_writePosition += ahead;
            return r;
        };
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
// it asks for something else; returns the bytes in send order and that step.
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
        c.sent(n);
    }
    ADD_FAILURE() << "the cursor never ran dry";
    return out;
}

TEST(quavRingCursor, wholeFramesOneAtATimeAcrossTheRingEnd)
{
    fakeRing ring(256);
    ring.write(std::vector<uint8_t>(224, 0xEE)); // what came before the listener
    quavRingCursor c;
    c.restart(224);
    const std::vector<uint8_t> first = frame(33, 1); // 40 bytes, wrapping around the array's end
    const std::vector<uint8_t> second = frame(20, 2);
    ring.write(first);
    ring.write(second);

    quavRingCursor::piece p;
    uint64_t waitAt = 0;
    ASSERT_EQ(c.next(ring.source(), p, waitAt), step::send);
    EXPECT_EQ(std::vector<uint8_t>(p.m_data, p.m_data + p.m_length), first);
    EXPECT_EQ(c.position(), 224u);
    c.sent(10); // the socket took a part
    EXPECT_FALSE(c.atBoundary());
    ASSERT_EQ(c.next(ring.source(), p, waitAt), step::send);
    EXPECT_EQ(std::vector<uint8_t>(p.m_data, p.m_data + p.m_length),
              std::vector<uint8_t>(first.begin() + 10, first.end()));
    c.sent(p.m_length);
    EXPECT_TRUE(c.atBoundary());
    ASSERT_EQ(c.next(ring.source(), p, waitAt), step::send);
    EXPECT_EQ(std::vector<uint8_t>(p.m_data, p.m_data + p.m_length), second);
    c.sent(p.m_length);
    EXPECT_EQ(c.next(ring.source(), p, waitAt), step::wait);
    EXPECT_EQ(waitAt, ring.written());
    EXPECT_EQ(c.position(), ring.written());
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t> &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(quavRingCursor, wholeFramesUpToTheLimitInOnePieceAndOnlyTheLeftoverKept)
{
    fakeRing ring(256);
    quavRingCursor c;
    c.restart(0);
    const std::vector<uint8_t> a = frame(13, 1), b = frame(23, 2), d = frame(33, 3); // 20, 30, 40 bytes
    const std::vector<uint8_t> e = frame(60, 4);
    ring.write(joined({a, b, d}));
    ring.write(std::vector<uint8_t>(e.begin(), e.begin() + 30)); // not whole yet

    quavRingCursor::piece p;
    uint64_t waitAt = 0;
    ASSERT_EQ(c.next(ring.source(), p, waitAt, 60), step::send);
    EXPECT_EQ(std::vector<uint8_t>(p.m_data, p.m_data + p.m_length), joined({a, b})) << "the third passes the limit";
    EXPECT_FALSE(c.atBoundary());
    c.sent(0); // the socket took nothing: the frames go back to the ring
    EXPECT_TRUE(c.atBoundary());
    EXPECT_EQ(c.position(), 0u);

    ASSERT_EQ(c.next(ring.source(), p, waitAt, 1000), step::send);
    EXPECT_EQ(std::vector<uint8_t>(p.m_data, p.m_data + p.m_length), joined({a, b, d})) << "only whole frames";
    c.sent(25);
    // Another listener of the thread reads meanwhile, into the same buffer.
    quavRingCursor other;
    other.restart(0);
    ASSERT_EQ(other.next(ring.source(), p, waitAt, 1000), step::send);
    other.sent(p.m_length);
    ASSERT_EQ(c.next(ring.source(), p, waitAt, 1000), step::send);
    const std::vector<uint8_t> all = joined({a, b, d});
    EXPECT_EQ(std::vector<uint8_t>(p.m_data, p.m_data + p.m_length), std::vector<uint8_t>(all.begin() + 25, all.end()));
    c.sent(p.m_length);
    EXPECT_TRUE(c.atBoundary());
    EXPECT_EQ(c.next(ring.source(), p, waitAt, 1000), step::wait);

    // A frame larger than the limit still goes, by itself.
    ring.write(std::vector<uint8_t>(e.begin() + 30, e.end()));
    ASSERT_EQ(c.next(ring.source(), p, waitAt, 10), step::send);
    EXPECT_EQ(std::vector<uint8_t>(p.m_data, p.m_data + p.m_length), e);
    c.sent(p.m_length);
}

TEST(quavRingCursor, waitsUntilAFrameIsWhollyWritten)
{
    fakeRing ring(256);
    quavRingCursor c;
    c.restart(0);
    const std::vector<uint8_t> f = frame(50, 7);
    struct row {
        size_t writtenUpTo;
        step expected;
    };
    // No length yet; a length but not the whole frame; the whole frame.
    for (const row &r : {row{4, step::wait}, row{30, step::wait}, row{f.size(), step::send}}) {
        ring.write(std::vector<uint8_t>(f.begin() + static_cast<long>(ring.written()),
                                        f.begin() + static_cast<long>(r.writtenUpTo)));
        quavRingCursor::piece p;
        uint64_t waitAt = 0;
        EXPECT_EQ(c.next(ring.source(), p, waitAt), r.expected) << r.writtenUpTo;
        if (r.expected == step::wait) {
            EXPECT_EQ(waitAt, r.writtenUpTo);
            EXPECT_EQ(p.m_length, 0u);
        } else {
            EXPECT_EQ(p.m_length, f.size());
        }
    }
}

TEST(quavRingCursor, aHalfSentFrameIsFinishedWhateverTheWriterDoes)
{
    fakeRing ring(64); // guard 32: a reader may lag 32 bytes at most
    quavRingCursor c;
    c.restart(0);
    const std::vector<uint8_t> first = frame(13, 1); // 20 bytes
    ring.write(first);
    quavRingCursor::piece p;
    uint64_t waitAt = 0;
    ASSERT_EQ(c.next(ring.source(), p, waitAt), step::send);
    c.sent(5);
    // The writer laps the reader: the array no longer holds the first frame.
    for (int i = 0; i < 4; ++i) ring.write(frame(13, static_cast<uint8_t>(10 + i)));
    step last;
    const std::vector<uint8_t> out = drain(c, ring, 3, last);
    EXPECT_EQ(out, std::vector<uint8_t>(first.begin() + 5, first.end()));
    EXPECT_EQ(last, step::behind) << "behind only once the frame is whole";
    EXPECT_TRUE(c.atBoundary());
}

TEST(quavRingCursor, aFrameOvertakenDuringItsCopyIsNeverHandedOut)
{
    fakeRing ring(64);
    quavRingCursor c;
    c.restart(0);
    ring.write(frame(13, 1));
    quavRingCursor::piece p;
    uint64_t waitAt = 0;
    EXPECT_EQ(c.next(ring.racingSource(40), p, waitAt), step::behind);
    EXPECT_EQ(p.m_length, 0u);
    EXPECT_TRUE(c.atBoundary());
    EXPECT_EQ(c.misalignedCount(), 0u);
    // Untouched, the same frame goes out.
    EXPECT_EQ(c.next(ring.source(), p, waitAt), step::send);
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
