// The rewrite of the configuration file at exit and the edit of one
// stream's streamauthhash line.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "config/config.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

std::string txt(const uniString::utf8 &t)
{
    return t.toStdString();
}

// The line ends are dropped, so a missing one after the last line can't be seen through this
// helper; a carriage return would stay.
std::vector<std::string> linesOf(const std::string &content)
{
    std::vector<std::string> out;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// First checks the text of the rewritten file, then loads it into a second config and compares
// option by option, which also catches values that were written in a form the parser reads
// differently.
TEST(configRewrite, writesEveryOptionInNameOrderAndReadsBackTheSame)
{
    testSupport::tempDir dir;
    // These two values exist only in the included file. The rewrite drops the include line, so it
    // has to write them into main.conf itself.
    testSupport::writeFile(dir.file("inc.conf"), "streampassword_2=two\nportbase=9600\n");
    testSupport::writeFile(dir.file("main.conf"), "# comment\nstreamid_1=1\nstreamid_2=2\ninclude=" + dir.path() +
                                                      "/inc.conf\nadaptivebuffersize=0.5\ndestip=127.0.0.9\n"
                                                      "relayserver=10.1.2.3\nlogfile=/tmp/one.log\n");
    config c;
    ASSERT_TRUE(c.load(dir.file("main.conf")));
    // The new name waits for the rewrite and has to win over /tmp/one.log in the file.
    c.setOption("logfile", "/tmp/pending.log");
    c.rewriteConfigurationFile();

    const std::vector<std::string> lines = linesOf(testSupport::readFile(dir.file("main.conf")));
    std::vector<std::string> names;
    // The name is the text before the first equals sign and includes the stream suffix, so the
    // order check covers the suffixes too.
    for (const std::string &l : lines) names.push_back(l.substr(0, l.find('=')));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const std::string &n : names) {
        EXPECT_NE(n, "include");
        EXPECT_NE(n, "dstip");
        // The relay server was turned into stream 1's relay URL during the load, and only that
        // form is written, as the streamrelayurl_1 check below shows.
        EXPECT_NE(n, "relayserver");
        EXPECT_NE(n, "streamid_0");
        EXPECT_NE(n.rfind("streamw3clog", 0), 0u); // no stream set it
    }
    // Compares whole lines, so portbase=9600 can't be satisfied by a longer number.
    const auto has = [&lines](const std::string &l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("streamid_1=1"));
    EXPECT_TRUE(has("streamid_2=2"));
    // Stream 1 has no password, but stream 2 does, so stream 1 gets an empty line as well.
    EXPECT_TRUE(has("streampassword_1="));
    EXPECT_TRUE(has("streampassword_2=two"));
    EXPECT_TRUE(has("portbase=9600"));
    EXPECT_TRUE(has("adaptivebuffersize=0.5"));
    EXPECT_TRUE(has("destip=127.0.0.9"));
    // Neither loaded file mentions yport, nor maxuser below: options left at their defaults are
    // written too.
    EXPECT_TRUE(has("yport=80"));
    EXPECT_TRUE(has("logfile=/tmp/pending.log"));
    EXPECT_TRUE(has("streamrelayurl_1=http://10.1.2.3:80"));
    EXPECT_TRUE(has("maxuser=32"));
    // The scratch file must be gone once the rewrite has succeeded.
    EXPECT_FALSE(testSupport::fileExists(dir.file("main.conf.rewrite")));

    // Every value but the pending one reads back as before.
    config back;
    ASSERT_TRUE(back.load(dir.file("main.conf")));
    EXPECT_TRUE(back.deferredMessages().empty());
    for (const auto &entry : c.optionTable()) {
        // The file now holds the pending logfile value, which `c` doesn't show, so that option is
        // checked separately after the loop.
        if (entry.first == "logfile" || entry.first == "include") continue;
        const config::optMap &r = entry.second;
        const config::optMap &rb = back.optionTable().at(entry.first);
        const size_t n = (c.*r.isMulti)() ? (c.*r.count)() : 1;
        // Per-stream options are compared from index 1, as streams start there; with a count of 3
        // that is 1 and 2, and with a count of 0 the loop doesn't run. A single option is read
        // once, at index 0.
        for (size_t i = (c.*r.isMulti)() ? 1 : 0; i < n; ++i)
            EXPECT_EQ(txt((c.*r.toText)(i)), txt((back.*rb.toText)(i))) << txt(entry.first) << " " << i;
    }
    EXPECT_EQ(txt(back.logFile()), "/tmp/pending.log");
}

// Switching the log off by setOption leaves the running config as it is and takes effect only
// through the rewritten file. The logfile line is needed here, because log=0 without one leaves
// logging on.
TEST(configRewrite, deferredLogSwitchReachesTheFile)
{
    testSupport::tempDir dir;
    testSupport::writeFile(dir.file("main.conf"), "logfile=/tmp/x.log\n");
    config c;
    ASSERT_TRUE(c.load(dir.file("main.conf")));
    c.setOption("log", "0");
    EXPECT_TRUE(c.log());
    c.rewriteConfigurationFile();
    config back;
    ASSERT_TRUE(back.load(dir.file("main.conf")));
    EXPECT_FALSE(back.log());
}

