// The configuration file parser, include and unique, the load's
// post-processing and the interactive chooser.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "runtime/uniFile.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

// Turns the config's own string type into std::string, so expectations compare and print plain
// text.
std::string txt(const uniString::utf8 &t)
{
    return t.toStdString();
}

// Keeps the order in which the config holds its messages. Tests that compare the whole vector
// therefore check text, order and number at once, and an extra message fails them just as a
// missing one does.
std::vector<std::string> messages(config &c)
{
    std::vector<std::string> out;
    for (const auto &m : c.deferredMessages()) out.push_back(txt(m));
    return out;
}

// Writes the text as main.conf into a fresh folder and loads it, all in the constructor. The
// outcome is kept in `result` instead of being asserted, so each test decides what to expect.
// `dir` is declared before `c` and so is destroyed after it, which keeps the folder's owner alive
// for as long as the config that was loaded from it.
struct loaded {
    testSupport::tempDir dir;
    config c;
    bool result = false;
    explicit loaded(const std::string &content)
    {
        testSupport::writeFile(dir.file("main.conf"), content);
        result = c.load(dir.file("main.conf"));
    }
};

// Each row is loaded into its own config, so no value leaks from one row to the next. Besides its
// own check, a row must load with success and without a message: a suffix on an option that takes
// none, such as portbase_3, has to be accepted silently.
TEST(configFile, assignmentLines)
{
    struct row {
        const char *content;
        std::function<bool(config &)> check;
    };
    const row rows[] = {
        {"PortBase = 9000\n", [](config &c) { return c.portBase() == 9000; }},
        {"portbase_3=9000\n", [](config &c) { return c.portBase() == 9000; }},
        {"portbase_-4=9001\n", [](config &c) { return c.portBase() == 9001; }},
        {"streammaxuser=10\n", [](config &c) { return c.streamMaxUser(1) == 10 && c.streamMaxUserIsSet(1); }},
        {"streammaxuser_3=10\n", [](config &c) { return c.streamMaxUser(3) == 10 && !c.streamMaxUserIsSet(1); }},
        {"streammaxuser _ 3 = 10\n", [](config &c) { return c.streamMaxUser(3) == 10; }},
        {"w3cenable=No\n", [](config &c) { return !c.w3cEnable(); }},
        {"riponly=YES\n", [](config &c) { return c.ripOnly(); }},
        {"allowrelay=no\nallowpublicrelay=nO\n", [](config &c) { return !c.allowRelay() && !c.allowPublicRelay(); }},
        {"logfile=/tmp/x.log\nlog=yes\n", [](config &c) { return !c.log(); }},
        {"streampath=/\n", [](config &c) { return c.streamPath(1).empty() && !c.streamPathIsSet(1); }},
        {"streampath=/live\n", [](config &c) { return c.streamPath(1) == "/live"; }},
        {"password = a=b \n", [](config &c) { return c.password() == "a=b"; }},
        {"password\r=crlf\r\n", [](config &c) { return c.password() == "=crlf"; }},
        {"unique=abc\nlogfile=/var/log/$.log\n", [](config &c) { return c.logFile() == "/var/log/abc.log"; }},
        {"logfile=/var/log/$.log\n", [](config &c) { return c.logFile() == "/var/log/$.log"; }},
        {"unique=a$b\nbanfile=$.ban\n", [](config &c) { return c.banFile() == "a$b.ban"; }},
        {"unique=u\npassword=$\n", [](config &c) { return c.password() == "$"; }},
        {"banfile=c:\\lists\\$.ban\n", [](config &c) { return c.banFile() == "c:/lists/$.ban"; }},
        {"streamdatadebug_2=1\n", [](config &c) { return c.streamDataDebug(); }},
        {"portbase=1\nportbase=2\n", [](config &c) { return c.portBase() == 2; }},
        {"relayserver=10.1.2.3\n", [](config &c) { return c.streamRelayUrl(1) == "http://10.1.2.3:80"; }},
        {"relayserver=http://10.1.2.3\nrelayport=:8002\nstreamrelayurl=http://x/\n",
         [](config &c) { return c.streamRelayUrl(1) == "http://10.1.2.3:8002"; }},
        {"relayport=8002\nrelayserver=10.1.2.3\n",
         [](config &c) { return c.streamRelayUrl(1) == "http://10.1.2.3:8002"; }},
        {"relayserver=\n", [](config &c) { return c.streamRelayUrl(1).empty() && !c.streamRelayUrlIsSet(1); }},
        {"\xEF\xBB\xBFportbase=9000\n", [](config &c) { return c.portBase() == 9000; }},
    };
    for (const row &r : rows) {
        loaded l(r.content);
        EXPECT_TRUE(l.result);
        // The row's text is printed on failure, since the line number is the same for all rows.
        EXPECT_TRUE(r.check(l.c)) << r.content;
        EXPECT_TRUE(l.c.deferredMessages().empty()) << r.content;
    }
}

