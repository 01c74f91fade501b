// Reserved addresses against a full server, end to end: the real vn_dore2
// with maxuser=2, a legacy encoder feeding stream 1, two listeners from
// 127.0.0.2 and a newcomer from 127.0.0.1, whose address is in the global
// reserved list or in the list of stream 1. Whatever path the newcomer
// asks for stream 1 by, and whichever listener serves it, it is let in and
// one of the two others is kicked.

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/audioTraffic.h"
#include "support/testSupport.h"

namespace {

typedef std::chrono::steady_clock clock_type;

const char *const kPlayerAgent = "ExamplePlayer/1.0";
// The Quavera listener serves agents that say they speak the protocol.
const char *const kQuaveraAgent = "ExamplePlayer/1.0 Quavera/2.1";

enum class reservedIn { globalList, streamList };

// The real server with room for two listeners; 127.0.0.1 is reserved.
testSupport::loopbackServer::options fullServer(reservedIn list)
{
    testSupport::loopbackServer::options o;
    o.extra = "maxuser=2\nstreamid_1=1\n";
    if (list == reservedIn::globalList) {
        o.files["vn.rip"] = "127.0.0.1\n";
    } else {
        o.files["stream1.rip"] = "127.0.0.1\n";
        o.extra += "streamripfile_1=stream1.rip\n"; // in its folder, where it runs
    }
    return o;
}

bool admitted(const std::string &header)
{
    return header.compare(0, 10, "ICY 200 OK") == 0 || header.compare(0, 15, "HTTP/1.1 200 OK") == 0;
}

// An ordinary listener on stream 1, let in once the listeners of an
// earlier case have left; -1 when none was within five seconds.
int ordinaryListener(testSupport::loopbackServer &server)
{
    const auto end = clock_type::now() + std::chrono::seconds(5);
    while (clock_type::now() < end) {
        const int fd = server.player("/stream/1/", std::string("User-Agent:") + kPlayerAgent + "\r\n", "127.0.0.2");
        if (fd < 0) return -1;
        if (admitted(testSupport::recvHeaders(fd))) return fd;
        server.hangUp(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// Reads what arrives on both until one is closed by the server; the index
// of the closed one, or -1 when neither was within the time.
int firstClosed(const int (&fds)[2], int timeoutMs)
{
    const auto end = clock_type::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (clock_type::now() < end) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i)
            if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(fds[i], buf, sizeof(buf), 0) <= 0) return i;
    }
    return -1;
}

} // namespace

TEST(reservedAdmissionE2E, aReservedNewcomerIsLetInOnEveryPathAndKicksOneOther)
{
    struct caseRow {
        const char *path;
        const char *agent;
    };
    // "/" itself is answered with a redirect to the status page; "/live"
    // stands for the paths outside /stream/ that play stream 1.
    const caseRow cases[] = {
        {"/;", kPlayerAgent},         {"/stream/1/", kPlayerAgent},  {"/;?sid=1", kPlayerAgent},
        {"/live", kPlayerAgent},      {"/;", kQuaveraAgent},         {"/stream/1/", kQuaveraAgent},
        {"/;?sid=1", kQuaveraAgent},  {"/live", kQuaveraAgent},
    };
    for (reservedIn list : {reservedIn::globalList, reservedIn::streamList}) {
        SCOPED_TRACE(list == reservedIn::globalList ? "global reserved list" : "reserved list of stream 1");
        testSupport::loopbackServer server(fullServer(list));
        ASSERT_SERVER_UP(server);
        // Fed steadily, so that listeners send and so find out when they
        // are kicked or their player left.
        testSupport::icyEncoder source(server.sourcePort(), "Hunter2", "Reserved FM", 2000);
        ASSERT_TRUE(source.loggedIn()) << server.log();
        for (const caseRow &row : cases) {
            SCOPED_TRACE(std::string(row.path) + " as " + row.agent);
            const int others[2] = {ordinaryListener(server), ordinaryListener(server)};
            ASSERT_GE(others[0], 0) << server.log();
            ASSERT_GE(others[1], 0) << server.log();

            const int newcomer = server.player(row.path, std::string("User-Agent:") + row.agent + "\r\n");
            ASSERT_GE(newcomer, 0);
            const std::string header = testSupport::recvHeaders(newcomer, 3000);
            EXPECT_TRUE(admitted(header)) << header;
            const int kicked = firstClosed(others, 5000);
            EXPECT_GE(kicked, 0) << "nobody made room for the reserved listener";
            if (kicked >= 0) {
                const int kept[2] = {others[1 - kicked], newcomer};
                EXPECT_EQ(firstClosed(kept, 300), -1) << "more than one listener ended";
            }
            server.hangUp(newcomer);
            server.hangUp(others[0]);
            server.hangUp(others[1]);
        }
    }
}
