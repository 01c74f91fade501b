// What nothing on a clock looks for reaches the handlers it concerns at once
// on the real server: a kick, a source kicked, a source that leaves (the
// backup takes over) and one that comes back. Each is tried a few times; a
// handler that looked only now and then would be late in most of them.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/testSupport.h"

namespace {

using clock_type = std::chrono::steady_clock;

const char kHeaders[] = "icy-name:Wake FM\r\nicy-genre:Test\r\nicy-url:http://127.0.0.1/\r\n"
                        "icy-br:128\r\ncontent-type:audio/mpeg\r\n";

// A live source's pace: 1,600 bytes of `fill` every 100 ms, until stopped.
class feeder {
public:
    feeder(int fd, char fill) : m_thread([this, fd, fill] {
          const std::string piece(1600, fill);
          while (!m_stop && testSupport::sendAll(fd, piece)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      })
    {
    }
    ~feeder()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Reads what came, for at most `ms`; false once the peer closed.
bool drain(int fd, std::string &got, int ms)
{
    const auto end = clock_type::now() + std::chrono::milliseconds(ms);
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) return true;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        got.append(buffer, static_cast<size_t>(n));
    }
}

// Milliseconds from `since` until the peer closes (10 s at most).
double msUntilClosed(int fd, clock_type::time_point since)
{
    std::string ignored;
    const auto end = since + std::chrono::seconds(10);
    while (clock_type::now() < end && drain(fd, ignored, 20)) ignored.clear();
    return std::chrono::duration<double, std::milli>(clock_type::now() - since).count();
}

// Milliseconds from `since` until a byte of `wanted` arrives (10 s at most).
double msUntilByte(int fd, char wanted, clock_type::time_point since)
{
    const auto end = since + std::chrono::seconds(10);
    while (clock_type::now() < end) {
        std::string got;
        if (!drain(fd, got, 5)) break;
        if (got.find(wanted) != std::string::npos) break;
    }
    return std::chrono::duration<double, std::milli>(clock_type::now() - since).count();
}

// Milliseconds from `since` until the stream has no listener left (10 s at
// most): for a player that reads nothing, which would see the end of its
// connection only once it read what the kernel still held for it.
double msUntilNoListener(testSupport::loopbackServer &server, clock_type::time_point since)
{
    const auto end = since + std::chrono::seconds(10);
    while (clock_type::now() < end) {
        const std::string stats = server.get("/stats?sid=1");
        if (stats.find("<CURRENTLISTENERS>0</CURRENTLISTENERS>") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::duration<double, std::milli>(clock_type::now() - since).count();
}

std::string uidOfTheOneListener(testSupport::loopbackServer &server)
{
    const std::string list = server.admin("sid=1&pass=AdminPw&mode=viewxml&page=3");
    const size_t at = list.find("<UID>");
    if (at == std::string::npos) return "";
    return list.substr(at + 5, list.find("</UID>", at) - at - 5);
}

// Most tries within 100 ms, none late by the second a periodic look took.
void expectAtOnce(std::vector<double> ms, const char *what)
{
    std::sort(ms.begin(), ms.end());
    std::string all;
    for (double m : ms) all += std::to_string(static_cast<int>(m)) + " ";
    EXPECT_LE(ms[ms.size() / 2], 100.0) << what << ": " << all << "ms";
    EXPECT_LE(ms.back(), 400.0) << what << ": " << all << "ms";
}

} // namespace

TEST(wakeUpsE2E, aKickEndsAPlayerAtOnceWhateverItWaitsFor)
{
    testSupport::loopbackServer server("");
    ASSERT_SERVER_UP(server);
    const int src = server.legacySource(kHeaders);
    ASSERT_GE(src, 0);
    feeder live(src, 'L');
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<double> gathering, stalled;
    for (int round = 0; round < 10; ++round) {
        // Even rounds: a player that keeps up, so it gathers between sends.
        // Odd rounds: one that reads nothing, so it waits on its socket.
        const bool reads = round % 2 == 0;
        if (!reads) {
            // Too small a window to take what the ring has.
            const int player = server.player("/stream/1/");
            ASSERT_GE(player, 0);
            const int tiny = 1024;
            ::setsockopt(player, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            const std::string uid = uidOfTheOneListener(server);
            ASSERT_FALSE(uid.empty());
            const auto kicked = clock_type::now();
            server.admin("sid=1&pass=AdminPw&mode=kickdst&kickdst=" + uid);
            stalled.push_back(msUntilNoListener(server, kicked));
            server.hangUp(player);
            continue;
        }
        const int player = server.player("/stream/1/");
        ASSERT_GE(player, 0);
        std::string got;
        ASSERT_TRUE(drain(player, got, 700));
        const std::string uid = uidOfTheOneListener(server);
        ASSERT_FALSE(uid.empty());
        const auto kicked = clock_type::now();
        server.admin("sid=1&pass=AdminPw&mode=kickdst&kickdst=" + uid);
        gathering.push_back(msUntilClosed(player, kicked));
        server.hangUp(player);
    }
    expectAtOnce(gathering, "a kicked player that keeps up");
    expectAtOnce(stalled, "a kicked player that reads nothing");
}

TEST(wakeUpsE2E, aKickedSourceEndsAtOnce)
{
    testSupport::loopbackServer server("");
    ASSERT_SERVER_UP(server);
    std::vector<double> ms;
    for (int round = 0; round < 5; ++round) {
        const int src = server.legacySource(kHeaders);
        ASSERT_GE(src, 0);
        {
            feeder live(src, 'L');
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        // Between two pieces of audio: nothing on its socket wakes it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto kicked = clock_type::now();
        server.admin("sid=1&pass=AdminPw&mode=kicksrc");
        ms.push_back(msUntilClosed(src, kicked));
        server.hangUp(src);
        // The next encoder finds the stream free.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    expectAtOnce(ms, "a kicked source");
}

TEST(wakeUpsE2E, theBackupTakesOverAndTheLiveAudioComesBackAtOnce)
{
    testSupport::loopbackServer::options o;
    o.files["backup.mp3"] = std::string(2000, 'B');
    o.extra = "backupfile=backup.mp3\n";
    testSupport::loopbackServer server(o);
    ASSERT_SERVER_UP(server);

    int src = server.legacySource(kHeaders);
    ASSERT_GE(src, 0);
    int player = -1;
    std::vector<double> leaving, returning;
    for (int round = 0; round < 5; ++round) {
        {
            feeder live(src, round % 2 ? 'M' : 'L');
            if (player < 0) {
                const std::string header = server.firstHeader("/stream/1/", "", player);
                ASSERT_EQ(0u, header.find("ICY 200 OK")) << header;
            }
            std::string got;
            ASSERT_TRUE(drain(player, got, 700));
        }
        // The source goes: the backup's bytes follow at once.
        server.hangUp(src);
        leaving.push_back(msUntilByte(player, 'B', clock_type::now()));
        std::string got;
        ASSERT_TRUE(drain(player, got, 200));
        // Another comes: its bytes follow at once.
        src = server.legacySource(kHeaders);
        ASSERT_GE(src, 0);
        const char fill = round % 2 ? 'L' : 'M';
        const auto back = clock_type::now();
        feeder live(src, fill);
        returning.push_back(msUntilByte(player, fill, back));
    }
    expectAtOnce(leaving, "the backup after the source left");
    expectAtOnce(returning, "the live audio after the source came back");
}