TEST(configFile, badLinesAreReportedWithTheirPhysicalNumbers)
{
    loaded l("# comment\n"
             "   ; another\n"
             "[section]\n"
             "\n"
             "portbase 8000\n"
             "foo=1\n"
             "=value\n"
             "streampath_99999999999=/huge\n"
             "streampath_-1=/negative\n"
             "streampath_70000=/beyond\n"
             "password=still read\n");
    EXPECT_TRUE(l.result);
    const std::vector<std::string> expected = {
        "[CONFIG] Invalid statement on line 5", "[CONFIG] Invalid item on line 6",
        "[CONFIG] Invalid item on line 7",      "[CONFIG] Invalid item on line 8",
        "[CONFIG] Invalid item on line 9",      "[CONFIG] Invalid item on line 10",
    };
    EXPECT_EQ(messages(l.c), expected);
    EXPECT_EQ(txt(l.c.password()), "still read");
    // The option table holds pointers to member functions, hence the call through `.*`. A count of
    // zero shows that the refused suffixes, 70000 among them, left no stream entry behind.
    EXPECT_EQ((l.c.*l.c.optionTable().at("streampath").count)(), 0u);
    // Nothing a line held is repeated in a message.
    for (const std::string &m : messages(l.c)) EXPECT_EQ(m.find("still"), std::string::npos);
}

// The mark is skipped in front of an assignment, as a row of assignmentLines shows, but here it
// hides the `#`. The line is then taken as a statement without an equals sign and reported, while
// the line after it is read as usual.
TEST(configFile, byteOrderMarkBeforeACommentIsAStatement)
{
    loaded l("\xEF\xBB\xBF# a comment\nportbase=9000\n");
    EXPECT_EQ(messages(l.c), std::vector<std::string>{"[CONFIG] Invalid statement on line 1"});
    EXPECT_EQ(l.c.portBase(), 9000);
}

TEST(configFile, longLinesAreReadInPieces)
{
    // 4095 bytes of "password=xxx..." then 905 more that form line 2.
    std::string first = "password=" + std::string(4095 - 9, 'p');
    // 904 letters and the line end make the 905 bytes of the second piece.
    std::string rest = std::string(905 - 1, 'q') + "\n";
    loaded l(first + rest + "foo=1\n");
    // Dropping the 9 bytes of "password=" leaves the 4086 letters of the first piece; none of the
    // `q` letters may be joined to them.
    EXPECT_EQ(txt(l.c.password()), first.substr(9));
    EXPECT_EQ(messages(l.c), (std::vector<std::string>{"[CONFIG] Invalid statement on line 2",
                                                       "[CONFIG] Invalid item on line 3"}));
}

