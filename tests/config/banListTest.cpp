/*
 * Checks the ban list of streams through its public calls: entries go in by hand or from a text
 * file, are matched against client addresses, and come out through get, remove or save. Two
 * helpers in front turn the appended output and the thrown refusals into values a test can
 * compare. File tests work in a temporary folder and often capture the log too, since the return
 * value of load or save does not tell which lines were skipped or why. The tests build lists of
 * their own except the last one, which touches the global list.
 */
#include "config/banList.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/uniFile.h"

#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

// get appends to what it is given, so starting from an empty vector leaves exactly the entries of
// this stream, in list order.
std::vector<banList::banEntry> entriesOf(banList &list, size_t sid) {
    std::vector<banList::banEntry> out;
    list.get(out, sid);
    return out;
}

// Gives the text of the refusal, or an empty string when add accepted the entry. The entry goes to
// stream 1, so a test can look there for leftovers; an exception not derived from
// std::runtime_error passes through and fails the test.
std::string addError(banList &list, const char *ip, int mask) {
    try {
        list.add(ip, mask, "", 1);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(banList, maskSelectsBitsOfTheLastOctet) {
    struct row {
        int mask;
        const char *client;
        bool banned;
    };
    // Address and client are compared after the mask is applied to the last octet. With 240, 32 to
    // 47 all give 32, while 31 gives 16 and 48 gives 48. Mask 0 makes any last octet equal, but
    // the first three octets must still match.
    const row rows[] = {
        {240, "10.0.0.31", false}, {240, "10.0.0.32", true}, {240, "10.0.0.47", true},
        {240, "10.0.0.48", false}, {240, "10.0.1.32", false}, {255, "10.0.0.32", true},
        {255, "10.0.0.33", false}, {0, "10.0.0.0", true},     {0, "10.0.0.255", true},
        {0, "10.0.1.0", false},    {0, "11.0.0.7", false},
    };
    for (const row &r : rows) {
        banList list;
        list.add("10.0.0.32", r.mask, "", 1);
        EXPECT_EQ(list.isBanned(r.client, 1), r.banned) << "mask " << r.mask << " client " << r.client;
    }
}

TEST(banList, streamIdsAreSeparateLists) {
    banList list;
    EXPECT_FALSE(list.isBanned("10.0.0.1", 0));
    list.add("10.0.0.1", 255, "", 2);
    EXPECT_TRUE(list.isBanned("10.0.0.1", 2));
    EXPECT_FALSE(list.isBanned("10.0.0.1", 1));
    EXPECT_FALSE(list.isBanned("10.0.0.1", 0));

    // Stream 0 is a list like the others, not one that applies to all streams: its entry does not
    // ban on stream 1.
    list.add("10.0.0.9", 255, "", 0);
    EXPECT_TRUE(list.isBanned("10.0.0.9", 0));
    EXPECT_FALSE(list.isBanned("10.0.0.9", 1));
    // Stream 2 has an entry by now, so a client text that is no address is compared with a filled
    // list and must come out as not banned, without an exception.
    EXPECT_FALSE(list.isBanned("not an address", 2));
}

TEST(banList, addRefusesBadAddressesAndMasks) {
    banList list;
    for (const char *ip : {"0.0.0.0", "255.255.255.255", "example.com", "", "10.1", "010.0.0.1", "0x0a.0.0.1",
                           "10.0.0.1 junk", "10.0.0.256", "::1"}) {
        EXPECT_EQ(addError(list, ip, 255), "Invalid IP") << ip;
    }
    // 256 and -1 lie just outside the accepted range of 0 to 255.
    EXPECT_EQ(addError(list, "10.0.0.1", 256), "Invalid mask");
    EXPECT_EQ(addError(list, "10.0.0.1", -1), "Invalid mask");
    EXPECT_EQ(addError(list, "bogus", 999), "Invalid IP"); // the address is tested first
    EXPECT_TRUE(entriesOf(list, 1).empty());
}

TEST(banList, addKeepsDuplicatesFindNeedsTheSameMask) {
    banList list;
    list.add("10.0.0.32", 240, "one", 1);
    list.add("10.0.0.32", 240, "two", 1);
    std::vector<banList::banEntry> e = entriesOf(list, 1);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].m_comment, "one");
    EXPECT_EQ(e[1].m_comment, "two");

    EXPECT_TRUE(list.find("10.0.0.40", 240, 1));
    EXPECT_FALSE(list.find("10.0.0.40", 255, 1));
    EXPECT_FALSE(list.find("10.0.0.40", 240, 2));

    std::vector<banList::banEntry> appended(1);
    list.get(appended, 1);
    EXPECT_EQ(appended.size(), 3u); // get appends, it does not empty first
}

