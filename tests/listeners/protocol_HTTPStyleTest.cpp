// The front door's state machine driven directly over a socket pair: what
// it sends, and how it fails on bad, oversized or stalled requests.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/connection.h"
#include "support/sliceDriver.h"
#include "config/banList.h"
#include "config/config.h"
#include "core/protocolMask.h"
#include "runtime/serverClock.h"
#include "listeners/protocol_HTTPStyle.h"

namespace {

// Drives the front door handler slice by slice on the test's own thread, over a Unix socket pair
// instead of a network connection. The request line goes straight into the handler's constructor,
// so what a test writes to the peer end begins with the header lines. The usual path is to send
// the headers, run the handler until it is done or throws, and only then read back what it sent.
// Options, ban list and clock source are shared by the whole process, so a change made for one
// test can reach the next.
const char kForbidden[] = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";

// The server end is handed to the connection built in frontDoor, so the destructor closes the peer
// end alone. Only the server end is non-blocking: a slice that finds no data must return to the
// poll loop, because the same thread also plays the client.
struct socketPair {
    int server = -1;
    int peer = -1;
    socketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        server = fds[0];
        peer = fds[1];
        ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
    }
    ~socketPair()
    {
        if (peer != -1) ::close(peer);
    }
    void send(const std::string &s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), ::write(peer, s.data(), s.size())); }
    // Everything the front door sent before it closed its side.
    std::string received()
    {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            const ssize_t n = ::read(peer, buf, sizeof(buf));
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// Runs the handler's time slices as a network thread would, until it is
// done or throws (its text is returned), feeding `feed` while it runs.
std::string runToEnd(protocol_HTTPStyle *handler, int limitMs = 5000,
                     const std::function<void()> &feed = std::function<void()>())
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // Stays in place if time runs out with neither an end nor an exception, so a caller expecting
    // an empty text fails with these words.
    std::string error = "still running";
    try {
        while (std::chrono::steady_clock::now() < deadline) {
            const runnable::timeSliceResult r = handler->timeSlice();
            if (r.m_done) {
                error.clear();
                break;
            }
            if (r.m_runAgain) continue;
            if (feed) feed();
            // Both sets together must fit in two entries. The poll lasts at most 50 ms and ignores
            // the slice's own deadline: the handler notices its time limits by being called again.
            pollfd fds[2];
            nfds_t count = 0;
            for (int fd : r.m_readSet) fds[count++] = pollfd{fd, POLLIN, 0};
            for (int fd : r.m_writeSet) fds[count++] = pollfd{fd, POLLOUT, 0};
            ::poll(fds, count, 50);
        }
    } catch (const std::runtime_error &e) {
        error = e.what();
    }
    // The handler is used up whichever way the loop ended; callers must neither touch nor delete
    // it afterwards.
    delete handler;
    return error;
}

protocol_HTTPStyle *frontDoor(socketPair &pair, const std::string &requestLine, int mask = protocolMask::kEverything,
                              const char *address = "127.0.0.1")
{
    const bool post = requestLine.compare(0, 4, "POST") == 0;
    return new protocol_HTTPStyle(connection(pair.server, peerName("client.example"), address, 4321), requestLine, mask,
                                  post);
}

// Sets a process-wide option for one scope. The value put back is the one the caller names, not
// the one found before.
struct optionScope {
    optionScope(const char *name, const char *value, const char *restore) : m_name(name), m_restore(restore)
    {
        gOptions.setOption(name, value);
    }
    ~optionScope() { gOptions.setOption(m_name, m_restore); }
    std::string m_name, m_restore;
};

const std::string kPrefix = "[DST client.example:4321]";

} // namespace

TEST(protocol_HTTPStyleTest, bannedAddressGetsExactlyTheRefusal)
{
    gBanList.add("127.0.0.9", 255, "test", 0);
    for (const char *line : {"GET /stream/1/?sid=7 HTTP/1.1", "GET / HTTP/1.0"}) {
        socketPair pair;
        pair.send("Host: x\r\nUser-Agent: ExamplePlayer/1.0\r\n\r\n");
        // An empty text means the refusal is a normal end of the handler. The checks are EXPECT,
        // so a mismatch still reaches the removal of the ban below.
        EXPECT_EQ("", runToEnd(frontDoor(pair, line, protocolMask::kEverything, "127.0.0.9"))) << line;
        EXPECT_EQ(kForbidden, pair.received()) << line;
    }
    gBanList.remove("127.0.0.9", 255, 0, true);
}

