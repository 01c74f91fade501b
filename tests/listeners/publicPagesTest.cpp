// The public pages' texts: HTML status, summary and history pages, titles,
// next-songs and stats XML, home redirect and playlists, including how
// texts from a source are escaped and which of them become links.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/streamData.h"
#include "listeners/publicPages.h"

namespace {

typedef publicPages::streamSnapshot snapshot_t;

// Page texts come back as uniString::utf8, and the tests compare and search them as std::string,
// where sizes and positions count bytes, as Content-Length does.
std::string txt(const uniString::utf8 &t) { return t.toStdString(); }

// Takes the version from the build itself, so the expected documents need no change when the
// version does.
std::string version() { return txt(getVersionBuildString()); }

// The body after the header; checks that Content-Length fits it.
std::string bodyOf(const std::string &answer)
{
    // The first blank line ends the header; a later one would belong to the body.
    const size_t end = answer.find("\r\n\r\n");
    // EXPECT and not ASSERT, since a fatal gtest assertion returns without a value and can't be
    // used in a function that returns a string.
    EXPECT_NE(std::string::npos, end);
    const std::string body = answer.substr(end + 4);
    const size_t at = answer.find("Content-Length:");
    // Answers that end with Connection:close carry no length, so the check is skipped for them. A
    // match past the header is page text and doesn't count either.
    if (at != std::string::npos && at < end) {
        // "Content-Length:" is 15 characters, so the value starts at once after the colon and runs
        // to the line end. Comparing as text also fails on a blank after the colon or on leading
        // zeros.
        EXPECT_EQ(std::to_string(body.size()), answer.substr(at + 15, answer.find("\r\n", at) - at - 15));
    }
    return body;
}

// A connected, public and listed stream with a value in each field the pages commonly show. Tests
// take their own copy and change single fields, so a changed value here must be followed in the
// expected texts of many tests.
snapshot_t liveStream()
{
    snapshot_t s;
    s.m_sourceConnected = true;
    s.m_listed = true;
    streamDetails &d = s.m_details;
    d.m_name = "Radio One";
    d.m_genre = "Jazz";
    d.m_url = "http://radio.example/";
    d.m_contentType = "audio/mpeg";
    d.m_bitrate = 128;
    d.m_public = true;
    d.m_maxUsers = 10;
    // push_back stores a copy, so the same entry can be refilled for the second song without
    // changing the first.
    streamDetails::historyEntry e;
    e.m_title = "Newest";
    e.m_when = 1000;
    // The history is ordered newest first: the front entry is what the pages show as the current
    // song.
    d.m_songHistory.push_back(e);
    e.m_title = "Older";
    e.m_when = 900;
    d.m_songHistory.push_back(e);
    // The coming title and the list of next songs are separate fields. NEXTTITLE, the Next Song
    // row and page_currentsong with 1 show this one, while page_nextsongs lists m_nextSongs.
    d.m_comingSoon = "Upcoming";
    d.m_nextSongs = {"First", "Second & Third"};
    s.m_current = 3;
    // 61 seconds appears as the plain number in the stats XML, but as "1 minutes 1 seconds " on
    // the status page.
    s.m_averageTime = 61;
    s.m_peak = 5;
    s.m_unique = 2;
    s.m_connects = 9;
    return s;
}

// Both XML documents, stats and next songs, are expected to start with exactly this text, with no
// line break before the root element.
const std::string kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

} // namespace

// Once a unit is non-zero, the smaller ones follow even when they are zero, and unit names stay
// plural for 1. Each part ends with a blank, so the result does too, and zero seconds gives an
// empty text.
TEST(publicPagesTest, timeStringNamesUnitsFromTheFirstNonZeroOne)
{
    // 90061 is 86400 + 3600 + 60 + 1, one of each unit. The last row, two days and 59 seconds,
    // shows that zero hours and minutes between non-zero units are kept.
    const struct {
        size_t seconds;
        const char *text;
    } cases[] = {
        {0, ""},
        {59, "59 seconds "},
        {60, "1 minutes 0 seconds "},
        {61, "1 minutes 1 seconds "},
        {3600, "1 hours 0 minutes 0 seconds "},
        {86400, "1 days 0 hours 0 minutes 0 seconds "},
        {90061, "1 days 1 hours 1 minutes 1 seconds "},
        {2 * 86400 + 59, "2 days 0 hours 0 minutes 59 seconds "},
    };
    // The seconds are added to the message because the rows share one line and a failure would not
    // tell which row it was.
    for (const auto &c : cases) EXPECT_EQ(c.text, txt(publicPages::timeString(c.seconds))) << c.seconds;
}

