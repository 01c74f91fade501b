// Time limits, descriptor exhaustion and connect bursts on the real vn_dore2:
// stalled and dripping peers must be closed within their limits whatever
// else the network thread waits for, hostile relay upstreams must be given
// up, a full descriptor table must not flood the log, and a burst of
// connects must all be served. Only 127.0.0.1 is ever connected to.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sources/relayFakeUpstream.h"
#include "support/testSupport.h"

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

const char kPassword[] = "Hunter2";
const int kLimit = 3; // autodumpsourcetime of every server here

double secondsSince(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The real server on one network thread whose peers have `limit` seconds;
// descriptorLimit 0 keeps the test's own descriptor limit.
testSupport::loopbackServer::options limited(const std::string &extra, rlim_t descriptorLimit = 0,
                                             int limit = kLimit)
{
    testSupport::loopbackServer::options o;
    o.password = kPassword;
    o.extra = "cpucount=1\nautodumpsourcetime=" + std::to_string(limit) + "\n" + extra;
    o.descriptorLimit = descriptorLimit;
    return o;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Reads and drops what is waiting; true once the peer closed (or reset).
bool drainClosed(int fd)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return true;
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

// One stalled or dripping peer: `first` goes out at once, then `drip` one
// byte per second; the server must close it within the limit + 1 s of
// `from`, the moment its clock started.
struct stalledPeer {
    const char *what;
    int portOffset;
    std::string first;
    std::string drip;
    int fd = -1;
    clock_type::time_point from;
    size_t dripped = 0;
    double closedAfter = -1;
};

stalledPeer peer(const char *what, int portOffset, const std::string &first, const std::string &drip = "")
{
    stalledPeer p;
    p.what = what;
    p.portOffset = portOffset;
    p.first = first;
    p.drip = drip;
    return p;
}

// Connects every peer, sends its bytes and watches until all closed or
// `watchSeconds` passed.
void runPeers(const testSupport::loopbackServer &s, std::vector<stalledPeer> &peers, double watchSeconds)
{
    for (stalledPeer &p : peers) {
        p.fd = testSupport::connectLoopback(s.port() + p.portOffset);
        ASSERT_GE(p.fd, 0) << p.what;
        ASSERT_TRUE(testSupport::sendAll(p.fd, p.first)) << p.what;
        p.from = clock_type::now();
    }
    const auto start = clock_type::now();
    auto nextDrip = start + milliseconds(1000);
    while (secondsSince(start) < watchSeconds) {
        bool open = false;
        for (stalledPeer &p : peers) {
            if (p.closedAfter >= 0) continue;
            if (drainClosed(p.fd)) {
                p.closedAfter = secondsSince(p.from);
                continue;
            }
            open = true;
        }
        if (!open) break;
        if (clock_type::now() >= nextDrip) {
            nextDrip += milliseconds(1000);
            for (stalledPeer &p : peers)
                if (p.closedAfter < 0 && p.dripped < p.drip.size())
                    ::send(p.fd, p.drip.data() + p.dripped++, 1, MSG_NOSIGNAL);
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    for (stalledPeer &p : peers) ::close(p.fd);
}

void expectClosedInTime(const std::vector<stalledPeer> &peers, const testSupport::loopbackServer &s)
{
    for (const stalledPeer &p : peers) {
        EXPECT_GE(p.closedAfter, 0) << p.what << " was never closed\n" << s.log();
        EXPECT_LE(p.closedAfter, kLimit + 1.5) << p.what;
    }
}

// A legacy encoder that logs in, names its station and sends some audio.
int encoderSentAudio(int sourcePort, size_t bytes)
{
    const int fd = testSupport::legacySource(sourcePort, kPassword, "content-type:audio/mpeg\r\nicy-name:Silent\r\n");
    if (fd >= 0) testSupport::sendAll(fd, std::string(bytes, '\x55'));
    return fd;
}

} // namespace

// A relay waiting a minute to reconnect shares the one network thread with
// every peer below; each must still be closed within the limit. Peers that
// drip bytes wake the thread, so they come on their own after those that
// stall outright.
TEST(networkLimitsE2E, stalledPeersCloseWithinTheLimitBesideAWaitingRelay)
{
    testSupport::loopbackServer s(limited("streamid_2=2\nstreampath_2=/relay/\nstreamrelayurl_2=http://127.0.0.1:" +
                                          std::to_string(testSupport::freePort()) + "/\nrelayreconnecttime=60\n"));
    ASSERT_SERVER_UP(s);
    ASSERT_TRUE(s.logHas("Connection refused", 5000)) << s.log(); // the relay sleeps now

    std::vector<stalledPeer> stalled{
        peer("a legacy source that sent only its password", 1, std::string(kPassword) + "\r\n"),
        peer("a legacy source that sent one header line", 1, std::string(kPassword) + "\r\nicy-name:Stalled\r\n"),
        peer("a connection to the source port that sent nothing", 1, ""),
        peer("a request line and nothing more", 0, "GET /stream/1/ HTTP/1.0\r\n"),
        peer("half a request line", 0, "GET /stream/1/ HT"),
        peer("an admin request line and nothing more", 0, "GET /admin.cgi HTTP/1.0\r\n"),
    };
    runPeers(s, stalled, kLimit + 3);
    expectClosedInTime(stalled, s);

    std::vector<stalledPeer> dripping{
        peer("a legacy source dripping a header line", 1, std::string(kPassword) + "\r\n", "icy-name:Dripping\r\n"),
        peer("a request line dripped a byte a second", 0, "G", "ET /index.html?aaaaaaaaaaaaaaaaaaaa"),
    };
    runPeers(s, dripping, kLimit + 3);
    expectClosedInTime(dripping, s);

    // A source that sent some audio and fell silent, with a player waiting.
    const int source = encoderSentAudio(s.port() + 1, 4096);
    ASSERT_GE(source, 0);
    const int player = testSupport::connectLoopback(s.port());
    ASSERT_GE(player, 0);
    testSupport::sendAll(player, "GET /stream/1/ HTTP/1.0\r\nUser-Agent: ExamplePlayer/1.0\r\n\r\n");
    const std::string head = testSupport::recvHeaders(player, 2000);
    EXPECT_NE(std::string::npos, head.find("200")) << head;
    const auto silentFrom = clock_type::now();
    bool sourceClosed = false;
    while (!sourceClosed && secondsSince(silentFrom) < kLimit + 3) {
        std::this_thread::sleep_for(milliseconds(20));
        drainClosed(player);
        sourceClosed = drainClosed(source);
    }
    EXPECT_TRUE(sourceClosed) << s.log();
    EXPECT_LE(secondsSince(silentFrom), kLimit + 1.5);
    EXPECT_TRUE(s.logHas(" Timeout waiting for stream data (", 0)) << s.log();
    ::close(source);
    ::close(player);
}

// Nothing else on the thread asks for a time limit: the header states of a
// legacy source must carry their own.
TEST(networkLimitsE2E, legacySourceWithoutHeadersClosesOnAQuietServer)
{
    testSupport::loopbackServer s(limited(""));
    ASSERT_SERVER_UP(s);
    std::vector<stalledPeer> peers{
        peer("a legacy source that sent only its password", 1, std::string(kPassword) + "\r\n"),
    };
    runPeers(s, peers, kLimit + 3);
    expectClosedInTime(peers, s);
}

// An upstream that sends header lines of one name without end is given up
// after the header line cap; one that drips its response head is given up
// within the limit, counted over the whole head.
TEST(networkLimitsE2E, relayGivesUpOnHostileUpstreams)
{
    struct upstreamCase {
        const char *what;
        int lineDelayMs;  // between header lines
        int byteDelayMs;  // between bytes within a line
        const char *logText;
        double within;
    };
    const upstreamCase cases[] = {
        {"endless header lines of one name", 2, 0, " Max HTTP header lines exceeded", 2.0},
        {"a response head dripped a byte at a time", 0, 300, " Timeout waiting for data (", kLimit + 1.5},
    };
    for (const upstreamCase &c : cases) {
        SCOPED_TRACE(c.what);
        double closedAfter = -1;
        fakeUpstream up([&](fakeUpstream &u, int fd, int, const std::string &) {
            const auto start = clock_type::now();
            const std::string line = "icy-repeat:again\r\n";
            std::string head = "HTTP/1.0 200 OK\r\n";
            size_t at = 0;
            while (u.pause(c.byteDelayMs ? c.byteDelayMs : c.lineDelayMs) && secondsSince(start) < 15) {
                if (drainClosed(fd)) {
                    closedAfter = secondsSince(start);
                    return;
                }
                if (at >= head.size()) {
                    head += line;
                }
                const size_t n = c.byteDelayMs ? 1 : head.size() - at;
                if (::send(fd, head.data() + at, n, MSG_NOSIGNAL) <= 0) {
                    closedAfter = secondsSince(start);
                    return;
                }
                at += n;
            }
        });
        testSupport::loopbackServer s(limited("streamid_1=1\nstreampath_1=/stream/1/\nstreamrelayurl_1=" + up.url("/") +
                                              "\nrelayconnectretries=1\nrelayreconnecttime=1\n"));
        ASSERT_SERVER_UP(s);
        ASSERT_TRUE(up.waitConnections(1, 5000)) << s.log();
        EXPECT_TRUE(s.logHas(c.logText, 16000)) << s.log();
        const auto deadline = clock_type::now() + milliseconds(3000);
        while (closedAfter < 0 && clock_type::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
        EXPECT_GE(closedAfter, 0) << s.log();
        EXPECT_LE(closedAfter, c.within) << s.log();
    }
}

// Out of descriptors, accepting pauses for a second at a time instead of
// spinning and logging without end; once descriptors are free again a new
// client is served, after one such pause at most.
TEST(networkLimitsE2E, fullDescriptorTablePausesAcceptingAndLogsLittle)
{
    testSupport::loopbackServer s(limited("", 64, 30));
    ASSERT_SERVER_UP(s);
    // A source keeps the network thread busy meanwhile, as on a live server.
    const int source = encoderSentAudio(s.port() + 1, 1000);
    ASSERT_GE(source, 0);
    std::atomic<bool> stopFeeding{false};
    std::thread feeder([&] {
        const std::string chunk(1000, '\x55');
        while (!stopFeeding && ::send(source, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0)
            std::this_thread::sleep_for(milliseconds(20));
    });
    std::vector<int> hogs;
    for (int i = 0; i < 80; ++i) {
        const int fd = testSupport::connectLoopback(s.port(), 300);
        if (fd >= 0) hogs.push_back(fd);
    }
    ASSERT_TRUE(s.logHas("Too many open files", 3000)) << s.log();
    const size_t before = occurrences(s.log(), "Could not call accept()");
    std::this_thread::sleep_for(milliseconds(3000));
    const size_t during = occurrences(s.log(), "Could not call accept()") - before;
    EXPECT_LE(during, 4u) << s.log().substr(0, 4000);

    for (int fd : hogs) ::close(fd);
    const int fd = testSupport::connectLoopback(s.port());
    ASSERT_GE(fd, 0);
    testSupport::sendAll(fd, "GET /robots.txt HTTP/1.0\r\n\r\n");
    // Generous: a server that stopped accepting for good never answers.
    const std::string answer = testSupport::recvFor(fd, 65536, 10000);
    ::close(fd);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
    stopFeeding = true;
    feeder.join();
    ::close(source);
}

// Connections a full listening queue dropped so far, as the kernel counts
// them in this process's network namespace; -1 when unknown.
long long listenDrops()
{
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.compare(0, 7, "TcpExt:") != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenDrops") return std::stoll(value);
    }
    return -1;
}

// A network namespace of the test's own (needs root), its loopback up, so
// that the kernel's counters count only this test's connections. The server
// started from here shares it.
bool privateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    ::close(fd);
    return up;
}

// Every player of a station reconnects at once: 2,000 connects within half
// a second all find room in the listening socket's queue, none dropped, and
// all are answered. (A dropped connect is tried again by its client a second
// later and would be answered all the same: the kernel's count shows it.)
TEST(networkLimitsE2E, aBurstOfConnectsIsServedWithoutDrops)
{
    ASSERT_TRUE(privateNetwork()) << "no network namespace of its own (needs root)";
    const long long dropsBefore = listenDrops();
    ASSERT_GE(dropsBefore, 0);
    testSupport::loopbackServer s(limited(""));
    ASSERT_SERVER_UP(s);
    const int kClients = 2000;
    struct client {
        int fd = -1;
        bool sent = false;
        std::string answer;
        bool finished = false;
    };
    std::vector<client> clients(kClients);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const auto start = clock_type::now();
    for (int i = 0; i < kClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        const int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << errno;
        clients[i].fd = fd;
        // 2,000 over about 0.4 s
        if (i % 100 == 99) std::this_thread::sleep_for(milliseconds(20));
    }

    const std::string request = "GET /robots.txt HTTP/1.0\r\n\r\n";
    int finished = 0;
    std::vector<pollfd> fds;
    // Generous: only a server that stops answering runs into it.
    while (finished < kClients && secondsSince(start) < 30.0) {
        fds.clear();
        std::vector<int> index;
        for (int i = 0; i < kClients; ++i) {
            if (clients[i].finished) continue;
            fds.push_back(pollfd{clients[i].fd, static_cast<short>(clients[i].sent ? POLLIN : POLLOUT), 0});
            index.push_back(i);
        }
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            client &c = clients[index[k]];
            if (!c.sent) {
                c.sent = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(request.size());
                if (!c.sent) {
                    c.finished = true;
                    ++finished;
                }
                continue;
            }
            char buf[4096];
            const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
            if (n > 0) {
                c.answer.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            c.finished = true;
            ++finished;
        }
    }
    int answered = 0;
    for (client &c : clients) {
        answered += c.answer.compare(0, 12, "HTTP/1.1 200") == 0 && c.finished;
        ::close(c.fd);
    }
    EXPECT_EQ(kClients, answered);
    EXPECT_EQ(listenDrops(), dropsBefore) << "connects the full listening queue dropped";
}
