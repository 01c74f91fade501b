// Stream rings: sizing, writes, start positions, the reading contract on
// real threads, and wake-ups of registered waiters.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <poll.h>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/streamData.h"
#include "runtime/stringUtil.h"
#include "runtime/wakeChannel.h"

namespace {

typedef streamData::waiter_t waiter_t;

// A legacy stream with rings of `ringSize` bytes; the source's reference
// goes with the object.
class testStream {
public:
    explicit testStream(uint64_t ringSize = 1048576, size_t id = 1)
    {
        gOptions.setOption("fixedbuffersize", stringUtil::tos(ringSize));
        m_stream = streamData::createIcyStream(id, "", {{"icy-br", "128"}}, "127.0.0.1", 1, urlInfo(), "", 0, true);
        gOptions.setOption("fixedbuffersize", "1048576");
    }
    ~testStream() { streamData::streamSourceLost(m_stream); }
    streamData *operator->() { return m_stream; }
    streamData *get() { return m_stream; }

private:
    streamData *m_stream = nullptr;
};

// Byte p of the test pattern: not periodic in any power of two.
uint8_t patternAt(uint64_t p) { return static_cast<uint8_t>(p % 251); }

std::vector<uint8_t> pattern(uint64_t from, size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = patternAt(from + i);
    return v;
}

// Copies [from, to) of the ring out of the array the way a listener reads it.
std::vector<uint8_t> readRing(const streamData::ringBuffer &r, uint64_t from, uint64_t to)
{
    std::vector<uint8_t> out;
    for (uint64_t p = from; p < to; ++p) out.push_back(r.m_data[p & r.m_ptrMask]);
    return out;
}

bool waitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

} // namespace

TEST(streamRing, ringSizes)
{
    struct row {
        uint64_t fixed;
        int bufferType;
        int bitrate;
        double seconds;
        uint64_t hardLimit;
        uint64_t expected;
    };
    const uint64_t max = UINT64_MAX;
    const std::vector<row> rows = {
        {1048576, 0, 128, 1, 16777216, 1048576},
        {1048577, 0, 128, 1, 16777216, 2097152},
        {0, 0, 128, 1, 16777216, 2},
        {1, 0, 128, 1, 16777216, 2},
        {1048576, 1, 128, 1, 16777216, 16384},
        {1048576, 1, 0, 1, 16777216, 1048576}, // no bit rate: the fixed size
        {5000000, 0, 0, 1, 3000000, 4194304},  // cut first, then raised
        // Requests that used to loop for ever or wrap are held at 2^62.
        {max, 0, 0, 1, max, 1ULL << 62},
        {1048576, 1, INT_MAX, 1e300, max, 1ULL << 62},
        {1048576, 1, INT_MAX, 1e300, 65536, 65536},
        // A negative or undefined time request gives the smallest ring.
        {1048576, 1, -128, 1, 16777216, 2},
        {1048576, 1, 128, -1, 16777216, 2},
    };
    for (const row &r : rows)
        EXPECT_EQ(streamData::computeRingSize(r.fixed, r.bufferType, r.bitrate, r.seconds, r.hardLimit), r.expected)
            << r.fixed << " " << r.bufferType << " " << r.bitrate << " " << r.seconds << " " << r.hardLimit;

    testStream s(5000);
    for (const streamData::ringBuffer &r : {s->icyRingInfo(), s->quav20RingInfo(), s->quav21RingInfo()}) {
        EXPECT_EQ(r.m_bufferSize, 8192u);
        EXPECT_EQ(r.m_ptrMask, 8191u);
        EXPECT_EQ(r.m_writePosition, 0u);
        EXPECT_NE(r.m_data, nullptr);
    }
}

TEST(streamRing, writeAcrossTheEndKeepsEveryByte)
{
    testStream s(4096);
    const std::vector<uint8_t> a = pattern(0, 3000);
    const std::vector<uint8_t> b = pattern(3000, 3000);
    s->writeIcyData(a.data(), a.size());
    s->writeIcyData(b.data(), b.size()); // wraps at 4096
    const streamData::ringBuffer r = s->icyRingInfo();
    EXPECT_EQ(r.m_writePosition, 6000u);
    EXPECT_EQ(readRing(r, 6000 - 4096 + r.guard(), 6000), pattern(6000 - 4096 + r.guard(), 4096 - r.guard()));
}