// Compares the complete answer, so an added, missing or moved element fails here, while most other
// stats checks search for single elements.
TEST(publicPagesTest, statsDocumentHoldsEveryElementInOrder)
{
    config options;
    snapshot_t s = liveStream();
    // liveStream leaves these three unset. With real values their elements appear between
    // NEXTTITLE and STREAMHITS, and the markup in the last one comes out as dj&lt;b&gt;.
    s.m_details.m_irc = "#jazz";
    s.m_details.m_kwep = "12345";
    s.m_details.m_plix = "dj<b>";
    const std::string answer = txt(publicPages::page_stats(s, "/stream/1/", options));
    const std::string body =
        kXmlDecl +
        "<CORVANESERVER><CURRENTLISTENERS>3</CURRENTLISTENERS><PEAKLISTENERS>5</PEAKLISTENERS>"
        "<MAXLISTENERS>10</MAXLISTENERS><UNIQUELISTENERS>2</UNIQUELISTENERS><AVERAGETIME>61</AVERAGETIME>"
        "<SERVERGENRE>Jazz</SERVERGENRE><SERVERURL>http://radio.example/</SERVERURL>"
        "<SERVERTITLE>Radio One</SERVERTITLE><SONGTITLE>Newest</SONGTITLE><NEXTTITLE>Upcoming</NEXTTITLE>"
        "<IRC>#jazz</IRC><KWEP>12345</KWEP><PLIX>dj&lt;b&gt;</PLIX><STREAMHITS>9</STREAMHITS>"
        "<STREAMSTATUS>1</STREAMSTATUS><STREAMPATH>/stream/1/</STREAMPATH><BITRATE>128</BITRATE>"
        "<CONTENT>audio/mpeg</CONTENT><VERSION>" +
        version() + " (posix(linux x64))</VERSION></CORVANESERVER>";
    // The length is computed from the expected body, so the comparison covers header order, the
    // missing blanks after the colons and the byte count together.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" + std::to_string(body.size()) +
                  "\r\n\r\n" + body,
              answer);
}

// A default snapshot stands for a stream that doesn't exist. The document keeps its elements with
// zeros or empty texts, except IRC, KWEP and PLIX, which are left out, and the path still is the
// one asked for.
TEST(publicPagesTest, statsOfAnAbsentStreamAreZerosWithTheServerLimit)
{
    config options;
    // With no stream to give a limit of its own, MAXLISTENERS is the server's value, 77.
    options.setOption("maxuser", "77");
    const std::string body = bodyOf(txt(publicPages::page_stats(snapshot_t(), "/stream/4/", options)));
    EXPECT_EQ(kXmlDecl +
                  "<CORVANESERVER><CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS>"
                  "<MAXLISTENERS>77</MAXLISTENERS><UNIQUELISTENERS>0</UNIQUELISTENERS><AVERAGETIME>0</AVERAGETIME>"
                  "<SERVERGENRE></SERVERGENRE><SERVERURL></SERVERURL><SERVERTITLE></SERVERTITLE>"
                  "<SONGTITLE></SONGTITLE><NEXTTITLE></NEXTTITLE><STREAMHITS>0</STREAMHITS>"
                  "<STREAMSTATUS>0</STREAMSTATUS><STREAMPATH>/stream/4/</STREAMPATH><BITRATE>0</BITRATE>"
                  "<CONTENT></CONTENT><VERSION>" +
                  version() + " (posix(linux x64))</VERSION></CORVANESERVER>",
              body);

    // Placeholder messenger values produce no element; the limit is the
    // stream's own only below maxuser.
    snapshot_t s = liveStream();
    s.m_details.m_irc = "N/A";
    s.m_details.m_plix = "N/A";
    s.m_details.m_kwep = "0";
    // 100 is above the server's 77, so the smaller number is reported. In the test before, the
    // stream's own 10 was the smaller one.
    s.m_details.m_maxUsers = 100;
    const std::string live = txt(publicPages::page_stats(s, "/", options));
    EXPECT_EQ(std::string::npos, live.find("<IRC>"));
    EXPECT_EQ(std::string::npos, live.find("<PLIX>"));
    EXPECT_EQ(std::string::npos, live.find("<KWEP>"));
    EXPECT_NE(std::string::npos, live.find("<MAXLISTENERS>77</MAXLISTENERS>"));
}

