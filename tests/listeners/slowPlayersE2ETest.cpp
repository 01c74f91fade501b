// Players that take almost nothing, against the real server: the send limit
// counts from what each player really took, and the kernel holds only a
// little audio for each of them meanwhile.

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/audioTraffic.h"
#include "support/testSupport.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A player with a receive buffer far too small for the stream, as a stalled
// phone or a frozen player is; -1 when it could not connect.
int tinyPlayer(int port, int &localPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int tiny = 256;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    localPort = ntohs(a.sin_port);
    const std::string request = "GET /stream/1/ HTTP/1.0\r\nUser-Agent: ExamplePlayer/1.0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the kernel holds to send on each of the server's connections to the
// given client ports (the tx_queue of /proc/net/tcp), in bytes.
std::vector<long> serverSendQueues(int serverPort, const std::set<int> &clientPorts)
{
    std::vector<long> queues;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queuesText;
        fields >> slot >> local >> remote >> state >> queuesText;
        const int localPort = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        if (localPort != serverPort || !clientPorts.count(remotePort)) continue;
        queues.push_back(std::stol(queuesText.substr(0, queuesText.find(':')), nullptr, 16));
    }
    return queues;
}

int currentListeners(testSupport::loopbackServer &server)
{
    const std::string page = server.get("/stats?sid=1");
    const size_t at = page.find("<CURRENTLISTENERS>");
    if (at == std::string::npos) return -1;
    return std::atoi(page.c_str() + at + 18);
}

} // namespace

TEST(slowPlayersE2E, playersThatTakeNothingAreDroppedAtTheSendLimitAndHoldLittleInTheKernel)
{
    testSupport::loopbackServer server("autodumpsourcetime=5\nmaxuser=500\n");
    ASSERT_SERVER_UP(server);
    // 128 kbit/s, in 20 ms pieces.
    testSupport::icyEncoder encoder(server.sourcePort(), "Hunter2", "Slow Radio", 320);
    ASSERT_TRUE(encoder.loggedIn());
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const size_t kPlayers = 200;
    std::vector<int> players;
    std::set<int> ports;
    const auto firstConnect = clock_type::now();
    for (size_t i = 0; i < kPlayers; ++i) {
        int localPort = 0;
        const int fd = tinyPlayer(server.port(), localPort);
        ASSERT_GE(fd, 0);
        players.push_back(fd);
        ports.insert(localPort);
    }
    const auto lastConnect = clock_type::now();
    ASSERT_TRUE(server.logCount("client connection accepted", kPlayers, 5000) >= kPlayers) << server.log();

    // Each player reads a byte a second, which its tiny window never turns
    // into room for more: no progress after its first bytes.
    long largestQueue = 0;
    bool allThereBeforeTheLimit = true;
    auto nextRead = clock_type::now();
    int listening = static_cast<int>(kPlayers);
    while (clock_type::now() < lastConnect + std::chrono::milliseconds(7000)) {
        if (clock_type::now() >= nextRead) {
            for (int fd : players) {
                char byte;
                (void)::recv(fd, &byte, 1, MSG_DONTWAIT);
            }
            nextRead += std::chrono::seconds(1);
        }
        if (clock_type::now() > firstConnect + std::chrono::milliseconds(3000))
            for (long q : serverSendQueues(server.port(), ports)) largestQueue = std::max(largestQueue, q);
        listening = currentListeners(server);
        if (clock_type::now() < firstConnect + std::chrono::milliseconds(4800) && listening != int(kPlayers))
            allThereBeforeTheLimit = false;
        if (listening == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double gone = std::chrono::duration<double>(clock_type::now() - firstConnect).count();

    EXPECT_TRUE(allThereBeforeTheLimit) << "a player was dropped before its send limit";
    EXPECT_EQ(0, listening) << "players still listening " << gone << " s after they connected";
    // About 64 KiB: what the capped send queue takes with the kernel's own
    // share of it.
    EXPECT_LE(largestQueue, 70000) << "the kernel held " << largestQueue << " bytes for one player";
    EXPECT_GT(largestQueue, 0);
    for (int fd : players) ::close(fd);
}
