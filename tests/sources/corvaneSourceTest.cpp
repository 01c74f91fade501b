// The legacy ICY source end to end: the real vn_dore2 on loopback ports, an
// encoder speaking the legacy protocol over a real socket, and the server's
// own log to see what it made of it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/testSupport.h"

namespace {

const std::string kAccepted = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string kRefused = "invalid password\r\n";

// A connected encoder that sent its password line (on the source port
// unless `port` says otherwise).
int encoder(testSupport::loopbackServer &server, const std::string &password, int port = 0)
{
    return server.open(password + "\r\n", port ? port : server.sourcePort());
}

// An encoder past the password, ready for its header lines.
int loggedInEncoder(testSupport::loopbackServer &server)
{
    const int fd = server.legacyLogin();
    EXPECT_GE(fd, 0) << "the password was not taken";
    return fd;
}

// True when the server closed the connection within the time; any bytes
// before the close are dropped.
bool closedWithin(int fd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return true;
    }
}

std::string prefixOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return "[SRC 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " sid=1]";
}

TEST(corvaneSourceE2E, legacyLoginTable)
{
    testSupport::loopbackServer server("");
    ASSERT_SERVER_UP(server);
    struct row {
        const char *line;
        bool accepted;
        bool mainPort; // the shared port accepts legacy sources too
    };
    const row rows[] = {
        {"Hunter2", true, false}, {"hunter2", false, false}, {"HUNTER2", false, false},
        {"Hunter2x", false, false}, {"  Hunter2  ", true, false}, {"Hunter2", true, true},
        {"AdminPw", false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.line) + (r.mainPort ? " on portbase" : " on portbase+1"));
        const int fd = encoder(server, r.line, r.mainPort ? server.port() : 0);
        ASSERT_GE(fd, 0);
        const std::string prefix = prefixOf(fd);
        if (r.accepted) {
            EXPECT_EQ(testSupport::recvFor(fd, kAccepted.size() + 1, 500), kAccepted);
            EXPECT_FALSE(closedWithin(fd, 200));
        } else {
            EXPECT_EQ(testSupport::recvFor(fd, kRefused.size()), kRefused);
            EXPECT_TRUE(closedWithin(fd, 2000));
            EXPECT_TRUE(server.logHas(prefix + " connection denied. Bad password."));
        }
        EXPECT_TRUE(server.logHas(prefix + " Corvane 1 source connection."));
        ::shutdown(fd, SHUT_RDWR);
    }
    // Neither a guess nor the real password is ever written to the log.
    EXPECT_EQ(server.logCount("hunter2"), 0u);
    EXPECT_EQ(server.logCount("Hunter2x"), 0u);
}

TEST(corvaneSourceE2E, emptySourcePasswordAdmitsNobody)
{
    // Only the admin password is set; start-up allows that.
    testSupport::loopbackServer server("password=\n");
    ASSERT_SERVER_UP(server);
    for (const char *line : {"", "AdminPw", "Hunter2"}) {
        SCOPED_TRACE(line);
        const int fd = encoder(server, line);
        EXPECT_EQ(testSupport::recvFor(fd, kRefused.size()), kRefused);
        EXPECT_TRUE(closedWithin(fd, 2000));
    }
    EXPECT_TRUE(server.logHas("No source password is set for stream 1"));
    EXPECT_EQ(server.logCount("No source password is set for stream 1"), 1u);
}