TEST(publicPagesTest, sourceTextsAreEscapedInTheXmlDocuments)
{
    config options;
    snapshot_t s = liveStream();
    // Holds the five characters that XML has named entities for, so one value covers every
    // replacement.
    s.m_details.m_name = "A<b>&\"'";
    // Unescaped, this value would close its own element and open a foreign one, which breaks the
    // structure for a parser.
    s.m_details.m_genre = "</SERVERGENRE><x>";
    // Only the front entry reaches SONGTITLE, so this is the one to change.
    s.m_details.m_songHistory.front().m_title = "Tom & Jerry";
    s.m_details.m_nextSongs = {"<i>x</i>"};
    const std::string stats = txt(publicPages::page_stats(s, "/", options));
    EXPECT_NE(std::string::npos, stats.find("<SERVERTITLE>A&lt;b&gt;&amp;&quot;&apos;</SERVERTITLE>"));
    EXPECT_NE(std::string::npos, stats.find("<SERVERGENRE>&lt;/SERVERGENRE&gt;&lt;x&gt;</SERVERGENRE>"));
    EXPECT_NE(std::string::npos, stats.find("<SONGTITLE>Tom &amp; Jerry</SONGTITLE>"));
    const std::string next = txt(publicPages::page_nextsongs(s));
    EXPECT_NE(std::string::npos, next.find("<TITLE seq=\"1\">&lt;i&gt;x&lt;/i&gt;</TITLE>"));

    // An encoder that sends ISO 8859-1 (or control bytes) cannot make the
    // document unreadable: it still is the UTF-8 it says it is.
    s.m_details.m_name = "Radio Caf\xE9\x01";
    // The byte E9 is not valid UTF-8 when 01 follows it, so it is read as ISO 8859-1 and becomes
    // the two bytes C3 A9. The byte 01 is dropped, as XML 1.0 does not permit that character even
    // as a reference.
    const std::string latin = txt(publicPages::page_stats(s, "/", options));
    EXPECT_NE(std::string::npos, latin.find("<SERVERTITLE>Radio Caf\xC3\xA9</SERVERTITLE>"));
}

// Covers three states: no stream, a stream that still holds titles but lost its source, and a live
// one. The titles left over in the second state must not be shown as if they were playing.
TEST(publicPagesTest, nextSongsAndTitlesNeedASource)
{
    // Without songs the NEXTSONGS element stays, but empty, so a client still gets a well-formed
    // document.
    const std::string empty = kXmlDecl + "<CORVANESERVER><NEXTSONGS></NEXTSONGS></CORVANESERVER>";
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" + std::to_string(empty.size()) +
                  "\r\n\r\n" + empty,
              txt(publicPages::page_nextsongs(snapshot_t())));
    snapshot_t noSource = liveStream();
    noSource.m_sourceConnected = false;
    EXPECT_EQ(empty, bodyOf(txt(publicPages::page_nextsongs(noSource))));
    // The seq attribute counts from 1 in list order.
    EXPECT_EQ(kXmlDecl + "<CORVANESERVER><NEXTSONGS><TITLE seq=\"1\">First</TITLE>"
                         "<TITLE seq=\"2\">Second &amp; Third</TITLE></NEXTSONGS></CORVANESERVER>",
              bodyOf(txt(publicPages::page_nextsongs(liveStream()))));

    // These plain text answers have no Content-Length; closing the connection marks their end. The
    // header is the same whether a title follows or not.
    const std::string header =
        "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n";
    // The second argument picks the title: 0 the newest history entry, 1 the coming song.
    EXPECT_EQ(header, txt(publicPages::page_currentsong(noSource, 0)));
    EXPECT_EQ(header, txt(publicPages::page_currentsong(noSource, 1)));
    EXPECT_EQ(header + "Newest", txt(publicPages::page_currentsong(liveStream(), 0)));
    EXPECT_EQ(header + "Upcoming", txt(publicPages::page_currentsong(liveStream(), 1)));
    // A connected source with no titles yet must give an empty body too, so an empty history has
    // to be checked before its front is read.
    snapshot_t quiet = liveStream();
    quiet.m_details.m_songHistory.clear();
    quiet.m_details.m_comingSoon.clear();
    EXPECT_EQ(header, txt(publicPages::page_currentsong(quiet, 0)));
    EXPECT_EQ(header, txt(publicPages::page_currentsong(quiet, 1)));
}

