// The admin views: exact XML documents (element order, escaping, page
// selection), the structure of the summary and status pages, album-art
// replies, the stream-metadata extraction, and the views on a real stream of
// the registry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/adminPages.h"
#include "config/config.h"
#include "core/clientProtocol.h"
#include "core/quavMessage.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "runtime/xmlNode.h"
#include "support/testSupport.h"

namespace {

// Builds one fixed stream snapshot and compares the replies rendered from it with strings written
// out by hand. Up to the last test, the view functions get their stream data and configuration as
// arguments, so no stream has to be registered. The expected blocks mirror sampleStream value by
// value, so a change there must be carried into them. The last test takes the other route: it puts
// a stream and a listener into the shared registry and statistics, calls the mode_* forms, and
// takes both out again. Tests that pass gOptions count on its maxuser being 32.
typedef uniString::utf8 text;

std::string str(const text &t) { return t.toStdString(); }

// Cuts at the first blank line, which ends the HTTP headers. A reply without one gives an empty
// string, so a broken header shows up as a failed search in the caller and not as an exception
// from substr.
std::string body(const text &reply)
{
    const std::string r = str(reply);
    const size_t end = r.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : r.substr(end + 4);
}

bool has(const text &reply, const std::string &part) { return str(reply).find(part) != std::string::npos; }

// Includes the opening root tag, so every expected document built on it has to append
// "</CORVANESERVER>" itself.
const std::string kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><CORVANESERVER>";

// Asked of the server code at run time, so the expected pages do not have to be edited when the
// version changes.
std::string version() { return str(getVersionBuildString()); }

// A fake listener identity: only ever shown and compared, never followed.
clientProtocol *fakeListener(uintptr_t id) { return reinterpret_cast<clientProtocol *>(id); }

// A stream with a source, two listeners and a song history, as the views get
// it from the services.
adminPages::streamView sampleStream()
{
    adminPages::streamView v;
    v.m_active = true;
    v.m_sourceConnected = true;
    // The texts below carry the characters that need escaping in XML: ampersand, angle brackets,
    // apostrophe and double quote. Between them they cover all five predefined entities in the
    // expected block.
    v.m_details.m_name = "Rock & <Roll>";
    v.m_details.m_genre = "Pop'n\"Jazz";
    v.m_details.m_url = "http://example.com/?a=1&b=2";
    // "N/A" here and in m_plix, and "0" in m_kwep, count as not set: the views leave those entries
    // out, which is why sampleStreamBlock has nothing between NEXTTITLE and STREAMHITS.
    v.m_details.m_irc = "N/A";
    v.m_details.m_kwep = "0";
    v.m_details.m_plix = "N/A";
    v.m_details.m_contentType = "audio/mpeg";
    v.m_details.m_bitrate = 128;
    v.m_details.m_comingSoon = "Next <One>";
    v.m_details.m_sourceHost = "127.0.0.9";
    // Newest first: the front entry is the one the views show as the current song, and the history
    // is listed in this same order.
    v.m_details.m_songHistory.push_back({"Newest & Best", 2000});
    v.m_details.m_songHistory.push_back({"Older", 1000});
    v.m_current = 2;
    v.m_averageTime = 65;
    v.m_peak = 5;
    v.m_unique = 1;
    v.m_connects = 9;
    // The first argument is the time the listener connected, so with a clock of 1000 this one has
    // been on for 1000 - 900 = 100 seconds and the next for 600. The two control bytes at the end
    // of the agent must vanish from the output, since XML 1.0 does not allow them even as
    // character references.
    v.m_clients.push_back(stats::clientData(900, "127.0.0.2", 1, fakeListener(0xab0), "Agent <x>\x01\x1b", false));
    v.m_clients.push_back(stats::clientData(400, "127.0.0.3", 2, fakeListener(0xcd0), "Other", false));
    return v;
}

// The stream block expected for sampleStream as stream 1. MAXLISTENERS is not taken from the
// sample, which sets no limit of its own, but from maxuser in the configuration. Elements are
// compared as one string, so their order counts too.
std::string sampleStreamBlock()
{
    return "<CURRENTLISTENERS>2</CURRENTLISTENERS><PEAKLISTENERS>5</PEAKLISTENERS><MAXLISTENERS>32</MAXLISTENERS>"
           "<UNIQUELISTENERS>1</UNIQUELISTENERS><AVERAGETIME>65</AVERAGETIME>"
           "<SERVERGENRE>Pop&apos;n&quot;Jazz</SERVERGENRE><SERVERURL>http://example.com/?a=1&amp;b=2</SERVERURL>"
           "<SERVERTITLE>Rock &amp; &lt;Roll&gt;</SERVERTITLE><SONGTITLE>Newest &amp; Best</SONGTITLE>"
           "<NEXTTITLE>Next &lt;One&gt;</NEXTTITLE><STREAMHITS>9</STREAMHITS><STREAMSTATUS>1</STREAMSTATUS>"
           "<STREAMPATH>/stream/1/</STREAMPATH><BITRATE>128</BITRATE><CONTENT>audio/mpeg</CONTENT><VERSION>" +
           version() + " (posix(linux x64))</VERSION>";
}

// Holds only for a clock of 1000, because CONNECTTIME is the clock minus the connect time. The
// UIDs are the fake listener pointers written in hex.
const std::string kSampleListeners =
    "<LISTENERS><LISTENER><HOSTNAME>127.0.0.2</HOSTNAME><USERAGENT>Agent &lt;x&gt;</USERAGENT>"
    "<CONNECTTIME>100</CONNECTTIME><UID>0xab0</UID></LISTENER><LISTENER><HOSTNAME>127.0.0.3</HOSTNAME>"
    "<USERAGENT>Other</USERAGENT><CONNECTTIME>600</CONNECTTIME><UID>0xcd0</UID></LISTENER></LISTENERS>";

const std::string kSampleHistory = "<SONGHISTORY><SONG><PLAYEDAT>2000</PLAYEDAT><TITLE>Newest &amp; Best</TITLE></SONG>"
                                   "<SONG><PLAYEDAT>1000</PLAYEDAT><TITLE>Older</TITLE></SONG></SONGHISTORY>";

// The length is counted from the document in bytes, so a wrong Content-Length in the reply fails
// the comparison even when the XML matches. The header lines have no space after the colon.
std::string xmlReply(const std::string &doc)
{
    return "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" + std::to_string(doc.size()) + "\r\n\r\n" +
           doc;
}

// Framed 0x3902 messages of a document, cut into parts as a source sends it.
std::vector<uint8_t> framed3902(const std::string &doc, size_t maxPayload = 16377)
{
    std::vector<uint8_t> out;
    // A document longer than maxPayload comes out as several messages, appended to out one after
    // the other. The default is large enough to keep the short test documents in a single message.
    formMetadataMessages(reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), 0x3902, maxPayload, out, 1);
    return out;
}

} // namespace