TEST(configRewrite, unwritableFileIsLeftAlone)
{
    testSupport::tempDir dir;
    config c; // nothing loaded: no file name
    // Without a file name there is nothing to rewrite, and the call must simply return.
    c.rewriteConfigurationFile();
    testSupport::writeFile(dir.file("main.conf"), "portbase=9700\n");
    ASSERT_TRUE(c.load(dir.file("main.conf")));
    // The scratch name is taken by a folder, so nothing can be written.
    ASSERT_EQ(::mkdir(dir.file("main.conf.rewrite").c_str(), 0700), 0);
    // Capturing starts here, so only the second rewrite's output is looked at.
    testSupport::logCapture capture;
    c.rewriteConfigurationFile();
    EXPECT_EQ(testSupport::readFile(dir.file("main.conf")), "portbase=9700\n");
    EXPECT_TRUE(capture.contains("E:[CONFIG] Could not rewrite config file `" + dir.file("main.conf") +
                                 "' (Is a directory); it was left as it was"));
}

// Holds what one edit needs. `done` is separate from the returned value: the edit returns whether
// it succeeded, while `done` tells whether a line was written or removed. Removing a line that
// isn't there gives true with `done` still false. Nothing here resets `done`, so a test that edits
// twice has to do it.
struct editCase {
    testSupport::tempDir dir;
    config c;
    bool done = false;
    bool edit(int sid, const char *hash, bool write, const std::string &name = "main.conf")
    {
        return c.editConfigFileEntry(sid, dir.file(name), hash, write, done, true);
    }
    std::string read(const std::string &name = "main.conf") { return testSupport::readFile(dir.file(name)); }
};

TEST(configAuthHashEdit, replacesAppendsAndDropsOnlyThatLine)
{
    struct row {
        const char *before;
        int sid;
        bool write;
        const char *after;
    };
    // An appended line ends the file without a line end, whereas a replaced last line gains one:
    // "streamauthhash_3=old" becomes "streamauthhash_3=NEW" plus a newline. Replacing also writes
    // the name in lower case and with its suffix, so a bare streamauthhash turns into
    // streamauthhash_1.
    const row rows[] = {
        // appended, after a line end the old last line lacked
        {"portbase=8000", 2, true, "portbase=8000\nstreamauthhash_2=NEW"},
        {"portbase=8000\n", 2, true, "portbase=8000\nstreamauthhash_2=NEW"},
        {"", 2, true, "streamauthhash_2=NEW"},
        // a line without suffix belongs to stream 1
        {"# c\nstreamauthhash=old\nx=1\n", 1, true, "# c\nstreamauthhash_1=NEW\nx=1\n"},
        // Windows line ends stay on the replaced line
        {"a=1\r\nStreamAuthHash_3 = old\r\nb=2\r\n", 3, true, "a=1\r\nstreamauthhash_3=NEW\r\nb=2\r\n"},
        {"streamauthhash_3=old", 3, true, "streamauthhash_3=NEW\n"},
        // removal keeps comments and blank lines byte for byte
        {"# keep\n\n  ; me\nstreamauthhash_3=old\nstreamauthhash_4=other\n[s]\n", 3, false,
         "# keep\n\n  ; me\nstreamauthhash_4=other\n[s]\n"},
        {"portbase=8000\n", 3, false, "portbase=8000\n"},
    };
    for (const row &r : rows) {
        editCase e;
        testSupport::writeFile(e.dir.file("main.conf"), r.before);
        EXPECT_TRUE(e.edit(r.sid, "NEW", r.write));
        EXPECT_EQ(e.read(), r.after) << r.before;
        // The backup holds the bytes from before the edit, and it is made even when the edit
        // changes nothing, as in the last row.
        EXPECT_EQ(e.read("main.conf.backup"), r.before);
        // Writing always sets `done`. Removal sets it only if the stream's line was there, which
        // the rows mark with the value "old".
        EXPECT_EQ(e.done, r.write || std::string(r.before).find("old") != std::string::npos) << r.before;
    }
}

// The stream's line sits in the included file, so it is replaced there and not appended to
// main.conf. inc.conf includes main.conf again, and the edit has to end in spite of that loop.
TEST(configAuthHashEdit, followsIncludesAndStopsAtCycles)
{
    editCase e;
    testSupport::writeFile(e.dir.file("inc.conf"), "streamauthhash_2=old\ninclude=" + e.dir.path() + "/main.conf\n");
    const std::string main = "portbase=8000\ninclude = " + e.dir.path() + "/inc.conf\n";
    testSupport::writeFile(e.dir.file("main.conf"), main);
    EXPECT_TRUE(e.edit(2, "NEW", true));
    EXPECT_TRUE(e.done);
    EXPECT_EQ(e.read(), main);
    EXPECT_EQ(e.read("inc.conf"), "streamauthhash_2=NEW\ninclude=" + e.dir.path() + "/main.conf\n");
    EXPECT_TRUE(testSupport::fileExists(e.dir.file("inc.conf.backup")));
}