// Compares the full answers of both formats built from one entry. The address is joined from host,
// port and path, and a length of -1 in the playlist marks a stream without an end.
TEST(publicPagesTest, playlistsInBothFormats)
{
    publicPages::playlistEntry e;
    e.m_host = "radio.example";
    e.m_port = 8000;
    e.m_streamPath = "/stream/1/";
    e.m_name = "Radio One";
    e.m_contentType = "audio/mpeg";
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:audio/x-scpls\r\nConnection:close\r\n\r\n"
              "[playlist]\nNumberOfEntries=1\nFile1=http://radio.example:8000/stream/1/\n"
              "Title1=Radio One\nLength1=-1\nVersion=2\n",
              txt(publicPages::playlist_pls(e)));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:audio/x-mpegurl\r\nConnection:close\r\n\r\n"
              "#EXTM3U\n#EXTINF:-1,Radio One\nhttp://radio.example:8000/stream/1/\n",
              txt(publicPages::playlist_m3u(e)));

    // For this content type the address gets ";stream.pkf" appended, and the list ends after the
    // File1 line: the title, length and version lines are absent.
    e.m_contentType = "video/pkf";
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:audio/x-scpls\r\nConnection:close\r\n\r\n"
              "[playlist]\nNumberOfEntries=1\nFile1=http://radio.example:8000/stream/1/;stream.pkf\n",
              txt(publicPages::playlist_pls(e)));
}

// Both formats are line based, so a line break inside a name or host would start an entry of its
// own. Each control byte becomes one blank, which is why CR LF turns into two.
TEST(publicPagesTest, controlBytesInPlaylistTextsBecomeBlanks)
{
    publicPages::playlistEntry e;
    e.m_host = "h\rx";
    e.m_port = 80;
    e.m_streamPath = "/";
    // Carries CR LF, LF with a tab, and 7F at the end; the result is "Evil", two blanks, the File2
    // text, two blanks, "X" and one blank.
    e.m_name = "Evil\r\nFile2=http://bad/\n\tX\x7f";
    const std::string pls = txt(publicPages::playlist_pls(e));
    EXPECT_NE(std::string::npos, pls.find("File1=http://h x:80/\nTitle1=Evil  File2=http://bad/  X \nLength1"));
    // The text File2 may remain inside the title, but it must not stand at the start of a line.
    EXPECT_EQ(std::string::npos, pls.find("\nFile2"));
    const std::string m3u = txt(publicPages::playlist_m3u(e));
    EXPECT_NE(std::string::npos, m3u.find("#EXTINF:-1,Evil  File2=http://bad/  X \nhttp://h x:80/\n"));
    // UTF-8 bytes are kept.
    e.m_name = "Caf\xc3\xa9";
    // C3 and A9 lie above 7F, so a filter that took bytes as signed values and compared them with
    // the blank would wrongly replace them.
    EXPECT_NE(std::string::npos, txt(publicPages::playlist_m3u(e)).find("#EXTINF:-1,Caf\xc3\xa9\n"));
}

