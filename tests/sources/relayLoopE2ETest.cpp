// Streams of one real vn_dore2 that relay each other in a circle: stream 1
// relays stream 2 of the same server, stream 2 stream 3, and so on, the
// last one stream 1 again. A Quavera encoder feeds the last stream for a
// moment and leaves, as in the report that found the loop: the server then
// passed the same audio round as fast as it could copy it, and a player
// of stream 1 got tens of megabytes a second. Now the relay that would close
// the circle is refused with one log line, and players get the stream's
// rate.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "sources/quavTestFrames.h"
#include "support/testSupport.h"

using namespace quavTest;

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

// "srcpw" enciphered under the default key "quince".
const char kSrcpwHex[] = "bafb707de3e3aa31";

// A Quavera 2.1 encoder on stream `sid`: 128 kbit/s, audio for about two
// seconds, then it hangs up.
void feedAndLeave(testSupport::loopbackServer &server, int sid)
{
    const int fd = server.open(textFrame(0x1009, "2.1"));
    ASSERT_EQ(readReply(fd), R(0x1009, "ACK:quince"));
    testSupport::sendAll(fd, textFrame(0x1001, "2.1:" + std::to_string(sid) + ":dj:" + kSrcpwHex));
    ASSERT_EQ(readReply(fd), R(0x1001, "ACK:2.1:Allow"));
    testSupport::sendAll(fd, textFrame(0x1002, "128000:128000"));
    ASSERT_EQ(readReply(fd), R(0x1002, "ACK"));
    testSupport::sendAll(fd, textFrame(0x1040, "audio/mpeg"));
    ASSERT_EQ(readReply(fd), R(0x1040, "ACK"));
    testSupport::sendAll(fd, frame(0x1004, ""));
    ASSERT_EQ(readReply(fd), R(0x1004, "ACK:Data transfer mode"));
    for (int i = 0; i < 80; ++i) {
        testSupport::sendAll(fd, frame(0x7000, std::string(400, static_cast<char>('a' + i % 26))));
        std::this_thread::sleep_for(milliseconds(25));
    }
    server.hangUp(fd);
}

// What a player that reads as fast as it can gets of `path` in `ms`: the
// bytes after the response head, or 0 when it was not let in.
size_t freeRead(testSupport::loopbackServer &server, const std::string &path, int ms, double &seconds)
{
    const int fd = server.player(path, "User-Agent: ExamplePlayer/1.0\r\n");
    const std::string head = testSupport::recvHeaders(fd, 3000);
    const auto start = clock_type::now();
    size_t got = 0;
    if (head.compare(0, 10, "ICY 200 OK") == 0) {
        char buf[65536];
        while (clock_type::now() - start < milliseconds(ms)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    server.hangUp(fd);
    return got;
}

struct circle {
    int streams;         // stream i relays stream i+1, the last one stream 1
    const char *found;   // the loop as the log line names it
};

void PrintTo(const circle &c, std::ostream *os) { *os << c.streams << " streams"; }

class relayLoopE2E : public ::testing::TestWithParam<circle> {};

} // namespace

TEST_P(relayLoopE2E, theRelayThatClosesTheCircleIsRefusedAndPlayersGetTheStreamsRate)
{
    const circle c = GetParam();
    testSupport::loopbackServer::options o;
    o.port = testSupport::freePort(true);
    o.password = "srcpw";
    const std::string base = "http://127.0.0.1:" + std::to_string(o.port) + "/stream/";
    // A small ring keeps a player's start burst small; the backup is what
    // the streams had to pass round once the encoder was gone.
    o.extra = "fixedbuffersize=65536\nrelayreconnecttime=1\nrelayconnectretries=1000\nbackupfile=backup.mp3\n";
    for (int id = 1; id <= c.streams; ++id) {
        const std::string n = std::to_string(id);
        o.extra += "streamid_" + n + "=" + n + "\nstreampath_" + n + "=/stream/" + n + "/\nstreamrelayurl_" + n +
                   "=" + base + std::to_string(id % c.streams + 1) + "/\n";
    }
    o.files["backup.mp3"] = std::string(32768, 'B');
    testSupport::loopbackServer server(o);
    ASSERT_SERVER_UP(server);

    feedAndLeave(server, c.streams);
    // The relay that closes the circle asks for stream 1 again and again (it
    // is refused, every second); one that was let in would stay.
    const std::string attempt = "[127.0.0.1:" + std::to_string(o.port) + "/stream/1/] Connecting as relay.";
    server.logCount(attempt, c.streams == 1 ? 4 : 5, 15000);

    // At 128 kbit/s: 16,000 bytes a second, two seconds of backup ahead and
    // a quarter of the ring at the start, with room to spare for a slow
    // machine. The loop gave tens of megabytes a second.
    double seconds = 0;
    const size_t got = freeRead(server, "/stream/1/", 3000, seconds);
    EXPECT_LE(static_cast<double>(got), (16000.0 * (seconds + 2) + 16384) * 1.5)
        << got << " bytes in " << seconds << " s";

    // Said once, however often the relay tries again.
    const std::string line = " Relay loop found: stream " + std::to_string(c.streams) + " would relay stream 1 of " +
                             "this server, which relays stream " + std::to_string(c.streams) + " (" + c.found +
                             "). Relay refused.";
    EXPECT_EQ(server.logCount(line), 1u) << server.log();
}

INSTANTIATE_TEST_SUITE_P(circles, relayLoopE2E,
                         ::testing::Values(circle{1, "1 <- 1"}, circle{2, "2 <- 1 <- 2"},
                                           circle{3, "3 <- 1 <- 2 <- 3"}),
                         [](const ::testing::TestParamInfo<circle> &info) {
                             return "of" + std::to_string(info.param.streams);
                         });
