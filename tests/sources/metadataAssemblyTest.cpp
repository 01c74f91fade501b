// Reassembly of fragmented metadata and the bounds on what one connection
// may keep open.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/metadataAssembly.h"
#include "sources/metadataAssemblyTable.h"

namespace {

// Turns text into the byte vector that content() returns, so expected values can be written as
// plain strings.
std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Passes a raw pointer and a length, so no terminating zero is counted: "bb" adds exactly 2 to
// heldBytes. The overload for the table does the same.
metadataAssembly::addOutcome add(metadataAssembly &a, uint16_t span, uint16_t index, const std::string &s)
{
    return a.add(span, index, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

metadataAssemblyTable::addResult add(metadataAssemblyTable &t, uint32_t key, uint16_t span, uint16_t index,
                                     const std::string &s)
{
    return t.add(key, span, index, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

} // namespace

TEST(metadataAssembly, outOfOrderFragmentsJoinInIndexOrder)
{
    metadataAssembly a;
    EXPECT_TRUE(add(a, 3, 3, "ccc").resetForSpanChange); // a new record has span 0
    EXPECT_FALSE(add(a, 3, 1, "a").complete);
    const auto last = add(a, 3, 2, "bb");
    EXPECT_TRUE(last.complete);
    // The first fragment already set the span to 3 and index 2 was still free, so completing
    // restarts nothing.
    EXPECT_FALSE(last.resetForSpanChange || last.resetForDuplicate);
    EXPECT_EQ(a.content(), bytes("abbccc"));
    EXPECT_EQ(a.heldBytes(), 6u);
}

TEST(metadataAssembly, duplicateAndSpanChangeRestart)
{
    metadataAssembly a;
    add(a, 3, 1, "old1");
    add(a, 3, 2, "old2");
    // The repeated fragment becomes the first of a new assembly.
    const auto dup = add(a, 3, 2, "new2");
    EXPECT_TRUE(dup.resetForDuplicate);
    // The restart drops old1 along with old2, so index 1 has to be sent again before the assembly
    // can complete.
    EXPECT_EQ(a.count, 1);
    add(a, 3, 1, "new1");
    EXPECT_TRUE(add(a, 3, 3, "new3").complete);
    EXPECT_EQ(a.content(), bytes("new1new2new3"));

    metadataAssembly b;
    add(b, 3, 1, "x");
    // The new span throws away "x" at index 1, and "y" is kept as index 2 of 2. That is why a
    // single further fragment, index 1, completes it below.
    const auto changed = add(b, 2, 2, "y");
    EXPECT_TRUE(changed.resetForSpanChange);
    EXPECT_EQ(b.span, 2);
    EXPECT_EQ(b.count, 1);
    EXPECT_TRUE(add(b, 2, 1, "z").complete);
    EXPECT_EQ(b.content(), bytes("zy"));

    // clear keeps the span.
    b.clear();
    EXPECT_EQ(b.span, 2);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.heldBytes(), 0u);
}

TEST(metadataAssemblyTable, completedAssemblyLeavesTheTable)
{
    metadataAssemblyTable t;
    EXPECT_FALSE(add(t, 0x3901, 2, 2, "world").outcome.complete);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.heldBytes(), 5u);
    const auto r = add(t, 0x3901, 2, 1, "hello ");
    EXPECT_TRUE(r.outcome.complete);
    EXPECT_EQ(r.content, bytes("hello world"));
    // The finished content is handed out in the result and its entry is gone, so the 5 bytes held
    // for "world" no longer count against the bounds.
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.heldBytes(), 0u);
}

TEST(metadataAssemblyTable, neverCompletedFragmentsStayWithinBounds)
{
    metadataAssemblyTable t;
    const std::string chunk(16000, 'x');
    size_t dropped = 0;
    // 10,000 fragments of contents that never complete: first over many
    // keys (the count bound), then piling into few keys (the byte bound).
    for (uint32_t i = 0; i < 10000; ++i) {
        const uint32_t key = i < 5000 ? 0x3000 + i : 0x3000 + (i % 40);
        // The index runs from 1 to 31 under a span of 32, so index 32 is never sent and nothing
        // can complete. In the second half each key gets a different index every 40 rounds, so
        // chunks pile up instead of restarting: i=5000 gives 125 % 31 = 1, index 2, and i=5040
        // gives index 3.
        const auto r = add(t, key, 32, static_cast<uint16_t>(1 + (i / 40) % 31), i < 5000 ? "y" : chunk);
        EXPECT_FALSE(r.outcome.complete);
        dropped += r.dropped.size();
        ASSERT_LE(t.size(), metadataAssemblyTable::kMaxAssemblies);
        ASSERT_LE(t.heldBytes(), metadataAssemblyTable::kMaxBytes);
    }
    // The first half alone opens 5000 different keys, of which at most kMaxAssemblies can remain.
    // The strict comparison therefore asks for at least one more drop than that minimum.
    EXPECT_GT(dropped, 5000u - metadataAssemblyTable::kMaxAssemblies);
}

TEST(metadataAssemblyTable, oldestIsDroppedFirstAndTheFedOneKept)
{
    metadataAssemblyTable t;
    // Fills the table exactly to its count bound with one-byte entries, so the next new key must
    // push one out. Key 1000 below counts as new only while kMaxAssemblies is smaller than that.
    for (uint32_t key = 1; key <= metadataAssemblyTable::kMaxAssemblies; ++key) add(t, key, 2, 1, "a");
    // Restarting key 1 makes it the newest; key 2 is now the oldest.
    add(t, 1, 3, 1, "b");
    const auto r = add(t, 1000, 2, 1, "c");
    ASSERT_EQ(r.dropped.size(), 1u);
    EXPECT_EQ(r.dropped[0], 2u);
    EXPECT_EQ(t.size(), metadataAssemblyTable::kMaxAssemblies);

    // A fragment that pushes the bytes over the bound costs the others, not
    // itself; the held count stays exact.
    metadataAssemblyTable big;
    // One half is 614400 bytes and fits, two are 1228800 and do not. The test depends on kMaxBytes
    // lying between these values.
    const std::string half(600 * 1024, 'h');
    add(big, 7, 2, 1, half);
    const auto second = add(big, 8, 2, 1, half);
    ASSERT_EQ(second.dropped.size(), 1u);
    EXPECT_EQ(second.dropped[0], 7u);
    EXPECT_EQ(big.heldBytes(), half.size());
    // The survivor is still usable after the drop: its second fragment completes it, and the held
    // count returns to zero.
    EXPECT_TRUE(add(big, 8, 2, 2, "!").outcome.complete);
    EXPECT_EQ(big.heldBytes(), 0u);
}

TEST(metadataAssembly, fragmentHeadIsReadAndCheckedBeforeAnythingIsKept)
{
    // Each payload starts with three 16-bit big-endian numbers, id, span and index, and the rest
    // is content. 00 07 00 02 00 01 'a' 'b' reads as id 7, span 2, index 1, content "ab". A
    // payload of just the six bytes is valid and has empty content.
    struct row {
        std::vector<uint8_t> payload;
        bool ok;
        uint16_t id, span, index;
        std::string content; // when ok; else the error text
    } rows[] = {
        {{0x00, 0x07, 0x00, 0x02, 0x00, 0x01, 'a', 'b'}, true, 7, 2, 1, "ab"},
        {{0x01, 0x00, 0x00, 0x20, 0x00, 0x20}, true, 256, 32, 32, ""},
        {{0x00, 0x07, 0x00, 0x02, 0x00},
         false, 0, 0, 0,
         " Badly formed metadata packet type=12290 content of packet is too small payloadsize=5"},
        {{}, false, 0, 0, 0, " Badly formed metadata packet type=12290 content of packet is too small payloadsize=0"},
        {{0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 'a'}, false, 0, 0, 0,
         " Badly formed metadata packet type=12290 id=7 span=0 index=1"},
        {{0x00, 0x07, 0x00, 0x21, 0x00, 0x01, 'a'}, false, 0, 0, 0,
         " Badly formed metadata packet type=12290 id=7 span=33 index=1"},
        {{0x00, 0x07, 0x00, 0x02, 0x00, 0x03, 'a'}, false, 0, 0, 0,
         " Badly formed metadata packet type=12290 id=7 span=2 index=3"},
        {{0x00, 0x07, 0x00, 0x02, 0x00, 0x00, 'a'}, false, 0, 0, 0,
         " Badly formed metadata packet type=12290 id=7 span=2 index=0"},
    };
    for (const row &r : rows) {
        metadataAssembly::fragment f;
        std::string problem;
        // The type is passed in for the error text, which prints it in decimal: 0x3002 appears as
        // 12290.
        const bool ok = metadataAssembly::readFragment(0x3002, r.payload.data(), r.payload.size(), f, problem);
        ASSERT_EQ(ok, r.ok) << r.content;
        if (!ok) {
            EXPECT_EQ(problem, r.content);
            continue;
        }
        EXPECT_EQ(f.id, r.id);
        EXPECT_EQ(f.span, r.span);
        EXPECT_EQ(f.index, r.index);
        EXPECT_EQ(std::string(f.bytes, f.bytes + f.length), r.content);
    }
}
