#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/connection.h"
#include "runtime/serverClock.h"

namespace {

// A connected pair of UNIX sockets, the handler's side non-blocking.
struct unixPair {
    int mine = -1;
    int peer = -1;
    unixPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        mine = fds[0];
        peer = fds[1];
        ::fcntl(mine, F_SETFL, ::fcntl(mine, F_GETFL) | O_NONBLOCK);
    }
    ~unixPair()
    {
        if (peer != -1) ::close(peer);
    }
    void send(const std::string &s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), ::write(peer, s.data(), s.size())); }
    void closePeer()
    {
        ::close(peer);
        peer = -1;
    }
    // The handler's side, owned by the connection from now on.
    connection take()
    {
        connection c(mine, peerName("peer.example"), "127.0.0.1", 4000);
        c.setLogPrefix("[TEST]");
        return c;
    }
};

std::string errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

// A clock the test moves by hand.
struct handClock : serverClock::source {
    int64_t steady = 1000000;
    time_t wall = 1800000000;
    int64_t steadyMs() override { return steady; }
    time_t wallSeconds() override { return wall; }
    handClock() { serverClock::setSource(this); }
    ~handClock() override { serverClock::setSource(nullptr); }
};

} // namespace

TEST(connectionTest, bytesReadPastALineStayForTheNextStepAndTheNextOwner)
{
    unixPair pair;
    connection first = pair.take();
    uniString::utf8 line;
    EXPECT_FALSE(first.readLine(line, 100));
    pair.send("GET / HT");
    EXPECT_FALSE(first.readLine(line, 100));
    pair.send("TP/1.0\r\nHost: a\r\n\r\nBODY");
    ASSERT_TRUE(first.readLine(line, 100));
    EXPECT_EQ("GET / HTTP/1.0\r\n", line.toStdString());

    // Handed on: the next owner reads what the first one had received.
    connection second(std::move(first));
    EXPECT_FALSE(first.isOpen());
    line.clear();
    ASSERT_TRUE(second.readLine(line, 100));
    EXPECT_EQ("Host: a\r\n", line.toStdString());
    line.clear();
    ASSERT_TRUE(second.readLine(line, 100));
    EXPECT_EQ("\r\n", line.toStdString());
    std::vector<uint8_t> body;
    EXPECT_FALSE(second.readExact(body, 6));
    pair.send("!!");
    ASSERT_TRUE(second.readExact(body, 6));
    EXPECT_EQ("BODY!!", std::string(body.begin(), body.end()));
    uint8_t byte = 0;
    EXPECT_EQ(0u, second.receive(&byte, 1));
}

TEST(connectionTest, failuresSayWhatWasAwaited)
{
    {
        unixPair pair;
        connection c = pair.take();
        pair.send(std::string(40, 'x'));
        uniString::utf8 line;
        EXPECT_EQ("[TEST] protocol header line is too large", errorOf([&] { c.readLine(line, 32); }));
    }
    {
        // A line of exactly the limit, line feed included, is taken.
        unixPair pair;
        connection c = pair.take();
        pair.send(std::string(31, 'x') + "\n");
        uniString::utf8 line;
        EXPECT_TRUE(c.readLine(line, 32));
    }
    {
        unixPair pair;
        connection c = pair.take();
        pair.closePeer();
        uint8_t buffer[8];
        EXPECT_EQ("[TEST] Remote socket closed while waiting for stream data",
                  errorOf([&] { c.receive(buffer, sizeof(buffer), connection::kStreamData); }));
        c.queue(uniString::utf8("more"));
        EXPECT_EQ(0u, errorOf([&] { c.flush(); }).find("[TEST] Socket error while waiting to send data. err="));
    }
}

// A body read until the server closes: the bytes held from an earlier
// read come first, the close itself is the end, a failure still throws.
TEST(connectionTest, aCloseCanEndTheData)
{
    unixPair pair;
    connection c = pair.take();
    pair.send("line\nbody");
    uniString::utf8 line;
    ASSERT_TRUE(c.readLine(line, 100));
    uint8_t buffer[16];
    bool closed = true;
    EXPECT_EQ(4u, c.receiveOrClose(buffer, sizeof(buffer), closed));
    EXPECT_FALSE(closed);
    EXPECT_EQ("body", std::string(reinterpret_cast<char *>(buffer), 4));
    EXPECT_EQ(0u, c.receiveOrClose(buffer, sizeof(buffer), closed));
    EXPECT_FALSE(closed); // nothing there yet
    pair.send("more");
    pair.closePeer();
    EXPECT_EQ(4u, c.receiveOrClose(buffer, sizeof(buffer), closed));
    EXPECT_FALSE(closed);
    EXPECT_EQ(0u, c.receiveOrClose(buffer, sizeof(buffer), closed));
    EXPECT_TRUE(closed);

    connection failing(::socket(AF_INET, SOCK_STREAM, 0), peerName(), "127.0.0.1", 1); // never connected
    failing.setLogPrefix("[TEST]");
    EXPECT_NE(std::string::npos, errorOf([&] { failing.receiveOrClose(buffer, sizeof(buffer), closed); })
                                     .find("[TEST] Socket error while waiting for data. "));
}

