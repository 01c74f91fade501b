/*
 * Checks the metadata container through its two XML renderings, its text lookup, its copies and
 * its replay gain reading. Two helpers allocate values of different types, which the tests hand to
 * add under a frame key and then read back through the container. Some entries are added as null,
 * because renderings, copies and lookups all have to cope with a key that has no value.
 */
#include <gtest/gtest.h>

#include <string>

#include "metadata/id3v2Records.h"
#include "metadata/metadata.h"
#include "metadata/metadata_metaValue.h"

namespace {

std::string s(const uniString::utf8 &t)
{
    return t.toStdString();
}

// Returns a raw allocation; the tests pass it straight to add and never delete it themselves.
metadata::metaValue_base *textValue(const char *text)
{
    ID3V2::text_t t;
    t.text = text;
    return new metadata::metaValue<ID3V2::text_t>(t);
}

metadata::metaValue_base *userText(const char *description, const char *value)
{
    ID3V2::userText_t t;
    t.description = description;
    t.text = value;
    return new metadata::metaValue<ID3V2::userText_t>(t);
}

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

TEST(metadataContainer, emptyRenderings)
{
    metadata m;
    // The six lines holding only tabs are the places of absent elements, so a missing value leaves
    // its line empty and does not remove it.
    EXPECT_EQ("<metadata>\n\t<length>0</length>\n\t<song>\n\t\t\n\t\t\n\t\t\n\t\t\n\t\t\n\t\t\n\t</song>\n</metadata>\n",
              s(m.toSongXml()));
    EXPECT_EQ(kDecl + "<metadata>\n</metadata>\n", s(m.toFrameXml()));
    EXPECT_TRUE(m.titleMissing());
    EXPECT_EQ("", s(m.textOf("TIT2")));
}

TEST(metadataContainer, rendersStoredValues)
{
    metadata m;
    m.add("TPE1", textValue("A & B"));
    m.add("TIT2", textValue("Song"));
    m.add("TIT2", textValue("Second"));
    m.add("TYER", nullptr);
    EXPECT_FALSE(m.titleMissing());
    EXPECT_EQ("Song", s(m.textOf("TIT2")));
    // The song layout shows only the first TIT2, while the frame layout below lists both.
    EXPECT_EQ("<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>Song</name>\n\t\t<artist>A &amp; B</artist>\n"
              "\t\t\n\t\t\n\t\t\n\t\t\n\t</song>\n</metadata>\n",
              s(m.toSongXml()));
    // Keys come out sorted, so TIT2 precedes TPE1 although it was added later, and values of one
    // key keep their order of adding. The null TYER leaves the empty line before the end tag.
    EXPECT_EQ(kDecl + "<metadata>\n<TIT2>Song</TIT2>\n<TIT2>Second</TIT2>\n<TPE1>A &amp; B</TPE1>\n\n</metadata>\n",
              s(m.toFrameXml()));
}

TEST(metadataContainer, eraseAssignAndCopy)
{
    metadata m;
    m.add("COMM", textValue("1"));
    m.add("COMM", textValue("2"));
    m.add("COMM", textValue("3"));
    m.add("TIT2", textValue("t"));
    m.add("TALB", nullptr);

    metadata copy(m);
    EXPECT_EQ(4u, copy.values().size()); // the null value is not copied
    EXPECT_FALSE(copy.hasKey("TALB"));
    EXPECT_NE(m.getValue("TIT2"), copy.getValue("TIT2")); // a clone, not the same value

    // One call removes all three COMM values, and the copy made before still has its own.
    m.erase("COMM");
    EXPECT_FALSE(m.hasKey("COMM"));
    EXPECT_EQ(nullptr, m.getValue("COMM"));
    EXPECT_EQ("1", s(copy.textOf("COMM")));

    // Assigning a container to itself keeps its values.
    metadata &self = copy;
    copy = self;
    copy.assign(copy);
    EXPECT_EQ(4u, copy.values().size());
    EXPECT_EQ("t", s(copy.textOf("TIT2")));

    copy = m;
    EXPECT_EQ(1u, copy.values().size());
    copy.clear();
    EXPECT_TRUE(copy.values().empty());
}

TEST(metadataContainer, replayGain)
{
    double gain = 1.25;
    metadata none;
    // None of these three counts as a gain: a null, a plain text value of the right wording, and a
    // description in mixed case. The caller's variable must then keep its 1.25.
    none.add("TXXX", nullptr);
    none.add("TXXX", textValue("replaygain_track_gain"));
    none.add("TXXX", userText("ReplayGain_Track_Gain", "-3 dB"));
    EXPECT_FALSE(none.getReplayGain(gain));
    EXPECT_EQ(1.25, gain);
    EXPECT_FALSE(none.hasReplayGain());

    metadata m;
    m.add("TXXX", userText("comment", "x"));
    m.add("TXXX", userText("REPLAYGAIN_TRACK_GAIN", "-6.5 dB"));
    // The upper-case entry before this one wins, and its trailing unit is ignored, so the result
    // is -6.5 and not 2.
    m.add("TXXX", userText("replaygain_track_gain", "2"));
    EXPECT_TRUE(m.getReplayGain(gain));
    EXPECT_EQ(-6.5, gain);
    EXPECT_TRUE(m.hasReplayGain());

    metadata lower;
    // A matching description with no number in its text still counts as found, and the gain reads
    // as 0.
    lower.add("TXXX", userText("replaygain_track_gain", "n/a"));
    EXPECT_TRUE(lower.getReplayGain(gain));
    EXPECT_EQ(0.0, gain);
}

} // namespace