// A `unique` value belongs to the file that sets it. It neither reaches the files included from
// there nor flows back to the including file or on to the next match.
TEST(configFile, includeParsesEveryMatchAndKeepsUniquePerFile)
{
    testSupport::tempDir dir;
    // Here `$` becomes A. inc_b.conf sets no `unique`, so its `$` must stay although both A and M
    // were set in other files before.
    testSupport::writeFile(dir.file("inc_a.conf"), "unique=A\nstreamintrofile_2=$.mp3\nfoo=1\n");
    testSupport::writeFile(dir.file("inc_b.conf"), "streambackupfile_2=$.mp3\nportbase=9100\n");
    // introfile comes after both includes and must still see M. The second pattern matches no
    // file, which has to pass without a message.
    testSupport::writeFile(dir.file("main.conf"), "unique=M\ninclude=" + dir.path() +
                                                      "/inc_*.conf\ninclude=" + dir.path() +
                                                      "/none_*.conf\nintrofile=$.mp3\n");
    config c;
    EXPECT_TRUE(c.load(dir.file("main.conf")));
    EXPECT_EQ(txt(c.streamIntroFile(2)), "A.mp3");
    EXPECT_EQ(txt(c.streamBackupFile(2)), "$.mp3");
    EXPECT_EQ(c.portBase(), 9100);
    EXPECT_EQ(txt(c.introFile()), "M.mp3");
    // The include option itself keeps no text after the load.
    EXPECT_EQ((c.*c.optionTable().at("include").toText)(0), "");
    // The included file's own line number, and no file name.
    EXPECT_EQ(messages(c), std::vector<std::string>{"[CONFIG] Invalid item on line 3"});
    // Included files don't replace the name of the main file, which is the one a later rewrite
    // goes to.
    EXPECT_EQ(txt(c.confFile()), dir.file("main.conf"));
}

// A file that is already being read is not entered again; the include is dropped with one message
// and reading goes on below it. For a.conf: it opens b.conf, whose include of a.conf is skipped,
// then maxuser=7 is read, and back in a.conf streamid_1=1.
TEST(configFile, includeCyclesAreSkipped)
{
    testSupport::tempDir dir;
    testSupport::writeFile(dir.file("self.conf"), "portbase=9200\ninclude=" + dir.path() + "/self.conf\n");
    testSupport::writeFile(dir.file("a.conf"), "include=" + dir.path() + "/b.conf\nstreamid_1=1\n");
    testSupport::writeFile(dir.file("b.conf"), "include=" + dir.path() + "/a.conf\nmaxuser=7\n");
    {
        config c;
        EXPECT_TRUE(c.load(dir.file("self.conf")));
        EXPECT_EQ(c.portBase(), 9200);
        // An ASSERT, because the next line indexes the first message.
        ASSERT_EQ(c.deferredMessages().size(), 1u);
        // Searching backwards from position 0 can only match at the start, so this is a test for
        // the prefix.
        EXPECT_EQ(txt(c.deferredMessages()[0]).rfind("[CONFIG] ", 0), 0u);
    }
    {
        config c;
        EXPECT_TRUE(c.load(dir.file("a.conf")));
        EXPECT_EQ(c.maxUser(), 7u);
        EXPECT_EQ(c.streamID(1), 1u);
        EXPECT_EQ(c.deferredMessages().size(), 1u);
    }
    {
        // The same file twice side by side is no cycle.
        testSupport::writeFile(dir.file("twice.conf"), "include=" + dir.path() + "/b2.conf\ninclude=" + dir.path() +
                                                          "/b2.conf\n");
        testSupport::writeFile(dir.file("b2.conf"), "maxuser=9\n");
        config c;
        EXPECT_TRUE(c.load(dir.file("twice.conf")));
        EXPECT_EQ(c.maxUser(), 9u);
        EXPECT_TRUE(c.deferredMessages().empty());
    }
}

TEST(configFile, includePatternsThatMatchEachOtherAreBounded)
{
    // Nine files that each include the whole folder: every order of them
    // would be millions of parses. The load stops at its bounds instead and
    // still holds every file's own values.
    testSupport::tempDir dir;
    // Each file sets the id of one stream that no other file touches. Finding all nine ids
    // therefore shows that every file was parsed at least once before the bounds stopped the load.
    for (int i = 1; i <= 9; ++i)
        testSupport::writeFile(dir.file("f" + std::to_string(i) + ".conf"),
                               "include=" + dir.path() + "/*\nstreamid_" + std::to_string(i) + "=" +
                                   std::to_string(i) + "\n");
    config c;
    EXPECT_TRUE(c.load(dir.file("f1.conf")));
    for (size_t i = 1; i <= 9; ++i) EXPECT_EQ(c.streamID(i), i);
    const std::vector<std::string> all = messages(c);
    // Only the presence of this message is checked, not how many others the nested includes cause.
    EXPECT_NE(std::find_if(all.begin(), all.end(),
                           [](const std::string &m) { return m.find("as too many files are included") != std::string::npos; }),
              all.end());
}

