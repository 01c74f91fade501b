/*
 * Checks the logger and its console and file elements, from the form of one line to rotation under
 * load from many threads. Messages are queued with log, and the logger's body hands them to every
 * element in turn until it meets a stop message. Some tests queue everything first and call that
 * body directly, others run it in a thread and join it before looking at the results. Small
 * elements defined here record what they receive, throw on purpose or run on a clock set by hand.
 * The file tests work in temporary folders and read back the log and its numbered backups.
 */
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/logger.h"
#include "support/testSupport.h"

using namespace Zorvek_logger;

namespace {

// The line break at the end of the text adds no empty entry, so the size equals the number of
// lines written, and empty text gives zero.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Keeps what it is given, and tells when it is detached and deleted.
class recordingElement : public logger_element<message> {
public:
    // The journal belongs to the test and has to outlive the element, because the destructor still
    // writes to it.
    explicit recordingElement(std::vector<std::string> *journal) : m_journal(journal) {}
    ~recordingElement() override { m_journal->push_back("deleted"); }
    void attach() override { m_journal->push_back("attached"); }
    void log(const message &m) override { m_journal->push_back(logLine(m)); }
    void detach() override { m_journal->push_back("detached"); }
    void rotate() override { m_journal->push_back("rotated"); }

private:
    std::vector<std::string> *m_journal;
};

class failingElement : public logger_element<message> {
public:
    void attach() override {}
    void log(const message &m) override {
        // Error messages pass, because the logger reports this element's failure as an error
        // message to its elements. Throwing on those as well would make the report itself fail.
        if (m.type() != 'E') throw std::runtime_error("element failed");
    }
    void detach() override {}
};

class throwsIntElement : public logger_element<message> {
public:
    void attach() override {}
    // An int is not a std::exception, so a handler for standard exceptions does not catch it.
    void log(const message &) override { throw 5; }
    void detach() override {}
};

// A file element on a clock the test moves by hand.
class steppedFileElement : public fileLogger_element {
public:
    steppedFileElement(const std::string &path, int32_t interval)
        : fileLogger_element("test", path, interval, 5) {
        // While the base constructor runs, a call to nowMs cannot reach the override below. The
        // start of the rotation interval is therefore set again here, once clock holds its value.
        resetRotation();
    }
    // In milliseconds, like nowMs. Tests give times as offsets from this starting value.
    int32_t clock = 1000;

protected:
    int32_t nowMs() const override { return clock; }
};

// Sends standard output and error of this process to files for a scope.
class capturedConsole {
public:
    explicit capturedConsole(const testSupport::tempDir &dir)
        : m_out(dir.file("out.txt")), m_err(dir.file("err.txt")) {
        // Output buffered before this point has to leave through the real console first, or it
        // would end up in the captured files.
        fflush(stdout);
        fflush(stderr);
        // These duplicates keep the original targets open, so that the destructor can put them
        // back on descriptors 1 and 2.
        m_savedOut = ::dup(1);
        m_savedErr = ::dup(2);
        redirect(m_out, 1);
        redirect(m_err, 2);
    }
    ~capturedConsole() {
        ::dup2(m_savedOut, 1);
        ::dup2(m_savedErr, 2);
        ::close(m_savedOut);
        ::close(m_savedErr);
    }
    std::string out() const { return testSupport::readFile(m_out); }
    std::string err() const { return testSupport::readFile(m_err); }

private:
    static void redirect(const std::string &path, int fd) {
        const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(f, fd);
        ::close(f);
    }
    std::string m_out, m_err;
    int m_savedOut = -1, m_savedErr = -1;
};

// The date and time take 19 characters, which is why the tests cut lines with substr(19): the rest
// starts at the tab before the level letter.
const std::regex kLineForm(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t[DEWI]\tmsg:.*)");

} // namespace

TEST(loggerTest, lineFormAndMakers) {
    const time_t before = ::time(nullptr);
    const message w = warningMessage("x");
    char stamp[64];
    struct tm parts {};
    localtime_r(&before, &parts);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &parts);
    const std::string line = logLine(w);
    ASSERT_EQ(19u + 3 + 5 + 1, line.size()); // time, tab W tab, "msg:x", newline
    EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - 1), kLineForm)) << line;
    EXPECT_EQ("\tW\tmsg:x\n", line.substr(19));
    // Comparing as text works because the stamp runs from year to second with leading zeros. The
    // time in before was taken first, so it may equal the message's time but not exceed it.
    EXPECT_LE(std::string(stamp), line.substr(0, 19)); // built now, not earlier

    const struct {
        message m;
        char letter;
    } makers[] = {{debugMessage("a"), 'D'}, {errorMessage("a"), 'E'}, {infoMessage("a"), 'I'}};
    for (const auto &row : makers) {
        EXPECT_EQ(row.letter, row.m.type());
        EXPECT_EQ(1u, row.m.fields().size());
    }
    EXPECT_TRUE(stopMessage().isStop());
    EXPECT_TRUE(rotateMessage().isRotate());
    EXPECT_TRUE(rotateMessage().fields().empty());

    message::fields_t fields;
    // A field with an empty key is left out of the line. The others are sorted by key, so a comes
    // before b although it was set later.
    fields[""] = "hidden";
    fields["b"] = "2";
    fields["a"] = "1";
    const std::string multi = logLine(message('I', fields));
    EXPECT_EQ("\tI\ta:1\tb:2\n", multi.substr(19));
}