TEST(streamRing, startPositions)
{
    struct row {
        const char *name;
        std::vector<size_t> writes;
        uint64_t expected;
    };
    const std::vector<row> rows = {
        {"nothing written", {}, 0},
        {"one packet", {500}, 0},
        {"1000 x 1024: a quarter ring behind", std::vector<size_t>(1000, 1024), 761856},
        {"10 x 100: the oldest start", std::vector<size_t>(10, 100), 0},
        {"starts 0 and 900000: the newest", {900000, 1}, 900000},
        // Starts that left the ring are forgotten: 2000 x 1024 keeps the
        // 1025 starts from 998400 on, and k = 1026 x 262144 / 1048576.
        {"after wrapping", std::vector<size_t>(2000, 1024), 1785856},
    };
    for (const row &r : rows) {
        testStream s;
        uint64_t written = 0;
        for (size_t n : r.writes) {
            const std::vector<uint8_t> bytes = pattern(written, n);
            s->writeIcyData(bytes.data(), n);
            written += n;
        }
        EXPECT_EQ(s->getIcyClientStartPosition(), r.expected) << r.name;
    }
}

TEST(streamRing, legacyAudioIsFramedIntoBothQuaveraRings)
{
    // 65536-byte rings: three recorded frames at 0, 16384 and 32768 start a
    // new reader at the second; with only the first recorded it would be 0.
    testStream s(65536);
    const std::vector<uint8_t> audio = pattern(0, 40000);
    s->writeIcyData(audio.data(), audio.size());
    EXPECT_EQ(s->icyRingInfo().m_writePosition, 40000u);
    for (const streamData::ringBuffer &r : {s->quav20RingInfo(), s->quav21RingInfo()}) {
        ASSERT_EQ(r.m_writePosition, 40000u + 3 * 7);
        const std::vector<uint8_t> bytes = readRing(r, 0, r.m_writePosition);
        size_t at = 0;
        std::vector<uint8_t> payloads;
        for (size_t expected : {16377u, 16377u, 7246u}) {
            ASSERT_EQ(bytes[at], 0x5A);
            EXPECT_EQ((bytes[at + 2] << 8) | bytes[at + 3], 0x7000);
            const size_t len = (bytes[at + 4] << 8) | bytes[at + 5];
            EXPECT_EQ(len, expected);
            payloads.insert(payloads.end(), bytes.begin() + at + 6, bytes.begin() + at + 6 + len);
            EXPECT_EQ(bytes[at + 6 + len], 0);
            at += len + 7;
        }
        EXPECT_EQ(payloads, audio);
    }
    EXPECT_EQ(s->getQuav20ClientStartPosition(), 16384u);
    EXPECT_EQ(s->getQuav21ClientStartPosition(), 16384u);
}

TEST(streamRing, quaveraMessagesAndWakeUps)
{
    testStream s;
    waiter_t icy, q20, q21;
    s->waitForIcyData(&icy, 0);
    s->waitForQuav20Data(&q20, 0);
    s->waitForQuav21Data(&q21, 0);
    EXPECT_FALSE(icy.isSignalled());

    // No payload: nothing for the ICY ring and its listeners.
    const uint8_t empty[] = {0x5A, 0, 0x70, 0x00, 0, 0, 0};
    s->writeQuavData(empty, sizeof(empty));
    EXPECT_EQ(s->icyRingInfo().m_writePosition, 0u);
    EXPECT_FALSE(icy.isSignalled());
    EXPECT_TRUE(q20.isSignalled());
    EXPECT_TRUE(q21.isSignalled());
    EXPECT_EQ(s->quav21RingInfo().m_writePosition, 7u);

    // A frame shorter than its length field: only the bytes that are there.
    const uint8_t shortFrame[] = {0x5A, 0, 0x70, 0x00, 0x10, 0x00, 'a', 'b', 'c', 0};
    s->writeQuavData(shortFrame, sizeof(shortFrame));
    EXPECT_EQ(s->icyRingInfo().m_writePosition, 4u);
    EXPECT_TRUE(icy.isSignalled());

    // Pass-through metadata: framed rings only, and still nobody deregistered.
    icy.clearSignal();
    q20.clearSignal();
    const uint8_t passThru[] = {0x5A, 0, 0x50, 0x00, 0, 1, 'x', 0};
    s->writeQuavMessageToFramedRings(passThru, sizeof(passThru));
    EXPECT_FALSE(icy.isSignalled());
    EXPECT_TRUE(q20.isSignalled());
    EXPECT_EQ(s->icyRingInfo().m_writePosition, 4u);
    EXPECT_EQ(s->quav20RingInfo().m_writePosition, 7u + 10 + 8);

    // Data already there: signalled at once, and off the set.
    icy.clearSignal();
    s->waitForIcyData(&icy, 0);
    EXPECT_TRUE(icy.isSignalled());
    icy.clearSignal();
    const uint8_t audio[] = {0x5A, 0, 0x70, 0x00, 0, 1, 'z', 0};
    s->writeQuavData(audio, sizeof(audio));
    EXPECT_FALSE(icy.isSignalled());

    // Stopped waiters are left alone.
    q20.clearSignal();
    s->stopWaitingQuav20(&q20);
    s->writeQuavData(audio, sizeof(audio));
    EXPECT_FALSE(q20.isSignalled());
    s->stopWaitingQuav21(&q21);
    s->stopWaitingIcy(&icy);
    s->stopWaitingRtmp(&icy); // never registered: harmless
}