// A missing main file makes the load fail with a message, while an include that names a missing
// file is passed over in silence and the load succeeds.
TEST(configFile, missingFiles)
{
    testSupport::tempDir dir;
    config c;
    EXPECT_FALSE(c.load(dir.file("nothere.conf")));
    EXPECT_EQ(messages(c), std::vector<std::string>{"[CONFIG] Could not find `" + dir.file("nothere.conf") +
                                                    "' - will now prompt for a config file to load"});
    // Logging stays on after the failed load.
    EXPECT_TRUE(c.log());
    EXPECT_FALSE(config::fileExists(dir.file("nothere.conf")));

    testSupport::writeFile(dir.file("main.conf"), "include=" + dir.path() + "/gone.conf\n");
    // The file is created and then removed, so the include gives an exact path without wildcards
    // that matches nothing at load time.
    testSupport::writeFile(dir.file("gone.conf"), "");
    ::unlink(dir.file("gone.conf").c_str());
    config d;
    EXPECT_TRUE(d.load(dir.file("main.conf")));
    EXPECT_TRUE(d.deferredMessages().empty());
}

// What is no file to read (a device never ends, a FIFO waits for a writer,
// a huge file fills the memory) is refused with one line, as the main file
// or as an include, and the rest of the file still counts.
TEST(configFile, onlyRegularFilesWithinTheLimitAreRead)
{
    testSupport::tempDir dir;
    const std::string fifo = dir.file("fifo.conf");
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the test instead of failing it.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string big = dir.file("big.conf");
    testSupport::writeFile(big, "portbase=9100\n");
    // Growing the file by truncate puts it one byte over the limit without writing 16 MiB of data.
    // Its valid first line must not count either.
    ASSERT_EQ(0, ::truncate(big.c_str(), static_cast<off_t>(uniFile::kMaxTextFileSize) + 1));

    const std::pair<std::string, std::string> refused[] = {{"/dev/zero", "not a regular file"},
                                                           {fifo, "not a regular file"},
                                                           {dir.path(), "not a regular file"},
                                                           {big, "larger than 16777216 bytes"}};
    for (const auto &row : refused) {
        SCOPED_TRACE(row.first);
        config c;
        EXPECT_FALSE(c.load(row.first));
        // For a main file the message ends with the hint about the prompt; the include case below
        // expects the same reasons without it.
        EXPECT_EQ(messages(c), std::vector<std::string>{"[CONFIG] Could not read `" + row.first + "' as it is " +
                                                        row.second + " - will now prompt for a config file to load"});
        // fileExists answers no although the path exists: it goes by whether the file could be
        // loaded.
        EXPECT_FALSE(config::fileExists(row.first));
    }

    loaded l("include=/dev/zero\ninclude=" + fifo + "\ninclude=" + big + "\nportbase=9200\n");
    EXPECT_TRUE(l.result);
    EXPECT_EQ(l.c.portBase(), 9200);
    EXPECT_EQ(messages(l.c), (std::vector<std::string>{
                                 "[CONFIG] Could not read `/dev/zero' as it is not a regular file",
                                 "[CONFIG] Could not read `" + fifo + "' as it is not a regular file",
                                 "[CONFIG] Could not read `" + big + "' as it is larger than 16777216 bytes"}));
}

// A file of junk keeps at most a hundred messages and a count of the rest,
// never the text of every line it ignored.
TEST(configFile, messagesOfOneLoadAreBounded)
{
    std::string junk;
    // The names k0 to k99999 are all unknown, so each of the 100000 lines would bring a message of
    // its own.
    for (int i = 0; i < 100000; ++i) junk += "k" + std::to_string(i) + "=1\n";
    // A valid line at the very end shows that parsing goes on after the message limit is reached.
    junk += "portbase=9300\n";
    loaded l(junk);
    EXPECT_EQ(l.c.portBase(), 9300);
    const std::vector<std::string> all = messages(l.c);
    // 100 messages and one summary make 101, and the summary counts 100000 - 100 = 99900. The
    // ASSERT guards the index 99 below.
    ASSERT_EQ(all.size(), 101u);
    EXPECT_EQ(all.front(), "[CONFIG] Invalid item on line 1");
    EXPECT_EQ(all[99], "[CONFIG] Invalid item on line 100");
    EXPECT_EQ(all.back(), "[CONFIG] 99900 more message(s) about the configuration were left out");
}