// The largest unit that is not zero decides where the text starts, and each smaller unit then
// follows even when it is zero: 86461 seconds is one day plus 61 seconds and gives "1 days 0 hours
// 1 minutes 1 seconds ". Units stay plural and the trailing space is part of the result. Zero and
// negative times give an empty text.
TEST(adminPages, timeStringUnits)
{
    const struct {
        time_t seconds;
        const char *expected;
    } rows[] = {
        {0, ""},
        {-5, ""},
        {5, "5 seconds "},
        {65, "1 minutes 5 seconds "},
        {3600, "1 hours 0 minutes 0 seconds "},
        {86400 + 61, "1 days 0 hours 1 minutes 1 seconds "},
    };
    for (const auto &r : rows) EXPECT_EQ(r.expected, str(adminPages::timeString(r.seconds))) << r.seconds;
}

// The second argument of viewXml picks the page and the third, when 1, shortens the listener list.
// Whole replies are compared, so an extra or moved block fails as well as a missing one.
TEST(adminPages, xmlPagesSelectTheirBlocksInOrder)
{
    const adminPages::streamView v = sampleStream();
    // A fixed clock keeps the connect times constant; kSampleListeners is written for this value.
    const time_t now = 1000;
    const std::string full = xmlReply(kXmlHead + sampleStreamBlock() + kSampleListeners + kSampleHistory +
                                      "</CORVANESERVER>");
    EXPECT_EQ(full, str(adminPages::viewXml(1, 0, 0, v, gOptions, now)));
    // Page numbers outside 0 to 6 answer as page 0.
    EXPECT_EQ(full, str(adminPages::viewXml(1, 7, 0, v, gOptions, now)));
    EXPECT_EQ(full, str(adminPages::viewXml(1, -1, 0, v, gOptions, now)));

    EXPECT_EQ(xmlReply(kXmlHead + sampleStreamBlock() + "</CORVANESERVER>"),
              str(adminPages::viewXml(1, 1, 0, v, gOptions, now)));
    // Page 2 sends headers only, and it ends them with Connection:close in place of a
    // Content-Length.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nConnection:close\r\n\r\n",
              str(adminPages::viewXml(1, 2, 0, v, gOptions, now)));
    EXPECT_EQ(xmlReply(kXmlHead + kSampleListeners + "</CORVANESERVER>"),
              str(adminPages::viewXml(1, 3, 0, v, gOptions, now)));
    // With the third argument at 1 each LISTENER keeps its HOSTNAME and drops the agent, the
    // connect time and the UID.
    EXPECT_EQ(xmlReply(kXmlHead +
                       "<LISTENERS><LISTENER><HOSTNAME>127.0.0.2</HOSTNAME></LISTENER><LISTENER><HOSTNAME>127.0.0.3"
                       "</HOSTNAME></LISTENER></LISTENERS></CORVANESERVER>"),
              str(adminPages::viewXml(1, 3, 1, v, gOptions, now)));
    EXPECT_EQ(xmlReply(kXmlHead + kSampleHistory + "</CORVANESERVER>"),
              str(adminPages::viewXml(1, 4, 0, v, gOptions, now)));

    adminPages::streamView withMetadata = v;
    // The song metadata is XML already and goes into the page as it stands. Escaping it again
    // would turn "&amp;" into "&amp;amp;" and the tags into text, so whatever fills this field
    // must have checked it first.
    withMetadata.m_songMetadata = "<TIT2>A &amp; B</TIT2>";
    EXPECT_EQ(xmlReply(kXmlHead + "<SONGMETADATA><TIT2>A &amp; B</TIT2></SONGMETADATA></CORVANESERVER>"),
              str(adminPages::viewXml(1, 5, 0, withMetadata, gOptions, now)));
}