TEST(banList, removeNeedsExactTextOrTakesTheWholeStream) {
    banList list;
    list.add("10.0.0.1", 255, "", 1);
    list.add("10.0.0.2", 255, "", 1);
    list.add("10.0.0.3", 240, "", 1);
    list.add("10.0.0.1", 255, "", 2);

    // The same address in numbers, but remove compares the text, so the extra zero makes it miss.
    // The next call has the right text and the wrong mask, which misses as well.
    EXPECT_FALSE(list.remove("10.0.0.01", 255, 1, false));
    EXPECT_FALSE(list.remove("10.0.0.3", 255, 1, false));
    EXPECT_TRUE(list.remove("10.0.0.3", 240, 1, false));
    EXPECT_EQ(entriesOf(list, 1).size(), 2u);

    list.add("10.0.0.4", 255, "", 1);
    // With the last argument true, address and mask select nothing and the whole stream is
    // emptied. A second call returns false because there is nothing left to remove, and stream 2
    // keeps its entry.
    EXPECT_TRUE(list.remove("", 0, 1, true));
    EXPECT_TRUE(entriesOf(list, 1).empty());
    EXPECT_FALSE(list.remove("", 0, 1, true));
    EXPECT_EQ(entriesOf(list, 2).size(), 1u);
}

TEST(banList, loadReadsFieldsAsTheyStand) {
    testSupport::tempDir dir;
    const std::string file = dir.file("x.ban");
    // The file starts with a UTF-8 byte order mark, which must not become part of the first
    // address. The literal is split after it because a hex escape would otherwise swallow the
    // digits of 10. The second line has outer blanks and a CRLF ending to be trimmed, and only its
    // first two semicolons separate fields.
    testSupport::writeFile(file, "\xEF\xBB\xBF"
                                 "10.0.0.1;255;first\n"
                                 "  10.0.0.2;abc;all of it; with semicolons  \r\n"
                                 "10.0.0.3;240;\n");
    banList list;
    testSupport::logCapture log;
    EXPECT_TRUE(list.load(file, 4));
    std::vector<banList::banEntry> e = entriesOf(list, 4);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].m_ip, "10.0.0.1");
    EXPECT_EQ(e[0].m_mask, 255);
    EXPECT_EQ(e[0].m_comment, "first");
    EXPECT_EQ(e[1].m_mask, 0); // a mask without digits bans the whole last octet
    EXPECT_EQ(e[1].m_comment, "all of it; with semicolons");
    EXPECT_EQ(e[2].m_comment, "");
    EXPECT_EQ(e[2].m_sid, 4u);
    EXPECT_TRUE(list.isBanned("10.0.0.200", 4));
    EXPECT_TRUE(log.hasLine('I', "[BAN] Banned 3 IP's (4)"));
}

TEST(banList, loadSkipsBadLinesAndKeepsGoing) {
    testSupport::tempDir dir;
    const std::string file = dir.file("x.ban");
    testSupport::writeFile(file, "10.0.0.1;255;a\n"
                                 "10.0.0.2;255;b\n"
                                 "\n"
                                 "10.0.0.4;255;d\n"
                                 "10.1;255;shorthand\n"
                                 "10.0.0.6;256;e\n"
                                 "10.0.0.7;99999999999999999999;f\n"
                                 "only;one semicolon is missing\n"
                                 "10.0.0.9;255;g\n");
    banList list;
    list.add("10.9.9.9", 255, "before", 1);
    testSupport::logCapture log;
    // False does not mean that nothing was loaded: the four good lines are in the list, behind the
    // entry that was there before.
    EXPECT_FALSE(list.load(file, 1));

    std::vector<banList::banEntry> e = entriesOf(list, 1);
    std::vector<std::string> ips;
    for (const banList::banEntry &b : e) ips.push_back(b.m_ip.toStdString());
    EXPECT_EQ(ips, (std::vector<std::string>{"10.9.9.9", "10.0.0.1", "10.0.0.2", "10.0.0.4", "10.0.0.9"}));

    const std::string bad = "[BAN] Parse error in ban file " + file + " line ";
    EXPECT_TRUE(log.hasLine('E', bad + "3"));
    EXPECT_TRUE(log.hasLine('E', bad + "8"));
    EXPECT_TRUE(log.hasLine('W', "[BAN] Line 5 of ban list has been ignored (bad IP)"));
    EXPECT_TRUE(log.hasLine('W', "[BAN] Line 6 of ban list has been ignored (bad MASK)"));
    EXPECT_TRUE(log.hasLine('W', "[BAN] Line 7 of ban list has been ignored (bad MASK)"));
    // The count is what this load added, 4, not the 5 entries the stream now holds.
    EXPECT_TRUE(log.hasLine('I', "[BAN] Banned 4 IP's (1)"));
}