TEST(streamRing, readersFallBehindBeforeTheWriterReachesThem)
{
    testStream s(4096);
    const std::vector<uint8_t> bytes = pattern(0, 10000);
    s->writeIcyData(bytes.data(), bytes.size());
    const streamData::ringBuffer r = s->icyRingInfo();
    const uint64_t g = r.guard();
    ASSERT_GT(g, 0u);
    ASSERT_LE(g, 2048u);
    struct row {
        uint64_t pos;
        bool safe;
    };
    const std::vector<row> rows = {
        {10000, true},                  // caught up
        {10000 - 4096 + g, true},       // as far behind as allowed
        {10000 - 4096 + g - 1, false},  // the next write step could reach it
        {10000 - 4096, false},          // a whole ring behind
        {0, false},
        {10001, false},                 // ahead of the writer: resync
    };
    for (const row &row : rows) EXPECT_EQ(r.isSafeToRead(row.pos), row.safe) << row.pos;
    // Small rings still leave something to read.
    for (uint64_t size : {2u, 4u, 64u, 65536u, 1048576u}) {
        streamData::ringBuffer small;
        small.m_bufferSize = size;
        small.m_writePosition = 5 * size;
        EXPECT_GE(small.guard(), 1u);
        EXPECT_LE(small.guard(), streamData::kMaxWriteStep);
        EXPECT_TRUE(small.isSafeToRead(4 * size + small.guard()));
        EXPECT_FALSE(small.isSafeToRead(4 * size + small.guard() - 1));
    }
}

// One writer, readers at many distances behind it on real threads: every
// reader gets only whole, consecutive pattern bytes, resyncing when it
// falls behind, and each one waits through its signal without ever
// sleeping through a write.
TEST(streamRing, oneWriterManyReaders)
{
    testStream s(16384);
    const uint64_t total = 4 * 1024 * 1024;
    std::atomic<bool> failed{false};
    std::atomic<int> lags{0};

    auto reader = [&](int slowness) {
        waiter_t signal;
        const int fd = signal.readFd();
        uint64_t pos = s->getIcyClientStartPosition();
        std::vector<uint8_t> copy;
        while (pos < total && !failed) {
            streamData::ringBuffer r = s->icyRingInfo();
            if (pos == r.m_writePosition) {
                s->waitForIcyData(&signal, pos);
                if (!waitReadable(fd, 10000)) {
                    failed = true; // slept through a write
                    break;
                }
                signal.clearSignal();
                continue;
            }
            if (!r.isSafeToRead(pos)) {
                ++lags;
                pos = s->getIcyClientStartPosition();
                continue;
            }
            const uint64_t end = std::min<uint64_t>(r.m_writePosition, pos + 1000 + slowness * 3000);
            copy = readRing(r, pos, end);
            if (slowness) std::this_thread::sleep_for(std::chrono::microseconds(slowness * 50));
            // The copy counts only while the writer has not come round.
            if (!s->icyRingInfo().isSafeToRead(pos)) {
                ++lags;
                pos = s->getIcyClientStartPosition();
                continue;
            }
            for (size_t i = 0; i < copy.size(); ++i)
                if (copy[i] != patternAt(pos + i)) {
                    failed = true;
                    break;
                }
            pos = end;
        }
        s->stopWaitingIcy(&signal);
    };

    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) readers.emplace_back(reader, i % 4);
    std::thread writer([&] {
        uint64_t written = 0;
        size_t n = 1;
        std::vector<uint8_t> chunk;
        while (written < total && !failed) {
            n = (n * 7 + 13) % 20000 + 1; // sizes from 1 byte to more than a ring
            n = std::min<uint64_t>(n, total - written);
            chunk = pattern(written, n);
            s->writeIcyData(chunk.data(), chunk.size());
            written += n;
            if (n % 5 == 0) std::this_thread::yield();
        }
    });
    writer.join();
    for (std::thread &t : readers) t.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(s->icyRingInfo().m_writePosition, total);
}