TEST(adminPages, xmlPagesStayWellFormedWhateverBytesPlayersAndEncodersSend)
{
    adminPages::streamView v = sampleStream();
    // None of these bytes is valid UTF-8, and a raw copy would make the whole document unreadable
    // for an XML parser. 0x01 is valid UTF-8 but not allowed in XML.
    v.m_clients[0].m_userAgent = "Agent\xFF\xFE\x01";
    v.m_details.m_name = "Radio Caf\xE9";
    // These are the pages that show the stream name, the user agent or both.
    for (int page : {0, 1, 3}) {
        const std::string b = body(adminPages::viewXml(1, page, 0, v, gOptions, 1000));
        // The parser throws on a malformed document. The tree it returns belongs to the caller,
        // hence the delete.
        EXPECT_NO_THROW(delete xmlNode::parse(b)) << page << ": " << b;
    }
    // Bytes that are not UTF-8 are read as Latin-1 and encoded anew: 0xFF becomes U+00FF, written
    // C3 BF, and 0xFE becomes C3 BE. The control byte is dropped.
    EXPECT_TRUE(has(adminPages::viewXml(1, 3, 0, v, gOptions, 1000), "<USERAGENT>Agent\xC3\xBF\xC3\xBE</USERAGENT>"));
}

TEST(adminPages, xmlStreamBlockOptionalFieldsAndLimits)
{
    adminPages::streamView v = sampleStream();
    // With real values in place of "N/A" and "0" the three optional elements appear, always in the
    // order IRC, KWEP, PLIX.
    v.m_details.m_irc = "irc://net/<chan>";
    v.m_details.m_kwep = "12345";
    v.m_details.m_plix = "dj&co";
    // Lower than the server's 32, so the stream's own limit is the one shown.
    v.m_details.m_maxUsers = 10;
    // Without a history there is no current song, yet the SONGTITLE element stays in the page,
    // empty, so that readers still find it.
    v.m_details.m_songHistory.clear();
    std::string block = body(adminPages::viewXml(1, 1, 0, v, gOptions, 0));
    EXPECT_NE(std::string::npos,
              block.find("<NEXTTITLE>Next &lt;One&gt;</NEXTTITLE><IRC>irc://net/&lt;chan&gt;</IRC><KWEP>12345</KWEP>"
                         "<PLIX>dj&amp;co</PLIX><STREAMHITS>"));
    EXPECT_NE(std::string::npos, block.find("<MAXLISTENERS>10</MAXLISTENERS>"));
    EXPECT_NE(std::string::npos, block.find("<SONGTITLE></SONGTITLE>"));

    // A stream limit of at least maxuser shows maxuser; no source shows 0.
    v.m_details.m_maxUsers = 32;
    v.m_sourceConnected = false;
    block = body(adminPages::viewXml(1, 1, 0, v, gOptions, 0));
    EXPECT_NE(std::string::npos, block.find("<MAXLISTENERS>32</MAXLISTENERS>"));
    EXPECT_NE(std::string::npos, block.find("<STREAMSTATUS>0</STREAMSTATUS>"));

    // A stream that is not there: empty texts and zero counts.
    block = body(adminPages::viewXml(3, 1, 0, adminPages::streamView(), gOptions, 0));
    // Two values are filled in although the view is empty: the listener limit comes from the
    // configuration, and the path is built from the stream number passed in, here 3.
    EXPECT_EQ(kXmlHead + "<CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS>"
                         "<MAXLISTENERS>32</MAXLISTENERS><UNIQUELISTENERS>0</UNIQUELISTENERS><AVERAGETIME>0"
                         "</AVERAGETIME><SERVERGENRE></SERVERGENRE><SERVERURL></SERVERURL><SERVERTITLE></SERVERTITLE>"
                         "<SONGTITLE></SONGTITLE><NEXTTITLE></NEXTTITLE><STREAMHITS>0</STREAMHITS><STREAMSTATUS>0"
                         "</STREAMSTATUS><STREAMPATH>/stream/3/</STREAMPATH><BITRATE>0</BITRATE><CONTENT></CONTENT>"
                         "<VERSION>" +
                  version() + " (posix(linux x64))</VERSION></CORVANESERVER>",
              block);
}

