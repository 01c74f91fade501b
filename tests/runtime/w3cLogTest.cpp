/*
 * Exercises the W3C access log with real files in temporary directories: line format, opening,
 * fallback, rotation, retry and concurrent writers. A typical test opens a log under a stream
 * number, writes through logLine, closes it and reads the file back with linesOf. Open logs
 * persist between calls under their number, so the tests use separate numbers and close what they
 * open. Where error reports matter, loggerCapture installs a real global logger and hands back its
 * messages after its thread has ended.
 */
#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>

#include "runtime/logger.h"
#include "runtime/w3cLog.h"
#include "support/testSupport.h"

namespace {

using uniString::utf8;

// Collects the texts the logger thread hands it.
class captureElement : public Zorvek_logger::logger_element<Zorvek_logger::message> {
public:
    // Both pointers are borrowed from loggerCapture and must stay valid until the logger thread
    // has ended.
    explicit captureElement(std::vector<std::string> *lines, std::mutex *lock) : m_lines(lines), m_lock(lock) {}
    void attach() override {}
    void detach() override {}
    // Stores the type character, a space and the "msg" field, for example "E [W3C] Write error". A
    // message without that field is stored with empty text, so it still counts in the comparison.
    void log(const Zorvek_logger::message &m) override {
        std::lock_guard<std::mutex> guard(*m_lock);
        const auto msg = m.fields().find(utf8("msg"));
        m_lines->push_back(std::string(1, static_cast<char>(m.type())) + " " +
                           (msg == m.fields().end() ? std::string() : msg->second.toStdString()));
    }

private:
    std::vector<std::string> *m_lines;
    std::mutex *m_lock;
};

// Runs a real logger for the test's lifetime; lines() stops it and returns
// what was logged.
class loggerCapture {
public:
    // The logger goes into a single global pointer, so one capture may exist at a time. The
    // element is added before the thread starts so that no early message is missed.
    loggerCapture() {
        Zorvek_logger::g_logger = new Tthread<Zorvek_logger::logger>();
        Zorvek_logger::g_logger->addElement(new captureElement(&m_lines, &m_lock));
        Zorvek_logger::g_logger->start();
    }
    // Stopping in the destructor body ends the thread before m_lines and m_lock are destroyed,
    // even if a test returns early.
    ~loggerCapture() { stop(); }
    // Stops first so that the list is complete and no other thread can still be adding to it; that
    // is why it is copied without the lock. Messages logged after this call are not captured.
    std::vector<std::string> lines() {
        stop();
        return m_lines;
    }

private:
    // The order matters: the stop message lets the thread finish, join waits for it, and only then
    // is the object deleted. Clearing the pointer makes a second call, such as the destructor's
    // after lines(), do nothing.
    void stop() {
        if (!Zorvek_logger::g_logger) return;
        Zorvek_logger::g_logger->log(Zorvek_logger::stopMessage());
        Zorvek_logger::g_logger->join();
        delete Zorvek_logger::g_logger;
        Zorvek_logger::g_logger = nullptr;
    }
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// The newline that ends the last line does not add an empty entry, so the size equals the number
// of log lines.
std::vector<std::string> linesOf(const std::string &path) {
    std::vector<std::string> lines;
    std::istringstream in(testSupport::readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The fixed numbers end up as the last three fields, which is why the tests search for "1000 10
// 800".
void logLine(size_t sid, const char *title, const char *agent = "player") {
    w3cLog::log(sid, "127.0.0.1", "127.0.0.1", title, agent, 1000, 10, 800);
}

TEST(w3cLogLine, exactFormat) {
    // Months count from 0, so 6 is July, and years count from 1900. With tm_isdst at -1, mktime
    // works out daylight saving itself. The fields are local time and are expected back as local
    // time, so the result does not depend on the machine's time zone.
    tm local{};
    local.tm_year = 2011 - 1900;
    local.tm_mon = 6;
    local.tm_mday = 18;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 3;
    local.tm_isdst = -1;
    const time_t when = mktime(&local);

    // 18446744073709551615 is the largest unsigned 64-bit value and must not wrap, while -2 must
    // keep its sign.
    EXPECT_EQ(w3cLog::formatLine("10.0.0.1", "host.example", "Song & Artist", "ExampleBrowser/1.0 (X11)",
                                 18446744073709551615ull, -2, 128000, when),
              "10.0.0.1 host.example 2011-07-18 09:05:03 /stream?title=Song%20%26%20Artist 200 "
              "ExampleBrowser%2F1.0%20%28X11%29 18446744073709551615 -2 128000\n");
    // An empty title is written as "Unknown". An empty agent leaves its field empty, which gives
    // two spaces in a row after the 200.
    EXPECT_EQ(w3cLog::formatLine("1.2.3.4", "1.2.3.4", "", "", 0, 0, 0, when),
              "1.2.3.4 1.2.3.4 2011-07-18 09:05:03 /stream?title=Unknown 200  0 0 0\n");
    // A line break in a title or agent cannot forge a second log line.
    EXPECT_EQ(w3cLog::formatLine("a", "b", "x\ny", "u\r\n", 1, 1, 1, when),
              "a b 2011-07-18 09:05:03 /stream?title=x%0Ay 200 u%0D%0A 1 1 1\n");
}

// The number goes before the last dot of the file name. A dot in a folder name does not count, so
// "logs.d/w3c" with 3 becomes "logs.d/w3c_3.", where a name without an extension gains a trailing
// dot.
TEST(w3cLogLine, numberedNames) {
    const struct {
        const char *name;
        int n;
        const char *expected;
    } cases[] = {
        {"vn_w3c.log", 1, "vn_w3c_1.log"},
        {"/var/log/a.b.log", 5, "/var/log/a.b_5.log"},
        {"w3c", 2, "w3c_2."},
        {"logs.d/w3c", 3, "logs.d/w3c_3."},
        {"/srv/radio.logs/w3c.log", 1, "/srv/radio.logs/w3c_1.log"},
        {"./w3c.log", 4, "./w3c_4.log"},
    };
    for (const auto &c : cases) EXPECT_EQ(w3cLog::numberedName(c.name, c.n), c.expected) << c.name;
}

TEST(w3cLog, openEmptiesFileAndSecondOpenKeepsFirst) {
    testSupport::tempDir dir;
    const std::string path = dir.file("w3c.log");
    testSupport::writeFile(path, "old contents\n");
    w3cLog::open(utf8(path), 11);
    EXPECT_EQ(testSupport::readFile(path), "");
    logLine(11, "first");
    // While the stream has an open file, further opens are ignored, whether for the same path or
    // another. A real reopen would empty the file and lose the line "first".
    w3cLog::open(utf8(path), 11);
    w3cLog::open(utf8(dir.file("other.log")), 11);
    logLine(11, "second");
    w3cLog::close(11);
    // Closing a stream that is already closed must do nothing.
    w3cLog::close(11);

    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" /stream?title=first 200 player 1000 10 800"), std::string::npos);
    EXPECT_NE(lines[1].find(" /stream?title=second "), std::string::npos);
    EXPECT_FALSE(testSupport::fileExists(dir.file("other.log")));
}

// The whole agent text is compared, ignoring case. A longer name that merely begins with an exempt
// one, such as the one ending in "Tester 2", is still logged.
TEST(w3cLog, exemptAgentsInAnyCaseWriteNothing) {
    testSupport::tempDir dir;
    const std::string path = dir.file("w3c.log");
    w3cLog::open(utf8(path), 12);
    for (const char *agent : {"Corvane Directory Tester", "corvane directory tester", "QUAVERA METADATA PULLER",
                              "Corvane Metadata Puller"})
        logLine(12, "t", agent);
    logLine(12, "t", "Corvane Directory Tester 2");
    logLine(12, "t", "ExamplePlayer/1.0");
    w3cLog::close(12);
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" 200 Corvane%20Directory%20Tester%202 "), std::string::npos);
    EXPECT_NE(lines[1].find(" 200 ExamplePlayer%2F1.0 "), std::string::npos);
}

