// Reverse look-ups of new connections (`namelookups=1`) end to end: they
// never hold up the accept, whatever the name server does, and the name
// reaches the admin pages and the W3C log once the look-up has answered.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/audioTraffic.h"
#include "support/fakeNameServer.h"
#include "support/testSupport.h"

namespace {

using std::chrono::milliseconds;

// A server whose look-ups all go to `names`.
testSupport::loopbackServer::options settings(const testSupport::fakeNameServer &names)
{
    testSupport::loopbackServer::options o;
    o.extra = "cpucount=1\nmaxuser=600\nfixedbuffersize=65536\nnamelookups=1\n";
    o.nameServer = names.address();
    return o;
}

std::string adminPage(int port, const std::string &query)
{
    const int fd = testSupport::connectLoopback(port);
    if (fd < 0) return std::string();
    testSupport::sendAll(fd, "GET /admin.cgi?sid=1&pass=AdminPw&" + query + " HTTP/1.0\r\n\r\n");
    const std::string page = testSupport::recvFor(fd, 1 << 20, 3000);
    ::close(fd);
    return page;
}

bool eventually(const std::function<bool()> &condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

TEST(nameLookupsE2E, silentNameServerDelaysNoNewListener)
{
    testSupport::fakeNameServer silent(false);
    ASSERT_TRUE(silent.ok());
    testSupport::loopbackServer server(settings(silent));
    ASSERT_TRUE(server.up()) << server.log();
    testSupport::icyEncoder source(server.port() + 1, "Hunter2", "Upstream", 200);
    ASSERT_TRUE(source.loggedIn()) << server.log();

    testSupport::listenerSwarm players(server.port(), "/stream/1/");
    // A crowd arriving: a few connections under way at any time, not more
    // than the listening socket's short queue takes at once.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (players.size() < 500 && std::chrono::steady_clock::now() < giveUp) {
        if (players.starting() < 3) {
            ASSERT_TRUE(players.add()) << "player " << players.size();
        }
        players.pump(1);
    }
    players.pumpUntil([&] { return players.starting() == 0; }, 1000);
    players.pump(200);
    EXPECT_EQ(players.playing(), 500u);
    EXPECT_LE(players.slowestStartMs(), 1000);
    const std::vector<std::string> asked = silent.questions();
    EXPECT_GE(std::count(asked.begin(), asked.end(), "1.0.0.127.in-addr.arpa 12"), 500)
        << "every connection was looked up";
}

TEST(nameLookupsE2E, nameIsShownOnceKnownAndTheAddressUntilThen)
{
    testSupport::fakeNameServer names(true);
    names.addName("127.0.0.1", "player.example");
    names.setDelayMs(1200);
    ASSERT_TRUE(names.ok());
    testSupport::loopbackServer server(settings(names));
    ASSERT_TRUE(server.up()) << server.log();
    testSupport::icyEncoder source(server.port() + 1, "Hunter2");
    ASSERT_TRUE(source.loggedIn()) << server.log();

    testSupport::listenerSwarm early(server.port(), "/stream/1/");
    ASSERT_TRUE(early.add());
    ASSERT_TRUE(early.pumpUntilNewestPlays(1000));
    {
        // One that leaves before its answer comes.
        testSupport::listenerSwarm brief(server.port(), "/stream/1/");
        ASSERT_TRUE(brief.add("BriefPlayer/1.0"));
        ASSERT_TRUE(brief.pumpUntilNewestPlays(1000));
    }
    const std::string before = adminPage(server.port(), "mode=viewxml&page=3");
    EXPECT_NE(before.find("<HOSTNAME>127.0.0.1</HOSTNAME>"), std::string::npos) << before;

    ASSERT_TRUE(eventually(
        [&] {
            early.pump(20);
            return adminPage(server.port(), "mode=viewxml&page=3").find("<HOSTNAME>player.example</HOSTNAME>") !=
                   std::string::npos;
        },
        4000));
    const std::string listing = adminPage(server.port(), "");
    EXPECT_NE(listing.find("<tr><td>player.example</td>"), std::string::npos) << listing;
    // Bans and reservations still go by the address.
    EXPECT_NE(listing.find("&bandst=127.0.0.1&"), std::string::npos) << listing;

    // The access log line of each, written as it leaves.
    early.closeAll();
    const std::string w3c = server.dir().file("w3c.log");
    ASSERT_TRUE(eventually([&] { return testSupport::readFile(w3c).find("ExamplePlayer") != std::string::npos; }, 3000))
        << testSupport::readFile(w3c);
    const std::string lines = testSupport::readFile(w3c);
    EXPECT_NE(lines.find("127.0.0.1 127.0.0.1 "), std::string::npos) << lines;
    EXPECT_NE(lines.find("127.0.0.1 player.example "), std::string::npos) << lines;
    EXPECT_LT(lines.find("BriefPlayer"), lines.find("127.0.0.1 player.example ")) << lines;
}

} // namespace