TEST(adminPages, xmlStreamConfigurations)
{
    testSupport::tempDir dir;
    // Stream 1 sets only a listener limit and so shows the defaults of the other fields. Stream 2
    // sets nearly everything, with characters in its path and hash that need escaping.
    testSupport::writeFile(dir.file("c.conf"), "maxuser=20\nrequirestreamconfigs=1\n"
                                               "streamid_1=1\nstreammaxuser_1=5\n"
                                               "streamid_2=2\nstreampath_2=/two&more\nstreamauthhash_2=h<1>\n"
                                               "streamrelayurl_2=http://127.0.0.1:9/x\nstreammaxuser_2=20\n"
                                               "streamallowrelay_2=0\nstreampublicserver_2=never\n");
    // A local config keeps these settings out of gOptions, which the other tests read.
    config c;
    ASSERT_TRUE(c.load(dir.file("c.conf")));
    adminPages::streamView v;
    // Limits compare with maxuser=20: stream 1 has 5, which is lower and printed as a number,
    // while stream 2 has 20, which does not restrict anything further and prints the word
    // SERVERMAXLISTENERS instead.
    const std::string expected =
        kXmlHead + "<STREAMCONFIGS><REQUIRECONFIGS>1</REQUIRECONFIGS><SERVERMAXLISTENERS>20</SERVERMAXLISTENERS>"
                   "<TOTALCONFIGS>2</TOTALCONFIGS><STREAMCONFIG id=\"1\"><STREAMAUTHHASH></STREAMAUTHHASH>"
                   "<STREAMPATH>/stream/1/</STREAMPATH><STREAMRELAYURL></STREAMRELAYURL><STREAMMAXLISTENERS>5"
                   "</STREAMMAXLISTENERS><STREAMPUBLIC>default</STREAMPUBLIC><STREAMALLOWRELAY>1</STREAMALLOWRELAY>"
                   "<STREAMPUBLICRELAY>1</STREAMPUBLICRELAY></STREAMCONFIG><STREAMCONFIG id=\"2\"><STREAMAUTHHASH>"
                   "h&lt;1&gt;</STREAMAUTHHASH><STREAMPATH>/two&amp;more</STREAMPATH><STREAMRELAYURL>"
                   "http://127.0.0.1:9/x</STREAMRELAYURL><STREAMMAXLISTENERS>SERVERMAXLISTENERS</STREAMMAXLISTENERS>"
                   "<STREAMPUBLIC>never</STREAMPUBLIC><STREAMALLOWRELAY>0</STREAMALLOWRELAY><STREAMPUBLICRELAY>1"
                   "</STREAMPUBLICRELAY></STREAMCONFIG></STREAMCONFIGS></CORVANESERVER>";
    // Page 6 is made from the configuration alone, so an empty view is enough.
    EXPECT_EQ(expected, body(adminPages::viewXml(1, 6, 0, v, c, 0)));
    // The stream block takes the configured path of its stream.
    EXPECT_TRUE(has(adminPages::viewXml(2, 1, 0, v, c, 0), "<STREAMPATH>/two&amp;more</STREAMPATH>"));
}

TEST(adminPages, songMetadataIsTheCheckedInsideOfTheDocument)
{
    const std::string inner = "<TIT2>Song &amp; Title</TIT2><TPE1>Artist</TPE1>";
    // The XML declaration, the metadata element itself and the white space just inside it are
    // removed; the entities in the inner part stay escaped.
    EXPECT_EQ(inner, str(adminPages::songMetadataFromMessages(
                         framed3902("<?xml version=\"1.0\"?><metadata>\n  " + inner + " \n</metadata>"))));

    // A document of several parts is joined before it is searched.
    std::string longTitle(300, 'x');
    // With its tags the document has 300 + 13 + 21 = 334 bytes, far more than the payload limit of
    // 64, so both the title and the closing root tag lie in later messages than the opening one.
    const std::string longInner = "<TIT2>" + longTitle + "</TIT2>";
    EXPECT_EQ(longInner,
              str(adminPages::songMetadataFromMessages(framed3902("<metadata>" + longInner + "</metadata>", 64))));

    // viewXml inserts the result without escaping, so anything that is not well-formed on its own
    // must be refused as a whole. The rows cover a missing root, an unclosed element, tags that do
    // not balance inside the root, a bare ampersand and an entity that is not defined.
    const struct {
        const char *doc;
    } rejected[] = {
        {"<TIT2>no root</TIT2>"},
        {"<metadata><TIT2>unclosed"},
        // Would close the view's element and add its own.
        {"<metadata></SONGMETADATA><EVIL/><SONGMETADATA></metadata>"},
        {"<metadata><TIT2>a & b</TIT2></metadata>"},
        {"<metadata><TIT2>&xxe;</TIT2></metadata>"},
    };
    for (const auto &r : rejected)
        EXPECT_EQ("", str(adminPages::songMetadataFromMessages(framed3902(r.doc)))) << r.doc;
    // No input at all gives an empty text, and so do the six bytes below, which hold the message
    // type but no document.
    EXPECT_EQ("", str(adminPages::songMetadataFromMessages({})));
    EXPECT_EQ("", str(adminPages::songMetadataFromMessages({0x5A, 0, 0x39, 0x02, 0x40, 0})));
}