TEST(loggerTest, consoleSendsErrorsToStandardError) {
    testSupport::tempDir dir;
    consoleLogger_element console("vn_dore2");
    {
        capturedConsole cap(dir);
        console.log(infoMessage("to out"));
        console.log(errorMessage("to err"));
        console.log(warningMessage("also out"));
        console.log(debugMessage("debug out"));
        // Only the error goes to standard error; the other three levels share standard output. The
        // files are read while the capture is still active, so log must have written its lines out
        // by the time it returns.
        EXPECT_EQ(3u, lines(cap.out()).size());
        ASSERT_EQ(1u, lines(cap.err()).size());
        EXPECT_EQ("\tE\tmsg:to err", lines(cap.err())[0].substr(19));
        EXPECT_EQ("\tI\tmsg:to out", lines(cap.out())[0].substr(19));
    }
}

TEST(loggerTest, fileElementStartsAFreshFileAndSetsItsMode) {
    testSupport::tempDir dir;
    const std::string path = dir.file("server.log");
    testSupport::writeFile(path, "old line\n");
    // This mask would reduce a new file's mode from 0660 to 0600. Finding 0660 below shows that
    // the element sets the mode itself and does not rely on the mask.
    const mode_t savedMask = ::umask(077);
    {
        fileLogger_element file("vn_dore2", path, 86400000, 5);
        // Opening already rotates: the earlier content moves to the first backup and the log
        // itself starts empty.
        EXPECT_EQ("old line\n", testSupport::readFile(dir.file("server_1.log")));
        EXPECT_EQ("", testSupport::readFile(path));
        struct stat st {};
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(0660u, st.st_mode & 0777u);
        file.log(infoMessage("new"));
    }
    // umask returns the mask it replaces, so this one call both restores the saved mask and checks
    // that 077 was still in force.
    EXPECT_EQ(077u, ::umask(savedMask)); // the process mask is left alone
    EXPECT_EQ("\tI\tmsg:new", lines(testSupport::readFile(path))[0].substr(19));
}

// Held, an element leaves the file, its mode and its backups as they are
// and keeps its lines; released, it rotates and writes them in order. One
// that goes while still held has changed nothing.
TEST(loggerTest, heldFileElementChangesNothingUntilReleased) {
    testSupport::tempDir dir;
    const std::string path = dir.file("server.log");
    testSupport::writeFile(path, "running server\n");
    testSupport::writeFile(dir.file("server_1.log"), "its backup\n");
    ::chmod(path.c_str(), 0640);
    {
        fileLogger_element file("vn_dore2", path, 86400000, 5, true);
        file.log(infoMessage("first"));
        // Even an explicit rotation has no effect on the files while the element is held.
        file.rotate();
        file.log(infoMessage("second"));
    }
    EXPECT_EQ("running server\n", testSupport::readFile(path));
    EXPECT_EQ("its backup\n", testSupport::readFile(dir.file("server_1.log")));
    EXPECT_FALSE(testSupport::fileExists(dir.file("server_2.log")));
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // An element that is not held would have set 0660, so the unchanged 0640 shows that the mode
    // was not touched either.
    EXPECT_EQ(0640u, st.st_mode & 0777u);

    Tthread<logger> running;
    running.addElement(new fileLogger_element("vn_dore2", path, 86400000, 5, true));
    running.start();
    running.log(infoMessage("first"));
    running.log(infoMessage("second"));
    // The release travels through the same queue as the lines. It therefore takes effect after
    // "first" and "second", which were held, and before "third", which is written directly.
    running.log(releaseMessage());
    running.log(infoMessage("third"));
    running.log(stopMessage());
    running.join();
    // The rotation put off until the release shifts every file by one: the running log becomes
    // backup 1 and the former backup 1 becomes backup 2.
    EXPECT_EQ("running server\n", testSupport::readFile(dir.file("server_1.log")));
    EXPECT_EQ("its backup\n", testSupport::readFile(dir.file("server_2.log")));
    const std::vector<std::string> got = lines(testSupport::readFile(path));
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("\tI\tmsg:first", got[0].substr(19));
    EXPECT_EQ("\tI\tmsg:third", got[2].substr(19));
}

