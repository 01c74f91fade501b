/*
 * Checks a holder that keeps one audio file in two forms, the raw bytes and the same bytes cut
 * into frames. A load or replacement sets both forms, using the payload limit and message type
 * passed in, and a failed load leaves the holder empty. Readers either copy a form into a vector
 * or take a shared snapshot, which outlives later replacements. The loading tests write their
 * files into a temporary directory of their own.
 */
#include "core/specialFileData.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/logCapture.h"
#include "config/config.h"
#include "core/quavMessage.h"
#include "support/testSupport.h"

namespace {

// Walks the frames by their length fields and returns the payload sizes. Leftover bytes, or a
// length that runs past the end, make pos differ from the size and fail the last check.
std::vector<size_t> framePayloadSizes(const std::vector<uint8_t> &bytes, uint16_t expectType) {
    std::vector<size_t> sizes;
    size_t pos = 0;
    while (pos + 7 <= bytes.size()) {
        EXPECT_EQ(bytes[pos], 0x5A);
        EXPECT_EQ(static_cast<uint16_t>(bytes[pos + 2] << 8 | bytes[pos + 3]), expectType);
        size_t n = static_cast<size_t>(bytes[pos + 4] << 8 | bytes[pos + 5]);
        sizes.push_back(n);
        pos += n + 7;
    }
    EXPECT_EQ(pos, bytes.size());
    return sizes;
}

std::string content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

} // namespace

TEST(specialFileData, loadsRawBytesAndFrames) {
    testSupport::tempDir dir;
    const std::string data = content(40000);
    testSupport::writeFile(dir.file("intro128.mp3"), data);

    specialFileData holder("intro");
    EXPECT_FALSE(holder.hasData());
    // The number 128 takes the place of "%d", so the file opened is intro128.mp3.
    holder.loadFromFile(dir.file("intro%d.mp3"), 128, 16377, 0x7000);
    ASSERT_TRUE(holder.hasData());

    std::vector<uint8_t> icy;
    holder.getIcyData(icy);
    EXPECT_EQ(std::string(icy.begin(), icy.end()), data);

    std::vector<uint8_t> quav;
    holder.getQuavData(quav);
    EXPECT_EQ(framePayloadSizes(quav, 0x7000), (std::vector<size_t>{16377, 16377, 7246}));

    // A name without "%d" is opened as it is.
    specialFileData plain("backup");
    plain.loadFromFile(dir.file("intro128.mp3"), 64, 16377, 0x7000);
    EXPECT_TRUE(plain.hasData());
}

TEST(specialFileData, failedLoadsLeaveTheHolderEmpty) {
    testSupport::tempDir dir;
    testSupport::writeFile(dir.file("empty.mp3"), "");
    testSupport::writeFile(dir.file("ok.mp3"), "abc");

    specialFileData holder("intro");
    holder.loadFromFile(dir.file("ok.mp3"), 128, 16377, 0x7000);
    ASSERT_TRUE(holder.hasData());

    // Each failure first empties what an earlier load left.
    for (const std::string &name : {dir.file("missing.mp3"), dir.file("empty.mp3"), dir.path(), std::string()}) {
        holder.loadFromFile(dir.file("ok.mp3"), 128, 16377, 0x7000);
        holder.loadFromFile(name, 128, 16377, 0x7000);
        EXPECT_FALSE(holder.hasData()) << name;
        // Filled beforehand, because getIcyData must clear the vector even when it has nothing to
        // put in it.
        std::vector<uint8_t> out{1, 2, 3};
        holder.getIcyData(out);
        EXPECT_TRUE(out.empty());
    }
}

TEST(specialFileData, sizeLimitIsInclusive) {
    testSupport::tempDir dir;
    gOptions.setOption("maxspecialfilesize", "1000");
    testSupport::writeFile(dir.file("exact.mp3"), content(1000));
    testSupport::writeFile(dir.file("over.mp3"), content(1001));

    specialFileData holder("backup");
    testSupport::logCapture log;
    holder.loadFromFile(dir.file("exact.mp3"), 128, 16377, 0x8003);
    EXPECT_TRUE(holder.hasData());
    holder.loadFromFile(dir.file("over.mp3"), 128, 16377, 0x8003);
    EXPECT_FALSE(holder.hasData());
    // gOptions is shared with the other tests, so the small limit must not stay behind.
    gOptions.setOption("maxspecialfilesize", "30000000");

    // Log lines start with the holder's own address as a decimal number, so the expected text has
    // to be built at run time.
    const std::string prefix = std::to_string(reinterpret_cast<intptr_t>(&holder)) + " loadFromFile ";
    EXPECT_TRUE(log.hasLine('I', prefix + "backup file " + dir.file("exact.mp3") + " loaded. 1000 bytes."));
    EXPECT_TRUE(log.hasLine('E', prefix + "backup " + dir.file("over.mp3") + " has bad size (1001)."));
}

TEST(specialFileData, replaceDataRebuildsBothForms) {
    specialFileData holder("backup");
    std::vector<uint8_t> bytes(600, 0x42);
    holder.replaceData(bytes, 256, 0x8004);
    std::vector<uint8_t> quav;
    holder.getQuavData(quav);
    EXPECT_EQ(framePayloadSizes(quav, 0x8004), (std::vector<size_t>{256, 256, 88}));

    // A payload limit of 0 keeps the raw bytes but frames nothing.
    holder.replaceData(bytes, 0, 0x8004);
    // The vector still holds the three frames from above, so this also shows that getQuavData
    // empties it first.
    holder.getQuavData(quav);
    EXPECT_TRUE(quav.empty());
    EXPECT_TRUE(holder.hasData());

    holder.replaceData({}, 16377, 0x8004);
    EXPECT_FALSE(holder.hasData());
}

// However many listeners play it, the audio is held once; a replacement
// leaves the bytes an earlier listener holds untouched.
TEST(specialFileData, listenersShareOneImmutableCopy) {
    specialFileData holder("backup");
    EXPECT_EQ(holder.icySnapshot(), nullptr);
    EXPECT_EQ(holder.quavSnapshot(), nullptr);

    const std::string first = content(50000);
    holder.replaceData(std::vector<uint8_t>(first.begin(), first.end()), 16377, 0x7000);
    std::vector<specialFileData::snapshot_t> listeners;
    for (int i = 0; i < 1000; ++i) listeners.push_back(holder.icySnapshot());
    // Comparing addresses, not contents, shows that the 1000 snapshots are one buffer.
    for (const auto &held : listeners) EXPECT_EQ(held.get(), listeners.front().get());
    EXPECT_EQ(holder.quavSnapshot().get(), holder.quavSnapshot().get());

    holder.replaceData(std::vector<uint8_t>(10, 'z'), 16377, 0x7000);
    EXPECT_EQ(std::string(listeners.front()->begin(), listeners.front()->end()), first);
    EXPECT_EQ(holder.icySnapshot()->size(), 10u);

    holder.replaceData({}, 16377, 0x7000);
    EXPECT_FALSE(holder.hasData());
    // An emptied holder gives null again, not an empty vector.
    EXPECT_EQ(holder.icySnapshot(), nullptr);
    EXPECT_EQ(listeners.back()->size(), first.size());
}
