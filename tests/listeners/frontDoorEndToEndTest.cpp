// The front door of the running server, spoken to over loopback sockets:
// refusals, redirects and the handling of oversized requests.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/testSupport.h"

namespace {

const std::string kForbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";

std::string redirect(const std::string &url)
{
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:" + url +
           "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + url +
           "\">HERE</a> for redirect.</body></html>";
}

// One server for the whole suite: 127.0.0.3 is banned globally, relays are
// not allowed.
class frontDoorEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testSupport::loopbackServer::options o;
        o.files["vn.ban"] = "127.0.0.3;255;test\n";
        o.extra = "allowrelay=0\n"
                  "streamid_2=2\n"
                  "streampath_2=/two\n";
        s_server = new testSupport::loopbackServer(o);
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override { ASSERT_SERVER_UP(*s_server); }

    // Sends the request and returns all the server sent before it closed.
    static std::string exchange(const std::string &request, const char *source = "127.0.0.1")
    {
        return s_server->exchange(request, source);
    }
    // Sends the request; returns the answer and the client's own port.
    static std::string exchangeFromPort(const std::string &request, int &localPort)
    {
        return s_server->exchange(request, "127.0.0.1", 0, 3000, &localPort);
    }
    static bool logHas(const std::string &text) { return s_server->logHas(text); }

    static testSupport::loopbackServer *s_server;
};

testSupport::loopbackServer *frontDoorEndToEndTest::s_server = nullptr;

} // namespace

TEST_F(frontDoorEndToEndTest, bannedAddressIsRefusedWhateverTheSid)
{
    const char *requests[] = {
        "GET /stream/1/?sid=7 HTTP/1.1\r\nUser-Agent: ExamplePlayer/1.0\r\n\r\n",
        "GET /index.html?sid=2 HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.0\r\n\r\n",
    };
    for (const char *request : requests) EXPECT_EQ(kForbidden, exchange(request, "127.0.0.3")) << request;
    EXPECT_TRUE(logHas("[127.0.0.3] IP in ban list. Disconnecting"));
    // Another address is not affected.
    EXPECT_EQ(redirect("/index.html"), exchange("GET / HTTP/1.0\r\n\r\n", "127.0.0.4"));
}

TEST_F(frontDoorEndToEndTest, redirectsAndUserAgentRules)
{
    struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", redirect("/index.html")},
        {"GET /stream/1 HTTP/1.1\r\nUser-Agent: ExamplePlayer/1.0\r\n\r\n", redirect("/index.html?sid=1")},
        {"GET /stream/12 HTTP/1.0\r\n\r\n", redirect("/index.html?sid=12")},
        {"GET /robots.txt HTTP/1.1\r\nUser-Agent: ExampleRipper/1.0\r\n\r\n", kForbidden},
        {"GET /stream/1/ HTTP/1.1\r\nUser-Agent: MediaCopy 1.0\r\n\r\n", kForbidden},
        {"GET /stream/1/ HTTP/1.1\r\nUser-Agent: Corvane relay\r\n\r\n", kForbidden},
    };
    for (const auto &c : cases) EXPECT_EQ(c.answer, exchange(c.request)) << c.request;
    EXPECT_TRUE(logHas(" Stream savers not allowed"));
    EXPECT_TRUE(logHas(" Relay not allowed"));
}

TEST_F(frontDoorEndToEndTest, oversizedRequestsAreDroppedWithoutAnAnswer)
{
    std::string flood = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i) flood += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ("", exchange(flood + "\r\n"));
    EXPECT_TRUE(logHas(" Max HTTP header lines exceeded"));

    EXPECT_EQ("", exchange("GET / HTTP/1.1\r\nX: " + std::string(3000, 'a') + "\r\n\r\n"));
    EXPECT_TRUE(logHas(" protocol header line is too large"));

    EXPECT_EQ("", exchange("GET /  \r\n\r\n"));
    EXPECT_TRUE(logHas(" Badly formed HTTP request [GET /]"));

    // The server still serves after all that.
    EXPECT_EQ(redirect("/index.html"), exchange("GET / HTTP/1.0\r\n\r\n"));
}

TEST_F(frontDoorEndToEndTest, streamRequestsGoToTheListenerOfTheStreamThePathNames)
{
    // No source is connected, so the listener turns the player away; its
    // log line names the stream it chose.
    struct {
        const char *path;
        int stream;
    } cases[] = {{"/stream/1/", 1}, {"/;", 1}, {"/anything.mp3", 1}, {"/stream/2/", 2}, {"/two", 2},
                 {"/two;stream.mp3", 2}, {"/twofold", 1}};
    for (const auto &c : cases) {
        int port = 0;
        const std::string answer =
            exchangeFromPort(std::string("GET ") + c.path + " HTTP/1.0\r\nUser-Agent: ExamplePlayer/1.0\r\n\r\n", port);
        EXPECT_EQ(0u, answer.find("ICY 401 Service Unavailable\r\n")) << c.path << ": " << answer;
        EXPECT_TRUE(logHas("[DST 127.0.0.1:" + std::to_string(port) + " sid=" + std::to_string(c.stream) +
                           "] Corvane 1 client connection rejected. Stream not available."))
            << c.path;
    }
}