TEST(connectionTest, limitsCountOnTheSteadyClockWhateverTheWallClockDoes)
{
    handClock clock;
    unixPair pair;
    connection c = pair.take();
    c.startUnit(30);
    const int64_t idle = c.idleDeadline(5);
    const int64_t unit = c.unitDeadline();
    EXPECT_EQ(clock.steady + 5000, idle);
    EXPECT_EQ(clock.steady + 30000, unit);

    for (const time_t step : {time_t(3600), time_t(-7200)}) {
        clock.wall += step;
        clock.steady += 100;
        EXPECT_NO_THROW(c.checkIdle(5, " Timeout waiting for data"));
        EXPECT_NO_THROW(c.checkUnit());
        EXPECT_EQ(idle, c.idleDeadline(5));
        EXPECT_EQ(unit, c.unitDeadline());
    }

    clock.steady = idle - 1;
    EXPECT_NO_THROW(c.checkIdle(5, " Timeout waiting for data"));
    clock.steady = idle;
    const std::string text = errorOf([&] { c.checkIdle(5, " Timeout waiting for data"); });
    EXPECT_EQ("[TEST] Timeout waiting for data (" + std::to_string(clock.wall) + " " + std::to_string(clock.wall - 5) +
                  "[5] )",
              text);
    // Activity moves the idle limit, not the unit's.
    c.touch();
    EXPECT_EQ(clock.steady + 5000, c.idleDeadline(5));
    EXPECT_EQ(unit, c.unitDeadline());
    EXPECT_EQ(0, c.idleDeadline(0));
}

TEST(connectionTest, queuedOutputGoesOutWhole)
{
    unixPair pair;
    connection c = pair.take();
    c.queue(uniString::utf8("OK2\r\n"));
    c.queue(uniString::utf8("icy-caps:11\r\n\r\n"));
    EXPECT_TRUE(c.hasQueued());
    EXPECT_TRUE(c.flush());
    EXPECT_FALSE(c.hasQueued());
    char got[64] = {};
    EXPECT_EQ(20, ::read(pair.peer, got, sizeof(got)));
    EXPECT_EQ("OK2\r\nicy-caps:11\r\n\r\n", std::string(got, 20));
}

// Over TCP, what the peer has taken is what it acknowledged: a player that
// reads nothing makes no progress however much the kernel still accepts.
TEST(connectionTest, progressIsWhatThePeerTookNotWhatTheKernelAccepted)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small, fixed receive buffer, as a player that reads slowly has:
    // the kernel would otherwise grow it to take everything.
    const int small = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    ASSERT_EQ(0, ::listen(listener, 1));
    socklen_t len = sizeof(a);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);

    // The hand clock runs from before the connection is made, so that every
    // moment the test compares is one of its own.
    handClock clock;
    connection c(-1, peerName(), "127.0.0.1", ntohs(a.sin_port));
    c.connectTo("127.0.0.1", ntohs(a.sin_port));
    const int player = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(-1, player);
    for (int i = 0; i < 200 && !c.connectFinished(); ++i) ::usleep(1000);
    c.capSendQueue(16384);

    c.lookAtProgress();
    const int64_t start = c.lastProgress();
    std::vector<uint8_t> block(1000, 'a');
    // Far more than the player's receive buffer and the capped send queue.
    size_t accepted = 0;
    for (int i = 0; i < 2000; ++i) {
        const uint8_t *data = block.data();
        size_t left = block.size();
        const bool all = c.send(data, left);
        accepted += block.size() - left;
        if (!all) break;
    }
    ::usleep(50000); // the acknowledgements of what the player's buffer took
    clock.steady += 1000;
    c.lookAtProgress();
    const int64_t afterFill = c.lastProgress();
    EXPECT_GT(afterFill, start); // its receive buffer took the first bytes

    clock.steady += 1000;
    c.lookAtProgress();
    EXPECT_EQ(afterFill, c.lastProgress()); // nothing taken since

    std::vector<char> sink(1 << 20);
    size_t read = 0;
    while (read < accepted / 2) {
        const ssize_t n = ::read(player, sink.data(), sink.size());
        ASSERT_GT(n, 0);
        read += static_cast<size_t>(n);
    }
    ::usleep(50000);
    clock.steady += 1000;
    c.lookAtProgress();
    EXPECT_GT(c.lastProgress(), afterFill);
    ::close(player);
    ::close(listener);
}

TEST(connectionTest, aConnectRefusedAtOnceFailsWithTheSystemsText)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(listener); // nobody listens there now

    connection c;
    c.setLogPrefix("[TEST]");
    std::string text = errorOf([&] {
        c.connectTo("127.0.0.1", ntohs(a.sin_port));
        for (int i = 0; i < 200 && !c.connectFinished(); ++i) ::usleep(1000);
    });
    EXPECT_EQ(0u, text.find("[TEST]")) << text;
    EXPECT_NE(std::string::npos, text.find("refused")) << text;
}

// A handler that took one message of several read at once must not wait on
// a socket that has nothing more for it.
TEST(connectionTest, waitForInputRunsAgainWhileBytesAreHeld)
{
    unixPair pair;
    connection c = pair.take();
    pair.send("one\ntwo\n");
    uniString::utf8 line;
    ASSERT_TRUE(c.readLine(line, 100));
    runnable::timeSliceResult r = c.waitForInput(0);
    EXPECT_TRUE(r.m_runAgain);
    line.clear();
    ASSERT_TRUE(c.readLine(line, 100));
    EXPECT_EQ("two\n", line.toStdString());

    r = c.waitForInput(12345);
    EXPECT_FALSE(r.m_runAgain);
    EXPECT_EQ(1u, r.m_readSet.count(pair.mine));
    EXPECT_EQ(12345, r.m_deadline);
}