// Number 0 is the global log. Stream 3 has no file of its own, so its line goes there, while
// stream 4 writes to its own file alone. Once 0 is closed, lines without a file are dropped
// without an error.
TEST(w3cLog, streamWithoutFileFallsBackToGlobalThenNowhere) {
    testSupport::tempDir dir;
    const std::string global = dir.file("global.log");
    const std::string own = dir.file("own.log");
    w3cLog::open(utf8(global), 0);
    w3cLog::open(utf8(own), 4);
    logLine(3, "toGlobal");
    logLine(4, "toOwn");
    logLine(0, "global");
    w3cLog::close(0);
    logLine(3, "dropped");
    logLine(0, "dropped");
    w3cLog::close(4);
    logLine(4, "dropped");

    const std::vector<std::string> g = linesOf(global);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_NE(g[0].find("title=toGlobal "), std::string::npos);
    EXPECT_NE(g[1].find("title=global "), std::string::npos);
    const std::vector<std::string> o = linesOf(own);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_NE(o[0].find("title=toOwn "), std::string::npos);
}

TEST(w3cLog, rotateKeepsFiveBackups) {
    testSupport::tempDir dir;
    const std::string path = dir.file("w3c.log");
    for (int i = 1; i <= 5; ++i) testSupport::writeFile(dir.file("w3c_" + std::to_string(i) + ".log"), "backup" + std::to_string(i));
    w3cLog::open(utf8(path), 13);
    logLine(13, "current");
    w3cLog::rotate(utf8(path), 13);
    EXPECT_EQ(testSupport::readFile(path), "");
    logLine(13, "after");
    w3cLog::close(13);

    EXPECT_NE(testSupport::readFile(dir.file("w3c_1.log")).find("title=current "), std::string::npos);
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(testSupport::readFile(dir.file("w3c_" + std::to_string(i) + ".log")), "backup" + std::to_string(i - 1));
    EXPECT_FALSE(testSupport::fileExists(dir.file("w3c_6.log")));
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("title=after "), std::string::npos);
}