TEST(publicPagesTest, playlistHostPrefersTheRequestOnlyForLocalPublicAddresses)
{
    const struct {
        const char *publicHost, *requestHost, *expected;
    } cases[] = {
        {"127.0.0.1", "radio.example", "radio.example"}, {"0.0.0.0", "radio.example", "radio.example"},
        {"127.0.1.1", "radio.example", "radio.example"}, {"127.0.0.1", "", "127.0.0.1"},
        {"10.1.2.3", "radio.example", "10.1.2.3"},       {"127.0.0.2", "radio.example", "127.0.0.2"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, txt(publicPages::playlistHost(c.publicHost, c.requestHost))) << c.publicHost;
}

// The source's address ends up in the Location header and in an HTML attribute. A line break could
// add a header and a quote could end the attribute, so an address with such characters is replaced
// as a whole by the product site and not repaired. The scheme is matched without regard to case.
TEST(publicPagesTest, homeRedirectUsesOnlyPlainWebAddresses)
{
    const std::string site = publicPages::kProductSite;
    const struct {
        const char *url;
        std::string expected;
    } cases[] = {
        {"http://radio.example/a?b=1&c=2", "http://radio.example/a?b=1&c=2"},
        {"HTTPS://radio.example/", "HTTPS://radio.example/"},
        {"", site},
        {"javascript:alert(1)", site},
        {"radio.example", site},
        {"http://radio.example/\r\nSet-Cookie: x=1", site},
        {"http://radio.example/\"><script>", site},
        {"http://radio.example/'x", site},
        {"http://radio .example/", site},
        {"http://radio.example/\x01", site},
    };
    for (const auto &c : cases) {
        snapshot_t s = liveStream();
        s.m_details.m_url = c.url;
        // The header carries the address as it is, while the link needs it escaped: b=1&c=2 stays
        // so in Location but reads b=1&amp;c=2 in the href.
        std::string href = c.expected;
        // The search goes on one past the ampersand just written; starting at the same place would
        // find it again and loop forever.
        for (size_t at = href.find('&'); at != std::string::npos; at = href.find('&', at + 1))
            href.replace(at, 1, "&amp;");
        EXPECT_EQ("HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation: " + c.expected +
                      "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + href +
                      "\">here</a> for redirect.</body></html>",
                  txt(publicPages::page_home(s)))
            << c.url;
    }
    // A default snapshot has an empty address, so it leads to the product site too.
    EXPECT_NE(std::string::npos, txt(publicPages::page_home(snapshot_t())).find("Location: " + site + "\r\n"));
}

// Walks one snapshot through the page's states: first public and listed, then public but not
// listed, then private with some values missing.
TEST(publicPagesTest, statusPageOfALiveStream)
{
    config options;
    snapshot_t s = liveStream();
    s.m_details.m_irc = "irc://irc.example/jazz";
    s.m_details.m_kwep = "12345";
    s.m_details.m_plix = "dj one";
    const std::string answer = txt(publicPages::page_index(3, s, options));
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:"));
    const std::string body = bodyOf(answer);
    // Position 0 pins the head to the very start of the body, which a plain search would not.
    EXPECT_EQ(0u, body.find("<html><head><meta http-equiv=\"Content-Language\" content=\"en-us\">"
                            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
                            "<meta http-equiv=\"Pragma\" content=\"no-cache\">"
                            "<meta http-equiv=\"Expires\" content=\"Mon, 01 Jan 1990 12:00:00 GMT\">"
                            "<title>Corvane Administrator</title>"));
    // The closing tags are three times 7 characters, 21 in all, so finding them at size - 21 shows
    // that nothing follows them.
    EXPECT_EQ(body.size() - 21, body.rfind("</font></body></html>"));
    // Fragments are checked for presence, not for order. The KWEP link is split in two, which
    // leaves the address before the number unchecked. The PLIX link encodes the blank as %20 but
    // shows it plainly, and the IRC link's text drops the scheme.
    const char *expected[] = {
        "index.css",
        "&nbsp;Corvane VEXA Status",
        "Corvane Server v",
        "/posix(linux x64)",
        "href=\"index.html?sid=3\">Status</a>&nbsp;|&nbsp;",
        "href=\"played.html?sid=3\">Song History</a>&nbsp;|&nbsp;",
        "href=\"listen.pls?sid=3\">Listen</a>&nbsp;|&nbsp;",
        "href=\"home.html?sid=3\" target=\"_blank\">Stream URL</a>&nbsp;|&nbsp;",
        "href=\"admin.cgi?sid=3\">Admin Login</a>",
        "Current Stream Information",
        "Server Status: </td><td><b>Server is currently up and public (YP connected)</b>",
        "Stream Status: </td><td><b>Stream is up at 128 kbps with 3 of 10 listeners (2 unique)</b>",
        "Listener Peak: </td><td><b>5</b>",
        "Average Listen Time: </td><td><b>1 minutes 1 seconds </b>",
        "Stream Name: </td><td><b>Radio One</b>",
        "Content Type: </td><td><b>audio/mpeg</b>",
        "Stream Genre: </td><td><b>Jazz</b>",
        "Stream URL: </td><td><b><a href=\"http://radio.example/\" target=\"_blank\">http://radio.example/</a>",
        "Stream KWEP: </td><td><b><a href=\"",
        "12345\">12345</a>",
        "Stream PLIX: </td><td><b><a href=\"plix:goim?screenname=dj%20one\">dj one</a>",
        "Stream IRC: </td><td><b><a href=\"irc://irc.example/jazz\">irc.example/jazz</a>",
        "Current Song: </td><td><b><a href=\"currentsong?sid=3\">Newest</a>",
        "Next Song: </td><td><b><a href=\"nextsong?sid=3\">Upcoming</a>",
    };
    for (const char *text : expected) EXPECT_NE(std::string::npos, body.find(text)) << text;
    EXPECT_NE(std::string::npos, body.find("Corvane Server v" + version() + "/posix(linux x64)"));
    EXPECT_EQ(std::string::npos, body.find('^'));

    // The changes add up from here on, as the same snapshot is used again.
    s.m_listed = false;
    EXPECT_NE(std::string::npos, txt(publicPages::page_index(3, s, options))
                                     .find("Server is currently up and public (no YP connection)"));
    s.m_details.m_public = false;
    s.m_details.m_contentType.clear();
    // An average of zero would give an empty time text, so the whole row is left out. An empty
    // content type, in contrast, keeps its row and reads "unknown".
    s.m_averageTime = 0;
    const std::string quiet = txt(publicPages::page_index(3, s, options));
    EXPECT_NE(std::string::npos, quiet.find("Server is currently up and private</b>"));
    EXPECT_NE(std::string::npos, quiet.find("Content Type: </td><td><b>unknown</b>"));
    EXPECT_EQ(std::string::npos, quiet.find("Average Listen Time"));
}

// "0" for KWEP and "N/A" for the other two count as not set, just as in the stats XML. Missing
// titles drop their rows as well, labels included.
TEST(publicPagesTest, statusPageLeavesOutPlaceholderRows)
{
    config options;
    snapshot_t s = liveStream();
    s.m_details.m_kwep = "0";
    s.m_details.m_plix = "N/A";
    s.m_details.m_irc = "N/A";
    s.m_details.m_songHistory.clear();
    s.m_details.m_comingSoon.clear();
    const std::string body = bodyOf(txt(publicPages::page_index(1, s, options)));
    for (const char *row : {"Stream KWEP", "Stream PLIX", "Stream IRC", "Current Song", "Next Song"})
        EXPECT_EQ(std::string::npos, body.find(row)) << row;
}

// The number in the message is the one passed in, as a default snapshot knows none. The source's
// rows would have nothing to show, so the Stream Status row must be absent.
TEST(publicPagesTest, statusPageOfAStreamWithoutSource)
{
    config options;
    const std::string body = bodyOf(txt(publicPages::page_index(4, snapshot_t(), options)));
    EXPECT_NE(std::string::npos, body.find("Server Status: </td><td><b>Server is currently down.<br>There is no "
                                           "source connected or no stream is configured for stream #4</b>"));
    EXPECT_EQ(std::string::npos, body.find("Stream Status"));
}

// A link is made when the value starts with a scheme that fits its field; other texts appear
// escaped but unlinked. Unlike the home redirect, an http address with quotes in it is still
// linked here, with the quotes escaped. PLIX values are percent-encoded in the link and
// HTML-escaped in its text.
TEST(publicPagesTest, sourceTextsOnTheStatusPageAreEscapedAndLinkedOnlyForWebAddresses)
{
    config options;
    const struct {
        const char *field;
        const char *value;
        const char *shown;
    } cases[] = {
        {"name", "<script>alert(1)</script>", "Stream Name: </td><td><b>&lt;script&gt;alert(1)&lt;/script&gt;</b>"},
        {"genre", "Rock & \"Roll\"", "Stream Genre: </td><td><b>Rock &amp; &quot;Roll&quot;</b>"},
        {"type", "audio/<x>", "Content Type: </td><td><b>audio/&lt;x&gt;</b>"},
        {"url", "javascript:alert(1)", "Stream URL: </td><td><b>javascript:alert(1)</b>"},
        {"url", "www.radio.example", "Stream URL: </td><td><b>www.radio.example</b>"},
        {"url", "http://x/\"onmouseover=\"a", "Stream URL: </td><td><b><a href=\"http://x/&quot;onmouseover=&quot;a\""},
        {"irc", "javascript://irc.example", "Stream IRC: </td><td><b>javascript://irc.example</b>"},
        {"irc", "#chat <b>", "Stream IRC: </td><td><b>#chat &lt;b&gt;</b>"},
        {"irc", "irc://x/\"><b>", "Stream IRC: </td><td><b><a href=\"irc://x/&quot;&gt;&lt;b&gt;\">x/&quot;&gt;&lt;b&gt;</a>"},
        {"kwep", "1\"2", "\">1&quot;2</a>"},
        {"plix", "a\"b<", "href=\"plix:goim?screenname=a%22b%3C\">a&quot;b&lt;</a>"},
        {"title", "<b>Song</b>", "\"currentsong?sid=1\">&lt;b&gt;Song&lt;/b&gt;</a>"},
        {"next", "A&B", "\"nextsong?sid=1\">A&amp;B</a>"},
    };
    for (const auto &c : cases) {
        // Each row starts from a fresh stream, so just one field differs and a failure points at
        // it.
        snapshot_t s = liveStream();
        streamDetails &d = s.m_details;
        const std::string field = c.field;
        if (field == "name") d.m_name = c.value;
        if (field == "genre") d.m_genre = c.value;
        if (field == "type") d.m_contentType = c.value;
        if (field == "url") d.m_url = c.value;
        if (field == "irc") d.m_irc = c.value;
        if (field == "kwep") d.m_kwep = c.value;
        if (field == "plix") d.m_plix = c.value;
        if (field == "title") d.m_songHistory.front().m_title = c.value;
        if (field == "next") d.m_comingSoon = c.value;
        const std::string body = bodyOf(txt(publicPages::page_index(1, s, options)));
        EXPECT_NE(std::string::npos, body.find(c.shown)) << c.field << ": " << c.value;
        if (std::string(c.value).find_first_of("<>&\"'") != std::string::npos) {
            EXPECT_EQ(std::string::npos, body.find(c.value)) << c.field << " unescaped: " << c.value;
        }
    }
}

// The newest entry gets an extra "Current Song" cell, later ones don't, and titles are escaped as
// on the status page.
TEST(publicPagesTest, songHistoryPage)
{
    snapshot_t s = liveStream();
    s.m_details.m_songHistory.front().m_title = "A <b> & B";
    const std::string body = bodyOf(txt(publicPages::page_played(2, s)));
    EXPECT_NE(std::string::npos, body.find("<title>Corvane Administrator</title>"));
    EXPECT_NE(std::string::npos, body.find("href=\"played.html?sid=2\">Song History</a>"));
    // HH:MM:SS takes 8 characters and the ending zero, so 16 bytes are enough.
    char newest[16], older[16];
    struct tm t;
    // Has to match the m_when values from liveStream. The page shows local time, so the expected
    // text is computed in the machine's zone: 1000 is 00:16:40 in UTC, but another hour elsewhere.
    time_t when = 1000;
    localtime_r(&when, &t);
    std::snprintf(newest, sizeof(newest), "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    when = 900;
    localtime_r(&when, &t);
    std::snprintf(older, sizeof(older), "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    // One joined text for the whole table checks the order newest to oldest and that nothing
    // stands between the rows.
    EXPECT_NE(std::string::npos,
              body.find(std::string("<tr><td>Played @</td><td><b>Song Title</b></td></tr><tr><td>") + newest +
                        "</td><td>A &lt;b&gt; &amp; B</td><td><b>Current Song</b></td></tr><tr><td>" + older +
                        "</td><td>Older</td></tr></table><br>"));
    EXPECT_EQ(body.size() - 21, body.rfind("</font></body></html>"));

    const std::string none = bodyOf(txt(publicPages::page_played(2, snapshot_t())));
    EXPECT_NE(std::string::npos, none.find("<tr><td>Played @</td><td><b>Song Title</b></td></tr>"
                                           "<tr><td>No Songs Played</td></tr></table><br>"));
}

// The numbers 1 and 5 leave a gap, which shows that links use the given ids and not a running
// count. The login link at the top names no stream, while each stream's own login link does.
TEST(publicPagesTest, summaryPageListsTheGivenStreams)
{
    const std::string body = bodyOf(txt(publicPages::page_summary({1, 5})));
    EXPECT_NE(std::string::npos, body.find("<title>Corvane VEXA Summary</title>"));
    EXPECT_NE(std::string::npos, body.find("&nbsp;Corvane VEXA Summary"));
    EXPECT_NE(std::string::npos, body.find("align=\"right\"><a class=\"tnl\" href=\"admin.cgi\">"
                                           "Administrator Login&nbsp;</a>"));
    EXPECT_NE(std::string::npos, body.find("Available Streams: 2"));
    EXPECT_NE(std::string::npos, body.find("<a href=\"index.html?sid=1\">Stream #1</a> "
                                           "<a href=\"admin.cgi?sid=1\">(Admin Login)</a>"));
    EXPECT_NE(std::string::npos, body.find("<a href=\"index.html?sid=5\">Stream #5</a> "
                                           "<a href=\"admin.cgi?sid=5\">(Admin Login)</a>"));
    EXPECT_EQ(body.size() - 21, body.rfind("</font></body></html>"));
    // The typed empty vector picks the overload that takes a list; the call without arguments
    // reads the registry.
    EXPECT_NE(std::string::npos, bodyOf(txt(publicPages::page_summary(std::vector<size_t>())))
                                     .find("Available Streams: 0"));
}

// The other tests pass snapshots; this one uses the overloads that take a stream id and look the
// stream up, and checks that headers and title updates of a registered stream reach the pages.
TEST(publicPagesTest, pagesReadTheRegistryAndTheStatistics)
{
    // The registry is shared by the whole process, so the id must not be in use by another test
    // while this one runs.
    const size_t id = 41;
    const streamData::headerMap_t headers = {
        {"icy-name", "<Live> & Loud"}, {"icy-br", "64"}, {"icy-genre", "Talk"}, {"content-type", "audio/mpeg"}};
    streamData *s = streamData::createIcyStream(id, "", headers, "127.0.0.1", 4000,
                                                urlInfo("127.0.0.1", "8000", "/"), "", 0, true);
    // Fatal here, because the next line uses the pointer.
    ASSERT_NE(nullptr, s);
    s->updateSongTitle("Now \"Playing\"");

    const std::string index = txt(publicPages::page_index(41));
    EXPECT_NE(std::string::npos, index.find("Stream Name: </td><td><b>&lt;Live&gt; &amp; Loud</b>"));
    EXPECT_NE(std::string::npos, index.find("Stream is up at 64 kbps with 0 of 32 listeners (0 unique)"));
    EXPECT_NE(std::string::npos, index.find(">Now &quot;Playing&quot;</a>"));
    EXPECT_NE(std::string::npos, txt(publicPages::page_stats(41, "/stream/41/")).find("<STREAMSTATUS>1<"));
    // Plain text is not escaped: the quotes stay as they are, while the status page turns them
    // into &quot;.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n"
              "Now \"Playing\"",
              txt(publicPages::page_currentsong(41, 0)));
    const publicPages::playlistEntry entry = publicPages::playlistEntryFor(41, "/stream/41/", "host.example");
    // The entry holds the name unescaped too, since playlists are not HTML; control bytes are
    // dealt with when the list is written.
    EXPECT_EQ("<Live> & Loud", txt(entry.m_name));
    EXPECT_EQ("audio/mpeg", txt(entry.m_contentType));
    EXPECT_NE(std::string::npos, txt(publicPages::page_summary()).find("Stream #41"));

    // The stream is taken out again, both to leave the registry as it was and to show that the
    // same id now gives the pages of an absent stream.
    streamData::streamSourceLost(s);
    streamData::killStream(id);
    EXPECT_NE(std::string::npos, txt(publicPages::page_index(41)).find("Server is currently down."));
    // An id that can't belong to a stream is answered like an absent one, with status 0.
    EXPECT_NE(std::string::npos, txt(publicPages::page_stats(-2, "/x")).find("<STREAMSTATUS>0<"));
    EXPECT_EQ(std::string::npos, txt(publicPages::page_summary()).find("Stream #41"));
}