// Every write wakes every registered waiter; a waiter that registers just as
// a write completes is woken by it or finds the data at its second look.
TEST(streamRing, everyWriteWakesEveryWaiter)
{
    testStream s;
    const int readers = 16;
    const int writes = 300;
    std::atomic<int> ready{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&] {
            waiter_t signal;
            const int fd = signal.readFd();
            uint64_t pos = 0;
            ++ready;
            while (pos < static_cast<uint64_t>(writes) && !failed) {
                s->waitForIcyData(&signal, pos);
                if (!waitReadable(fd, 10000)) {
                    failed = true;
                    break;
                }
                signal.clearSignal();
                pos = s->icyRingInfo().m_writePosition;
            }
            s->stopWaitingIcy(&signal);
        });
    while (ready < readers) std::this_thread::yield();
    const uint8_t byte = 1;
    for (int i = 0; i < writes; ++i) {
        s->writeIcyData(&byte, 1);
        if (i % 3 == 0) std::this_thread::yield();
    }
    for (std::thread &t : threads) t.join();
    EXPECT_FALSE(failed.load());
}

// The same on network-thread terms: each thread owns one wake channel that
// all its listeners' signals share (here one per ring), drains it after
// every wait, then serves the listeners that were signalled.
TEST(streamRing, sharedChannelWaitersNeverSleepThroughAWrite)
{
    testStream s;
    const int threadsCount = 8;
    const int writes = 300;
    const uint64_t targets[3] = {static_cast<uint64_t>(writes), writes * 8u, writes * 8u};
    std::atomic<int> ready{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadsCount; ++t)
        threads.emplace_back([&] {
            auto channel = std::make_shared<wakeChannel>();
            wakeChannel::setCurrent(channel);
            waiter_t signals[3];
            uint64_t pos[3] = {0, 0, 0};
            for (waiter_t &w : signals) w.readFd();
            s->waitForIcyData(&signals[0], 0);
            s->waitForQuav20Data(&signals[1], 0);
            s->waitForQuav21Data(&signals[2], 0);
            ++ready;
            while (!failed && (pos[0] < targets[0] || pos[1] < targets[1] || pos[2] < targets[2])) {
                if (!waitReadable(channel->fd(), 10000)) {
                    failed = true;
                    break;
                }
                channel->drain();
                for (int i = 0; i < 3; ++i) {
                    if (!signals[i].isSignalled()) continue;
                    signals[i].clearSignal();
                    const streamData::ringBuffer r =
                        i == 0 ? s->icyRingInfo() : i == 1 ? s->quav20RingInfo() : s->quav21RingInfo();
                    pos[i] = r.m_writePosition;
                    if (i == 0) s->waitForIcyData(&signals[0], pos[0]);
                    if (i == 1) s->waitForQuav20Data(&signals[1], pos[1]);
                    if (i == 2) s->waitForQuav21Data(&signals[2], pos[2]);
                }
            }
            s->stopWaitingIcy(&signals[0]);
            s->stopWaitingQuav20(&signals[1]);
            s->stopWaitingQuav21(&signals[2]);
            wakeChannel::setCurrent(nullptr);
        });
    while (ready < threadsCount) std::this_thread::yield();
    const uint8_t byte = 1;
    for (int i = 0; i < writes; ++i) {
        s->writeIcyData(&byte, 1);
        if (i % 3 == 0) std::this_thread::yield();
    }
    for (std::thread &t : threads) t.join();
    EXPECT_FALSE(failed.load());
}

// Pending metadata goes in front of the next audio of each framed ring,
// without a packet start of its own: a new reader starts at the audio.
TEST(streamRing, pendingMetadataPrecedesTheNextAudioUnrecorded)
{
    testStream s;
    s->updateSongTitle("Artist - Title");
    const std::vector<uint8_t> audio = pattern(0, 100);
    s->writeIcyData(audio.data(), audio.size());
    const uint16_t types[2] = {0x3901, 0x3902};
    int n = 0;
    for (const streamData::ringBuffer &r : {s->quav20RingInfo(), s->quav21RingInfo()}) {
        const std::vector<uint8_t> bytes = readRing(r, 0, r.m_writePosition);
        size_t at = 0;
        while (at + 6 < bytes.size() && ((bytes[at + 2] << 8) | bytes[at + 3]) == types[n])
            at += ((bytes[at + 4] << 8) | bytes[at + 5]) + 7;
        ASSERT_GT(at, 0u) << "no metadata in ring " << n;
        ASSERT_EQ(bytes.size(), at + 107) << n;
        EXPECT_EQ((bytes[at + 2] << 8) | bytes[at + 3], 0x7000);
        EXPECT_EQ(n == 0 ? s->getQuav20ClientStartPosition() : s->getQuav21ClientStartPosition(), at);
        ++n;
    }
    // Taken once: the next write carries audio only.
    const uint64_t before = s->quav20RingInfo().m_writePosition;
    s->writeIcyData(audio.data(), audio.size());
    EXPECT_EQ(s->quav20RingInfo().m_writePosition, before + 107);
    EXPECT_EQ(s->icyRingInfo().m_writePosition, 200u);
}