// Released without a rotation, the held lines and those after them join
// the end of the file as it was, and no backup is made.
TEST(loggerTest, heldLinesReleasedUnrotatedFollowWhatIsThere) {
    testSupport::tempDir dir;
    const std::string path = dir.file("server.log");
    testSupport::writeFile(path, "running server\n");
    Tthread<logger> running;
    running.addElement(new fileLogger_element("vn_dore2", path, 86400000, 5, true));
    running.start();
    running.log(infoMessage("first"));
    // Queued between the two lines, so "first" comes out of the hold before "second" is written
    // after it.
    running.log(appendHeldMessage());
    running.log(infoMessage("second"));
    running.log(stopMessage());
    running.join();
    const std::vector<std::string> got = lines(testSupport::readFile(path));
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("running server", got[0]);
    EXPECT_EQ("\tI\tmsg:first", got[1].substr(19));
    EXPECT_EQ("\tI\tmsg:second", got[2].substr(19));
    EXPECT_FALSE(testSupport::fileExists(dir.file("server_1.log")));
}

TEST(loggerTest, fileInMissingFolderIsAClearError) {
    testSupport::tempDir dir;
    const std::string path = dir.file("no/such/folder/server.log");
    try {
        // The constructor does not create missing folders. It throws, and the message carries the
        // full path.
        fileLogger_element file("vn_dore2", path, 86400000, 5);
        FAIL() << "opened " << path;
    } catch (const std::runtime_error &e) {
        EXPECT_EQ("logger could not open file " + path, e.what());
    }
}

TEST(loggerTest, backupNames) {
    testSupport::tempDir dir;
    const std::string base = dir.path() + "/";
    // The number goes before the last dot of the file name, so "a.b.log" gives "a.b_1.log". Dots
    // in folder names do not count, and a name without an extension gets the number followed by a
    // bare dot.
    const struct {
        std::string name;
        std::string first;
    } rows[] = {
        {"server.log", "server_1.log"},
        {"log.d/server", "log.d/server_1."},
        {"radio.logs/serverlog", "radio.logs/serverlog_1."},
        {"log.d/server.log", "log.d/server_1.log"},
        {"server", "server_1."},
        {"a.b.log", "a.b_1.log"},
    };
    ::mkdir((base + "log.d").c_str(), 0700);
    ::mkdir((base + "radio.logs").c_str(), 0700);
    // Each element really opens its file, so the two folders have to exist before this loop.
    for (const auto &row : rows) {
        fileLogger_element file("vn_dore2", base + row.name, 86400000, 5);
        EXPECT_EQ(base + row.first, file.backupName(1).toStdString());
    }
    fileLogger_element file("vn_dore2", base + "x.log", 86400000, 5);
    EXPECT_EQ(base + "x_5.log", file.backupName(5).toStdString());
}

TEST(loggerTest, rotationKeepsFiveBackupsAndDropsTheOldest) {
    testSupport::tempDir dir;
    const std::string path = dir.file("log.log");
    fileLogger_element file("vn_dore2", path, 86400000, 5);
    // Every round writes one line and then rotates, so each backup ends up holding exactly one
    // line.
    for (int i = 1; i <= 7; ++i) {
        file.log(infoMessage("line " + std::to_string(i)));
        file.rotate();
    }
    file.log(infoMessage("line 8"));
    EXPECT_EQ("\tI\tmsg:line 8", lines(testSupport::readFile(path))[0].substr(19));
    for (int i = 1; i <= 5; ++i) {
        const std::vector<std::string> got = lines(testSupport::readFile(dir.file("log_" + std::to_string(i) + ".log")));
        ASSERT_EQ(1u, got.size()) << i;
        EXPECT_EQ("\tI\tmsg:line " + std::to_string(8 - i), got[0].substr(19)) << i;
    }
    EXPECT_FALSE(testSupport::fileExists(dir.file("log_6.log")));
}