// Indexes 0 to 3 name an image type. An index outside the table, on either side, only drops the
// Content-Type line; the image and its length are still sent.
TEST(adminPages, artRepliesTakeTheirTypeFromTheTable)
{
    // The zero byte in the middle checks that the image is copied by length and not treated as a C
    // string. The expected text is built with an explicit length of 4 for the same reason, as it
    // would otherwise end after two bytes.
    const std::vector<uint8_t> image = {0x89, 'P', 0, 'G'};
    const struct {
        int index;
        const char *typeLine;
    } rows[] = {
        {0, "Content-Type:image/jpeg\r\n"}, {1, "Content-Type:image/png\r\n"}, {2, "Content-Type:image/bmp\r\n"},
        {3, "Content-Type:image/gif\r\n"},  {4, ""},                           {-1, ""},
        {255, ""},
    };
    for (const auto &r : rows)
        EXPECT_EQ("HTTP/1.1 200 OK\r\n" + std::string(r.typeLine) + "Content-Length:4\r\n\r\n" +
                      std::string("\x89P\0G", 4),
                  str(adminPages::artReply(image, r.index)))
            << r.index;
    // An empty image leaves out the type even though index 1 is a valid one.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n", str(adminPages::artReply({}, 1)));
}

TEST(adminPages, statusPageListsListenersWithEscapedTextsAndActionLinks)
{
    adminPages::streamView v = sampleStream();
    // This address is shown in two places that need different escaping: in the table cell "&"
    // becomes "&amp;", while in the query of the action links it becomes "%26" and the space
    // "%20". Mixing them up would split the link's parameters.
    v.m_clients[1].m_ipAddress = "host name&x";
    v.m_clients[1].m_userAgent = "<script>alert(1)</script>";
    const text page = adminPages::statusPage(4, false, v, gOptions, 1000);
    const std::string b = body(page);
    // Everything in front of the body must equal the header block, with the length counted from
    // the body. Unlike the XML replies, this one has a space after "Content-Length:".
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n",
              str(page).substr(0, str(page).size() - b.size()));
    EXPECT_EQ(0u, b.find("<html><head>"));
    // The closing tags are 21 characters long, so finding them first at size - 21 means they occur
    // once and nothing follows them.
    EXPECT_EQ(b.size() - 21, b.find("</font></body></html>"));
    // The fragments are searched one by one, so their order on the page is not checked. The first
    // listener's 1000 - 900 = 100 seconds read as "1 minutes 40 seconds ". The two ban links
    // differ in banmsk, 255 for the single address and 0 for the subnet.
    for (const char *part : {
             "<title>Corvane Administrator</title>",
             "&nbsp;Corvane Listeners and Status",
             "Corvane Server v",
             "<a class=\"tnl\" href=\"admin.cgi?sid=4\">Listeners</a>&nbsp;|&nbsp;<a class=\"tnl\" "
             "href=\"admin.cgi?sid=4&mode=viewlog&viewlog=tail\">Tail Logfile</a>",
             "href=\"index.html?sid=4\">Logout</a>",
             "<th>Address</th><th>User Agent</th><th>Connect Time</th><th>Kick IP</th><th>Ban IP</th>"
             "<th>Ban Subnet</th><th>Reserve IP</th>",
             // Control bytes have no place in a page.
             "<td>127.0.0.2</td><td>Agent &lt;x&gt;</td><td>1 minutes 40 seconds </td>",
             "<a href=\"/admin.cgi?mode=kickdst&sid=4&kickdst=0xab0\">Kick</a>",
             "<td>host name&amp;x</td><td>&lt;script&gt;alert(1)&lt;/script&gt;</td>",
             "<a href=\"/admin.cgi?mode=bandst&sid=4&bandst=host%20name%26x&banmsk=255&kickdst=0xcd0\">Ban</a>",
             "<a href=\"/admin.cgi?mode=bandst&sid=4&bandst=host%20name%26x&banmsk=0&kickdst=0xcd0\">Ban </a>",
             "<a href=\"/admin.cgi?mode=ripdst&sid=4&ripdst=host%20name%26x\">Reserve</a>",
             "Current Stream Information",
             "&nbsp;Source connected from <b>127.0.0.9</b><br><br>&nbsp;Stream artwork <b>not available</b><br>"
             "&nbsp;Playing artwork <b>not available</b>",
             "Server is currently up and private",
             "Stream is up at 128 kbps with 2 of 32 listeners (1 unique)",
             "Average Listen Time: </td><td><b>1 minutes 5 seconds </b>",
             "Stream Name: </td><td><b>Rock &amp; &lt;Roll&gt;</b>",
             "<a href=\"http://example.com/?a=1&amp;b=2\" target=\"_blank\">http://example.com/?a=1&amp;b=2</a>",
             "<a href=\"currentsong?sid=4\">Newest &amp; Best</a>",
             "<a href=\"nextsong?sid=4\">Next &lt;One&gt;</a>",
             "Source: </td><td><b>127.0.0.9 <a href=\"/admin.cgi?mode=kicksrc&sid=4\">kick</a>",
         })
        EXPECT_NE(std::string::npos, b.find(part)) << part;
    // The raw script tag must not survive from the user agent, and the fields that sampleStream
    // marks as not set must not leave an empty row behind.
    for (const char *absent : {"<script>", "Stream KWEP", "Stream PLIX", "Stream IRC", "(relaying)"})
        EXPECT_EQ(std::string::npos, b.find(absent)) << absent;
}

