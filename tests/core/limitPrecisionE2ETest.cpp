// A one-second limit on the real server ends one second after the peer's
// last activity, wherever within a second of the wall clock that activity
// fell: limits count on the steady clock in milliseconds, so neither the
// turn of a second nor its rounding moves them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/testSupport.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Sleeps until the wall clock's second has gone `fraction` of the way.
void waitForPhase(double fraction)
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    const long target = static_cast<long>(fraction * 1000000);
    long wait = target - now.tv_usec;
    if (wait < 2000) wait += 1000000;
    std::this_thread::sleep_for(std::chrono::microseconds(wait));
}

// Seconds from `since` until the server closes the connection (5 s at most).
double secondsUntilClosed(int fd, clock_type::time_point since)
{
    char buffer[4096];
    const auto end = since + std::chrono::seconds(5);
    while (clock_type::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
    }
    return std::chrono::duration<double>(clock_type::now() - since).count();
}

void expectOneSecond(std::vector<double> seconds, const char *what)
{
    std::sort(seconds.begin(), seconds.end());
    std::string all;
    for (double s : seconds) all += std::to_string(s).substr(0, 5) + " ";
    // Never early; a tenth late at most, but for a loaded machine's odd one.
    EXPECT_GE(seconds.front(), 0.99) << what << ": " << all;
    EXPECT_LE(seconds[seconds.size() / 2], 1.1) << what << ": " << all;
    EXPECT_LE(seconds.back(), 1.3) << what << ": " << all;
}

} // namespace

TEST(limitPrecisionE2E, aOneSecondLimitEndsOneSecondAfterTheLastActivity)
{
    testSupport::loopbackServer server("autodumpsourcetime=1\n");
    ASSERT_SERVER_UP(server);

    // Players that connect at ten points of a second and then say nothing:
    // the first line must be whole within the limit of their arrival.
    std::vector<double> players;
    for (int phase = 0; phase < 10; ++phase) {
        waitForPhase(phase / 10.0 + 0.05);
        const auto since = clock_type::now();
        const int fd = server.open("GET /stream/1/ HT");
        ASSERT_GE(fd, 0);
        players.push_back(secondsUntilClosed(fd, since));
        server.hangUp(fd);
    }
    expectOneSecond(players, "a player that stops in its request line");

    // An encoder that stops at five points of a second: the stream's limit
    // counts from its last byte.
    std::vector<double> sources;
    for (int phase = 0; phase < 5; ++phase) {
        const int src = server.legacySource();
        ASSERT_GE(src, 0);
        waitForPhase(phase / 5.0 + 0.1);
        ASSERT_TRUE(testSupport::sendAll(src, std::string(417, 'a')));
        sources.push_back(secondsUntilClosed(src, clock_type::now()));
        server.hangUp(src);
    }
    expectOneSecond(sources, "an encoder that goes quiet");
}