TEST(banList, loadingTwiceAddsEachEntryOnce) {
    testSupport::tempDir dir;
    const std::string file = dir.file("x.ban");
    // Unlike add, load drops duplicates, both within one file and against entries already in the
    // list. The first load therefore reports 1 and the second 0.
    testSupport::writeFile(file, "10.0.0.1;255;a\n10.0.0.1;255;again\n");
    banList list;
    testSupport::logCapture log;
    EXPECT_TRUE(list.load(file, 1));
    EXPECT_TRUE(list.load(file, 1));
    EXPECT_EQ(entriesOf(list, 1).size(), 1u);
    EXPECT_TRUE(log.hasLine('I', "[BAN] Banned 1 IP (1)"));
    EXPECT_TRUE(log.hasLine('I', "[BAN] Banned 0 IP's (1)"));
}

TEST(banList, aLineMatchingTheSameClientsWithTheSameMaskIsADuplicate) {
    testSupport::tempDir dir;
    const std::string file = dir.file("x.ban");
    // Mask 0 compares only the first three octets: .2 and .9 ban the same
    // clients as .1; with mask 255 they are entries of their own.
    testSupport::writeFile(file, "10.0.0.1;0;a\n10.0.0.2;0;b\n10.0.0.2;255;c\n10.0.0.9;255;d\n10.0.1.9;0;e\n");
    banList list;
    testSupport::logCapture log;
    EXPECT_TRUE(list.load(file, 1));
    std::vector<std::string> comments;
    for (const banList::banEntry &e : entriesOf(list, 1)) comments.push_back(e.m_comment.toStdString());
    // The comments show which lines survived. Only b is dropped; c stays although a already bans
    // that client, because the masks differ, and e stays because its third octet is another one.
    EXPECT_EQ(comments, (std::vector<std::string>{"a", "c", "d", "e"}));
}

TEST(banList, missingFileAndEmptyName) {
    testSupport::tempDir dir;
    banList list;
    testSupport::logCapture log;
    // A missing file counts as success with no entries, whereas an empty file name is an error.
    EXPECT_TRUE(list.load(dir.file("absent.ban"), 1));
    EXPECT_FALSE(list.load("", 3));
    EXPECT_TRUE(entriesOf(list, 1).empty());
    log.finish();
    std::vector<testSupport::logCapture::line> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u); // the missing file logs nothing
    EXPECT_EQ(lines[0].type, 'E');
    EXPECT_EQ(lines[0].text, "[BAN] No ban file (3)");
}

