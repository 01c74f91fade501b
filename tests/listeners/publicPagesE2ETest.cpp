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

class publicPagesE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new testSupport::tempDir();
        s_port = testSupport::freePort(true);
        testSupport::writeFile(s_dir->file("policy.xml"), "<cross-domain-policy/>");
        const std::string cfg = s_dir->file("vn.conf");
        testSupport::writeFile(cfg, testSupport::loopbackConfig(*s_dir, s_port, "Hunter2", testSupport::freePort()) +
                                        "streamid_2=2\n"
                                        "streampath_2=/two\n"
                                        "flashpolicyfile=" + s_dir->file("policy.xml") + "\n");
        s_server = new testSupport::serverProcess(cfg, {}, s_dir->path());
        s_up = s_server->waitForPort(s_port) && s_server->waitForPort(s_port + 1);
        if (s_up) s_encoder = startEncoder();
    }
    static void TearDownTestSuite()
    {
        if (s_encoder >= 0) ::close(s_encoder);
        s_encoder = -1;
        delete s_server;
        delete s_dir;
        s_server = nullptr;
        s_dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_up) << s_server->output(); }

    // A legacy encoder on stream 1 whose name, address and genre carry
    // markup; kept connected for the whole suite.
    static int startEncoder()
    {
        const int fd = testSupport::connectLoopback(s_port + 1);
        if (fd < 0) return -1;
        testSupport::sendAll(fd, "Hunter2\r\n");
        testSupport::recvFor(fd, 21);
        testSupport::sendAll(fd, std::string("icy-name:") + kStationName +
                                     "\r\nicy-url:javascript:alert(1)\r\nicy-genre:Rock\"n\"Roll\r\n"
                                     "icy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
        testSupport::sendAll(fd, std::string(4096, 'a'));
        return fd;
    }

    // The whole answer to one request (the server closes after it).
    static std::string get(const std::string &path, const std::string &headers = "")
    {
        const int fd = testSupport::connectLoopback(s_port);
        if (fd < 0) return "";
        testSupport::sendAll(fd, "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n");
        const std::string answer = testSupport::recvFor(fd, 1 << 20);
        ::close(fd);
        return answer;
    }

    // Stream 1 is created a moment after its encoder's headers.
    static bool waitForSource()
    {
        for (int i = 0; i < 100; ++i) {
            if (get("/stats?sid=1").find("<STREAMSTATUS>1</STREAMSTATUS>") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static testSupport::tempDir *s_dir;
    static testSupport::serverProcess *s_server;
    static int s_port;
    static bool s_up;
    static int s_encoder;
};

testSupport::tempDir *publicPagesE2ETest::s_dir = nullptr;
testSupport::serverProcess *publicPagesE2ETest::s_server = nullptr;
int publicPagesE2ETest::s_port = 0;
bool publicPagesE2ETest::s_up = false;
int publicPagesE2ETest::s_encoder = -1;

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
    ASSERT_TRUE(waitForSource()) << s_server->output();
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
    ASSERT_TRUE(waitForSource()) << s_server->output();
    const std::string port = std::to_string(s_port);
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
// title make the history and counts non-empty.
class hostileStation {
public:
    hostileStation()
    {
        m_port = testSupport::freePort(true);
        const std::string cfg = m_dir.file("vn.conf");
        testSupport::writeFile(cfg, testSupport::loopbackConfig(m_dir, m_port, "Hunter2", testSupport::freePort()));
        m_server.reset(new testSupport::serverProcess(cfg, {}, m_dir.path()));
        if (!m_server->waitForPort(m_port) || !m_server->waitForPort(m_port + 1)) return;
        m_encoder = testSupport::connectLoopback(m_port + 1);
        testSupport::sendAll(m_encoder, "Hunter2\r\n");
        testSupport::recvFor(m_encoder, 21);
        testSupport::sendAll(m_encoder, "icy-name:<script>x</script>\r\nicy-url:http://x/\"><b>\r\n"
                                        "icy-genre:Talk\r\nicy-br:64\r\ncontent-type:audio/mpeg\r\n\r\n" +
                                            std::string(20000, 'a'));
        for (int i = 0; i < 100 && !m_up; ++i) {
            m_up = get("/stats?sid=1").find("<STREAMSTATUS>1</STREAMSTATUS>") != std::string::npos;
            if (!m_up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~hostileStation()
    {
        if (m_encoder >= 0) ::close(m_encoder);
    }
    bool up() const { return m_up; }
    int port() const { return m_port; }
    int encoder() const { return m_encoder; }
    std::string output() const { return m_server->output(); }
    std::string get(const std::string &path, const std::string &headers = "") const
    {
        const int fd = testSupport::connectLoopback(m_port);
        if (fd < 0) return "";
        testSupport::sendAll(fd, "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n");
        const std::string answer = testSupport::recvFor(fd, 1 << 20);
        ::close(fd);
        return answer;
    }

private:
    testSupport::tempDir m_dir;
    std::unique_ptr<testSupport::serverProcess> m_server;
    int m_port = 0;
    int m_encoder = -1;
    bool m_up = false;
};

} // namespace

// The injection table on the running server: a station name that is a
// script, a URL that closes its attribute, a title that is a script
// address. None reaches an HTML or XML page unescaped, and only a plain web
// address becomes a link.
TEST(publicPagesHostileE2ETest, hostileSourceTextsStayText)
{
    hostileStation station;
    ASSERT_TRUE(station.up()) << station.output();
    EXPECT_EQ("", station.get("/admin.cgi?pass=Hunter2&mode=updinfo&song=javascript%3Aalert(1)%20%3Ci%3E"));
    const int player = testSupport::connectLoopback(station.port());
    testSupport::sendAll(player, "GET /stream/1/ HTTP/1.0\r\nUser-Agent: Probe\r\n\r\n");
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