TEST(adminPages, statusPageLinksOnlySafeAddresses)
{
    adminPages::streamView v = sampleStream();
    // Stays visible as plain text but must not become a link, since a browser would run it in the
    // administrator's page.
    v.m_details.m_url = "javascript:alert(1)";
    v.m_details.m_irc = "javascript:x//irc://net";
    v.m_details.m_kwep = "12 34";
    // Inside the link address the quote is percent-encoded as %22, in the link text it is &quot;.
    // A raw quote would end the href attribute early.
    v.m_details.m_plix = "dj\"co";
    // Public without an authhash: the page must say that the hash is needed for a listing.
    v.m_details.m_public = true;
    // A zero average hides its whole row, as checked below, and does not print an empty time.
    v.m_averageTime = 0;
    v.m_relaying = true;
    v.m_streamArt = true;
    std::string b = body(adminPages::statusPage(4, false, v, gOptions, 1000));
    EXPECT_NE(std::string::npos, b.find("Stream URL: </td><td><b>javascript:alert(1)</b>"));
    EXPECT_NE(std::string::npos, b.find("Stream IRC: </td><td><b>javascript:x//irc://net</b>"));
    EXPECT_NE(std::string::npos, b.find("uin=12%2034\">12 34</a>"));
    EXPECT_NE(std::string::npos, b.find("<a href=\"plix:goim?screenname=dj%22co\">dj&quot;co</a>"));
    EXPECT_NE(std::string::npos, b.find(" (no YP connection)<br>No authhash set which is needed for a public listing."));
    EXPECT_NE(std::string::npos, b.find("127.0.0.9 (relaying) <a"));
    EXPECT_NE(std::string::npos, b.find("&nbsp;Stream artwork <b>available</b> (<a href=\"/admin.cgi?mode=art&sid=4\""));
    EXPECT_EQ(std::string::npos, b.find("Average Listen Time"));
    EXPECT_EQ(std::string::npos, b.find("href=\"javascript"));

    v.m_details.m_irc = "irc://irc.example.net/#chan\"x";
    // With a hash set the note about it goes away, and m_listed alone decides between "no YP
    // connection" and "YP connected".
    v.m_details.m_authHash = "abc";
    v.m_listed = false;
    b = body(adminPages::statusPage(4, false, v, gOptions, 1000));
    EXPECT_NE(std::string::npos,
              b.find("<a href=\"irc://irc.example.net/#chan&quot;x\">irc.example.net/#chan&quot;x</a>"));
    EXPECT_NE(std::string::npos, b.find("public (no YP connection)</b>"));
    v.m_listed = true;
    EXPECT_TRUE(has(adminPages::statusPage(4, false, v, gOptions, 1000), "public (YP connected)</b>"));
}