// A ring size the writer would overtake before a listener's start is raised
// to the smallest one that works, and the load says so.
TEST(configFile, ringSizesBelowTheSmallestWorkingOneAreRaised)
{
    struct row {
        std::string content;
        size_t fixed;
        size_t hardLimit;
        std::vector<std::string> said;
    };
    // An option that a row doesn't set shows its default: 1048576 for the fixed size and 16777216
    // for the hard limit. 65535 is one byte too small and is raised, while 65536 is accepted as it
    // stands and without a message. When both are raised, the fixed size is reported first.
    const row rows[] = {
        {"fixedbuffersize=0\n", 65536, 16777216,
         {"[CONFIG] `fixedbuffersize' of 0 is too small for a listener's start; 65536 is used"}},
        {"bufferhardlimit=0\n", 1048576, 65536,
         {"[CONFIG] `bufferhardlimit' of 0 is too small for a listener's start; 65536 is used"}},
        {"fixedbuffersize=65535\nbufferhardlimit=2\n", 65536, 65536,
         {"[CONFIG] `fixedbuffersize' of 65535 is too small for a listener's start; 65536 is used",
          "[CONFIG] `bufferhardlimit' of 2 is too small for a listener's start; 65536 is used"}},
        {"fixedbuffersize=65536\nbufferhardlimit=65536\n", 65536, 65536, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.content);
        loaded l(r.content);
        EXPECT_EQ(l.c.fixedBufferSize(), r.fixed);
        EXPECT_EQ(l.c.bufferHardLimit(), r.hardLimit);
        EXPECT_EQ(messages(l.c), r.said);
    }
}

// log=0 takes effect only together with a logfile line; alone it leaves logging on. A logfile line
// that is empty or names NONE or the null device switches logging off without any log line, and
// the odd capitals in the last row show that letter case doesn't matter there.
TEST(configFile, logSwitchFollowsTheLogFileLine)
{
    struct row {
        const char *content;
        bool log;
    };
    const row rows[] = {
        {"log=0\n", true},
        {"log=0\nlogfile=/tmp/a.log\n", false},
        {"logfile=/tmp/a.log\n", true},
        {"logfile=NONE\n", false},
        {"logfile=\n", false},
        {"logfile=/DEV/null\n", false},
    };
    for (const row &r : rows) {
        loaded l(r.content);
        EXPECT_EQ(l.c.log(), r.log) << r.content;
    }
}

// The first argument is loaded and the others are handed back in their order, here "extra" and
// "more". An empty list loads nothing and leaves the file name empty.
TEST(configFile, loadFilesUsesTheFirstArgument)
{
    testSupport::tempDir dir;
    testSupport::writeFile(dir.file("a.conf"), "portbase=9300\n");
    config c;
    EXPECT_TRUE(c.loadFiles({}).empty());
    EXPECT_EQ(txt(c.confFile()), "");
    const std::vector<uniString::utf8> rest = c.loadFiles({dir.file("a.conf"), "extra", "more"});
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(txt(rest[0]), "extra");
    EXPECT_EQ(c.portBase(), 9300);
    EXPECT_EQ(txt(c.confFile()), dir.file("a.conf"));
}