TEST(corvaneSourceE2E, headerRules)
{
    testSupport::loopbackServer server("maxheaderlinecount=4\n"
                        "corvanesourcedebug=1\n"
                        "titleformat=Best of %s! %s\n"
                        "urlformat=http://site.invalid/\n");
    ASSERT_SERVER_UP(server);

    const std::string bad = " connection rejected. Bad icy header string [";
    struct rejectedRow {
        std::string lines;
        std::string logText;
    };
    const rejectedRow rejected[] = {
        {"icy-genre:\r\n", bad + "icy-genre:]"},
        {"ICY-IRC:\r\n", bad + "ICY-IRC:]"},
        {"icy-name:Fine\r\nno colon here\r\n", bad + "no colon here]"},
        {"  :value\r\n", bad + ":value]"},
        {"icy-name:a\r\nicy-genre:b\r\nicy-url:c\r\nicy-pub:0\r\n\r\n", " Max icy header lines exceeded"},
        {"icy-irc:\r\nicy-irc:\r\nicy-irc:\r\nicy-irc:\r\n\r\n", " Max icy header lines exceeded"},
    };
    for (const rejectedRow &r : rejected) {
        SCOPED_TRACE(r.lines);
        const int fd = loggedInEncoder(server);
        const std::string prefix = prefixOf(fd);
        testSupport::sendAll(fd, r.lines);
        EXPECT_TRUE(closedWithin(fd, 2000));
        EXPECT_TRUE(server.logHas(prefix + r.logText));
    }

    // Exempt empty values, a mixed-case name, a CR inside a value and both
    // formats; four lines, the empty one included, are within the limit.
    const int fd = loggedInEncoder(server);
    const std::string prefix = prefixOf(fd);
    testSupport::sendAll(fd, "ICY-Name:  My\rRadio  \r\n");
    testSupport::sendAll(fd, "icy-irc:\r\n");
    testSupport::sendAll(fd, "icy-kwep:\r\n\r\n");
    EXPECT_TRUE(server.logHas(prefix + " icy header [icy-irc:N/A]"));
    EXPECT_TRUE(server.logHas(prefix + " icy header [icy-kwep:0]"));
    EXPECT_TRUE(server.logHas(prefix + " icy header [icy-name:Best of MyRadio! %s]"));
    EXPECT_TRUE(server.logHas(prefix + " icy header [icy-url:http://site.invalid/]"));
    EXPECT_FALSE(closedWithin(fd, 300));
    testSupport::sendAll(fd, std::string(5000, 'a'));
    EXPECT_FALSE(closedWithin(fd, 300));
    EXPECT_EQ(server.logCount(prefix + " connection rejected"), 0u);
}

TEST(corvaneSourceE2E, secondEncoderIsDroppedAndFirstStreamsOn)
{
    testSupport::loopbackServer server("");
    ASSERT_SERVER_UP(server);
    const int first = loggedInEncoder(server);
    testSupport::sendAll(first, "icy-name:First\r\nicy-br:128\r\n\r\n");
    testSupport::sendAll(first, std::string(20000, 'x'));

    const int second = loggedInEncoder(server);
    const std::string secondPrefix = prefixOf(second);
    testSupport::sendAll(second, "icy-name:Second\r\n\r\n");
    EXPECT_TRUE(closedWithin(second, 2000));
    EXPECT_TRUE(server.logHas(secondPrefix + " Could not create stream, a source is probably already connected."));

    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(testSupport::sendAll(first, std::string(8000, 'y')));
        EXPECT_FALSE(closedWithin(first, 100));
    }
    EXPECT_EQ(server.logCount(prefixOf(first) + " Remote socket closed"), 0u);
    EXPECT_EQ(server.logCount(prefixOf(first) + " Timeout"), 0u);
}

TEST(corvaneSourceE2E, silentEncoderTimesOutAndFreesTheStream)
{
    // Two seconds: the same limit covers the header lines, and one second
    // could pass its boundary between the login and the headers.
    testSupport::loopbackServer server("streamautodumpsourcetime_1=2\n");
    ASSERT_SERVER_UP(server);
    const int quiet = loggedInEncoder(server);
    const std::string prefix = prefixOf(quiet);
    testSupport::sendAll(quiet, "icy-name:Quiet\r\n\r\n");
    testSupport::sendAll(quiet, std::string(1000, 'q'));
    EXPECT_TRUE(closedWithin(quiet, 5000));
    EXPECT_TRUE(server.logHas(prefix + " Timeout waiting for stream data ("));

    // The stream lost its source, so the next encoder gets it.
    const int next = loggedInEncoder(server);
    testSupport::sendAll(next, "icy-name:Next\r\n\r\n");
    testSupport::sendAll(next, std::string(1000, 'n'));
    EXPECT_FALSE(closedWithin(next, 500));
    EXPECT_EQ(server.logCount(prefixOf(next) + " Could not create stream"), 0u);
}

TEST(corvaneSourceE2E, requiredStreamConfigs)
{
    testSupport::loopbackServer server("requirestreamconfigs=1\n");
    ASSERT_SERVER_UP(server);
    const int fd = loggedInEncoder(server);
    const std::string prefix = prefixOf(fd);
    testSupport::sendAll(fd, "icy-name:Nobody\r\n\r\n");
    EXPECT_TRUE(closedWithin(fd, 2000));
    EXPECT_TRUE(server.logHas(prefix + " Source rejected. Stream 1 must be defined in config file"));
}

} // namespace