TEST(loggerTest, intervalRotationIsStrictlyAfterTheInterval) {
    testSupport::tempDir dir;
    const std::string path = dir.file("t.log");
    steppedFileElement file(path, 86400000);
    // The interval counts from clock 1000, when the element was set up. The elapsed time equals
    // the interval here, which is not yet enough.
    file.clock = 1000 + 86400000; // exactly the interval: no rotation
    file.log(infoMessage("a"));
    EXPECT_FALSE(testSupport::fileExists(dir.file("t_2.log")));
    // One millisecond more is enough. The rotation comes before the write, so "a" moves to the
    // backup and "b" starts the new file.
    file.clock += 1;
    file.log(infoMessage("b"));
    EXPECT_EQ("\tI\tmsg:a", lines(testSupport::readFile(dir.file("t_1.log")))[0].substr(19));
    // A clock earlier than the last rotation causes a rotation as well, so "b" moves to the backup
    // and "c" stands alone in the log.
    file.clock -= 10; // the clock went back
    file.log(infoMessage("c"));
    EXPECT_EQ("\tI\tmsg:b", lines(testSupport::readFile(dir.file("t_1.log")))[0].substr(19));
    EXPECT_EQ(1u, lines(testSupport::readFile(path)).size());
}

// A file whose folder vanished is tried again at the next rotation and at a
// line once a second has passed, never at every line; back, it says once how
// many lines it missed.
TEST(loggerTest, fileThatCannotBeReopenedIsRetriedAtMostOnceASecond) {
    testSupport::tempDir dir;
    const std::string folder = dir.file("logs");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    const std::string path = folder + "/s.log";
    // Returns true only if log throws and the message speaks of a failed write; a line that is
    // written, or another standard exception, gives false.
    const auto logThrows = [](fileLogger_element &file, const char *text) {
        try {
            file.log(infoMessage(text));
            return false;
        } catch (const std::runtime_error &e) {
            return std::string(e.what()).find(" Error writing to log file ") != std::string::npos;
        }
    };

    // Retried at a line.
    {
        steppedFileElement file(path, 86400000);
        // The file already open moves along with its folder, so the loss shows only when rotate
        // opens the path again.
        ASSERT_EQ(0, ::rename(folder.c_str(), dir.file("gone").c_str()));
        file.rotate(); // the reopen fails: no folder
        EXPECT_TRUE(logThrows(file, "lost 1"));
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        // The failed try was at clock 1000. At 1999 the element still refuses the line without
        // trying the file, although the folder is back; at 2000 it tries again and succeeds.
        file.clock += 999; // not yet a second after the failed try
        EXPECT_TRUE(logThrows(file, "lost 2"));
        EXPECT_FALSE(testSupport::fileExists(path));
        file.clock += 1;
        file.log(infoMessage("back"));
        file.log(infoMessage("after"));
        const std::vector<std::string> got = lines(testSupport::readFile(path));
        // The notice comes before the line that caused the successful retry. It counts the two
        // refused lines and is not repeated for "after".
        ASSERT_EQ(3u, got.size());
        EXPECT_EQ("\tI\tmsg:[LOG] Log file " + path + " is open again; 2 line(s) could not be written to it",
                  got[0].substr(19));
        EXPECT_EQ("\tI\tmsg:back", got[1].substr(19));
        EXPECT_EQ("\tI\tmsg:after", got[2].substr(19));
    }

    // Retried at the next rotation, whatever the clock says.
    ASSERT_EQ(0, ::rename(folder.c_str(), dir.file("gone2").c_str()));
    {
        // This folder still holds the log from the first part. Opening moves it to a backup, so
        // the two lines counted below are both new.
        steppedFileElement file(dir.file("gone2/s.log"), 86400000);
        ASSERT_EQ(0, ::rename(dir.file("gone2").c_str(), dir.file("gone3").c_str()));
        file.rotate();
        EXPECT_TRUE(logThrows(file, "lost"));
        ASSERT_EQ(0, ::rename(dir.file("gone3").c_str(), dir.file("gone2").c_str()));
        // The clock has not moved since the failed rotation, so a line alone would not lead to a
        // retry; this rotation opens the file at once.
        file.rotate();
        file.log(infoMessage("rotated back"));
        const std::vector<std::string> got = lines(testSupport::readFile(dir.file("gone2/s.log")));
        ASSERT_EQ(2u, got.size());
        EXPECT_NE(std::string::npos, got[0].find("is open again; 1 line(s) could not be written to it"));
        EXPECT_EQ("\tI\tmsg:rotated back", got[1].substr(19));
    }
}

TEST(loggerTest, failingElementIsReportedToEveryElement) {
    std::vector<std::string> journal;
    logger l;
    l.addElement(new failingElement);
    l.addElement(new recordingElement(&journal));
    l.log(infoMessage("payload"));
    l.log(stopMessage());
    // The body runs in the test's own thread. It returns because the stop message is already
    // queued, and 0 marks a regular end.
    EXPECT_EQ(0, l());
    ASSERT_EQ(3u, journal.size());
    EXPECT_EQ("attached", journal[0]);
    // The failing element was added first, so its report reaches the recorder before the payload
    // does. The payload still arrives afterwards: one failing element does not keep a line from
    // the others.
    EXPECT_EQ("\tE\tmsg:element failed\n", journal[1].substr(19));
    EXPECT_EQ("\tI\tmsg:payload\n", journal[2].substr(19));
}