TEST(adminPages, statusPageWithoutSourceAndWithRefresh)
{
    testSupport::tempDir dir;
    testSupport::writeFile(dir.file("c.conf"), "introfile=/tmp/in<tro>.mp3\nstreamid_4=4\n"
                                               "streamrelayurl_4=http://127.0.0.1:9/r\nstreamautodumpsourcetime_4=7\n");
    config c;
    ASSERT_TRUE(c.load(dir.file("c.conf")));
    // The default view is neither active nor connected. What the page can still show then comes
    // from the configuration: the relay address with its start link, the intro and backup files
    // and the idle timeout.
    const std::string b = body(adminPages::statusPage(4, false, adminPages::streamView(), c, 0));
    for (const char *part : {
             "Server is currently down.<br>There is no source connected or no stream is configured for stream #4",
             "Start Relay Source:</td><td><b>http://127.0.0.1:9/r <a href=\"/admin.cgi?mode=startrelay&sid=4\">start "
             "relay</a>",
             "Intro file is <b>/tmp/in&lt;tro&gt;.mp3</b>",
             "Backup file is <b>empty</b>",
             "Source idle timeouts are <b>7s</b>",
         })
        EXPECT_NE(std::string::npos, b.find(part)) << part;
    for (const char *absent : {"Source connected from", "Stream artwork", "Stream Status"})
        EXPECT_EQ(std::string::npos, b.find(absent)) << absent;

    // Active but without a source: the artwork lines return, and an intro received from the source
    // takes precedence over the configured introfile.
    adminPages::streamView active;
    active.m_active = true;
    active.m_introFromSource = true;
    const std::string a = body(adminPages::statusPage(4, false, active, c, 0));
    EXPECT_NE(std::string::npos, a.find("Intro file is <b>from source</b>"));
    EXPECT_NE(std::string::npos, a.find("7s</b><br>&nbsp;Stream artwork"));

    // The refresh form gets a full stream on purpose, to show that it prints only the waiting
    // notice and leaves the listener list out.
    const std::string r = body(adminPages::statusPage(4, true, sampleStream(), c, 0));
    EXPECT_NE(std::string::npos, r.find("<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=4\">"));
    EXPECT_NE(std::string::npos, r.find("<td id=\"counter\" align=\"center\">Waiting 5 seconds for any configuration "
                                        "changes to take effect.<br>If not automatically redirected or do not want "
                                        "to wait, <a href=\"admin.cgi?sid=4\">click here.</a></td>"));
    // Here the script follows the closing html tag, unlike the normal page, which ends with that
    // tag.
    EXPECT_NE(std::string::npos, r.find("</font></body></html><script"));
    EXPECT_EQ(std::string::npos, r.find("Listener List"));
}

TEST(adminPages, summaryPage)
{
    const std::string none = body(adminPages::summaryPage(false, {}, gOptions));
    EXPECT_NE(std::string::npos, none.find("<title>Corvane VEXA Administrator Summary</title>"));
    EXPECT_NE(std::string::npos, none.find("No stream sources are currently connected.<br>To find newly connected "
                                           "sources, <a href=\"admin.cgi?sid=0\">click here.</a>"));
    EXPECT_NE(std::string::npos,
              none.find("Available Streams: 0&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;Server Listeners: 0&nbsp;&nbsp;"
                        "&nbsp;|&nbsp;&nbsp;&nbsp;Unique Listeners: 0"));
    EXPECT_NE(std::string::npos, none.find("Corvane Server v" + version() + "/posix(linux x64)"));
    for (const char *link : {"\"admin.cgi?mode=rotate\">[All]", "\"admin.cgi?mode=rotate&files=log\">[Log]",
                             "\"admin.cgi?mode=rotate&files=w3c\">[W3C]", "\"admin.cgi?sid=1&mode=viewxml&page=6\">[Yes]",
                             "\"/admin.cgi?mode=reload\">[Update]", "\"/admin.cgi?mode=reload&force=1\">[Forced]",
                             "\"index.html\">Administrator Logout&nbsp;"})
        EXPECT_NE(std::string::npos, none.find(link)) << link;

    // Stream 1 has no authhash and so is offered Create, stream 5 has one and is offered Update
    // and Remove. The totals are sums over the entries: 3 + 4 = 7 listeners and 2 + 4 = 6 unique
    // ones.
    std::vector<adminPages::summaryEntry> streams(2);
    streams[0].m_id = 1;
    streams[0].m_current = 3;
    streams[0].m_unique = 2;
    streams[1].m_id = 5;
    streams[1].m_current = 4;
    streams[1].m_unique = 4;
    streams[1].m_authHash = "hash";
    const std::string two = body(adminPages::summaryPage(false, streams, gOptions));
    for (const char *part : {
             "<a href=\"index.html?sid=1\">Stream #1</a> <a href=\"admin.cgi?sid=1\">(Admin Login)</a>",
             "<a href=\"admin.cgi?sid=1&mode=register\">Create Authhash</a>",
             "Stream Listeners: 3 (2 unique)",
             "<a href=\"admin.cgi?sid=1&mode=viewxml\">Summary</a>",
             "<a href=\"admin.cgi?sid=1&mode=viewxml&page=3\">Listeners</a>",
             "<a href=\"admin.cgi?sid=1&mode=viewxml&page=4\">Song History</a>",
             "<a href=\"admin.cgi?sid=1&mode=viewxml&page=5\">Stream Metadata</a>",
             "<a href=\"admin.cgi?sid=5&mode=register&register=update\">Update Authhash</a>",
             "<a href=\"admin.cgi?sid=5&mode=register&register=remove\">Remove Authhash</a>",
             "Available Streams: 2&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;Server Listeners: 7&nbsp;&nbsp;&nbsp;|&nbsp;"
             "&nbsp;&nbsp;Unique Listeners: 6",
         })
        EXPECT_NE(std::string::npos, two.find(part)) << part;
    EXPECT_EQ(std::string::npos, two.find("No stream sources"));
    // The streams appear in the order in which they are passed.
    EXPECT_LT(two.find("Stream #1"), two.find("Stream #5"));

    // Without yp2 there is nothing to register.
    config noYp2;
    noYp2.setOption("yp2", "0");
    EXPECT_FALSE(has(adminPages::summaryPage(false, streams, noYp2), "Authhash"));

    // While waiting, the streams passed in are ignored: none is listed and the totals read zero.
    const std::string waiting = body(adminPages::summaryPage(true, streams, gOptions));
    EXPECT_NE(std::string::npos, waiting.find("<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=0\">"));
    EXPECT_NE(std::string::npos, waiting.find("<td id=\"counter\""));
    EXPECT_NE(std::string::npos, waiting.find("Available Streams: 0&nbsp;"));
    EXPECT_EQ(std::string::npos, waiting.find("Stream #1"));
    EXPECT_NE(std::string::npos, waiting.find("<script"));
}

