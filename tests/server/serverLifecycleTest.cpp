// The real binary, started and stopped over loopback: verbs, signals, exit
// codes, the listening sockets and the start-up checks.
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <map>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/testSupport.h"

namespace {

// The folder and port of one server run. Declare it before the serverProcess that uses it: locals
// are destroyed in reverse order, so the process goes before the folder does.
struct server {
    testSupport::tempDir dir;
    int port = testSupport::freePort(true);

    // The extra lines go to the end of the file, and tests rely on a later line overriding an
    // earlier one with the same key, as with a second adminpassword or logfile. A further call
    // replaces the file.
    std::string writeConfig(const std::string &extra = "")
    {
        const std::string path = dir.file("server.conf");
        // Every file the configuration names lies in the test's own folder, so runs don't meet in
        // their logs. The cpucount of 2 is what the tests see again in "Starting 2 network
        // threads".
        testSupport::writeFile(path, "portbase=" + std::to_string(port) +
                                         "\npassword=srcpass\nadminpassword=admpass\nlogfile=" + dir.file("vn.log") +
                                         "\nbanfile=" + dir.file("vn.ban") + "\nripfile=" + dir.file("vn.rip") +
                                         "\nw3clog=" + dir.file("w3c.log") + "\ncpucount=2\n" + extra);
        return path;
    }
};

// Searches everything the process has written since its start, so a text that is already there
// returns at once. It can't be used to wait for a second occurrence.
bool waitForText(const testSupport::serverProcess &p, const std::string &text, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (p.output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for text that arrived during the final sleep.
    return p.output().find(text) != std::string::npos;
}

int countOf(const std::string &haystack, const std::string &needle)
{
    int n = 0;
    // The search goes on one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// A blocking client connected to a loopback address other than 127.0.0.1.
int connectTo(const char *address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller has to close the descriptor.
    return fd;
}

} // namespace

TEST(serverLifecycleTest, startsRotatesOnHupAndStopsCleanlyOnTerm)
{
    server s;
    testSupport::serverProcess p(s.writeConfig());
    ASSERT_TRUE(p.waitForPort(s.port)) << p.output();
    ASSERT_TRUE(p.waitForPort(s.port + 1)) << p.output();
    // The ports take connections as soon as they are bound, a little before
    // the network threads start and say so.
    ASSERT_TRUE(waitForText(p, "[MAIN] Starting 2 network threads")) << p.output();
    // A snapshot, so that the checks below all look at the same text.
    const std::string started = p.output();
    EXPECT_NE(std::string::npos, started.find("\tI\tmsg:[MAIN] PID: " + std::to_string(p.pid())));
    EXPECT_NE(std::string::npos, started.find("[MAIN] Starting 2 network threads"));
    EXPECT_NE(std::string::npos, started.find("[MICROSERVER] Listening for connection on port " + std::to_string(s.port)));
    EXPECT_NE(std::string::npos,
              started.find("[MICROSERVER] Listening for connection on port " + std::to_string(s.port + 1)));

    // Signals without an effect leave it running.
    ::kill(p.pid(), SIGUSR1);
    ::kill(p.pid(), SIGPIPE);
    ::kill(p.pid(), SIGWINCH);
    // Gives a signal that would end the process the time to do so before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(p.running());

    const std::string backup = s.dir.file("vn_1.log");
    // Emptied beforehand, so that the text found in it later must come from the rotation asked for
    // here and not from an earlier one.
    testSupport::writeFile(backup, "");
    ::kill(p.pid(), SIGHUP);
    ASSERT_TRUE(waitForText(p, "[MAIN] Rotated log file"));
    EXPECT_NE(std::string::npos, p.output().find("[MAIN] Rotating log file"));
    // One signal makes one rotation.
    EXPECT_EQ(1, countOf(p.output(), "[MAIN] Rotating log file"));
    // the file before the rotation became backup 1
    EXPECT_NE(std::string::npos, testSupport::readFile(backup).find("[MAIN] Starting 2 network threads"));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(0, p.stop(SIGTERM));
    // The limit covers the whole stop, including the wait for the process to end.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    const std::string out = p.output();
    const size_t exiting = out.find("[MAIN] Exiting loop");
    const size_t runners = out.find("[MAIN] Runner shutdown");
    const size_t logger = out.find("<***>\tLogger shutdown");
    // These checks must come before the comparisons: npos is the largest size_t, so a missing
    // logger line would otherwise pass as coming last.
    ASSERT_NE(std::string::npos, exiting);
    ASSERT_NE(std::string::npos, runners);
    ASSERT_NE(std::string::npos, logger);
    // The order of the lines is the order of the shutdown: the main loop ends first, then the
    // runners, and the logger last, so that it can still write what the others report.
    EXPECT_LT(exiting, runners);
    EXPECT_LT(runners, logger);
    // The logger's last line must also reach the file opened by the rotation, not just the console
    // output.
    EXPECT_NE(std::string::npos, testSupport::readFile(s.dir.file("vn.log")).find("<***>\tLogger shutdown"));
}

TEST(serverLifecycleTest, intAndQuitStopWithZeroToo)
{
    for (int sig : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(sig);
        server s;
        // The verb is accepted in any mix of cases; other tests use "UnInstall" and "DAEMON".
        testSupport::serverProcess p(s.writeConfig(), {"Run"});
        ASSERT_TRUE(p.waitForPort(s.port)) << p.output();
        EXPECT_EQ(0, p.stop(sig));
        EXPECT_NE(std::string::npos, p.output().find("[MAIN] Exiting loop"));
    }
}

TEST(serverLifecycleTest, refusedVerbsAndBadCommandLines)
{
    server s;
    const std::string conf = s.writeConfig();
    // A first argument that is no verb is taken as the configuration, as in the last case.
    // Whatever follows the configuration is reported, each word with a blank after it, hence "b c
    // " before the line break.
    struct {
        std::vector<std::string> args;
        int code;
        std::string text;
    } cases[] = {
        {{"install"}, -1, "install not supported on this platform\n"},
        {{"UnInstall", conf}, -1, "uninstall not supported on this platform\n"},
        {{"run", conf, "b", "c"}, -1, "Bad cmd line parameters b c \n"},
        {{conf, "extra"}, -1, "Bad cmd line parameters extra \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The configuration argument stays empty because the table holds the whole command line.
        testSupport::serverProcess p("", c.args);
        EXPECT_EQ(c.code, p.stop(0)); // signal 0: just wait for the exit
        EXPECT_NE(std::string::npos, p.output().find(c.text)) << p.output();
        EXPECT_EQ(std::string::npos, p.output().find("network threads"));
    }
}

TEST(serverLifecycleTest, aLogFileThatCannotBeOpenedEndsTheRunWithMinusOne)
{
    server s;
    // The second logfile line overrides the usable one from writeConfig and points into a folder
    // that doesn't exist. This ends with -1, while the failed start-up checks and taken ports in
    // the tests below give -2.
    testSupport::serverProcess p(s.writeConfig("logfile=" + s.dir.file("missing/folder/vn.log") + "\n"));
    EXPECT_EQ(-1, p.stop(0));
    EXPECT_NE(std::string::npos, p.output().find("logger could not open file")) << p.output();
    EXPECT_EQ(std::string::npos, p.output().find("network threads"));
}

TEST(serverLifecycleTest, configRewriteHappensOnlyAfterANormalStop)
{
    {
        server s;
        const std::string conf = s.writeConfig("configrewrite=1\n");
        testSupport::serverProcess p(conf);
        ASSERT_TRUE(p.waitForPort(s.port)) << p.output();
        EXPECT_EQ(0, p.stop(SIGTERM));
        // Read after stop has returned, since the rewrite is part of the shutdown.
        const std::string rewritten = testSupport::readFile(conf);
        EXPECT_NE(std::string::npos, rewritten.find("w3cenable=")) << rewritten; // defaults are written too
        EXPECT_NE(std::string::npos, rewritten.find("portbase=" + std::to_string(s.port)));
    }
    {
        server s;
        // The repeated adminpassword equals the source password, which the start-up checks refuse.
        // Rewriting is switched on here as well, so an unchanged file shows that the failed start
        // held it back.
        const std::string conf = s.writeConfig("configrewrite=1\nadminpassword=srcpass\n");
        const std::string before = testSupport::readFile(conf);
        testSupport::serverProcess p(conf);
        EXPECT_EQ(-2, p.stop(0));
        EXPECT_EQ(before, testSupport::readFile(conf));
    }
}

TEST(serverLifecycleTest, startUpFailuresEndWithMinusTwoAfterACleanShutdown)
{
    // Each entry breaks one rule on top of a configuration that is otherwise valid, so the error
    // line can be tied to that rule.
    struct {
        std::string extra;
        std::string text;
    } cases[] = {
        {"yp2=0\nstreamid_2=2\nstreampath_2=/two\n",
         "[CONFIG] You must use yp2=1 if you are providing a stream url path. stream id=2"},
        {"yp2=0\nstreamid_1=1\nstreamid_2=2\npublicserver=default\n",
         "[CONFIG] You must use yp2=1 to register a multi-stream public server. count=2"},
        {"adminpassword=srcpass\n",
         "[CONFIG] You need to specify different passwords for `adminpassword' and `password'."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        server s;
        testSupport::serverProcess p(s.writeConfig(c.extra));
        EXPECT_EQ(-2, p.stop(0));
        const std::string out = p.output();
        EXPECT_NE(std::string::npos, out.find("\tE\tmsg:" + c.text)) << out;
        // The runners are shut down even though the start failed, but the main loop was not
        // entered and so has no exit to report.
        EXPECT_NE(std::string::npos, out.find("[MAIN] Runner shutdown"));
        EXPECT_EQ(std::string::npos, out.find("[MAIN] Exiting loop"));
    }
}

TEST(serverLifecycleTest, aPortInUseIsAClearFatalError)
{
    server s;
    // A first server holds the ports.
    testSupport::serverProcess first(s.writeConfig());
    // Without this wait the second process could win the race for the ports.
    ASSERT_TRUE(first.waitForPort(s.port + 1)) << first.output();

    // A folder of its own leaves the ports as the one thing the two servers compete for.
    server again;
    again.port = s.port; // the same ports, already taken
    testSupport::serverProcess second(again.writeConfig());
    EXPECT_EQ(-2, second.stop(0));
    const std::string out = second.output();
    EXPECT_NE(std::string::npos, out.find("\tE\tmsg:Error opening port " + std::to_string(s.port) + " because "))
        << out;
    EXPECT_NE(std::string::npos, out.find("[MAIN] Runner shutdown"));
    EXPECT_EQ(0, first.stop(SIGTERM));
}

TEST(serverLifecycleTest, bothPortsRouteByTheirMasks)
{
    server s;
    testSupport::serverProcess p(s.writeConfig());
    ASSERT_TRUE(p.waitForPort(s.port + 1)) << p.output();

    // portbase+1 takes legacy sources only: a page request is dropped.
    int fd = testSupport::connectLoopback(s.port + 1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testSupport::sendAll(fd, "GET / HTTP/1.0\r\n\r\n"));
    // Not a single byte may come back, not even an error page.
    EXPECT_EQ("", testSupport::recvFor(fd, 100, 2000));
    ::close(fd);

    // ...and a password line becomes a legacy source.
    fd = testSupport::connectLoopback(s.port + 1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testSupport::sendAll(fd, "srcpass\r\n"));
    // The socket stays open until the line has appeared, so the source is not gone before the
    // server has reported it.
    EXPECT_TRUE(waitForText(p, " Corvane 1 source connection."));
    ::close(fd);

    // An over-long first line is logged and closed.
    fd = testSupport::connectLoopback(s.port);
    ASSERT_GE(fd, 0);
    // There is no line end in these 2100 characters, so the server has to give up on the length
    // alone instead of waiting for the rest of the line.
    ASSERT_TRUE(testSupport::sendAll(fd, std::string(2100, 'x')));
    EXPECT_EQ("", testSupport::recvFor(fd, 100, 2000));
    ::close(fd);
    EXPECT_TRUE(waitForText(p, " protocol header line is too large"));

    EXPECT_EQ(0, p.stop(SIGTERM));
}

TEST(serverLifecycleTest, daemonVerbDetachesAndTheChildServes)
{
    server s;
    testSupport::serverProcess parent(s.writeConfig(), {"DAEMON"});
    // Waits for the process that was started, which ends with 0 while its child goes on serving.
    EXPECT_EQ(0, parent.stop(0));
    const std::string out = parent.output();
    const size_t at = out.find("vn_dore2 going daemon with PID [");
    ASSERT_NE(std::string::npos, at) << out;
    // 32 is the length of the marker text, so the number starts right there, and stoi stops at the
    // closing bracket: "[4711]" gives 4711.
    const pid_t child = std::stoi(out.substr(at + 32));
    // With a pid of 0 the kill below would signal the test's own process group.
    ASSERT_GT(child, 0);

    bool listening = false;
    // The daemon may still be opening its sockets when its parent ends, so connecting is tried
    // again until it works or 200 tries are used up.
    for (int i = 0; i < 200 && !listening; ++i) {
        const int fd = testSupport::connectLoopback(s.port, 200);
        listening = fd >= 0;
        if (fd >= 0) ::close(fd);
        else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(listening);
    ::kill(child, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        // Signal 0 delivers nothing and just asks whether the process exists. The daemon is not a
        // child of this test, so waitpid can't be used on it.
        gone = ::kill(child, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
    // Read once the process is gone, when its last lines have been written.
    EXPECT_NE(std::string::npos, testSupport::readFile(s.dir.file("vn.log")).find("[MAIN] Exiting loop"));
}

TEST(serverLifecycleTest, separateSourceAndListenerAddressesSplitTheMasks)
{
    server s;
    testSupport::serverProcess p(s.writeConfig("srcip=127.0.0.1\ndestip=127.0.0.2\n"));
    ASSERT_TRUE(p.waitForPort(s.port + 1)) << p.output();
    ASSERT_TRUE(waitForText(p, "[MAIN] Starting 2 network threads"));
    // The logger writes on its own thread, so the lines may trail the sockets.
    const std::string listening = "[MICROSERVER] Listening for connection on port " + std::to_string(s.port) + "\n";
    // The line for portbase+1 is awaited first because the count below is taken once, without
    // waiting; it relies on both portbase lines having been written by then.
    ASSERT_TRUE(waitForText(p, "[MICROSERVER] Listening for connection on port " + std::to_string(s.port + 1) + "\n"));
    // One socket for each of the two addresses. The line break at the end of the text keeps a
    // longer port number that begins with the same digits from matching.
    EXPECT_EQ(2, countOf(p.output(), listening));

    // The listener side (mask 39) takes no source...
    int fd = connectTo("127.0.0.2", s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testSupport::sendAll(fd, "srcpass\r\n"));
    EXPECT_EQ("", testSupport::recvFor(fd, 100, 2000));
    ::close(fd);
    // This also prepares the last step: waitForText searches the whole output, so the source line
    // found there must belong to the connection on the source address.
    EXPECT_EQ(std::string::npos, p.output().find(" Corvane 1 source connection."));
    // ...nothing listens on the listener address at portbase+1...
    EXPECT_LT(connectTo("127.0.0.2", s.port + 1), 0);

    // ...and the source side (mask 25) does.
    fd = connectTo("127.0.0.1", s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testSupport::sendAll(fd, "srcpass\r\n"));
    EXPECT_TRUE(waitForText(p, " Corvane 1 source connection."));
    ::close(fd);
    EXPECT_EQ(0, p.stop(SIGTERM));
}

namespace {

// Every file of the folder with its bytes.
std::map<std::string, std::string> folderContents(const std::string &path)
{
    // Stays empty when the folder can't be opened. Names that start with a dot are left out, which
    // covers the "." and ".." entries.
    std::map<std::string, std::string> files;
    DIR *d = ::opendir(path.c_str());
    if (!d) return files;
    while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') files[e->d_name] = testSupport::readFile(path + "/" + e->d_name);
    ::closedir(d);
    return files;
}

} // namespace

// Started again by mistake on the configuration of a running server, the
// second process finds the ports taken and ends without touching a file of
// the first: its access log, its message log and the log's backups stay as
// they were, byte for byte.
TEST(serverLifecycleTest, aSecondStartOnARunningServersConfigChangesNoFile)
{
    server s;
    // Both processes get this same file, unlike in aPortInUseIsAClearFatalError, so the second one
    // could reach every file of the first.
    const std::string conf = s.writeConfig("banfile=" + s.dir.file("vn.ban") + "\n");
    testSupport::writeFile(s.dir.file("vn.ban"), "127.0.0.9;255;kept\n10.0.0.1\n");
    testSupport::serverProcess first(conf);
    ASSERT_TRUE(first.waitForPort(s.port + 1)) << first.output();
    ASSERT_TRUE(waitForText(first, "[MAIN] Starting 2 network threads"));
    // The running server's access log holds a line by now.
    testSupport::writeFile(s.dir.file("w3c.log"), "127.0.0.1 127.0.0.1 2024-01-01 00:00:00 /stream?title=Song 200 "
                                                  "ExamplePlayer%2F1.0 1000 10 800\n");
    // Lets the first server finish writing its start-up lines. One that came after the snapshot
    // would look like a change made by the second process.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::map<std::string, std::string> before = folderContents(s.dir.path());
    // An empty log would make the comparison prove little; at() throws if the file is missing
    // altogether.
    ASSERT_FALSE(before.at("vn.log").empty());

    testSupport::serverProcess second(conf);
    EXPECT_EQ(-2, second.stop(0));
    EXPECT_NE(std::string::npos, second.output().find("Error opening port " + std::to_string(s.port) + " because "))
        << second.output();
    const std::map<std::string, std::string> after = folderContents(s.dir.path());
    // Equal counts rule out a new file, such as one more backup; the loop finds those that
    // vanished or changed.
    EXPECT_EQ(before.size(), after.size());
    for (const auto &file : before) {
        SCOPED_TRACE(file.first);
        const auto found = after.find(file.first);
        ASSERT_NE(found, after.end());
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of the full
        // contents.
        EXPECT_TRUE(found->second == file.second) << file.second.size() << " bytes before, " << found->second.size()
                                                  << " after";
    }
    EXPECT_TRUE(first.running());
    EXPECT_EQ(0, first.stop(SIGTERM));
}

// What `out=$(vn_dore2 daemon server.conf)` sees, run from the folder.
struct daemonCall {
    std::string out;  // everything written to the caller's output
    bool ended;       // the output reached its end within the time
    int status;       // the command's exit status (WEXITSTATUS)
    std::chrono::steady_clock::duration took;
};

// Runs the binary directly with a pipe as its output, because the point is to see when that pipe
// ends, as a shell's $(...) does.
daemonCall callDaemon(const std::string &folder)
{
    // These values are what the caller gets if the pipe or the fork fails.
    daemonCall call{std::string(), false, -1, {}};
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return call;
    const auto started = std::chrono::steady_clock::now();
    const pid_t shell = ::fork();
    if (shell < 0) return call;
    if (shell == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        // The change of folder is what lets the relative name server.conf be found. _exit leaves
        // the forked copy without running the test program's exit handlers or flushing its buffers
        // a second time.
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        ::execl(VN_DORE2_BINARY, VN_DORE2_BINARY, "daemon", "server.conf", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its own write end by now. If it were still open, the read below would
    // never report the end of the output.
    char buf[4096];
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
        pollfd p{pipeFds[0], POLLIN, 0};
        // A quiet 100 ms or an interrupted poll just goes round again, until the 10 seconds are
        // over.
        if (::poll(&p, 1, 100) != 1) continue;
        const ssize_t n = ::read(pipeFds[0], buf, sizeof(buf));
        // A read of 0 means that every write end is closed, the daemon's included. A daemon that
        // kept its caller's output open would run the loop into the time limit and leave ended
        // false.
        if (n <= 0) {
            call.ended = true;
            break;
        }
        call.out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    call.took = std::chrono::steady_clock::now() - started;
    int status = 0;
    ::waitpid(shell, &status, 0);
    // A command ended by a signal has no exit status and gives -1.
    call.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return call;
}

// The daemon of a successful call, or 0.
pid_t daemonOf(const daemonCall &call)
{
    const size_t at = call.out.find("vn_dore2 going daemon with PID [");
    return at == std::string::npos ? 0 : std::stoi(call.out.substr(at + 32));
}

// Gives up as soon as the daemon is gone, so a failed start does not use up all 200 tries.
bool listensSoon(pid_t daemon, int port)
{
    for (int i = 0; i < 200 && ::kill(daemon, 0) == 0; ++i) {
        const int fd = testSupport::connectLoopback(port, 200);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// True means that the daemon went on SIGTERM within about 10 seconds.
bool stopDaemon(pid_t daemon)
{
    ::kill(daemon, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = ::kill(daemon, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A daemon that ignored the request is killed so that it does not outlive the test and hold
    // its ports, but the result stays false.
    if (!gone) ::kill(daemon, SIGKILL);
    return gone;
}

// `out=$(vn_dore2 daemon x.conf)` as an init script writes it, from the
// configuration's own folder: the command returns with the daemon line at
// once, the daemon finds its relative configuration, serves, and creates its
// files without write access for others.
TEST(serverLifecycleTest, aDaemonLetsGoOfItsCallersOutputAndFindsARelativeConfig)
{
    server s;
    // The returned path is not used: callDaemon changes into the folder and passes the bare name
    // server.conf.
    s.writeConfig("w3cenable=1\n");
    const daemonCall call = callDaemon(s.dir.path());
    const pid_t daemon = daemonOf(call);
    // daemonOf gives 0 when the daemon line is missing, and stopDaemon must not be called with
    // that, as it would signal the test's own process group.
    ASSERT_GT(daemon, 1) << call.out;
    EXPECT_TRUE(call.ended) << "the daemon kept the caller's output open";
    EXPECT_EQ(call.status, 0);
    EXPECT_LT(call.took, std::chrono::seconds(5));
    // Compared as a whole, so any further line written to the caller's output fails the test.
    EXPECT_EQ(call.out, "vn_dore2 going daemon with PID [" + std::to_string(daemon) + "]\n");

    EXPECT_TRUE(listensSoon(daemon, s.port)) << testSupport::readFile(s.dir.file("vn.log"));
    struct stat st {};
    EXPECT_EQ(0, ::stat(s.dir.file("w3c.log").c_str(), &st));
    // 0022 holds the write bits of group and others: a mode of 0644 leaves 0, while 0664 leaves
    // 0020 and fails.
    EXPECT_EQ(0u, st.st_mode & 0022) << std::oct << (st.st_mode & 0777);
    EXPECT_TRUE(stopDaemon(daemon));
}

// A daemon whose port is held by another process: the caller is told why
// and gets a failing status, and the lines of the attempt are added to the
// message log, which is not rotated for it. Once the port is free, the same
// command starts the daemon.
TEST(serverLifecycleTest, aDaemonThatCannotOpenItsPortsSaysSoAndFails)
{
    server s;
    // Both addresses are set to loopback so that the server needs exactly the address and port
    // that the holder below has taken.
    s.writeConfig("srcip=127.0.0.1\ndestip=127.0.0.1\n");
    const std::string earlier = "2024-01-01 00:00:00\tI\tmsg:an earlier run\n";
    testSupport::writeFile(s.dir.file("vn.log"), earlier);
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port must be held before callDaemon runs, or the first call would succeed.
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
    ASSERT_EQ(0, ::listen(holder, 4));

    const daemonCall failed = callDaemon(s.dir.path());
    EXPECT_TRUE(failed.ended);
    EXPECT_NE(failed.status, 0) << failed.out;
    const std::string refusal = "Error opening port " + std::to_string(s.port) + " because ";
    EXPECT_NE(failed.out.find(refusal), std::string::npos) << failed.out;
    EXPECT_EQ(failed.out.find("going daemon"), std::string::npos) << failed.out;
    const std::string log = testSupport::readFile(s.dir.file("vn.log"));
    // The earlier line still stands at the very start, so the attempt was appended and did not
    // truncate the file.
    EXPECT_EQ(log.compare(0, earlier.size(), earlier), 0) << log;
    EXPECT_NE(log.find("\tE\tmsg:" + refusal), std::string::npos) << log;
    EXPECT_NE(log.find("[MAIN] Loaded config from "), std::string::npos) << log;
    // A rotation would have moved the earlier line into this backup.
    EXPECT_FALSE(testSupport::fileExists(s.dir.file("vn_1.log")));

    ::close(holder);
    // The holder's socket is closed by now, and nothing else differs from the failed call: the
    // folder and the configuration are the same.
    const daemonCall started = callDaemon(s.dir.path());
    const pid_t daemon = daemonOf(started);
    ASSERT_GT(daemon, 1) << started.out;
    EXPECT_EQ(started.status, 0);
    EXPECT_EQ(started.out, "vn_dore2 going daemon with PID [" + std::to_string(daemon) + "]\n");
    EXPECT_TRUE(listensSoon(daemon, s.port)) << testSupport::readFile(s.dir.file("vn.log"));
    EXPECT_TRUE(stopDaemon(daemon));
}
