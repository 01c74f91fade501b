/*
 * Checks the conversions between title text, the song XML layout, the frame XML layout and the ICY
 * title string. Text goes in with a pattern and comes out as XML of either layout; that XML is
 * then fed to the functions that translate it to the other layout or pick single values from it.
 * The expected strings are compared to the last tab and line break. Failures follow two paths: a
 * title that cannot be matched is logged and replaced by a name cut from the text, while malformed
 * XML raises an exception.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "metadata/metadata.h"
#include "support/logCapture.h"

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

std::string s(const uniString::utf8 &t)
{
    return t.toStdString();
}

// The caller supplies the indentation and line break of the name line, so an empty argument gives
// a song element with no children.
std::string songXmlOfName(const std::string &nameLine)
{
    return "<metadata>\n\t<length>0</length>\n\t<song>\n" + nameLine + "\t</song>\n</metadata>\n";
}

TEST(metadataConversions, titleTextGivesBothLayouts)
{
    // Outer blanks and the tab are trimmed from the value. Absent fields leave no empty lines
    // here, unlike in the rendering of an empty container.
    EXPECT_EQ(songXmlOfName("\t\t<name>Artist - Song</name>\n"),
              s(metadata::songXmlFromFilename("  Artist - Song \t", "%N")));
    EXPECT_EQ(kDecl + "<metadata>\n<TIT2>Artist - Song</TIT2>\n</metadata>\n",
              s(metadata::frameXmlFromFilename("  Artist - Song \t", "%N")));

    // Blanks only: a match without any value.
    EXPECT_EQ(songXmlOfName(""), s(metadata::songXmlFromFilename("   ", "%N")));
    EXPECT_EQ(kDecl + "<metadata>\n</metadata>\n", s(metadata::frameXmlFromFilename("   ", "%N")));

    // Every field, each in its layout's order.
    EXPECT_EQ("<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>Song</name>\n\t\t<artist>Band</artist>\n"
              "\t\t<album>Album</album>\n\t\t<genre>Rock</genre>\n\t\t<year>1999</year>\n\t</song>\n</metadata>\n",
              s(metadata::songXmlFromFilename("Band - Album - Song (1999) Rock", "%R - %A - %N (%Y) %G")));
    EXPECT_EQ(kDecl +
                  "<metadata>\n<TALB>Album</TALB>\n<TCON>Rock</TCON>\n<TIT2>Song</TIT2>\n<TPE1>Band</TPE1>\n"
                  "<TYER>1999</TYER>\n</metadata>\n",
              s(metadata::frameXmlFromFilename("Band - Album - Song (1999) Rock", "%R - %A - %N (%Y) %G")));
}

TEST(metadataConversions, specialCharactersEscapedInXmlPlainInIcy)
{
    // The title holds all five characters that XML escapes. Both layouts must write them as
    // entities, and reading the XML back must restore them, so the ICY title repeats the input
    // unchanged.
    const uniString::utf8 title("Tom & Jerry <live> 'x' \"y\"");
    const uniString::utf8 songXml = metadata::songXmlFromFilename(title, "%N");
    const uniString::utf8 frameXml = metadata::frameXmlFromFilename(title, "%N");
    const std::string escaped = "Tom &amp; Jerry &lt;live&gt; &apos;x&apos; &quot;y&quot;";
    EXPECT_EQ(songXmlOfName("\t\t<name>" + escaped + "</name>\n"), s(songXml));
    EXPECT_EQ(kDecl + "<metadata>\n<TIT2>" + escaped + "</TIT2>\n</metadata>\n", s(frameXml));

    EXPECT_EQ("StreamTitle='" + s(title) + "';", s(metadata::songXmlToIcyTitle(songXml)));
    EXPECT_EQ("StreamTitle='" + s(title) + "';", s(metadata::frameXmlToIcyTitle(frameXml)));
}

TEST(metadataConversions, latin1TitleIsNotCutToAFileName)
{
    testSupport::logCapture log;
    // "Café - Mr. Brightside" in ISO 8859-1, as legacy encoders send it.
    const uniString::utf8 latin1("Caf\xe9 - Mr. Brightside");
    const std::string utf8 = "Caf\xc3\xa9 - Mr. Brightside";
    EXPECT_EQ(songXmlOfName("\t\t<name>" + utf8 + "</name>\n"), s(metadata::songXmlFromFilename(latin1, "%N")));
    EXPECT_EQ(kDecl + "<metadata>\n<TIT2>" + utf8 + "</TIT2>\n</metadata>\n",
              s(metadata::frameXmlFromFilename(latin1, "%N")));
    EXPECT_TRUE(log.textsOf('E').empty());
}

TEST(metadataConversions, failedExtractionFallsBackToFileName)
{
    testSupport::logCapture log;
    // A pattern ending in a lone percent sign never compiles.
    const struct {
        const char *data;
        const char *name;
    } cases[] = {
        {"/music/best.of/track", "best"},
        {"/music/best.of/track.mp3", "track"},
        {"C:\\music\\song.mp3", "song"},
        {"a<b.mp3", "a&lt;b"},
        {"Caf\xe9.mp3", "Caf\xc3\xa9"},
    };
    for (const auto &c : cases) {
        // The fallback writes the name element without indentation or a line break, unlike a
        // matched title. The name is still escaped and converted to UTF-8, as the last two rows
        // show.
        EXPECT_EQ("<metadata>\n\t<length>0</length>\n\t<song>\n<name>" + std::string(c.name) +
                      "</name>\t</song>\n</metadata>\n",
                  s(metadata::songXmlFromFilename(c.data, "%N%")))
            << c.data;
        EXPECT_EQ(kDecl + "<metadata>\n<TIT2>" + c.name + "</TIT2>\n</metadata>\n",
                  s(metadata::frameXmlFromFilename(c.data, "%N%")))
            << c.data;
    }
    const std::vector<std::string> errors = log.textsOf('E');
    // Five rows in two layouts, each logging one error, make ten.
    ASSERT_EQ(10u, errors.size());
    EXPECT_EQ("Failure converting filename to metadata Bad pattern. Trailing %", errors[0]);
}

TEST(metadataConversions, emptyTitleLogsPrematureEndAndHasEmptyName)
{
    testSupport::logCapture log;
    // Empty text fails to match, whereas the blanks tested earlier match without a value. The
    // result therefore has an empty name element and a logged error, not a song without a name.
    EXPECT_EQ("<metadata>\n\t<length>0</length>\n\t<song>\n<name></name>\t</song>\n</metadata>\n",
              s(metadata::songXmlFromFilename("", "%N")));
    EXPECT_EQ(kDecl + "<metadata>\n<TIT2></TIT2>\n</metadata>\n", s(metadata::frameXmlFromFilename("", "%N")));
    const std::vector<std::string> errors = log.textsOf('E');
    ASSERT_EQ(2u, errors.size());
    // The message names TIT2 for the song layout as well, so both layouts log the same text.
    EXPECT_EQ("Failure converting filename to metadata Premature end of data (%TIT2)", errors[0]);
    EXPECT_EQ(errors[0], errors[1]);
}

TEST(metadataConversions, badPatternEncodingFallsBackWithoutThrowing)
{
    testSupport::logCapture log;
    // The byte ff never occurs in valid UTF-8. Such a pattern has to end in the fallback with one
    // logged error, and no exception may reach the caller.
    EXPECT_EQ("<metadata>\n\t<length>0</length>\n\t<song>\n<name>x</name>\t</song>\n</metadata>\n",
              s(metadata::songXmlFromFilename("x", "%N\xff")));
    EXPECT_EQ(1u, log.textsOf('E').size());
}

TEST(metadataConversions, songXmlToFrameXmlAndBack)
{
    const uniString::utf8 song("<metadata><song><name>N &amp; M</name><artist>A</artist><album>B</album>"
                               "<genre>G</genre></song></metadata>");
    const uniString::utf8 frame = metadata::songXmlToFrameXml(song);
    // The frames come out as album, artist and title although the song began with its name, and
    // the genre is not carried over.
    EXPECT_EQ(kDecl + "<metadata>\n\t\t<TALB>B</TALB>\n\t\t<TPE1>A</TPE1>\n\t\t<TIT2>N &amp; M</TIT2>\n</metadata>\n",
              s(frame));
    EXPECT_EQ(kDecl + "<metadata>\n<song>\n\t\t<album>B</album>\n\t\t<artist>A</artist>\n\t\t<name>N &amp; M</name>\n"
                      "</song>\n</metadata>\n",
              s(metadata::frameXmlToSongXml(frame)));

    // Without values only the frame of each layout is left.
    EXPECT_EQ(kDecl + "<metadata>\n</metadata>\n", s(metadata::songXmlToFrameXml("<metadata/>")));
    // A root with another name is not an error; it just yields no values.
    EXPECT_EQ(kDecl + "<metadata>\n<song>\n</song>\n</metadata>\n", s(metadata::frameXmlToSongXml("<other/>")));
}

TEST(metadataConversions, icyTitlesAndArtistTitle)
{
    // The separator appears only when artist and title are both present. Names are matched with
    // their case and only under a metadata root, so the last two rows give an empty string, as
    // does an album on its own.
    const struct {
        const char *frameXml;
        const char *artistTitle;
    } frames[] = {
        {"<metadata><TPE1>A</TPE1></metadata>", "A"},
        {"<metadata><TIT2>T</TIT2></metadata>", "T"},
        {"<metadata><TIT2>T</TIT2><TPE1>A</TPE1></metadata>", "A - T"},
        {"<metadata><TALB>B</TALB></metadata>", ""},
        {"<other><TIT2>T</TIT2></other>", ""},
        {"<metadata><tit2>T</tit2></metadata>", ""},
    };
    for (const auto &f : frames) {
        EXPECT_EQ(f.artistTitle, s(metadata::frameXmlToArtistTitle(f.frameXml))) << f.frameXml;
        EXPECT_EQ(std::string("StreamTitle='") + f.artistTitle + "';", s(metadata::frameXmlToIcyTitle(f.frameXml)))
            << f.frameXml;
    }

    // The song layout includes the album between artist and name, while the frame layout leaves it
    // out, as the TALB row above shows.
    EXPECT_EQ("StreamTitle='A - B - N';",
              s(metadata::songXmlToIcyTitle(
                  "<metadata><song><artist>A</artist><album>B</album><name>N</name></song></metadata>")));
    EXPECT_EQ("StreamTitle='A - N';",
              s(metadata::songXmlToIcyTitle("<metadata><song><artist>A</artist><name>N</name></song></metadata>")));
    EXPECT_EQ("StreamTitle='N';", s(metadata::songXmlToIcyTitle("<metadata><song><name>N</name></song></metadata>")));
    EXPECT_EQ("StreamTitle='';", s(metadata::songXmlToIcyTitle("<metadata/>")));
}

TEST(metadataConversions, nextSongsEncoderAndComingSoon)
{
    const uniString::utf8 frame(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<metadata><TIT2>Now</TIT2><TENC>enc 1.0</TENC>"
        "<extension><title seq=\"1\">Now</title><title seq=\"2\">Next &amp; up</title><title>Loose</title>"
        "<title seq=\"0\">Zero</title><title seq=\"3\"></title><title seq=\"4x\">Four</title>"
        "<soon>Later</soon></extension>"
        "<extension><title seq=\"5\">Ignored</title></extension></metadata>");
    // Only titles with a seq above 1 count, so "Now", "Loose" and "Zero" are left out. The empty
    // title with seq 3 keeps its place as an empty string, "4x" is read as 4, and the second
    // extension element is not looked at.
    EXPECT_EQ((std::vector<uniString::utf8>{"Next & up", "", "Four"}), metadata::getNextSongs(frame));
    EXPECT_EQ("enc 1.0", s(metadata::getEncoder(frame)));
    EXPECT_EQ("Later", s(metadata::getComingSoon(frame)));

    const uniString::utf8 bare("<metadata><TIT2>x</TIT2></metadata>");
    // A document without an extension gives an empty list and empty strings, not an error.
    EXPECT_TRUE(metadata::getNextSongs(bare).empty());
    EXPECT_EQ("", s(metadata::getEncoder(bare)));
    EXPECT_EQ("", s(metadata::getComingSoon(bare)));
}

TEST(metadataConversions, malformedXmlRaisesTheParserError)
{
    const uniString::utf8 bad("<metadata><TIT2>x</metadata>");
    // The title element is never closed, so each reader has to fail while parsing. The last entry
    // passes empty text, which counts as malformed too.
    const std::vector<std::function<void()>> readers = {
        [&] { metadata::songXmlToFrameXml(bad); },    [&] { metadata::frameXmlToSongXml(bad); },
        [&] { metadata::songXmlToIcyTitle(bad); },    [&] { metadata::frameXmlToIcyTitle(bad); },
        [&] { metadata::frameXmlToArtistTitle(bad); }, [&] { metadata::getNextSongs(bad); },
        [&] { metadata::getEncoder(bad); },           [&] { metadata::getComingSoon(bad); },
        [&] { metadata::frameXmlToArtistTitle(""); },
    };
    for (const auto &read : readers) {
        try {
            read();
            // Records the failure without leaving the loop, so the remaining readers are still
            // tried.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            // Position 0 makes this a check of the prefix; the rest of the message is left open.
            EXPECT_EQ(0u, std::string(e.what()).find("XML parser error: ")) << e.what();
        }
    }
}

} // namespace