// After clearAll the defaults are back and both the messages and the pending changes are gone, but
// the config still knows which file it was loaded from.
TEST(configFile, clearAllAndLogSettings)
{
    loaded l("portbase=9400\nlogfile=/tmp/b.log\nscreenlog=0\nfoo=1\n");
    EXPECT_EQ(txt(l.c.effectiveLogFile()), "/tmp/b.log");
    EXPECT_FALSE(l.c.screenLogActive());
    // Leaves a change waiting for the rewrite, so the check for an empty pendingRewrite has
    // something to prove.
    l.c.setOption("log", "0");
    l.c.clearAll();
    EXPECT_EQ(l.c.portBase(), 8000);
    EXPECT_TRUE(l.c.screenLogActive());
    EXPECT_TRUE(l.c.deferredMessages().empty());
    EXPECT_TRUE(l.c.pendingRewrite().empty());
    EXPECT_EQ(txt(l.c.confFile()), l.dir.file("main.conf"));
}

// Runs the chooser in `dir` with the given standard input.
bool choose(config &c, const std::string &dir, const std::string &input)
{
    char cwd[4096];
    // These are EXPECTs because gtest's fatal ASSERT macros return without a value and so can't be
    // used in a function that returns bool.
    EXPECT_TRUE(::getcwd(cwd, sizeof cwd) != nullptr);
    // The chooser lists the files of the current folder, so the whole process has to move there
    // for the call.
    EXPECT_EQ(::chdir(dir.c_str()), 0);
    std::istringstream in(input);
    // std::cin reads from `in` during the call. The old buffer must be put back before `in` goes
    // out of scope, or std::cin would be left pointing at a destroyed buffer.
    std::streambuf *old = std::cin.rdbuf(in.rdbuf());
    const bool result = c.promptConfigFile();
    std::cin.rdbuf(old);
    std::cin.clear();
    // Later tests and their relative paths depend on the old folder being restored.
    EXPECT_EQ(::chdir(cwd), 0);
    return result;
}

TEST(configChooser, listsChoosesAndAborts)
{
    // Twelve files are two more than the list shows. Their ports run from 9500 to 9511, so none
    // can be mistaken for the default 8000.
    testSupport::tempDir dir;
    for (int i = 0; i < 12; ++i)
        testSupport::writeFile(dir.file("c" + std::to_string(i) + ".conf"), "portbase=" + std::to_string(9500 + i) + "\n");
    {
        testSupport::logCapture capture;
        config c;
        // Part of this input is turned down with the message about an invalid option, yet the
        // chooser goes on reading and ends with a loaded file.
        EXPECT_TRUE(choose(c, dir.path(), "a 12\n"));
        const auto &lines = capture.typedLines();
        EXPECT_TRUE(capture.contains("I:[CONFIG]       Only the first 10 config files detected will be shown."));
        EXPECT_TRUE(capture.contains("I:[CONFIG]  [9]  :  c"));
        EXPECT_FALSE(capture.contains("[10]"));
        EXPECT_TRUE(capture.contains("I:[CONFIG] You have entered an invalid option. Please enter a number matching "
                                     "the config file required."));
        EXPECT_EQ(lines.front(), "I:");
        // Which file comes at which place in the list is left open, so the checks ask only for a
        // port of the right range and a name starting with "./c".
        EXPECT_GE(c.portBase(), 9500);
        EXPECT_EQ(txt(c.confFile()).rfind("./c", 0), 0u);
    }
    {
        testSupport::logCapture capture;
        config c;
        EXPECT_FALSE(choose(c, dir.path(), "x\n"));
        EXPECT_TRUE(capture.contains("E:[CONFIG] Aborting at user request."));
    }
    {
        config c;
        // End of input has to end the prompt as a failure instead of asking forever, and no file
        // may be loaded on the way.
        EXPECT_FALSE(choose(c, dir.path(), ""));
        EXPECT_EQ(c.portBase(), 8000);
    }
    {
        // In daemon mode even a valid choice is refused. The flag is global, so it is set back
        // right after the call; the EXPECT between doesn't leave the block when it fails.
        gDaemonMode = true;
        config c;
        EXPECT_FALSE(choose(c, dir.path(), "0\n"));
        gDaemonMode = false;
    }
    {
        // With no file to offer, the chooser gives up whatever the input says.
        testSupport::tempDir empty;
        testSupport::logCapture capture;
        config c;
        EXPECT_FALSE(choose(c, empty.path(), "0\n"));
        EXPECT_TRUE(capture.contains("E:[CONFIG] Aborting as no config files (*.conf) could be found."));
    }
}

} // namespace
