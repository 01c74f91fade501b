// Relays end to end with the real vn_dore2: one server relays the stream of
// another (fed by a legacy ICY encoder), and one relays a fake upstream in
// this test that redirects first and then sends ICY audio with titles; a
// player on the relaying server must receive the upstream's audio.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sources/relayFakeUpstream.h"
#include "support/audioTraffic.h"
#include "support/fakeNameServer.h"
#include "support/testSupport.h"

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

using server = testSupport::loopbackServer;
using testSupport::patternByte;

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
class encoder : public testSupport::icyEncoder {
public:
    explicit encoder(int sourcePort) : icyEncoder(sourcePort, "Hunter2") {}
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

// The icy-name line of a response head, or "" when there is none.
std::string stationName(const std::string &head)
{
    const size_t at = head.find("\r\nicy-name:");
    if (at == std::string::npos) return std::string();
    const size_t from = at + 11;
    return head.substr(from, head.find("\r\n", from) - from);
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(relayE2E, serverRelaysAnotherServersStream)
{
    // The stream ends with its source, so the relay's upstream connection
    // ends too.
    server upstream("autodumpusers=1\n");
    ASSERT_SERVER_UP(upstream);
    std::unique_ptr<encoder> source(new encoder(upstream.port() + 1));
    ASSERT_TRUE(source->loggedIn());

    server relaying("streamid_1=1\nstreampath_1=/stream/1/\nstreamrelayurl_1=http://127.0.0.1:" + std::to_string(upstream.port()) + "/stream/1/\n"
                    "relayreconnecttime=1\nrelayconnectretries=20\n");
    ASSERT_SERVER_UP(relaying);
    const std::string prefix = "[RELAY 127.0.0.1:" + std::to_string(upstream.port()) + "/stream/1/ sid=1]";
    // A server of this kind answers another with Quavera 2.1 messages.
    const std::string connected = prefix + " Relay connected using Corvane 2 protocol";
    ASSERT_TRUE(relaying.logHas(connected, 10000)) << relaying.log() << upstream.log();

    std::string body;
    const std::string head = play(relaying.port(), "", body, 8000);
    ASSERT_TRUE(playable(head)) << "the relaying server did not play; got [" << head << "]";
    EXPECT_GE(longestPatternRun(body), 4000u) << "received " << body.size() << " bytes";
    std::string originBody;
    const std::string originHead = play(upstream.port(), "", originBody, 8000);
    EXPECT_EQ(stationName(originHead), "Upstream") << originHead;
    EXPECT_EQ(stationName(head), stationName(originHead)) << head;
    EXPECT_GE(longestPatternRun(originBody), 4000u);

    // The origin's source stops: the relay lets its stream go and tries
    // again until a new source is there.
    source.reset();
    EXPECT_TRUE(relaying.logHas(prefix + " Corvane 2 relay disconnected", 5000)) << relaying.log() << upstream.log();
    source.reset(new encoder(upstream.port() + 1));
    ASSERT_TRUE(source->loggedIn());
    const auto deadline = clock_type::now() + milliseconds(10000);
    while (occurrences(relaying.log(), connected) < 2 && clock_type::now() < deadline)
        std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(occurrences(relaying.log(), connected), 2u) << relaying.log();
    const std::string again = play(relaying.port(), "", body, 8000);
    EXPECT_TRUE(playable(again)) << again;
    EXPECT_GE(longestPatternRun(body), 4000u) << "received " << body.size() << " bytes after reconnecting";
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
    ASSERT_SERVER_UP(relaying);
    ASSERT_TRUE(relaying.logHas("[RELAY 127.0.0.1:" + std::to_string(up.port()) +
                                    "/real sid=1] Relay connected using Corvane 1 protocol",
                                10000))
        << relaying.log();
    EXPECT_TRUE(relaying.logHas(" Received redirect to " + up.url("/real"), 1000));

    std::string body;
    const std::string head = play(relaying.port(), "", body, 8 * metaint);
    ASSERT_TRUE(playable(head)) << "the relaying server did not play; got [" << head << "]";
    // Without title blocks in between, the pattern runs on across the
    // upstream's block boundaries.
    EXPECT_GE(longestPatternRun(body), static_cast<size_t>(3 * metaint)) << "received " << body.size() << " bytes";

    // The upstream's title became the relayed stream's title.
    std::string withTitles;
    play(relaying.port(), "Icy-MetaData:1\r\n", withTitles, 40000);
    EXPECT_NE(withTitles.find("StreamTitle='Relayed Song';"), std::string::npos);
    const int page = testSupport::connectLoopback(relaying.port());
    ASSERT_GE(page, 0);
    testSupport::sendAll(page, "GET /currentsong?sid=1 HTTP/1.0\r\n\r\n");
    const std::string current = testSupport::recvFor(page, 65536, 3000);
    ::close(page);
    EXPECT_NE(current.find("\r\n\r\nRelayed Song"), std::string::npos) << current;
}

// ---------------------------------------------------------------- Icecast

// Icecast, a server of another kind, run from a config this test writes; it
// refuses to run as root, so it becomes nobody and gets a folder it may
// write to. Stopped when the object goes.
class icecast {
public:
    // relayFrom: a port of vn_dore2 whose /stream/1/ Icecast pulls as
    // /fromvn (0: none).
    explicit icecast(int relayFrom)
    {
        ::chmod(m_dir.path().c_str(), 0777);
        // A port another test's server took since it was found free makes
        // Icecast give up: it is tried again on a fresh one.
        for (int attempt = 0; attempt < 3 && !m_up; ++attempt) start(relayFrom);
    }
    ~icecast()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool up() const { return m_up; }
    int port() const { return m_port; }
    std::string errorLog() const { return testSupport::readFile(m_dir.file("error.log")); }

private:
    void start(int relayFrom)
    {
        m_port = testSupport::freePort();
        std::string relay;
        if (relayFrom)
            relay = "<relay><server>127.0.0.1</server><port>" + std::to_string(relayFrom) +
                    "</port><mount>/stream/1/</mount><local-mount>/fromvn</local-mount><on-demand>0</on-demand>"
                    "</relay>";
        const std::string cfg = m_dir.file("icecast.xml");
        testSupport::writeFile(
            cfg, "<icecast><limits><sources>4</sources></limits><authentication>"
                 "<source-password>icesrc</source-password><relay-password>icerelay</relay-password>"
                 "<admin-user>admin</admin-user><admin-password>iceadmin</admin-password></authentication>"
                 "<hostname>127.0.0.1</hostname><listen-socket><port>" + std::to_string(m_port) +
                 "</port><bind-address>127.0.0.1</bind-address></listen-socket>" + relay +
                 "<paths><basedir>/usr/share/icecast2</basedir><logdir>" + m_dir.path() +
                 "</logdir><webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin"
                 "</adminroot></paths><logging><errorlog>error.log</errorlog><accesslog>access.log</accesslog>"
                 "<loglevel>3</loglevel></logging><security><chroot>0</chroot><changeowner><user>nobody</user>"
                 "<group>nogroup</group></changeowner></security></icecast>\n");
        m_pid = ::fork();
        if (m_pid == 0) {
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            if (::close_range(3, ~0U, 0) != 0)
                for (int fd = 3; fd < 65536; ++fd) ::close(fd);
            ::execlp("icecast2", "icecast2", "-c", cfg.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // Its own socket, not just any that answers on the port.
        for (int i = 0; i < 200 && !m_up; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            if (testSupport::listensOn(m_pid, m_port)) m_up = true;
            else std::this_thread::sleep_for(milliseconds(50));
        }
        if (!m_up) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    testSupport::tempDir m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
    bool m_up = false;
};

// A source on an Icecast mount sending the pattern until the object goes.
class icecastSource {
public:
    icecastSource(int port, const std::string &mount)
    {
        m_fd = testSupport::connectLoopback(port);
        if (m_fd < 0) return;
        testSupport::sendAll(m_fd, "PUT " + mount + " HTTP/1.1\r\nHost:127.0.0.1\r\n"
                                   "Authorization: Basic c291cmNlOmljZXNyYw==\r\n" // source:icesrc
                                   "Content-Type: audio/mpeg\r\nIce-Name: Ice FM\r\n"
                                   "Expect: 100-continue\r\n\r\n");
        m_accepted = testSupport::recvHeaders(m_fd).find(" 100 Continue") != std::string::npos;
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
    ~icecastSource()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    bool accepted() const { return m_accepted; }

private:
    int m_fd = -1;
    bool m_accepted = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Bytes of an HTTP stream from any server, after its response head.
std::string fetch(int port, const std::string &path, size_t limit)
{
    const int fd = testSupport::connectLoopback(port);
    if (fd < 0) return std::string();
    testSupport::sendAll(fd, "GET " + path + " HTTP/1.0\r\nUser-Agent: TestPlayer/1.0\r\n\r\n");
    testSupport::recvHeaders(fd, 3000);
    const std::string body = testSupport::recvFor(fd, limit, 3000);
    ::close(fd);
    return body;
}

TEST(relayE2E, icecastRelaysAndIsRelayed)
{
    NEED_PROGRAM("icecast2");
    // vn_dore2 with its own encoder, which Icecast relays.
    server origin("");
    ASSERT_SERVER_UP(origin);
    encoder source(origin.port() + 1);
    ASSERT_TRUE(source.loggedIn());

    icecast ice(origin.port());
    ASSERT_TRUE(ice.up()) << ice.errorLog();
    icecastSource iceSource(ice.port(), "/live.mp3");
    ASSERT_TRUE(iceSource.accepted()) << ice.errorLog();

    // vn_dore2 relaying the Icecast mount.
    server relaying("streamid_1=1\nstreampath_1=/stream/1/\nstreamrelayurl_1=http://127.0.0.1:" +
                    std::to_string(ice.port()) + "/live.mp3\nrelayreconnecttime=1\nrelayconnectretries=20\n");
    ASSERT_SERVER_UP(relaying);
    ASSERT_TRUE(relaying.logHas("/live.mp3 sid=1] Relay connected using Corvane 1 protocol", 10000))
        << relaying.log();
    std::string body;
    const std::string head = play(relaying.port(), "", body, 8000);
    ASSERT_TRUE(playable(head)) << head;
    EXPECT_NE(head.find("\r\nicy-name:Ice FM\r\n"), std::string::npos) << head;
    EXPECT_GE(longestPatternRun(body), 4000u) << "received " << body.size() << " bytes from the Icecast mount";

    // Icecast's relay of vn_dore2 plays the encoder's bytes.
    std::string relayed;
    const auto deadline = clock_type::now() + milliseconds(8000);
    while (longestPatternRun(relayed) < 4000 && clock_type::now() < deadline) {
        relayed = fetch(ice.port(), "/fromvn", 8000);
        if (longestPatternRun(relayed) < 4000) std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_GE(longestPatternRun(relayed), 4000u) << "received " << relayed.size() << " bytes; " << ice.errorLog();
}

// ---------------------------------------------------------------- silent name server

// The upstream's name goes to a name server that never answers: each
// attempt's look-up runs into the connect limit and is retried, while the
// players of another stream on the same (only) network thread go on
// receiving audio without a pause.
TEST(relayE2E, silentNameServerHoldsUpNoListener)
{
    testSupport::fakeNameServer silent(false);
    ASSERT_TRUE(silent.ok());
    server::options o;
    o.nameServer = silent.address();
    o.extra = "cpucount=1\nmaxuser=400\nfixedbuffersize=65536\nstreamid_2=2\nstreampath_2=/stream/2/\n"
              "streamrelayurl_2=http://upstream.example:8000/live\nstreamautodumpsourcetime_2=1\n"
              "relayreconnecttime=1\nrelayconnectretries=100\n";
    server relaying(o);
    ASSERT_SERVER_UP(relaying);
    encoder source(relaying.port() + 1);
    ASSERT_TRUE(source.loggedIn());

    testSupport::listenerSwarm players(relaying.port(), "/stream/1/");
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(players.add()) << "player " << i;
        ASSERT_TRUE(players.pumpUntilNewestPlays(3000)) << "player " << i << " did not play\n" << relaying.log();
    }
    // Two more attempts, however many went by while the players came: one
    // at least falls wholly inside the time measured.
    const std::string gaveUp = "[upstream.example:8000/live] Connect timeout";
    const size_t before = occurrences(relaying.log(), gaveUp);
    ASSERT_TRUE(players.pumpUntil([&] { return occurrences(relaying.log(), gaveUp) >= before + 2; }, 20000))
        << relaying.log();

    EXPECT_EQ(players.playing(), 200u);
    // A player at the live edge is sent what gathered every half second at
    // most; a look-up that held up the thread would stop it for the
    // seconds of the resolver's own time limit.
    EXPECT_LE(players.longestGapMs(), 2500);
    const size_t attempts = occurrences(relaying.log(), gaveUp);
    const std::vector<std::string> asked = silent.questions();
    EXPECT_GE(static_cast<size_t>(std::count(asked.begin(), asked.end(), "upstream.example 1")), attempts)
        << "one look-up per attempt";
}

} // namespace

// ---------------------------------------------------------------- title flood

// The page's body once it holds `text`, or the last body fetched when the
// time ran out.
std::string waitForPage(int port, const std::string &path, const std::string &text, int timeoutMs)
{
    const auto deadline = clock_type::now() + milliseconds(timeoutMs);
    std::string page;
    do {
        page = fetch(port, path, 65536);
        if (page.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(milliseconds(100));
    } while (clock_type::now() < deadline);
    return page;
}

// An upstream that sends one audio byte between titles: every title is an
// entry of the stream's title table, and with a ring of 64 KB the ring alone
// would let about 64,000 of them pile up. A player that joins afterwards
// starts a quarter of a ring back; with every title still there it would see
// a new one at each of its title blocks.
TEST(relayE2E, aTitleFloodLeavesTheTitleTableBounded)
{
    const int titles = 20000;
    std::atomic<bool> sent{false};
    fakeUpstream up([&](fakeUpstream &self, int fd, int, const std::string &) {
        testSupport::sendAll(fd, "ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\nicy-metaint:1\r\n\r\n");
        std::string batch;
        for (int i = 1; i <= titles; ++i) {
            std::string title = "StreamTitle='Flood " + std::to_string(i) + " ';";
            title.resize(32, '\0');
            batch += static_cast<char>(patternByte(static_cast<uint64_t>(i)));
            batch += static_cast<char>(2);
            batch += title;
            if (batch.size() >= 256 * 1024 || i == titles) {
                if (!testSupport::sendAll(fd, batch)) return;
                batch.clear();
            }
        }
        sent = true;
        // Then nothing, so the ring keeps what the flood left in it.
        while (self.pause(50)) {
        }
    });

    server relaying("streamid_1=1\nstreampath_1=/stream/1/\nstreamrelayurl_1=" + up.url("/") +
                    "\nbuffertype=0\nfixedbuffersize=65536\nmetainterval=256\n");
    ASSERT_SERVER_UP(relaying);
    const std::string last = "Flood " + std::to_string(titles) + " ";
    const std::string current = waitForPage(relaying.port(), "/currentsong?sid=1", last, 120000);
    ASSERT_TRUE(sent);
    ASSERT_NE(current.find(last), std::string::npos) << current.substr(0, 200) << relaying.log().substr(0, 4000);

    std::string body;
    const std::string head = play(relaying.port(), "Icy-MetaData:1\r\n", body, 64 * 1024);
    ASSERT_TRUE(playable(head)) << head;
    std::string audio;
    std::vector<std::string> seen;
    testSupport::splitIcy(body, 256, audio, seen);
    ASSERT_FALSE(seen.empty()) << "received " << body.size() << " bytes";
    // The title in force for the ring's oldest bytes and the newest
    // thousand or so: the table holds nothing in between.
    EXPECT_LE(seen.size(), 8u) << "distinct titles seen: " << seen.size();
}