// Rotation acts on a stream with an open log. Without one it neither renames the existing file nor
// creates a new one.
TEST(w3cLog, rotateWithoutOpenFileTouchesNothing) {
    testSupport::tempDir dir;
    const std::string path = dir.file("w3c.log");
    testSupport::writeFile(path, "keep");
    w3cLog::rotate(utf8(path), 14);
    w3cLog::rotate(utf8(dir.file("never.log")), 14);
    EXPECT_EQ(testSupport::readFile(path), "keep");
    EXPECT_FALSE(testSupport::fileExists(dir.file("w3c_1.log")));
    EXPECT_FALSE(testSupport::fileExists(dir.file("never.log")));
}

TEST(w3cLog, failuresAreLoggedNotFatal) {
    testSupport::tempDir dir;
    const std::string missing = dir.file("no/such/folder/w3c.log");
    std::vector<std::string> logged;
    {
        // The capture has to exist before the first open, because that call already reports an
        // error.
        loggerCapture capture;
        w3cLog::open(utf8(missing), 15);
        // This line follows the failed open at once, before a retry is due, so it is dropped and
        // adds no second error.
        logLine(15, "dropped");
        // A full device fails at the flush, not at the buffered write.
        w3cLog::open(utf8("/dev/full"), 16);
        logLine(16, "lost");
        w3cLog::close(15);
        w3cLog::close(16);
        logged = capture.lines();
    }
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "E [W3C] Could not open file " + missing);
    EXPECT_EQ(logged[1], "E [W3C] Write error");
    EXPECT_FALSE(testSupport::fileExists(missing));
}

// A file whose folder was missing is tried again at the next rotation, and
// at a line once a second has passed (appending, so a line that came back
// keeps its file); each comes back with one line in the log.
TEST(w3cLog, aFileThatCouldNotBeOpenedIsTriedAgain) {
    testSupport::tempDir dir;
    const std::string byRotation = dir.file("w3c.logs/rotated");
    const std::string byLine = dir.file("lines/w3c.log");
    std::vector<std::string> logged;
    {
        loggerCapture capture;
        w3cLog::open(utf8(byRotation), 18);
        w3cLog::open(utf8(byLine), 19);
        ASSERT_EQ(0, ::mkdir(dir.file("w3c.logs").c_str(), 0700));
        // Stream 18 now has its folder and reopens, while 19 fails again. That is where the second
        // error for byLine in the expected list comes from.
        w3cLog::rotateAll(); // 19 still has no folder
        logLine(18, "after rotation");
        ASSERT_EQ(0, ::mkdir(dir.file("lines").c_str(), 0700));
        // The existing line shows that a retry appends: had the file been emptied, "kept" would be
        // gone.
        testSupport::writeFile(byLine, "kept\n");
        // Tried again once a second has passed since the failed open: a
        // generous bound, not a measured time.
        for (int i = 0; i < 100 && linesOf(byLine).size() < 2; ++i) {
            // Lines are dropped until the retry succeeds, and the loop ends as soon as one reaches
            // the file, so exactly two lines remain. This needs a written line to be visible
            // before close. The limit is 100 rounds of 50 ms, at least 5 seconds.
            logLine(19, "after retry");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        w3cLog::close(18);
        w3cLog::close(19);
        logged = capture.lines();
    }
    ASSERT_EQ(linesOf(byRotation).size(), 1u);
    EXPECT_NE(linesOf(byRotation)[0].find("title=after%20rotation "), std::string::npos);
    const std::vector<std::string> lines = linesOf(byLine);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "kept");
    EXPECT_NE(lines[1].find("title=after%20retry "), std::string::npos);
    const std::vector<std::string> expected = {
        "E [W3C] Could not open file " + byRotation, "E [W3C] Could not open file " + byLine,
        "I [W3C] Reopened file " + byRotation, "E [W3C] Could not open file " + byLine,
        "I [W3C] Reopened file " + byLine};
    EXPECT_EQ(logged, expected);
}

// Four writers with 200 lines each must leave 800 whole lines. The 300 letters make a torn line
// easy to spot, since the title must be followed directly by the fixed ending.
TEST(w3cLog, concurrentWritersNeverInterleave) {
    testSupport::tempDir dir;
    const std::string path = dir.file("w3c.log");
    w3cLog::open(utf8(path), 17);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([t] {
            const std::string title = "thread" + std::to_string(t) + std::string(300, 'x');
            for (int i = 0; i < 200; ++i) logLine(17, title.c_str());
        });
    }
    // If one of these opens emptied the file, lines would be missing from the total. Holding path
    // by reference is fine because the threads are joined before it goes out of scope.
    threads.emplace_back([&path] {
        for (int i = 0; i < 20; ++i) w3cLog::open(utf8(path), 17); // already open: a no-op
    });
    for (std::thread &t : threads) t.join();
    w3cLog::close(17);
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 800u);
    for (const std::string &line : lines) ASSERT_NE(line.find(std::string(300, 'x') + " 200 player 1000 10 800"), std::string::npos);
}

} // namespace
