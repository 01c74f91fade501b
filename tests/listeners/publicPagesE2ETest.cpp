// The public pages of the running server, fetched over loopback: the fixed
// answers, the pages of a stream without a source, and the pages and
// playlists of a stream fed by a legacy encoder whose texts need escaping.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "config/config.h"
#include "listeners/publicPageCache.h"
#include "listeners/publicPages.h"
#include "support/testSupport.h"

namespace {

const char kStationName[] = "<b>Bad</b> & Co";

// One server for the whole suite, with a policy file and a legacy encoder
// on stream 1 whose name, address and genre carry markup.
class publicPagesE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testSupport::loopbackServer::options o;
        o.files["policy.xml"] = "<cross-domain-policy/>";
        o.extra = "streamid_2=2\nstreampath_2=/two\nflashpolicyfile=policy.xml\n";
        s_server = new testSupport::loopbackServer(o);
        if (!s_server->up()) return;
        const int encoder = s_server->legacySource(std::string("icy-name:") + kStationName +
                                                   "\r\nicy-url:javascript:alert(1)\r\nicy-genre:Rock\"n\"Roll\r\n"
                                                   "icy-br:128\r\ncontent-type:audio/mpeg\r\n");
        if (encoder >= 0) testSupport::sendAll(encoder, std::string(4096, 'a'));
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override { ASSERT_SERVER_UP(*s_server); }

    // The whole answer to one request (the server closes after it).
    static std::string get(const std::string &path, const std::string &headers = "")
    {
        return s_server->get(path, headers);
    }

    static testSupport::loopbackServer *s_server;
};

testSupport::loopbackServer *publicPagesE2ETest::s_server = nullptr;