TEST_F(frontDoorEndToEndTest, pagesAndTheQuaveraListenerAreReached)
{
    const std::string summary = exchange("GET /index.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(0u, summary.find("HTTP/1.1 200 OK\r\n")) << summary;
    EXPECT_NE(std::string::npos, summary.find("Corvane VEXA Summary"));
    EXPECT_NE(std::string::npos, exchange("GET /index.html?sid=0 HTTP/1.1\r\n\r\n").find("Corvane VEXA Summary"));

    const std::string robots = exchange("GET /robots.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ("User-agent:*\r\nDisallow:/", robots.substr(robots.size() > 24 ? robots.size() - 24 : 0)) << robots;

    // The administration handler asks for its login.
    const std::string admin = exchange("GET /admin.cgi HTTP/1.1\r\n\r\n");
    EXPECT_EQ(0u, admin.find("HTTP/1.0 401 Unauthorized")) << admin;

    // A player that speaks Quavera/2.1 gets the Quavera listener, which
    // finds no stream here.
    int port = 0;
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\n\r\n",
              exchangeFromPort("GET /stream/1/ HTTP/1.1\r\nUser-Agent: Player Quavera/2.1\r\n\r\n", port));
    EXPECT_TRUE(logHas("[DST 127.0.0.1:" + std::to_string(port) + " sid=1]"));
}

// Requests and encoders that put a password where the server quotes what
// it got: the message log and the access log never carry one, in the clear
// or as the base64 of a login.
TEST(frontDoorPasswords, noPasswordReachesTheLogs)
{
    testSupport::loopbackServer server("httpstyledebug=1\nstreamid_1=1\n");
    ASSERT_SERVER_UP(server);
    const std::string login = "YWRtaW46QWRtaW5Qdw=="; // admin:AdminPw

    struct {
        std::string request;
        std::string logged; // what the log says instead
    } cases[] = {
        {"GET /admin.cgi?pass=AdminPw&mode=viewxml HTTP/1.0 x\r\n\r\n",
         " Badly formed HTTP request [GET /admin.cgi?pass=(hidden)&mode=viewxml HTTP/1.0 x]"},
        {"GET /admin.cgi?mode=viewxml&P%61ss=AdminPw HTTP/1.0 x\r\n\r\n",
         " Badly formed HTTP request [GET /admin.cgi?mode=viewxml&P%61ss=(hidden) HTTP/1.0 x]"},
        {"GET /index.html HTTP/1.0\r\nAuthorization Basic " + login + "\r\n\r\n",
         " connection rejected. Bad HTTP header string [authorization (hidden)]"},
        {"GET /index.html HTTP/1.0\r\nreferer /admin.cgi?pass=AdminPw\r\n\r\n",
         " connection rejected. Bad HTTP header string [referer /admin.cgi?pass=(hidden)]"},
        {"GET /index.html HTTP/1.0\r\nReferer: http://127.0.0.1/admin.cgi?sid=1&pass=AdminPw\r\n\r\n",
         " http header [referer:http://127.0.0.1/admin.cgi?sid=1&pass=(hidden)]"},
        {"GET /none%3Fpass=AdminPw HTTP/1.0\r\n\r\n", " Url     [/none?pass=(hidden)]"},
        {"GET /admin.cgi?pass=AdminPw&mode=viewxml HTTP/1.0\r\nAuthorization: Basic " + login + "\r\n\r\n",
         " http header [authorization:(hidden)]"},
        // A POST keeps a line without a colon as a header of that name.
        {"POST /admin.cgi HTTP/1.0\r\nAuthorization Basic " + login + "\r\n\r\nmode=viewxml&pass=AdminPw\r\n",
         " Request [POST]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        server.exchange(c.request, "127.0.0.1", 0, 2000);
        EXPECT_TRUE(server.logHas(c.logged));
    }

    // A legacy encoder that sends its password again as a header line.
    const int encoder = server.legacyLogin();
    ASSERT_GE(encoder, 0);
    testSupport::sendAll(encoder, "Hunter2\r\n");
    EXPECT_TRUE(server.logHas(" connection rejected. Bad icy header string [(hidden)]"));
    server.hangUp(encoder);
    // ...and one that sends the admin password: refused without a quote.
    EXPECT_EQ(server.exchange("AdminPw\r\n", "127.0.0.1", server.sourcePort(), 2000).compare(0, 7, "invalid"), 0);
    EXPECT_TRUE(server.logHas(" connection denied. Bad password."));

    EXPECT_EQ(server.stop(), 0);
    const std::string logs[] = {server.log(), testSupport::readFile(server.file("vn.log")),
                                testSupport::readFile(server.file("w3c.log"))};
    for (const std::string &text : logs) {
        EXPECT_EQ(text.find("AdminPw"), std::string::npos) << text;
        EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
        EXPECT_EQ(text.find(login), std::string::npos) << text;
    }
    EXPECT_NE(logs[1].find("Badly formed HTTP request"), std::string::npos);
}