// The mode_* forms on a stream of the registry: what they gather reaches
// the page, and every stream reference is given back.
TEST(adminPages, viewsOfALiveStream)
{
    // The checks at the end expect an empty registry, so no other test may leave a stream behind
    // in it.
    const size_t sid = 6;
    streamData *s = streamData::createIcyStream(
        sid, "", {{"icy-name", "Live <One>"}, {"icy-br", "64"}, {"icy-irc", "N/A"}}, "127.0.0.7", 4000,
        urlInfo("127.0.0.1", "8000", "/live"), "", 0, true);
    ASSERT_NE(nullptr, s);
    s->updateSongTitle("First & Only");
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G'};
    // The views below report this image as the stream artwork. No playing artwork is added, so
    // mode_art with true has to answer with an empty reply.
    s->addQuavMetadata(0x4001, png);
    const std::string frameXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>Frame &amp; Song</TIT2>"
                                 "</metadata>";
    // Handed over as a bare document, without the message framing that framed3902 adds. It comes
    // after updateSongTitle, and its TIT2 text must reach the song history.
    s->addQuavMetadata(0x3902, std::vector<uint8_t>(frameXml.begin(), frameXml.end()));

    // The statistics identify a listener by the address of this object, so it has to be removed
    // from them before it goes out of scope.
    clientProtocol listener;
    ASSERT_TRUE(stats::addClient(sid, &listener, "127.0.0.8", 5555, "Player/1.0", false));
    // The address differs from run to run, so the expected UID is computed instead of written out
    // like those of the fake listeners.
    const std::string uid = str(adminPages::kickIdText(reinterpret_cast<uintptr_t>(&listener)));

    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nContent-Length:4\r\n\r\n\x89PNG",
              str(adminPages::mode_art(sid, false)));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n", str(adminPages::mode_art(sid, true)));

    const text xml = adminPages::mode_viewxml(sid, 0, 0);
    EXPECT_TRUE(has(xml, "<SERVERTITLE>Live &lt;One&gt;</SERVERTITLE>"));
    EXPECT_TRUE(has(xml, "<CURRENTLISTENERS>1</CURRENTLISTENERS>"));
    EXPECT_TRUE(has(xml, "<HOSTNAME>127.0.0.8</HOSTNAME><USERAGENT>Player/1.0</USERAGENT>"));
    EXPECT_TRUE(has(xml, "<UID>" + uid + "</UID>"));
    EXPECT_TRUE(has(xml, "<TITLE>Frame &amp; Song</TITLE>"));
    EXPECT_TRUE(has(adminPages::mode_viewxml(sid, 5, 0),
                    "<SONGMETADATA><TIT2>Frame &amp; Song</TIT2></SONGMETADATA>"));

    const text status = adminPages::mode_status(sid, false);
    EXPECT_TRUE(has(status, "Source connected from <b>127.0.0.7</b>"));
    EXPECT_TRUE(has(status, "Stream artwork <b>available</b>"));
    EXPECT_TRUE(has(status, "Playing artwork <b>not available</b>"));
    EXPECT_TRUE(has(status, "&kickdst=" + uid + "\">Kick</a>"));
    EXPECT_TRUE(has(adminPages::mode_summary(false), "Stream #6</a>"));

    // Cleaning up goes from the listener to the stream: first the entry that refers to the local
    // object, then the stream in the registry, and last the source's hold on it. The pointer s is
    // not used after that.
    stats::removeClient(sid, &listener);
    streamData::killStream(sid);
    streamData::streamSourceLost(s);
    // Gone from the registry: the views answer, empty.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n", str(adminPages::mode_art(sid, false)));
    EXPECT_TRUE(has(adminPages::mode_status(sid, false), "Server is currently down."));
    EXPECT_TRUE(has(adminPages::mode_summary(false), "No stream sources are currently connected."));
    EXPECT_TRUE(has(adminPages::mode_viewxml(sid, 5, 0), "<SONGMETADATA></SONGMETADATA>"));
    // Fails if anything done above leaves a stream registered, which would also upset later tests
    // that share the registry.
    EXPECT_EQ(0u, streamData::totalStreams());
}
