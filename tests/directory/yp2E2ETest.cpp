// The real vn_dore2 listed by a scripted station directory on loopback: a
// listing whose station name and genre hold line breaks and a tab is
// taken, listeners play, and no control byte of those texts reaches a
// header line or a page. And a directory whose name never resolves holds up
// no listener.

#include <gtest/gtest.h>

#include <expat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "directory/webClientFakeServer.h"
#include "support/audioTraffic.h"
#include "support/fakeNameServer.h"
#include "support/testSupport.h"

namespace {

const char kListing[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><resp>"
    "<status><statuscode>200</statuscode><statustext>OK</statustext></status>"
    "<id>station-1</id><updatefreq>120</updatefreq>"
    "<station><name>Morning&#9;Show&#13;&#10;X-Injected: 1</name><genre>Jazz&#10;&#10;Blues</genre>"
    "<url>http://127.0.0.1/</url></station></resp></yp>";
const char kOk[] = "<yp version=\"2\"><resp><status><statuscode>200</statuscode></status></resp></yp>";

// What the texts become once the control bytes are out.
const char kName[] = "MorningShowX-Injected: 1";
const char kGenre[] = "JazzBlues";

// The real server with stream 1 public, listed by a directory that answers
// every add with kListing.
testSupport::loopbackServer::options listedServer()
{
    testSupport::loopbackServer::options o;
    o.extra = "publicserver=always\nyp2=1\nstreamid_1=1\nstreamauthhash_1=hash123\n";
    o.directory = [](const std::string &request, int) {
        return okReply(request.find("op=\"add\"") != std::string::npos ? kListing : kOk);
    };
    return o;
}

bool startSource(testSupport::loopbackServer &server)
{
    const int fd = server.legacySource("icy-name:Own Name\r\nicy-genre:Own Genre\r\nicy-pub:1\r\n"
                                       "icy-br:128\r\ncontent-type:audio/mpeg\r\n");
    return fd >= 0 && testSupport::sendAll(fd, std::string(4000, '\x55'));
}

// The header block of a player's answer.
std::string playerHeaders(testSupport::loopbackServer &server, const std::string &agent)
{
    return server.exchangeHead("GET /stream/1/ HTTP/1.0\r\nUser-Agent:" + agent + "\r\n\r\n", "127.0.0.1", 2000);
}

// The whole answer to a page request.
std::string page(testSupport::loopbackServer &server, const std::string &path)
{
    return server.exchange("GET " + path + " HTTP/1.0\r\nUser-Agent:ExampleBrowser/1.0\r\n\r\n", "127.0.0.1", 0, 2000);
}

// The answer to a player once the directory has listed the stream (until
// then a public stream is not available), or the last refusal after ten
// seconds.
std::string headersOnceListed(testSupport::loopbackServer &server)
{
    std::string icy;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        icy = playerHeaders(server, "ExamplePlayer/1.0");
        if (icy.compare(0, 10, "ICY 200 OK") == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return icy;
}

// No header line that the texts could have added, and the texts on their
// own lines without control bytes.
void expectCleanHeaders(const std::string &headers, const std::string &nameLine, const std::string &genreLine)
{
    EXPECT_NE(headers.find("\r\n" + nameLine + kName + "\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("\r\n" + genreLine + kGenre + "\r\n"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("\nX-Injected"), std::string::npos) << headers;
    EXPECT_EQ(headers.find('\t'), std::string::npos) << headers;
}

// What a standard XML parser says of a document: "" when it reads it.
std::string xmlError(const std::string &document)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
    const std::string error = ok ? std::string() : XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return error;
}

std::string bodyOf(const std::string &message) { return message.substr(message.find("\r\n\r\n") + 4); }

// The requests a directory got, as its thread records them.
struct recordedRequests {
    std::mutex m_lock;
    std::vector<std::string> m_requests;

    void add(const std::string &request)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_requests.push_back(request);
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }
};

} // namespace

TEST(yp2E2E, aListingWithControlBytesIsTakenAndListenersPlay)
{
    testSupport::loopbackServer server(listedServer());
    ASSERT_SERVER_UP(server);
    ASSERT_TRUE(startSource(server)) << server.log();

    const std::string icy = headersOnceListed(server);
    ASSERT_EQ(icy.compare(0, 10, "ICY 200 OK"), 0) << icy << server.log();
    // The log is written by the server's logger thread: give it time.
    EXPECT_TRUE(eventually([&] { return server.log().find("The station should now be listed") != std::string::npos; }))
        << server.log();
    expectCleanHeaders(icy, "icy-name:", "icy-genre:");
    expectCleanHeaders(playerHeaders(server, "ExamplePlayer/1.0 Quavera/2.1"), "Quavera-Title:", "Quavera-Genre:");

    // The pages show the texts without their control bytes.
    struct pageRow {
        const char *path;
        const char *name;
        const char *genre;
    };
    const pageRow pages[] = {
        {"/index.html?sid=1", kName, kGenre},
        {"/stats?sid=1", kName, kGenre},
        {"/admin.cgi?pass=AdminPw&sid=1", kName, kGenre},
        {"/admin.cgi?pass=AdminPw&sid=1&mode=viewxml&page=1", kName, kGenre},
    };
    for (const pageRow &row : pages) {
        SCOPED_TRACE(row.path);
        const std::string answer = page(server, row.path);
        const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        EXPECT_NE(body.find(row.name), std::string::npos) << answer;
        EXPECT_NE(body.find(row.genre), std::string::npos) << answer;
        for (const char *raw : {"Morning\t", "Show\r", "Show\n", "Jazz\n"})
            EXPECT_EQ(body.find(raw), std::string::npos) << raw;
    }
}

// A title, a user agent and a content type with characters that XML 1.0
// cannot carry (U+FFFE, U+FFFF, the noncharacter U+FDD0, a control byte):
// every XML page and every directory request still reads as XML, with those
// characters dropped and the rest of the text kept, and the HTML pages carry
// none of them either.
TEST(yp2E2E, pagesAndDirectoryRequestsStayXmlWhateverTheTextsHold)
{
    auto seen = std::make_shared<recordedRequests>();
    testSupport::loopbackServer::options o = listedServer();
    o.directory = [seen](const std::string &request, int) {
        seen->add(request);
        return okReply(request.find("op=\"add\"") != std::string::npos ? kListing : kOk);
    };
    testSupport::loopbackServer server(o);
    ASSERT_SERVER_UP(server);
    const int source = server.legacySource("icy-name:Own\xEF\xBF\xBF Name\r\nicy-br:128\r\n"
                                           "content-type:audio/mpeg\xEF\xBF\xBF\r\n");
    ASSERT_TRUE(source >= 0 && testSupport::sendAll(source, std::string(4000, '\x55'))) << server.log();
    const std::string icy = headersOnceListed(server);
    ASSERT_EQ(icy.compare(0, 10, "ICY 200 OK"), 0) << icy << server.log();

    const int player = server.player("/stream/1/", "User-Agent: Odd\xEF\xBF\xBE\x01Player/1.0\r\n");
    ASSERT_EQ(testSupport::recvHeaders(player).compare(0, 10, "ICY 200 OK"), 0);
    server.get("/admin.cgi?pass=AdminPw&sid=1&mode=updinfo&song=Odd%EF%BF%BE%EF%BF%BF%01%EF%B7%90Song");
    ASSERT_TRUE(eventually([&] { return page(server, "/currentsong?sid=1").find("Odd") != std::string::npos; }));

    for (const char *path : {"/stats?sid=1", "/nextsongs?sid=1", "/admin.cgi?pass=AdminPw&sid=1&mode=viewxml&page=0",
                             "/admin.cgi?pass=AdminPw&sid=1&mode=viewxml&page=1",
                             "/admin.cgi?pass=AdminPw&sid=1&mode=viewxml&page=3",
                             "/admin.cgi?pass=AdminPw&sid=1&mode=viewxml&page=4",
                             "/admin.cgi?pass=AdminPw&sid=1&mode=viewxml&page=5",
                             "/admin.cgi?pass=AdminPw&sid=1&mode=viewxml&page=6"}) {
        const std::string body = bodyOf(page(server, path));
        EXPECT_EQ(xmlError(body), "") << path << "\n" << body;
    }
    for (const char *path : {"/stats?sid=1", "/admin.cgi?pass=AdminPw&sid=1&mode=viewxml&page=4"})
        EXPECT_NE(bodyOf(page(server, path)).find("OddSong"), std::string::npos) << path;
    EXPECT_NE(bodyOf(page(server, "/admin.cgi?pass=AdminPw&sid=1&mode=viewxml&page=3")).find("OddPlayer/1.0"),
              std::string::npos);

    for (const char *path : {"/index.html?sid=1", "/played?sid=1", "/admin.cgi?pass=AdminPw&sid=1",
                             "/admin.cgi?pass=AdminPw&sid=1&mode=viewplayed"}) {
        const std::string body = bodyOf(page(server, path));
        for (const char *odd : {"\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xEF\xB7\x90", "\x01"})
            EXPECT_EQ(body.find(odd), std::string::npos) << path << "\n" << body;
    }

    // The stream's content type went to the directory, as XML too.
    const std::vector<std::string> requests = seen->all();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.front().find("<mimetype>audio/mpeg</mimetype>"), std::string::npos) << requests.front();
    for (const std::string &r : requests) EXPECT_EQ(xmlError(bodyOf(r)), "") << r;
}

// A public stream whose directory's name goes to a name server that never
// answers: the look-up fails like a connect timeout after `yptimeout`, while
// the players of a private stream on the same (only) network thread go on
// receiving audio without a pause. (A public stream plays only once the
// directory has listed it, so the public one here is a relay of the private
// one, from the same server.)
TEST(yp2E2E, silentNameServerHoldsUpNoListener)
{
    testSupport::fakeNameServer silent(false);
    ASSERT_TRUE(silent.ok());
    testSupport::loopbackServer::options o;
    o.port = testSupport::freePort(true);
    o.nameServer = silent.address();
    o.extra = "cpucount=1\nmaxuser=400\nfixedbuffersize=65536\nypaddr=directory.example\nypport=80\nyptimeout=2\n"
              "streamid_1=1\nstreamid_2=2\nstreampath_2=/stream/2/\nstreamrelayurl_2=http://127.0.0.1:" +
              std::to_string(o.port) +
              "/stream/1/\nrelayreconnecttime=1\nrelayconnectretries=20\nstreampublicserver_2=always\n"
              "streamauthhash_2=0123456789ABCDEF\n";
    testSupport::loopbackServer server(o);
    ASSERT_TRUE(server.up()) << server.log();
    testSupport::icyEncoder source(server.port() + 1, "Hunter2");
    ASSERT_TRUE(source.loggedIn()) << server.log();
    // The relayed stream's source is there: its directory entry is being
    // added, and the directory's name looked up.
    ASSERT_TRUE(server.logHas(" Relay connected using Corvane 2 protocol", 5000)) << server.log();

    testSupport::listenerSwarm players(server.port(), "/stream/1/");
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(players.add()) << "player " << i;
        ASSERT_TRUE(players.pumpUntilNewestPlays(3000)) << "player " << i << " did not play\n" << server.log();
    }
    const std::string failed = " Connect timeout Restarting in one minute";
    // The look-up is still running once every player plays.
    ASSERT_FALSE(server.logHas(failed, 0)) << server.log();
    ASSERT_TRUE(players.pumpUntil([&] { return server.logHas(failed, 0); }, 6000)) << server.log();

    EXPECT_EQ(players.playing(), 200u);
    // A player at the live edge is sent what gathered every half second
    // at most; a look-up that held up the thread would stop it for seconds.
    EXPECT_LE(players.longestGapMs(), 700);
    const std::vector<std::string> asked = silent.questions();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "directory.example 1"), asked.end());
    // A clean stop would wait for the unlisted stream's removal from the
    // directory, which can never be sent.
    server.process().stop(SIGKILL);
}