TEST(protocol_HTTPStyleTest, redirectsAndRefusalsAreSentWhole)
{
    const auto redirect = [](const std::string &url) {
        return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:" + url +
               "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + url +
               "\">HERE</a> for redirect.</body></html>";
    };
    // An empty answer means nothing was sent although the handler ended without an error. A stream
    // path lacking its last slash leads to the page instead: /stream/1 becomes /index.html?sid=1.
    struct {
        const char *line;
        const char *headers;
        int mask;
        std::string answer;
    } cases[] = {
        {"GET / HTTP/1.0", "\r\n", protocolMask::kIcyListener, redirect("/index.html")},
        {"GET /stream/1 HTTP/1.1", "User-Agent: ExamplePlayer/1.0\r\n\r\n", protocolMask::kEverything,
         redirect("/index.html?sid=1")},
        {"GET /robots.txt HTTP/1.1", "User-Agent: ExampleRipper/1.0\r\n\r\n", protocolMask::kEverything, kForbidden},
        // A stream request on a socket without listeners ends without a word.
        {"GET /stream/1/ HTTP/1.1", "User-Agent: ExamplePlayer/1.0\r\n\r\n", protocolMask::kPages, ""},
        {"GET /listen HTTP/1.1", "\r\n", protocolMask::kQuavListener, ""},
    };
    for (const auto &c : cases) {
        socketPair pair;
        pair.send(c.headers);
        EXPECT_EQ("", runToEnd(frontDoor(pair, c.line, c.mask))) << c.line;
        EXPECT_EQ(c.answer, pair.received()) << c.line;
    }
}

TEST(protocol_HTTPStyleTest, badRequestsFailWithoutAnAnswer)
{
    // A hundred lines of at most nine bytes each, so the number of lines trips the limit and not
    // their length.
    std::string flood;
    for (int i = 0; i < 100; ++i) flood += "X-" + std::to_string(i) + ": v\r\n";
    struct {
        const char *line;
        std::string headers;
        std::string error;
    } cases[] = {
        {"GET /", "\r\n", " Badly formed HTTP request [GET /]"},
        {"GET / HTTP/1.1 x", "\r\n", " Badly formed HTTP request [GET / HTTP/1.1 x]"},
        {"GET / HTTP/1.1", "Broken\r\n\r\n", " connection rejected. Bad HTTP header string [Broken]"},
        {"GET / HTTP/1.1", flood + "\r\n", " Max HTTP header lines exceeded"},
        {"GET / HTTP/1.1", "X: " + std::string(3000, 'a') + "\r\n\r\n", " protocol header line is too large"},
        {"GET / HTTP/1.1", "Host: a\r\n", " Remote socket closed while waiting for data"},
    };
    for (const auto &c : cases) {
        socketPair pair;
        // Closing only the write half after this gives the handler an end of input, which the last
        // case needs for its error, while the peer can still read and show that nothing was
        // answered.
        pair.send(c.headers);
        ::shutdown(pair.peer, SHUT_WR);
        EXPECT_EQ(kPrefix + c.error, runToEnd(frontDoor(pair, c.line))) << c.error;
        EXPECT_EQ("", pair.received()) << c.error;
    }
}

TEST(protocol_HTTPStyleTest, everyWaitHasATimeLimit)
{
    socketPair pair;
    protocol_HTTPStyle *door = frontDoor(pair, "GET / HTTP/1.1");
    // Nothing is ever written, so both slices come back waiting. The second shows that a repeated
    // wait carries a limit too.
    const runnable::timeSliceResult first = door->timeSlice();
    EXPECT_EQ(1u, first.m_readSet.count(pair.server));
    EXPECT_GT(testSupport::secondsLeft(first), 0);
    const runnable::timeSliceResult second = door->timeSlice();
    EXPECT_GT(testSupport::secondsLeft(second), 0);
    delete door;
}

