/*
 * Fills an fdSet from lists of descriptors and checks that it acts as a sorted set without
 * duplicates, before and after it outgrows its four inline places.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/fdSet.h"

namespace {
std::vector<int> contents(const fdSet &s) { return std::vector<int>(s.begin(), s.end()); }
} // namespace

TEST(fdSet, keepsEachDescriptorOnceInOrderBeyondItsInlineRoom)
{
    struct row {
        std::vector<int> inserted;
        std::vector<int> expected;
    } rows[] = {
        {{}, {}},
        {{7}, {7}},
        {{7, 7, 7}, {7}},
        {{9, 3, 5}, {3, 5, 9}},
        {{4, 3, 2, 1}, {1, 2, 3, 4}},
        {{4, 3, 2, 1, 0}, {0, 1, 2, 3, 4}},          // one past the inline room
        {{10, 1, 8, 3, 6, 5, 1, 8}, {1, 3, 5, 6, 8, 10}}, // duplicates after growing
    };
    for (const row &r : rows) {
        fdSet s;
        for (int fd : r.inserted) s.insert(fd);
        EXPECT_EQ(contents(s), r.expected);
        EXPECT_EQ(s.size(), r.expected.size());
        EXPECT_EQ(s.empty(), r.expected.empty());
        for (int fd : r.expected) EXPECT_EQ(s.count(fd), 1u);
        EXPECT_EQ(s.count(-1), 0u);
        const fdSet copy = s; // a plain value: the copy stands alone
        // In the row of four this is the fifth descriptor, so s grows while copy must keep its
        // four.
        s.insert(1000);
        EXPECT_EQ(contents(copy), r.expected);
    }
}