// A device, FIFO or folder never ends, never answers or is no list; a
// file past the size limit would fill the memory: each is refused with one
// line, and the save neither removes it nor writes the list over it.
TEST(banList, whatIsNoFileToReadIsLeftAlone) {
    testSupport::tempDir dir;
    const std::string fifo = dir.file("fifo.ban");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string folder = dir.file("folder.ban");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    const std::string big = dir.file("big.ban");
    testSupport::writeFile(big, "10.0.0.9;255;kept\n");
    // Growing the file to one byte past the limit keeps its valid first line, so a load that read
    // just the beginning would show up as an entry.
    ASSERT_EQ(0, ::truncate(big.c_str(), static_cast<off_t>(uniFile::kMaxTextFileSize) + 1));

    banList list;
    testSupport::logCapture log;
    for (const std::string &path : {fifo, folder}) {
        EXPECT_FALSE(list.load(path, 1));
        EXPECT_TRUE(list.save(path, 1)); // nothing to write, nothing removed
    }
    EXPECT_FALSE(list.load(big, 1));
    EXPECT_TRUE(entriesOf(list, 1).empty());
    // The list is still empty here, a case in which save normally removes the file. The oversized
    // file makes it fail instead, and the second save, with an entry to write, must fail the same
    // way.
    EXPECT_FALSE(list.save(big, 1));
    list.add("10.0.0.1", 255, "", 1);
    EXPECT_FALSE(list.save(big, 1));
    struct stat st {};
    EXPECT_EQ(0, ::stat(fifo.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0, ::stat(folder.c_str(), &st));
    ASSERT_EQ(0, ::stat(big.c_str(), &st));
    EXPECT_EQ(static_cast<size_t>(st.st_size), uniFile::kMaxTextFileSize + 1);
    EXPECT_EQ(testSupport::readFile(big).substr(0, 18), "10.0.0.9;255;kept\n");

    log.finish();
    std::vector<std::string> errors;
    for (const auto &line : log.lines())
        if (line.type == 'E') errors.push_back(line.text);
    // The limit is written out as the log prints it, 16 * 1024 * 1024, so a change of
    // uniFile::kMaxTextFileSize needs a change here too.
    const std::string tooLarge = " as it is larger than 16777216 bytes";
    const std::vector<std::string> expected = {
        "[BAN] Could not read ban file `" + fifo + "' as it is not a regular file (1)",
        "[BAN] Could not read ban file `" + folder + "' as it is not a regular file (1)",
        "[BAN] Could not read ban file `" + big + "'" + tooLarge + " (1)",
        "[BAN] Could not open ban file `" + big + "' for writing (1)" + tooLarge,
        "[BAN] Could not open ban file `" + big + "' for writing (1)" + tooLarge,
    };
    EXPECT_EQ(errors, expected);
}

TEST(banList, saveWritesOneStreamAndRemovesEmptyFiles) {
    testSupport::tempDir dir;
    const std::string file = dir.file("x.ban");
    banList list;
    list.add("10.0.0.1", 255, "one", 1);
    list.add("10.0.0.2", 0, "x;y", 1);
    list.add("10.0.0.3", 255, "other stream", 2);
    ASSERT_TRUE(list.save(file, 1));
    // The semicolon in the comment is written unescaped. It survives the reload below because load
    // leaves everything after the second separator in the comment.
    EXPECT_EQ(testSupport::readFile(file), "10.0.0.1;255;one\n10.0.0.2;0;x;y\n");

    banList reread;
    ASSERT_TRUE(reread.load(file, 1));
    std::vector<banList::banEntry> e = entriesOf(reread, 1);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].m_comment, "x;y");

    // A stream without entries leaves no file, also where one was before.
    ASSERT_TRUE(list.save(file, 7));
    EXPECT_FALSE(testSupport::fileExists(file));
}

TEST(banList, saveToAnUnwritablePlaceFails) {
    testSupport::tempDir dir;
    // The parent folders do not exist, and save reports that it cannot open the file instead of
    // creating them.
    const std::string file = dir.file("no/such/dir.ban");
    banList list;
    list.add("10.0.0.1", 255, "", 1);
    testSupport::logCapture log;
    EXPECT_FALSE(list.save(file, 1));
    EXPECT_TRUE(log.hasLine('E', "[BAN] Could not open ban file `" + file + "' for writing (1)"));
}

TEST(banList, saveReportsAFullDisk) {
    // On Linux /dev/full can be opened but every write to it fails with "no space left", so this
    // reaches the write error and not the open error of the test above.
    if (!testSupport::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    banList list;
    list.add("10.0.0.1", 255, "", 1);
    testSupport::logCapture log;
    EXPECT_FALSE(list.save("/dev/full", 1));
    EXPECT_TRUE(log.hasLine('E', "[BAN] I/O error writing ban file"));
}

TEST(banList, globalInstanceExists) {
    // This list is shared by the whole process, so the test uses a stream number of its own and
    // empties it again at the end.
    gBanList.add("10.200.0.1", 255, "", 99);
    EXPECT_TRUE(gBanList.isBanned("10.200.0.1", 99));
    EXPECT_TRUE(gBanList.remove("", 0, 99, true));
}
