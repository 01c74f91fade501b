// Positional metadata table: lookups before, at, between and after entries,
// across a wrap of the 64-bit positions, trimming to the ring window, and
// the pending value.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/metadataTable.h"

namespace {

typedef metadataTable<std::string> table_t;

std::shared_ptr<const std::string> v(const char *text) { return std::make_shared<const std::string>(text); }

// What a lookup answers, with "-" for nothing.
std::string at(const table_t &t, uint64_t pos)
{
    const table_t::value_t value = t.lookup(pos);
    return value ? *value : "-";
}

struct lookupCase {
    uint64_t pos;
    const char *expected;
};

void expectLookups(const table_t &t, const std::vector<lookupCase> &cases)
{
    for (const lookupCase &c : cases) EXPECT_EQ(c.expected, at(t, c.pos)) << "position " << c.pos;
}

constexpr uint64_t kMax = UINT64_MAX;
constexpr uint64_t kBigRing = 1ULL << 40;

} // namespace

TEST(metadataTable, lookupBeforeAtBetweenAndAfterEntries)
{
    table_t t;
    EXPECT_EQ("-", at(t, 0));
    t.insert(100, kBigRing, v("A"));
    t.insert(200, kBigRing, v("B"));
    t.insert(300, kBigRing, v("C"));
    expectLookups(t, {{0, "-"}, {99, "-"}, {100, "A"}, {150, "A"}, {199, "A"}, {200, "B"}, {299, "B"},
                      {300, "C"}, {1000000, "C"}, {kMax, "C"}});
}

TEST(metadataTable, samePositionReplacesInsteadOfGrowing)
{
    table_t t;
    t.insert(100, kBigRing, v("A"));
    for (int i = 0; i < 1000; ++i) t.insert(500, kBigRing, v("B"));
    t.insert(500, kBigRing, v("C"));
    EXPECT_EQ(2u, t.size());
    expectLookups(t, {{99, "-"}, {100, "A"}, {499, "A"}, {500, "C"}, {501, "C"}});
}

TEST(metadataTable, trimKeepsOneEntryOlderThanTheRing)
{
    table_t t;
    t.insert(0, 1000, v("A"));
    t.insert(500, 1000, v("B"));
    // Window [500, 1500]: only A lies outside, and it is the one kept.
    t.insert(1500, 1000, v("C"));
    EXPECT_EQ(3u, t.size());
    expectLookups(t, {{0, "A"}, {500, "B"}, {1500, "C"}});

    // More than a ring's worth later: the previous title for the oldest
    // bytes still held, and the new one.
    t.insert(5000, 1000, v("D"));
    EXPECT_EQ(2u, t.size());
    expectLookups(t, {{1499, "-"}, {1500, "C"}, {4000, "C"}, {4999, "C"}, {5000, "D"}});

    // An entry exactly at the window's start is inside it, so C stays as
    // the one older entry; a byte later D is outside too and C goes.
    t.insert(6000, 1000, v("E"));
    EXPECT_EQ(3u, t.size());
    EXPECT_EQ("C", at(t, 1500));
    t.insert(6001, 1000, v("F"));
    EXPECT_EQ(3u, t.size());
    expectLookups(t, {{4999, "-"}, {5000, "D"}, {6000, "E"}, {6001, "F"}});
}

// A title after every few audio bytes: past the count bound the oldest
// entries go, but the one in force for the ring's oldest bytes stays, so a
// listener that far back still gets a title (an older one than was sent).
TEST(metadataTable, countBoundKeepsTheNewestAndTheOneForTheOldestBytes)
{
    table_t t(3, 1 << 20);
    t.insert(0, 100, v("A"));
    t.insert(200, 100, v("B")); // A lies outside the ring and stays for its oldest bytes
    t.insert(210, 100, v("C"));
    t.insert(220, 100, v("D"));
    EXPECT_EQ(3u, t.size());
    expectLookups(t, {{150, "A"}, {205, "A"}, {210, "C"}, {220, "D"}});
    for (uint64_t pos = 230; pos < 300; pos += 10) t.insert(pos, 100, v("E"));
    EXPECT_EQ(3u, t.size());
    expectLookups(t, {{190, "A"}, {280, "E"}});

    // Without an entry older than the ring, the oldest simply go.
    table_t inside(2, 1 << 20);
    for (uint64_t pos = 10; pos <= 50; pos += 10) inside.insert(pos, kBigRing, v(pos == 50 ? "N" : "O"));
    EXPECT_EQ(2u, inside.size());
    expectLookups(inside, {{35, "-"}, {40, "O"}, {50, "N"}});
}

TEST(metadataTable, byteBoundCountsValuesAndAlwaysKeepsTheNewest)
{
    const size_t entry = 10 + table_t::kEntryOverhead;
    table_t t(1000, 3 * entry);
    for (uint64_t pos = 1; pos <= 5; ++pos) t.insert(pos, kBigRing, std::make_shared<const std::string>(10, 'a' + pos));
    EXPECT_EQ(3u, t.size());
    EXPECT_EQ(3 * entry, t.bytes());
    expectLookups(t, {{2, "-"}, {3, "dddddddddd"}, {5, "ffffffffff"}});

    // One value larger than the bound still goes in, alone; a replacement at
    // the same position counts only once.
    t.insert(6, kBigRing, std::make_shared<const std::string>(1000, 'x'));
    t.insert(6, kBigRing, std::make_shared<const std::string>(1000, 'y'));
    EXPECT_EQ(1u, t.size());
    EXPECT_EQ(1000 + table_t::kEntryOverhead, t.bytes());
    t.clear();
    EXPECT_EQ(0u, t.bytes());
}

TEST(metadataTable, lookupAcrossWrappedPositions)
{
    table_t t;
    t.insert(kMax - 99, kBigRing, v("A"));
    t.insert(kMax - 9, kBigRing, v("B"));
    t.insert(10, kBigRing, v("C"));
    t.insert(50, kBigRing, v("D"));
    ASSERT_EQ(4u, t.size());
    expectLookups(t, {
                         {kMax - 100, "D"}, // between last and first: the newest
                         {kMax - 99, "A"},
                         {kMax - 50, "A"},
                         {kMax - 9, "B"},
                         {kMax, "B"},
                         {0, "B"}, // after the wrap, before the first entry past it
                         {9, "B"},
                         {10, "C"},
                         {49, "C"},
                         {50, "D"},
                         {1000, "D"},
                     });
}

TEST(metadataTable, trimAcrossWrappedPositions)
{
    table_t t;
    t.insert(kMax - 150, 100, v("A"));
    t.insert(kMax - 20, 100, v("B"));
    // The window [kMax - 69, 30] wraps; B is inside it.
    t.insert(30, 100, v("C"));
    EXPECT_EQ(3u, t.size());
    t.insert(200, 100, v("D"));
    EXPECT_EQ(2u, t.size());
    expectLookups(t, {{29, "-"}, {30, "C"}, {199, "C"}, {200, "D"}});
}

TEST(metadataTable, pendingIsTakenOnceAndClearEmptiesAll)
{
    table_t t;
    EXPECT_FALSE(t.takePending());
    t.setPending(v("P1"));
    t.setPending(v("P2"));
    t.insert(10, kBigRing, v("A"));
    const table_t::value_t p = t.takePending();
    ASSERT_TRUE(p);
    EXPECT_EQ("P2", *p);
    EXPECT_FALSE(t.takePending());

    t.setPending(v("P3"));
    t.clear();
    EXPECT_EQ(0u, t.size());
    EXPECT_EQ("-", at(t, 10));
    EXPECT_FALSE(t.takePending());
}