// Stream 1 is created a moment after its encoder's headers.
bool waitForSource(testSupport::loopbackServer &server)
{
    for (int i = 0; i < 100; ++i) {
        if (server.get("/stats?sid=1").find("<STREAMSTATUS>1</STREAMSTATUS>") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

TEST_F(publicPagesE2ETest, fixedAnswersByteForByte)
{
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:24\r\n\r\n"
              "User-agent:*\r\nDisallow:/",
              get("/robots.txt"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:image/x-icon\r\nConnection:close\r\nContent-Length:1406\r\n\r\n" +
                  publicPageCache::builtInIcon(),
              get("/favicon.ico"));
    const std::string css = publicPageCache::kStyleSheetV2;
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nContent-Length:" + std::to_string(css.size()) +
                  "\r\n\r\n" + css,
              get("/index.css"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:22\r\n\r\n<cross-domain-policy/>",
              get("/crossdomain.xml"));
}

TEST_F(publicPagesE2ETest, pagesOfAStreamWithoutSource)
{
    const std::string stats = get("/stats?sid=2");
    EXPECT_EQ(0u, stats.find("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:"));
    for (const char *part : {"<CURRENTLISTENERS>0</CURRENTLISTENERS>", "<MAXLISTENERS>32</MAXLISTENERS>",
                             "<STREAMSTATUS>0</STREAMSTATUS>", "<STREAMPATH>/two</STREAMPATH>"})
        EXPECT_NE(std::string::npos, stats.find(part)) << part;

    EXPECT_NE(std::string::npos, get("/nextsongs?sid=2").find("<NEXTSONGS></NEXTSONGS></CORVANESERVER>"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n",
              get("/currentsong?sid=2"));
    EXPECT_NE(std::string::npos, get("/index.html?sid=2").find("Server is currently down."));
    EXPECT_NE(std::string::npos, get("/played?sid=2").find("No Songs Played"));
}

TEST_F(publicPagesE2ETest, liveStreamPagesEscapeWhatTheEncoderSent)
{
    ASSERT_TRUE(waitForSource(*s_server)) << s_server->log();
    const std::string index = get("/index.html?sid=1");
    EXPECT_NE(std::string::npos, index.find("Stream Name: </td><td><b>&lt;b&gt;Bad&lt;/b&gt; &amp; Co</b>"));
    EXPECT_NE(std::string::npos, index.find("Stream Genre: </td><td><b>Rock&quot;n&quot;Roll</b>"));
    EXPECT_NE(std::string::npos, index.find("Stream URL: </td><td><b>javascript:alert(1)</b>"));
    EXPECT_EQ(std::string::npos, index.find(kStationName));
    EXPECT_NE(std::string::npos, get("/stats?sid=1").find("<SERVERTITLE>&lt;b&gt;Bad&lt;/b&gt; &amp; Co<"));
    EXPECT_NE(std::string::npos,
              get("/home?sid=1").find(std::string("\r\nLocation: ") + publicPages::kProductSite + "\r\n"));

    // Without sid: the summary page, listing the stream with a source.
    const std::string summary = get("/index.html");
    EXPECT_NE(std::string::npos, summary.find("Available Streams: 1"));
    EXPECT_NE(std::string::npos, summary.find(">Stream #1</a>"));
}

TEST_F(publicPagesE2ETest, playlistsNameTheHostTheClientAskedFor)
{
    ASSERT_TRUE(waitForSource(*s_server)) << s_server->log();
    const std::string port = std::to_string(s_server->port());
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:audio/x-scpls\r\nConnection:close\r\n\r\n"
              "[playlist]\nNumberOfEntries=1\nFile1=http://radio.example:" + port + "/stream/1/\n"
              "Title1=" + kStationName + "\nLength1=-1\nVersion=2\n",
              get("/listen.pls?sid=1", "Host: radio.example:9999\r\n"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:audio/x-mpegurl\r\nConnection:close\r\n\r\n"
              "#EXTM3U\n#EXTINF:-1," + std::string(kStationName) + "\nhttp://127.0.0.1:" + port + "/stream/1/\n",
              get("/listen.m3u?sid=1"));
    EXPECT_NE(std::string::npos, get("/listen?sid=2", "Host: radio.example\r\n")
                                     .find("File1=http://radio.example:" + port + "/two\nTitle1=\n"));
}

namespace {

// A server of its own whose encoder sends hostile texts; a listener and a
// title make the history and counts non-empty. True once its stream is up.
bool startHostileStation(testSupport::loopbackServer &station)
{
    const int encoder = station.legacySource("icy-name:<script>x</script>\r\nicy-url:http://x/\"><b>\r\n"
                                             "icy-genre:Talk\r\nicy-br:64\r\ncontent-type:audio/mpeg\r\n");
    return encoder >= 0 && testSupport::sendAll(encoder, std::string(20000, 'a')) && waitForSource(station);
}

} // namespace

// The injection table on the running server: a station name that is a
// script, a URL that closes its attribute, a title that is a script
// address. None reaches an HTML or XML page unescaped, and only a plain web
// address becomes a link.
TEST(publicPagesHostileE2ETest, hostileSourceTextsStayText)
{
    testSupport::loopbackServer station;
    ASSERT_SERVER_UP(station);
    ASSERT_TRUE(startHostileStation(station)) << station.log();
    EXPECT_EQ(0u, station.get("/admin.cgi?pass=Hunter2&mode=updinfo&song=javascript%3Aalert(1)%20%3Ci%3E")
                      .rfind("HTTP/1.0 200 OK\r\n", 0));
    const int player = station.player("/stream/1/", "User-Agent: Probe\r\n");
    EXPECT_EQ(0u, testSupport::recvHeaders(player).find("ICY 200 OK"));

    const std::string raw[] = {"<script>", "\"><b>", "<i>", "href=\"javascript:", ">javascript:alert(1) <i>"};
    for (const char *path : {"/index.html?sid=1", "/index.html", "/played?sid=1", "/stats?sid=1", "/nextsongs?sid=1",
                             "/admin.cgi?pass=AdminPw&sid=1", "/admin.cgi?pass=AdminPw",
                             "/admin.cgi?pass=AdminPw&sid=1&mode=viewxml"}) {
        const std::string page = station.get(path);
        EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\n")) << path;
        for (const std::string &text : raw) EXPECT_EQ(std::string::npos, page.find(text)) << path << ": " << text;
    }
    const std::string index = station.get("/index.html?sid=1");
    EXPECT_NE(std::string::npos, index.find("<b>&lt;script&gt;x&lt;/script&gt;</b>"));
    EXPECT_NE(std::string::npos, index.find("<a href=\"http://x/&quot;&gt;&lt;b&gt;\""));
    EXPECT_NE(std::string::npos, index.find(">javascript:alert(1) &lt;i&gt;</a>"));
    // A home page address with a quote in it is not sent on.
    EXPECT_NE(std::string::npos,
              station.get("/home?sid=1").find(std::string("\r\nLocation: ") + publicPages::kProductSite + "\r\n"));

    // The documents of a live stream, byte for byte.
    std::string stats = station.get("/stats?sid=1");
    const size_t average = stats.find("<AVERAGETIME>") + 13;
    stats.replace(average, stats.find("</AVERAGETIME>") - average, "0"); // seconds listened so far
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><CORVANESERVER><CURRENTLISTENERS>1"
        "</CURRENTLISTENERS><PEAKLISTENERS>1</PEAKLISTENERS><MAXLISTENERS>32</MAXLISTENERS><UNIQUELISTENERS>1"
        "</UNIQUELISTENERS><AVERAGETIME>0</AVERAGETIME><SERVERGENRE>Talk</SERVERGENRE><SERVERURL>"
        "http://x/&quot;&gt;&lt;b&gt;</SERVERURL><SERVERTITLE>&lt;script&gt;x&lt;/script&gt;</SERVERTITLE>"
        "<SONGTITLE>javascript:alert(1) &lt;i&gt;</SONGTITLE><NEXTTITLE></NEXTTITLE><STREAMHITS>1</STREAMHITS>"
        "<STREAMSTATUS>1</STREAMSTATUS><STREAMPATH>/stream/1/</STREAMPATH><BITRATE>64</BITRATE>"
        "<CONTENT>audio/mpeg</CONTENT><VERSION>" +
        std::string(getVersionBuildString().toStdString()) + " (posix(linux x64))</VERSION></CORVANESERVER>";
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" + std::to_string(doc.size()) +
                  "\r\n\r\n" + doc,
              stats);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n"
              "javascript:alert(1) <i>",
              station.get("/currentsong?sid=1"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n",
              station.get("/nextsong?sid=1"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:110\r\n\r\n"
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><CORVANESERVER><NEXTSONGS></NEXTSONGS>"
              "</CORVANESERVER>",
              station.get("/nextsongs?sid=1"));
    // No policy file in the working folder.
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\n\r\n", station.get("/crossdomain.xml"));
    ::close(player);
}
