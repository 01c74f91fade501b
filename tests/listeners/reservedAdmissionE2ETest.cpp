// Reserved addresses against a full server, end to end: the real vn_dore2
// with maxuser=2, a legacy encoder feeding stream 1, two listeners from
// 127.0.0.2 and a newcomer from 127.0.0.1, whose address is in the global
// reserved list or in the list of stream 1. Whatever path the newcomer
// asks for stream 1 by, and whichever listener serves it, it is let in and
// one of the two others is kicked.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/testSupport.h"

namespace {

typedef std::chrono::steady_clock clock_type;

const char *const kPlayerAgent = "ExamplePlayer/1.0";
// The Quavera listener serves agents that say they speak the protocol.
const char *const kQuaveraAgent = "ExamplePlayer/1.0 Quavera/2.1";

enum class reservedIn { globalList, streamList };

class fullServer {
public:
    explicit fullServer(reservedIn list)
    {
        m_port = testSupport::freePort(true);
        std::string extra = "maxuser=2\nstreamid_1=1\n";
        if (list == reservedIn::globalList) {
            testSupport::writeFile(m_dir.file("vn.rip"), "127.0.0.1\n");
        } else {
            testSupport::writeFile(m_dir.file("stream1.rip"), "127.0.0.1\n");
            extra += "streamripfile_1=" + m_dir.file("stream1.rip") + "\n";
        }
        const std::string cfg = m_dir.file("vn.conf");
        testSupport::writeFile(cfg, testSupport::loopbackConfig(m_dir, m_port, "Hunter2", testSupport::freePort()) +
                                        extra);
        m_process.reset(new testSupport::serverProcess(cfg, {}, m_dir.path()));
        m_up = m_process->waitForPort(m_port + 1) && m_process->waitForPort(m_port) && startSource();
    }
    ~fullServer()
    {
        m_stop = true;
        if (m_feeder.joinable()) m_feeder.join();
        if (m_source >= 0) ::close(m_source);
    }
    bool up() const { return m_up; }
    std::string log() const { return m_process->output(); }

    // A player from `address` that sent its request; -1 when it could not
    // connect.
    int player(const char *address, const std::string &path, const char *agent) const
    {
        const int fd = testSupport::connectFrom(address, m_port);
        if (fd >= 0)
            testSupport::sendAll(fd, "GET " + path + " HTTP/1.0\r\nUser-Agent:" + agent + "\r\n\r\n");
        return fd;
    }

private:
    // A legacy encoder on stream 1, fed steadily so that listeners send and
    // so find out when they are kicked or their player left.
    bool startSource()
    {
        m_source = testSupport::legacySource(m_port + 1, "Hunter2",
                                             "icy-name:Reserved FM\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n");
        if (m_source < 0) return false;
        m_feeder = std::thread([this] {
            const std::string audio(2000, '\x55');
            while (!m_stop && testSupport::sendAll(m_source, audio))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        return true;
    }

    testSupport::tempDir m_dir;
    int m_port = 0;
    std::unique_ptr<testSupport::serverProcess> m_process;
    bool m_up = false;
    int m_source = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_feeder;
};

bool admitted(const std::string &header)
{
    return header.compare(0, 10, "ICY 200 OK") == 0 || header.compare(0, 15, "HTTP/1.1 200 OK") == 0;
}

// An ordinary listener on stream 1, let in once the listeners of an
// earlier case have left; -1 when none was within five seconds.
int ordinaryListener(const fullServer &server)
{
    const auto end = clock_type::now() + std::chrono::seconds(5);
    while (clock_type::now() < end) {
        const int fd = server.player("127.0.0.2", "/stream/1/", kPlayerAgent);
        if (fd < 0) return -1;
        if (admitted(testSupport::recvHeaders(fd))) return fd;
        ::close(fd);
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
        fullServer server(list);
        ASSERT_TRUE(server.up()) << server.log();
        for (const caseRow &row : cases) {
            SCOPED_TRACE(std::string(row.path) + " as " + row.agent);
            const int others[2] = {ordinaryListener(server), ordinaryListener(server)};
            ASSERT_GE(others[0], 0) << server.log();
            ASSERT_GE(others[1], 0) << server.log();

            const int newcomer = server.player("127.0.0.1", row.path, row.agent);
            ASSERT_GE(newcomer, 0);
            const std::string header = testSupport::recvHeaders(newcomer, 3000);
            EXPECT_TRUE(admitted(header)) << header;
            const int kicked = firstClosed(others, 5000);
            EXPECT_GE(kicked, 0) << "nobody made room for the reserved listener";
            if (kicked >= 0) {
                const int kept[2] = {others[1 - kicked], newcomer};
                EXPECT_EQ(firstClosed(kept, 300), -1) << "more than one listener ended";
            }
            ::close(newcomer);
            ::close(others[0]);
            ::close(others[1]);
        }
    }
}
