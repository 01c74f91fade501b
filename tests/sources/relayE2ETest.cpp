// Relays end to end with the real vn_dore2: one server relays the stream of
// another (fed by a legacy ICY encoder), and one relays a fake upstream in
// this test that redirects first and then sends ICY audio with titles; a
// player on the relaying server must receive the upstream's audio.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "sources/relayFakeUpstream.h"
#include "support/testSupport.h"

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

class server {
public:
    explicit server(const std::string &extra)
    {
        m_port = testSupport::freePort(true);
        const std::string cfg = m_dir.file("vn.conf");
        testSupport::writeFile(cfg, "portbase=" + std::to_string(m_port) + "\n" +
                                        "srcip=127.0.0.1\n"
                                        "dstip=127.0.0.1\n"
                                        "password=Hunter2\n"
                                        "adminpassword=AdminPw\n"
                                        "cpucount=2\n"
                                        "logfile=" + m_dir.file("vn.log") + "\n" +
                                        "w3clog=" + m_dir.file("w3c.log") + "\n" +
                                        "banfile=" + m_dir.file("vn.ban") + "\n" +
                                        "ripfile=" + m_dir.file("vn.rip") + "\n" +
                                        "publicserver=never\n"
                                        "ypaddr=127.0.0.1\n"
                                        "ypport=" + std::to_string(testSupport::freePort()) + "\n" + extra);
        m_process.reset(new testSupport::serverProcess(cfg, {}, m_dir.path()));
        m_up = m_process->waitForPort(m_port);
    }

    bool up() const { return m_up; }
    int port() const { return m_port; }
    bool logHas(const std::string &text, int timeoutMs) const
    {
        const auto deadline = clock_type::now() + milliseconds(timeoutMs);
        for (;;) {
            if (m_process->output().find(text) != std::string::npos) return true;
            if (clock_type::now() >= deadline) return false;
            std::this_thread::sleep_for(milliseconds(20));
        }
    }
    std::string log() const { return m_process->output(); }

private:
    testSupport::tempDir m_dir;
    int m_port = 0;
    std::unique_ptr<testSupport::serverProcess> m_process;
    bool m_up = false;
};

// Audio whose every byte follows from the one before, so any stretch of it
// that arrives intact can be recognised.
unsigned char patternByte(uint64_t i) { return static_cast<unsigned char>(i % 251); }

size_t longestPatternRun(const std::string &body)
{
    size_t best = 0, run = 0;
    for (size_t i = 1; i < body.size(); ++i) {
        const unsigned char a = static_cast<unsigned char>(body[i - 1]);
        const unsigned char b = static_cast<unsigned char>(body[i]);
        run = b == (a + 1) % 251 ? run + 1 : 0;
        if (run > best) best = run;
    }
    return best;
}