TEST(configAuthHashEdit, anIncludeOfItsOwnFolderEditsEachFileOnceAndNoBackup)
{
    // The pattern matches main.conf itself, other.conf and, from the second round on, the backups
    // beside them.
    editCase e;
    const std::string main = "include=" + e.dir.path() + "/*\nstreamauthhash_2=old\n";
    testSupport::writeFile(e.dir.file("main.conf"), main);
    testSupport::writeFile(e.dir.file("other.conf"), "maxuser=5\n");
    // Twice: the second edit finds the first one's backups in the folder.
    for (const char *hash : {"ONE", "TWO"}) {
        // Without this reset the second round's check would pass on the first round's result.
        e.done = false;
        EXPECT_TRUE(e.edit(2, hash, true));
        EXPECT_TRUE(e.done);
    }
    EXPECT_EQ(e.read(), "include=" + e.dir.path() + "/*\nstreamauthhash_2=TWO\n");
    // The second edit replaced the first one's backup, so it holds ONE and the original "old" is
    // gone.
    EXPECT_EQ(e.read("main.conf.backup"), "include=" + e.dir.path() + "/*\nstreamauthhash_2=ONE\n");
    EXPECT_EQ(e.read("other.conf"), "maxuser=5\n");
    EXPECT_EQ(e.read("other.conf.backup"), "maxuser=5\n");
    // These names would appear if the second edit treated the backups matched by the pattern as
    // files to edit.
    for (const char *name : {"main.conf.backup.backup", "other.conf.backup.backup"})
        EXPECT_FALSE(testSupport::fileExists(e.dir.file(name))) << name;
}

// Whatever step fails, every file stays as it was, the edit says so and the
// log says why.
TEST(configAuthHashEdit, failuresAreLoggedAndReported)
{
    {
        editCase e;
        testSupport::logCapture capture;
        // No main.conf or missing.conf was written in this folder, so the very first read fails.
        EXPECT_FALSE(e.edit(1, "NEW", true, "missing.conf"));
        EXPECT_TRUE(capture.contains("E:[CONFIG] Could not read `" + e.dir.file("missing.conf") +
                                     "' (No such file or directory)"));
        EXPECT_FALSE(e.done);
    }
    {
        // An include pattern that names a device: the device is left out,
        // the rest is edited.
        editCase e;
        testSupport::writeFile(e.dir.file("main.conf"), "include=/dev/zero\nstreamauthhash_2=old\n");
        testSupport::logCapture capture;
        EXPECT_TRUE(e.edit(2, "NEW", true));
        // A refused include doesn't fail the edit: it is logged, and its line stays in the file as
        // it was.
        EXPECT_EQ(e.read(), "include=/dev/zero\nstreamauthhash_2=NEW\n");
        EXPECT_TRUE(capture.contains("E:[CONFIG] Could not read `/dev/zero' (not a regular file)"));
    }
    struct row {
        const char *blocked; // a folder where the edit would write its scratch file
        bool included;       // the main file includes inc.conf, which holds the stream's line
        const char *logged;  // the error line, after "[CONFIG] " and up to the file name
        const char *file;    // the file the line names
    };
    // The rows follow the order of the work, backups first and then the files. In the third row
    // only main.conf's backup is blocked, yet inc.conf must stay unchanged as well. In the last
    // row the backups succeed and saving inc.conf itself is what fails.
    const row rows[] = {
        {"main.conf.rewrite", false, "Could not save `", "main.conf"},
        {"main.conf.backup.rewrite", false, "Could not backup original file `", "main.conf"},
        // No file changes before every backup is made.
        {"main.conf.backup.rewrite", true, "Could not backup original file `", "main.conf"},
        {"inc.conf.backup.rewrite", true, "Could not backup original file `", "inc.conf"},
        {"inc.conf.rewrite", true, "Could not save `", "inc.conf"},
    };
    for (const row &r : rows) {
        editCase e;
        const std::string main =
            "portbase=8000\n" + (r.included ? "include=" + e.dir.file("inc.conf") + "\n" : std::string());
        testSupport::writeFile(e.dir.file("main.conf"), main);
        // Written for every row, but without the include line the edit never reaches it and works
        // on main.conf alone.
        testSupport::writeFile(e.dir.file("inc.conf"), "streamauthhash_2=old\n");
        // A folder can't be opened for writing, not even by root, so this failure doesn't depend
        // on who runs the test. It is also where "Is a directory" in the log line comes from.
        ASSERT_EQ(::mkdir(e.dir.file(r.blocked).c_str(), 0700), 0);
        testSupport::logCapture capture;
        EXPECT_FALSE(e.edit(2, "NEW", true)) << r.blocked;
        EXPECT_FALSE(e.done) << r.blocked;
        EXPECT_EQ(e.read(), main) << r.blocked;
        EXPECT_EQ(e.read("inc.conf"), "streamauthhash_2=old\n") << r.blocked;
        EXPECT_TRUE(capture.contains(std::string("E:[CONFIG] ") + r.logged + e.dir.file(r.file) +
                                     "' (Is a directory)"))
            << r.blocked;
    }
}

} // namespace