TEST(loggerTest, nonStandardExceptionEndsTheThreadBody) {
    std::vector<std::string> journal;
    {
        logger l;
        l.addElement(new throwsIntElement);
        l.log(infoMessage("x"));
        // No stop message is queued; the exception alone ends the body, and -1 tells this apart
        // from a regular stop.
        EXPECT_EQ(-1, l());
        // The body does not run again, yet the journal shows an attach, so adding an element is
        // enough to attach it. The logger owns the element from here on and deletes it at the end
        // of the scope.
        l.addElement(new recordingElement(&journal));
    }
    // Destruction detaches every element before deleting any.
    const std::vector<std::string> expected = {"attached", "detached", "deleted"};
    EXPECT_EQ(expected, journal);
}

TEST(loggerTest, stopEndsThreadAndLaterMessagesWaitForARestart) {
    std::vector<std::string> journal;
    Tthread<logger> t;
    t.addElement(new recordingElement(&journal));
    t.start();
    t.log(infoMessage("first"));
    t.log(rotateMessage());
    t.log(stopMessage());
    // This line is queued behind the stop message, so the body ends without taking it and it stays
    // in the queue.
    t.log(infoMessage("after stop"));
    t.join();
    ASSERT_EQ(3u, journal.size());
    EXPECT_EQ("rotated", journal[2]);
    t.start();
    t.log(stopMessage());
    t.join();
    // The journal grows by just the waiting line. Elements stay attached across a restart, so
    // there is no second "attached" entry.
    ASSERT_EQ(4u, journal.size());
    EXPECT_EQ("\tI\tmsg:after stop\n", journal[3].substr(19));
}

TEST(loggerTest, manyThreadsWithRotationsLoseNoLineAndSplitNone) {
    testSupport::tempDir dir;
    const std::string path = dir.file("many.log");
    // Four rotations stay below the five backups kept, so no file drops off and every line can be
    // found again. More rotations than backups would make the total below fail.
    const int threads = 8, perThread = 400, rotations = 4;
    Tthread<logger> t;
    t.addElement(new fileLogger_element("vn_dore2", path, 86400000, 5));
    g_logger = &t;
    t.start();
    std::vector<std::thread> producers;
    for (int p = 0; p < threads; ++p) {
        producers.emplace_back([p] {
            for (int i = 0; i < perThread; ++i) {
                g_logger->log(infoMessage("[T" + std::to_string(p) + "] " + std::to_string(i) + " " +
                                          std::string(static_cast<size_t>(i % 97), 'z')));
            }
        });
    }
    for (int r = 0; r < rotations; ++r) {
        // The pauses spread the rotations over the time in which the producers are writing.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        g_logger->log(rotateMessage());
    }
    for (auto &p : producers) p.join();
    // Sent only after all producers have joined, because lines queued behind the stop message
    // would not be written.
    g_logger->log(stopMessage());
    t.join();
    // The logger is local to this test, so the global pointer must not outlast it.
    g_logger = nullptr;

    // Oldest file first: every thread's lines in the order it queued them.
    std::vector<std::string> all;
    for (int i = 5; i >= 1; --i) {
        for (const std::string &l : lines(testSupport::readFile(dir.file("many_" + std::to_string(i) + ".log")))) {
            all.push_back(l);
        }
    }
    for (const std::string &l : lines(testSupport::readFile(path))) all.push_back(l);
    // Eight threads with 400 lines each make 3200; a lost or doubled line changes this count.
    ASSERT_EQ(static_cast<size_t>(threads * perThread), all.size());
    std::map<int, int> next;
    const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\tI\tmsg:\[T(\d+)\] (\d+) (z*))");
    for (const std::string &l : all) {
        std::smatch m;
        // The whole line has to match, so two lines run together or one split across files fails
        // here.
        ASSERT_TRUE(std::regex_match(l, m, form)) << l;
        const int p = std::stoi(m[1]), i = std::stoi(m[2]);
        // A thread not seen before starts at 0 in the map, and each of its lines must then be one
        // higher than the last. The order between different threads is left open.
        EXPECT_EQ(next[p], i);
        EXPECT_EQ(static_cast<size_t>(i % 97), m[3].length());
        next[p] = i + 1;
    }
}