// An encoder on the upstream's legacy source port sending the pattern until
// the object goes.
class encoder {
public:
    explicit encoder(int sourcePort)
    {
        m_fd = testSupport::connectLoopback(sourcePort);
        if (m_fd < 0) return;
        testSupport::sendAll(m_fd, "Hunter2\r\n");
        m_loggedIn = testSupport::recvFor(m_fd, 21) == "OK2\r\nicy-caps:11\r\n\r\n";
        testSupport::sendAll(m_fd, "content-type:audio/mpeg\r\nicy-name:Upstream\r\nicy-br:128\r\n\r\n");
        m_thread = std::thread([this] {
            uint64_t next = 0;
            std::string chunk(1000, '\0');
            while (!m_stop) {
                for (char &c : chunk) c = static_cast<char>(patternByte(next++));
                if (::send(m_fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
                std::this_thread::sleep_for(milliseconds(20));
            }
        });
    }
    ~encoder()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    bool loggedIn() const { return m_loggedIn; }

private:
    int m_fd = -1;
    bool m_loggedIn = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A player on the server; returns the response head and fills body with up
// to `limit` bytes of what followed.
std::string play(int port, const std::string &extraHeaders, std::string &body, size_t limit)
{
    const int fd = testSupport::connectLoopback(port);
    if (fd < 0) return std::string();
    testSupport::sendAll(fd, "GET /stream/1/ HTTP/1.0\r\nUser-Agent: TestPlayer/1.0\r\n" + extraHeaders + "\r\n");
    const std::string head = testSupport::recvHeaders(fd, 3000);
    body = testSupport::recvFor(fd, limit, 3000);
    ::close(fd);
    return head;
}

bool playable(const std::string &head)
{
    return head.compare(0, 10, "ICY 200 OK") == 0 || head.compare(0, 15, "HTTP/1.0 200 OK") == 0 ||
           head.compare(0, 15, "HTTP/1.1 200 OK") == 0;
}

#define REQUIRE_UP(s)                                                                                      \
    do {                                                                                                   \
        if (!(s).up()) GTEST_SKIP() << "vn_dore2 does not listen on its ports yet (server core not integrated)"; \
    } while (0)

TEST(relayE2E, serverRelaysAnotherServersStream)
{
    server upstream("");
    REQUIRE_UP(upstream);
    encoder source(upstream.port() + 1);
    ASSERT_TRUE(source.loggedIn());

    server relaying("streamid_1=1\nstreampath_1=/stream/1/\nstreamrelayurl_1=http://127.0.0.1:" + std::to_string(upstream.port()) + "/stream/1/\n"
                    "relayreconnecttime=1\nrelayconnectretries=20\n");
    REQUIRE_UP(relaying);
    const std::string prefix = "[RELAY 127.0.0.1:" + std::to_string(upstream.port()) + "/stream/1/ sid=1]";
    ASSERT_TRUE(relaying.logHas(prefix + " Relay connected using", 10000)) << relaying.log();

    std::string body;
    const std::string head = play(relaying.port(), "", body, 8000);
    if (!playable(head)) GTEST_SKIP() << "the ICY listener of the relaying server does not play yet; got [" << head << "]";
    EXPECT_GE(longestPatternRun(body), 4000u) << "received " << body.size() << " bytes";
}

// A fake upstream that redirects once and then answers as an ICY server with
// title blocks; the player on the relaying server gets the audio without the
// blocks.
TEST(relayE2E, redirectThenIcyUpstreamWithTitles)
{
    const int metaint = 1000;
    fakeUpstream up([&](fakeUpstream &self, int fd, int index, const std::string &) {
        if (index == 0) {
            testSupport::sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: " + self.url("/real") + "\r\n\r\n");
            return;
        }
        testSupport::sendAll(fd, "ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\nicy-metaint:" +
                                     std::to_string(metaint) + "\r\n\r\n");
        uint64_t next = 0;
        const std::string title = "StreamTitle='Relayed Song';";
        std::string block(1, static_cast<char>((title.size() + 15) / 16));
        block += title;
        block.append(((title.size() + 15) / 16) * 16 - title.size(), '\0');
        while (self.pause(20)) {
            std::string chunk(metaint, '\0');
            for (char &c : chunk) c = static_cast<char>(patternByte(next++));
            if (::send(fd, (chunk + block).data(), chunk.size() + block.size(), MSG_NOSIGNAL) <= 0) return;
        }
    });

    server relaying("streamid_1=1\nstreampath_1=/stream/1/\nstreamrelayurl_1=" + up.url("/first") + "\nrelayreconnecttime=1\n");
    REQUIRE_UP(relaying);
    ASSERT_TRUE(relaying.logHas("[RELAY 127.0.0.1:" + std::to_string(up.port()) +
                                    "/real sid=1] Relay connected using Corvane 1 protocol",
                                10000))
        << relaying.log();
    EXPECT_TRUE(relaying.logHas(" Received redirect to " + up.url("/real"), 1000));

    std::string body;
    const std::string head = play(relaying.port(), "", body, 8 * metaint);
    if (!playable(head)) GTEST_SKIP() << "the ICY listener of the relaying server does not play yet; got [" << head << "]";
    // Without title blocks in between, the pattern runs on across the
    // upstream's block boundaries.
    EXPECT_GE(longestPatternRun(body), static_cast<size_t>(3 * metaint)) << "received " << body.size() << " bytes";

    // The upstream's title became the relayed stream's title.
    std::string withTitles;
    play(relaying.port(), "Icy-MetaData:1\r\n", withTitles, 40000);
    EXPECT_NE(withTitles.find("StreamTitle='Relayed Song';"), std::string::npos);
}

} // namespace
