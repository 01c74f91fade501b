// The real binary's log files under an operator's hands: backups named in a
// folder whose name has a dot, SIGHUP and the admin rotation, and a log
// folder that vanishes and comes back.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "support/audioTraffic.h"
#include "support/testSupport.h"

namespace {

using testSupport::fileExists;
using testSupport::readFile;

bool eventually(const std::function<bool()> &done, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// What the admin rotation answers.
const char kBackToSummary[] =
    "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:/admin.cgi\r\n\r\n<html><head>"
    "<title>Redirect</title></head><body>Click <a href=\"/admin.cgi\">HERE</a> for redirect.</body></html>";

bool has(const std::string &path, const std::string &text) { return readFile(path).find(text) != std::string::npos; }

// SIGHUP, then waits until the server says it rotated for the `n`th time.
void hangUp(testSupport::loopbackServer &server, size_t n)
{
    ::kill(server.process().pid(), SIGHUP);
    ASSERT_EQ(server.logCount("[MAIN] Rotated log file", n), n) << server.log();
}

// A player that hears stream 1 for a moment and leaves, so that its access
// line is written.
void playAndLeave(testSupport::loopbackServer &server)
{
    // Until the encoder's header lines have made the stream, a player is
    // told there is none: the first one let in plays.
    int fd = -1;
    const std::string head = server.firstHeader("/stream/1/", "User-Agent: ExamplePlayer/1.0\r\n", fd);
    ASSERT_EQ(head.compare(0, 10, "ICY 200 OK"), 0) << head << server.log();
    ASSERT_FALSE(testSupport::recvFor(fd, 1000, 5000).empty()) << server.log();
    server.hangUp(fd);
}

// A server whose message log and access log live in one folder of their
// own, with a legacy encoder feeding stream 1.
struct logsInAFolder {
    testSupport::tempDir logs;
    std::string folder;
    std::string messageLog;
    std::string accessLog;
    std::unique_ptr<testSupport::loopbackServer> server;
    std::unique_ptr<testSupport::icyEncoder> encoder;

    logsInAFolder(const std::string &folderName, const std::string &messageName, const std::string &accessName)
        : folder(logs.file(folderName)), messageLog(folder + "/" + messageName), accessLog(folder + "/" + accessName)
    {
        if (::mkdir(folder.c_str(), 0700) != 0) return;
        server.reset(new testSupport::loopbackServer("logfile=" + messageLog + "\nw3clog=" + accessLog + "\n"));
        if (server->up()) encoder.reset(new testSupport::icyEncoder(server->sourcePort(), "Hunter2"));
    }
    bool up() const { return encoder && encoder->loggedIn(); }
};

} // namespace

// Both logs live in "radio.logs": every rotation, by signal or by the admin
// interface, numbers the file's own name, and SIGHUP rotates the access log
// as the admin rotation does.
TEST(logRotationE2E, backupsAreNamedAfterTheFileNotItsFolder)
{
    logsInAFolder run("radio.logs", "serverlog", "w3c");
    ASSERT_TRUE(run.up()) << (run.server ? run.server->log() : "no folder");
    testSupport::loopbackServer &server = *run.server;
    const std::string &folder = run.folder;
    const std::string &accessLog = run.accessLog;
    playAndLeave(server);
    ASSERT_TRUE(eventually([&] { return has(accessLog, "ExamplePlayer"); })) << server.log();

    hangUp(server, 1);
    EXPECT_TRUE(has(folder + "/w3c_1.", "ExamplePlayer"));
    EXPECT_EQ(readFile(accessLog), "");
    hangUp(server, 2);
    EXPECT_EQ(server.admin("pass=AdminPw&mode=rotate"), kBackToSummary);
    ASSERT_TRUE(server.logHas("[ADMINCGI] Rotated all log file(s)")) << server.log();

    // The start itself rotated once, then two signals and the admin.
    ASSERT_TRUE(eventually([&] { return has(folder + "/serverlog_1.", "[ADMINCGI] Rotating all log file(s)"); }))
        << server.log();
    EXPECT_TRUE(has(folder + "/serverlog_2.", "[MAIN] Rotating log file"));
    EXPECT_TRUE(fileExists(folder + "/serverlog_4."));
    EXPECT_TRUE(has(folder + "/w3c_3.", "ExamplePlayer"));
    EXPECT_FALSE(fileExists(run.logs.file("radio_1.logs")));
}

// The folder of both logs is removed and made again: the access log comes
// back at the next line for it (at most once a second it is tried) or at the
// next rotation, and each log says once that it is back.
TEST(logRotationE2E, aVanishedLogFolderIsUsedAgainOnceItIsBack)
{
    logsInAFolder run("logs", "vn.log", "w3c.log");
    ASSERT_TRUE(run.up()) << (run.server ? run.server->log() : "no folder");
    testSupport::loopbackServer &server = *run.server;
    const std::string &folder = run.folder;
    const std::string &messageLog = run.messageLog;
    const std::string &accessLog = run.accessLog;

    // Back at the next lines.
    ASSERT_EQ(0, std::system(("rm -rf " + folder).c_str()));
    hangUp(server, 1);
    ASSERT_TRUE(server.logHas("[W3C] Could not open file " + accessLog)) << server.log();
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    ASSERT_TRUE(eventually([&] {
        playAndLeave(server);
        return has(accessLog, "ExamplePlayer");
    })) << server.log();
    EXPECT_TRUE(server.logHas("[W3C] Reopened file " + accessLog)) << server.log();
    ASSERT_TRUE(eventually([&] { return has(messageLog, "[LOG] Log file " + messageLog + " is open again"); }))
        << server.log();

    // Back at the next rotation, with no line in between; a rotation into a
    // missing folder says so once, not once per player.
    ASSERT_EQ(0, std::system(("rm -rf " + folder).c_str()));
    hangUp(server, 2);
    EXPECT_EQ(server.admin("pass=AdminPw&mode=rotate&files=w3c"), kBackToSummary);
    for (int i = 0; i < 3; ++i) playAndLeave(server);
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    EXPECT_EQ(server.admin("pass=AdminPw&mode=rotate"), kBackToSummary);
    EXPECT_TRUE(fileExists(accessLog));
    EXPECT_EQ(server.logCount("[W3C] Reopened file " + accessLog, 2), 2u) << server.log();
    EXPECT_EQ(server.logCount("[W3C] Could not open file " + accessLog), 3u) << server.log();
    playAndLeave(server);
    EXPECT_TRUE(eventually([&] { return has(accessLog, "ExamplePlayer"); })) << server.log();
    EXPECT_TRUE(eventually([&] { return has(messageLog, "is open again"); })) << server.log();
}