// Limits count on the steady clock: a time sync or a manual change of the
// system clock by an hour either way ends no request early and keeps none
// open longer.
TEST(protocol_HTTPStyleTest, aStepOfTheWallClockMovesNoLimit)
{
    struct handClock : serverClock::source {
        int64_t steady = 5000000;
        time_t wall = 1800000000;
        int64_t steadyMs() override { return steady; }
        time_t wallSeconds() override { return wall; }
    } clock;
    serverClock::setSource(&clock);
    optionScope limit("autodumpsourcetime", "30", "30");
    socketPair pair;
    std::unique_ptr<protocol_HTTPStyle> door(frontDoor(pair, "GET / HTTP/1.1"));
    const runnable::timeSliceResult first = door->timeSlice();
    // Thirty seconds after the steady start: 5000000 + 30000 = 5030000 ms.
    ASSERT_EQ(clock.steady + 30000, first.m_deadline);
    // The wall clock goes an hour ahead, then an hour behind its start, then back to it, while
    // steady time moves 3 seconds in all. With no data arriving, the deadline stays at 5030000.
    for (const time_t step : {time_t(3600), time_t(-7200), time_t(3600)}) {
        clock.wall += step;
        clock.steady += 1000;
        const runnable::timeSliceResult again = door->timeSlice();
        EXPECT_FALSE(again.m_done);
        EXPECT_EQ(first.m_deadline, again.m_deadline) << step;
    }
    // Being exactly at the deadline already counts as too late. If nothing is thrown, error stays
    // empty and the last check fails.
    clock.steady = first.m_deadline;
    std::string error;
    try {
        door->timeSlice();
    } catch (const std::runtime_error &e) {
        error = e.what();
    }
    serverClock::setSource(nullptr);
    EXPECT_NE(std::string::npos, error.find(" Timeout waiting for data (")) << error;
}

TEST(protocol_HTTPStyleTest, stalledAndNeverEndingRequestsTimeOut)
{
    optionScope limit("autodumpsourcetime", "1", "30");
    {
        // The client stops in the middle of its headers.
        socketPair pair;
        pair.send("Host: a\r\nUser-Ag");
        const std::string error = runToEnd(frontDoor(pair, "GET / HTTP/1.1"), 4000);
        EXPECT_EQ(0u, error.find(kPrefix + " Timeout waiting for data (")) << error;
    }
    {
        // Header lines keep coming, each one renewing the inactivity time:
        // the request as a whole still has to arrive in time.
        socketPair pair;
        auto last = std::chrono::steady_clock::now();
        const std::string error = runToEnd(frontDoor(pair, "GET / HTTP/1.1"), 4000, [&] {
            // The feed runs on each pass that has to wait, so this gap sets the pace: about five
            // lines a second against a limit of one second, which leaves no pause long enough to
            // time out. No blank line ever ends the headers.
            if (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(200)) return;
            last = std::chrono::steady_clock::now();
            pair.send("X-Same: again\r\n");
        });
        EXPECT_EQ(0u, error.find(kPrefix + " Timeout waiting for data (")) << error;
    }
}

TEST(protocol_HTTPStyleTest, postBodiesOfAnnouncedSizeOrOneLine)
{
    const std::string redirectHead = "HTTP/1.1 302 Found\r\n";
    // The size of 4000 is refused on the announcement alone: none of those bytes are sent.
    struct {
        std::string rest;
        std::string error;
    } cases[] = {
        // A form body carries no line end: its size says where it ends.
        {"Content-Length: 7\r\n\r\na=b&c=d", ""},
        {"Content-Length: 0\r\n\r\n", ""},
        // Without a size the body is the one line after the headers.
        {"Content-Type: x\r\n\r\nmode=a\r\n", ""},
        {"Content-Length: 4000\r\n\r\n", " protocol header line is too large"},
    };
    for (const auto &c : cases) {
        socketPair pair;
        // The write half stays open here, so a handler that waited for a line end after the seven
        // bytes of a=b&c=d would not return the expected empty text.
        pair.send(c.rest);
        EXPECT_EQ(c.error.empty() ? "" : kPrefix + c.error, runToEnd(frontDoor(pair, "POST / HTTP/1.1"), 3000))
            << c.rest;
        EXPECT_EQ(c.error.empty() ? redirectHead : "", pair.received().substr(0, redirectHead.size())) << c.rest;
    }
}
