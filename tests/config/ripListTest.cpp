/*
 * Checks the list of addresses reserved per stream: how entries are matched, added and removed,
 * and how one stream's entries are read from and written to a text file. Lists are filled by add
 * or load and read back in order through ipsOf. A bad address makes add throw, while load and save
 * report failure by their result and a log line, which a logCapture made beforehand collects. Only
 * the last test touches the global list.
 */
#include "config/ripList.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

std::vector<std::string> ipsOf(ripList &list, size_t sid) {
    std::vector<ripList::ripEntry> entries;
    list.getEntries(entries, sid);
    std::vector<std::string> out;
    for (const ripList::ripEntry &e : entries) {
        EXPECT_EQ(e.m_sid, sid);
        out.push_back(e.m_ip.toStdString());
    }
    return out;
}

} // namespace

TEST(ripList, matchIsExactTextOfOneStream) {
    ripList list;
    EXPECT_FALSE(list.find("10.0.0.1", 1));
    list.add("10.0.0.1", 1);
    EXPECT_TRUE(list.find("10.0.0.1", 1));
    EXPECT_FALSE(list.find("10.0.0.1", 2));
    EXPECT_FALSE(list.find("10.0.0.1", 0));
    EXPECT_FALSE(list.find("10.0.0.01", 1));
    EXPECT_FALSE(list.find("10.0.0.2", 1));
}

TEST(ripList, addRefusesWhatIsNoUsableAddress) {
    ripList list;
    for (const char *ip : {"0.0.0.0", "255.255.255.255", "host.example", "", "10.1", "010.0.0.1",
                           "10.0.0.1 x"}) {
        try {
            list.add(ip, 1);
            ADD_FAILURE() << "accepted " << ip;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Invalid IP") << ip;
        }
    }
    EXPECT_TRUE(ipsOf(list, 1).empty());

    list.add("10.0.0.1", 1);
    list.add("10.0.0.1", 1);
    EXPECT_EQ(ipsOf(list, 1).size(), 2u); // add keeps duplicates
}

TEST(ripList, removeOneOrTheWholeStream) {
    ripList list;
    list.add("10.0.0.1", 1);
    list.add("10.0.0.2", 1);
    list.add("10.0.0.1", 1);
    list.add("10.0.0.1", 2);
    EXPECT_FALSE(list.remove("10.0.0.01", 1, false));
    EXPECT_TRUE(list.remove("10.0.0.1", 1, false));
    EXPECT_EQ(ipsOf(list, 1), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
    EXPECT_TRUE(list.remove("", 1, true));
    EXPECT_TRUE(ipsOf(list, 1).empty());
    EXPECT_FALSE(list.remove("", 1, true));
    EXPECT_EQ(ipsOf(list, 2).size(), 1u);
}

TEST(ripList, loadWarnsAboutBadLinesAndGoesOn) {
    testSupport::tempDir dir;
    const std::string file = dir.file("x.rip");
    // The byte order mark is a literal of its own because a hex escape takes all hex digits that
    // follow: joined, \xBF would swallow the 10 of the address.
    testSupport::writeFile(file, "\xEF\xBB\xBF"
                                 "10.0.0.1\n"
                                 "\n"
                                 "  10.0.0.2 \r\n"
                                 "not-an-ip\n"
                                 "10.0.0.1\n"
                                 "10.0.0.3");
    ripList list;
    list.add("10.9.9.9", 5);
    testSupport::logCapture log;
    EXPECT_TRUE(list.load(file, 5));
    EXPECT_EQ(ipsOf(list, 5), (std::vector<std::string>{"10.9.9.9", "10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_TRUE(log.hasLine('W', "[RIP] Line 2 of rip list has been ignored (bad IP)"));
    EXPECT_TRUE(log.hasLine('W', "[RIP] Line 4 of rip list has been ignored (bad IP)"));
    EXPECT_TRUE(log.hasLine('I', "[RIP] Reserved 3 IP's (5)"));
}

TEST(ripList, loadingTwiceAddsEachAddressOnce) {
    testSupport::tempDir dir;
    const std::string file = dir.file("x.rip");
    testSupport::writeFile(file, "10.0.0.1\n");
    ripList list;
    testSupport::logCapture log;
    EXPECT_TRUE(list.load(file, 1));
    EXPECT_TRUE(list.load(file, 1));
    EXPECT_EQ(ipsOf(list, 1).size(), 1u);
    EXPECT_TRUE(log.hasLine('I', "[RIP] Reserved 1 IP (1)"));
    EXPECT_TRUE(log.hasLine('I', "[RIP] Reserved 0 IP's (1)"));
}

// An absent file counts as success and logs nothing, while an empty name is an error, hence
// exactly one line.
TEST(ripList, missingFileAndEmptyName) {
    testSupport::tempDir dir;
    ripList list;
    testSupport::logCapture log;
    EXPECT_TRUE(list.load(dir.file("absent.rip"), 1));
    EXPECT_FALSE(list.load("", 2));
    log.finish();
    std::vector<testSupport::logCapture::line> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, 'E');
    EXPECT_EQ(lines[0].text, "[RIP] No rip file (2)");
}

// The same rule as the ban list's (the two share it): one line, and the
// FIFO is neither waited on nor removed by the save.
TEST(ripList, aFifoIsRefusedAndLeftAlone) {
    testSupport::tempDir dir;
    const std::string fifo = dir.file("fifo.rip");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    ripList list;
    testSupport::logCapture log;
    EXPECT_FALSE(list.load(fifo, 1));
    // The refused load left stream 1 empty, and saving an empty stream deletes a regular file; the
    // FIFO has to survive that very case.
    EXPECT_TRUE(list.save(fifo, 1));
    EXPECT_TRUE(testSupport::fileExists(fifo));
    EXPECT_TRUE(log.hasLine('E', "[RIP] Could not read rip file `" + fifo + "' as it is not a regular file (1)"));
}

TEST(ripList, saveRoundTripAndEmptyStream) {
    testSupport::tempDir dir;
    const std::string file = dir.file("x.rip");
    ripList list;
    list.add("10.0.0.1", 1);
    list.add("10.0.0.2", 1);
    list.add("10.0.0.3", 2);
    ASSERT_TRUE(list.save(file, 1));
    EXPECT_EQ(testSupport::readFile(file), "10.0.0.1\n10.0.0.2\n");

    ripList reread;
    ASSERT_TRUE(reread.load(file, 1));
    EXPECT_EQ(ipsOf(reread, 1), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

    // Stream 9 has no entries, so the save removes the file, although it holds what stream 1
    // wrote.
    ASSERT_TRUE(list.save(file, 9));
    EXPECT_FALSE(testSupport::fileExists(file));
}

TEST(ripList, saveFailuresAreReported) {
    testSupport::tempDir dir;
    const std::string file = dir.file("missing/dir.rip");
    ripList list;
    list.add("10.0.0.1", 1);
    testSupport::logCapture log;
    EXPECT_FALSE(list.save(file, 1));
    // This device opens but fails writes for lack of space, so it tests the failure after the
    // open; the path above fails at the open.
    if (testSupport::fileExists("/dev/full")) {
        EXPECT_FALSE(list.save("/dev/full", 1));
    }
    EXPECT_TRUE(log.hasLine('E', "[RIP] Could not open rip file `" + file + "' for writing (1)"));
}

// gRipList outlives the test, so the entry is removed again at the end.
TEST(ripList, globalInstanceExists) {
    gRipList.add("10.200.0.1", 99);
    EXPECT_TRUE(gRipList.find("10.200.0.1", 99));
    EXPECT_TRUE(gRipList.remove("", 99, true));
}
