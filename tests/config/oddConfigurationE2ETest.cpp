// The real binary on configurations an operator may get wrong: includes and
// list files that are no files to read, ring sizes too small to play from,
// and a file of junk lines.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "support/audioTraffic.h"
#include "support/testSupport.h"

namespace {

// A file one byte past what the server reads, without writing 16 MiB.
void makeHugeFile(const std::string &path, const std::string &start)
{
    testSupport::writeFile(path, start);
    ASSERT_EQ(0, ::truncate(path.c_str(), (16 << 20) + 1));
}

} // namespace

// A device never ends and a FIFO waits for a writer: included, or named as
// a list, neither is read (the server listens and keeps its memory), each
// says so in one line, and the exit save removes none of them.
TEST(oddConfigurationE2E, filesThatAreNoFilesAreRefusedWithOneLine)
{
    testSupport::tempDir odd;
    const std::string fifo = odd.file("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string huge = odd.file("huge.conf");
    makeHugeFile(huge, "portbase=1\n");
    // A zero device of the test's own, so that nothing can happen to the
    // system's.
    const std::string zero = odd.file("zero");
    ASSERT_EQ(0, ::mknod(zero.c_str(), S_IFCHR | 0600, makedev(1, 5))) << "needs root";
    const std::string hugeRip = odd.file("huge.rip");
    makeHugeFile(hugeRip, "10.0.0.9\n");

    testSupport::loopbackServer server("include=" + zero + "\ninclude=" + fifo + "\ninclude=" + huge +
                                       "\nbanfile=" + zero + "\nripfile=" + hugeRip + "\nstreambanfile_2=" + fifo +
                                       "\nstreamid_2=2\nstreampassword_2=Two\n");
    ASSERT_SERVER_UP(server);
    const std::string notRegular = "' as it is not a regular file";
    EXPECT_TRUE(server.logHas("[BAN] Could not read ban file `" + zero + notRegular + " (0)")) << server.log();
    EXPECT_TRUE(server.logHas("[BAN] Could not read ban file `" + fifo + notRegular + " (2)")) << server.log();
    EXPECT_TRUE(server.logHas("[RIP] Could not read rip file `" + hugeRip + "' as it is larger than 16777216 bytes (0)"))
        << server.log();
    EXPECT_EQ(server.logCount("[CONFIG] Could not read `" + zero + notRegular), 1u) << server.log();
    EXPECT_EQ(server.logCount("[CONFIG] Could not read `" + fifo + notRegular), 1u) << server.log();
    // Read, the huge include would have moved the server to port 1.
    EXPECT_EQ(server.logCount("[CONFIG] Could not read `" + huge + "' as it is larger than 16777216 bytes"), 1u);

    EXPECT_EQ(server.stop(), 0);
    struct stat st {};
    ASSERT_EQ(0, ::stat(zero.c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(0, ::stat(fifo.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(0, ::stat(hugeRip.c_str(), &st));
    EXPECT_EQ(st.st_size, (16 << 20) + 1);
    EXPECT_EQ(testSupport::readFile(hugeRip).substr(0, 9), "10.0.0.9\n");
}

// A ring of 0 bytes (raised to 2) left every player with a reply head and
// no audio; the load now raises it to the smallest ring that plays and
// says so.
TEST(oddConfigurationE2E, aRingTooSmallToPlayFromIsRaisedAndLogged)
{
    for (const std::string option : {"fixedbuffersize", "bufferhardlimit"}) {
        SCOPED_TRACE(option);
        testSupport::loopbackServer server(option + "=0\n");
        ASSERT_SERVER_UP(server);
        EXPECT_TRUE(server.logHas("[CONFIG] `" + option + "' of 0 is too small for a listener's start; 65536 is used"))
            << server.log();
        testSupport::icyEncoder encoder(server.sourcePort(), "Hunter2");
        ASSERT_TRUE(encoder.loggedIn());
        testSupport::listenerSwarm players(server.port(), "/stream/1/");
        ASSERT_TRUE(players.add());
        EXPECT_TRUE(players.pumpUntilNewestPlays(5000)) << server.log();
    }
}

// 200,000 lines of unknown keys: the start lists a hundred and counts the
// rest, instead of keeping (and logging) a message for every line.
TEST(oddConfigurationE2E, aFileOfJunkLinesIsCountedNotKept)
{
    std::string junk;
    for (int i = 0; i < 200000; ++i) junk += "unknownkey" + std::to_string(i) + "=1\n";
    testSupport::loopbackServer server(junk);
    ASSERT_SERVER_UP(server);
    ASSERT_TRUE(server.logHas("more message(s) about the configuration were left out")) << server.log();
    EXPECT_EQ(server.logCount("[CONFIG] Invalid item on line "), 100u);
    EXPECT_TRUE(server.logHas("[CONFIG] 199900 more message(s) about the configuration were left out"));
}
