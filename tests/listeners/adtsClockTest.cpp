// The play position read from ADTS frame headers, fed in pieces cut
// anywhere, and what happens when the bytes are not ADTS.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "listeners/adtsClock.h"

namespace {

// One ADTS frame of `length` bytes (header included) at sample rate index
// `rateIndex`, holding `blocks` raw data blocks; a header is written whole
// even when `length` claims less.
std::vector<uint8_t> frame(size_t length, int rateIndex = 11, int blocks = 1)
{
    std::vector<uint8_t> f(std::max<size_t>(length, 7), 0x5A);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = static_cast<uint8_t>(0x40 | (rateIndex << 2));
    f[3] = static_cast<uint8_t>(0x40 | ((length >> 11) & 0x03));
    f[4] = static_cast<uint8_t>(length >> 3);
    f[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
    f[6] = static_cast<uint8_t>(0xFC | (blocks - 1));
    return f;
}

} // namespace

TEST(adtsClock, positionFollowsTheFramesWhereverTheBytesAreCut)
{
    // 8 kHz: 128 ms per block. Frames of 100, 7 (header only), 300 bytes
    // and one of two blocks.
    std::vector<uint8_t> stream;
    for (const std::vector<uint8_t> &f : {frame(100), frame(7), frame(300), frame(50, 11, 2)})
        stream.insert(stream.end(), f.begin(), f.end());
    struct caseRow {
        size_t fed;
        uint64_t ms;
    };
    // Position after `fed` bytes: the start of the frame the next byte is in.
    const caseRow expected[] = {{0, 0}, {3, 0}, {99, 0}, {100, 128}, {107, 256}, {300, 256}, {407, 384}, {456, 384},
                                {457, 640}};
    for (size_t piece : {1u, 3u, 1022u}) {
        SCOPED_TRACE(piece);
        adtsClock clock;
        size_t fed = 0;
        for (const caseRow &row : expected) {
            while (fed < row.fed) {
                const size_t n = std::min(piece, row.fed - fed);
                clock.feed(stream.data() + fed, n);
                fed += n;
            }
            EXPECT_TRUE(clock.inStep());
            EXPECT_EQ(clock.positionMs(), row.ms) << row.fed;
        }
    }

    // 44.1 kHz: a thousand frames are 23219 ms.
    adtsClock clock;
    const std::vector<uint8_t> f = frame(200, 4);
    for (int i = 0; i < 1000; ++i) clock.feed(f.data(), f.size());
    EXPECT_EQ(clock.positionMs(), 23219u);
}

TEST(adtsClock, bytesThatAreNotAdtsLeaveStep)
{
    const std::vector<uint8_t> good = frame(100);
    std::vector<uint8_t> noSync = good;
    noSync[0] = 0x12;
    std::vector<uint8_t> badRate = frame(100, 13);
    std::vector<uint8_t> tooShort = frame(6);
    for (const std::vector<uint8_t> *bad : {&noSync, &badRate, &tooShort}) {
        adtsClock clock;
        clock.feed(good.data(), good.size());
        EXPECT_TRUE(clock.inStep());
        clock.feed(bad->data(), bad->size());
        EXPECT_FALSE(clock.inStep());
    }
}
