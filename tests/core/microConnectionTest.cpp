/*
 * Feeds raw bytes through local socket pairs into a connection detector and checks which handler
 * it picks, what it passes on and how it fails. The probe subclass overrides the handler
 * factories, so a call to timeSlice leaves its decision in plain fields instead of starting real
 * protocol code. Options and the stop flag are global to the process, so tests that change them
 * put them back before the next one runs. The last test instead drives a real listening server on
 * a runner thread, from opening the port to its closing.
 */
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "config/config.h"
#include "support/sliceDriver.h"
#include "support/logCapture.h"
#include "core/microConnection.h"
#include "core/microServer.h"
#include "core/protocolMask.h"
#include "core/serverGlobals.h"
#include "core/threadedRunner.h"
#include "server/programAssembly.h"
#include "support/testSupport.h"

namespace {

// Closes the connection it was handed, like every real handler.
class fakeHandler : public runnable {
public:
    explicit fakeHandler(connection &&conn) : m_conn(std::move(conn)) {}
    timeSliceResult timeSlice() override { return timeSliceResult(); }
    uniString::utf8 name() const override { return "fakeHandler"; }

private:
    connection m_conn;
};

// Records which handler the detector asked for instead of building it.
class probe : public microConnection {
public:
    probe(int s, int mask) : microConnection(s, "host", "127.0.0.1", 4000, mask) {}

    std::string kind;
    // What the detector handed over: the single first byte for rtmp, the whole framed message for
    // quav, and the line without its line ending for the other two.
    std::string detail;
    // Holds isPost for http and legacy for quav; the other kinds leave it false.
    bool flag = false;
    bool throwOnQuav = false;

protected:
    runnable *newRTMPClient(connection &&s, uint8_t firstByte) override
    {
        kind = "rtmp";
        detail = std::string(1, static_cast<char>(firstByte));
        return new fakeHandler(std::move(s));
    }
    runnable *newQuav2Source(connection &&s, const uint8_t *message, size_t length, bool legacy) override
    {
        // Thrown before s is moved from. An rvalue reference alone transfers nothing, so the
        // caller still holds the socket and must close it.
        if (throwOnQuav) throw std::runtime_error("handler refused");
        kind = "quav";
        detail.assign(reinterpret_cast<const char *>(message), length);
        flag = legacy;
        return new fakeHandler(std::move(s));
    }
    runnable *newHTTPStyle(connection &&s, const std::string &line, bool isPost) override
    {
        kind = "http";
        detail = line;
        flag = isPost;
        return new fakeHandler(std::move(s));
    }
    runnable *newCorvaneSource(connection &&s, const std::string &line) override
    {
        kind = "legacy";
        detail = line;
        return new fakeHandler(std::move(s));
    }
};

// Owns only the peer end. The server end goes to the probe built on it, so closing it here too
// could hit a descriptor number already reused.
struct socketPair {
    int server = -1;
    int peer = -1;
    socketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        // This end is made non-blocking below, so that a slice that finds too little data can
        // return and ask to wait instead of hanging the test.
        server = fds[0];
        peer = fds[1];
        ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
    }
    ~socketPair()
    {
        if (peer != -1) ::close(peer);
    }
    // A failed ASSERT here leaves only this function: the test is marked failed, but the caller
    // carries on.
    void send(const std::string &s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), ::write(peer, s.data(), s.size())); }
    // True when the other end was closed (EOF within the time).
    bool peerSeesClose(int timeoutMs = 1000)
    {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        char c;
        // Only a clean end of stream counts. A waiting byte gives 1 and a reset gives -1, so both
        // return false.
        return ::read(peer, &c, 1) == 0;
    }
};

// Sets a global option for one scope. The value put back is the one the caller names, not one read
// beforehand, so it has to match what the other tests rely on. Declare it before the probe, so
// that the probe is destroyed while the option still holds.
struct optionScope {
    optionScope(const char *name, const char *value, const char *restore) : m_name(name), m_restore(restore)
    {
        gOptions.setOption(name, value);
    }
    ~optionScope() { gOptions.setOption(m_name, m_restore); }
    std::string m_name;
    std::string m_restore;
};

// Frames a payload as 0x5A, a zero byte, type and length as two bytes each with the high byte
// first, the payload and a closing zero. Type 0x1009 with "2.1" gives 5A 00 10 09 00 03, the three
// characters and 00. The length field holds at most 65535.
std::string quavMessage(uint16_t type, const std::string &payload)
{
    std::string m;
    m += '\x5A';
    m += '\0';
    m += static_cast<char>(type >> 8);
    m += static_cast<char>(type & 0xFF);
    m += static_cast<char>(payload.size() >> 8);
    m += static_cast<char>(payload.size() & 0xFF);
    m += payload;
    m += '\0';
    return m;
}

// Returns the exception's text, or an empty string when nothing was thrown. Exceptions not derived
// from std::exception pass through to the test.
std::string errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(microConnectionTest, firstBytesSelectTheHandlerTheMaskAllows)
{
    // The low length byte, sixth in the message, is 0x0A. A detector that looked for a line end
    // first would cut the message there; the expected detail is all 17 bytes, 6 of header, 10 of
    // payload and the closing zero.
    const std::string auth20 = quavMessage(0x1001, "2.0:1:a:bc"); // length 10: a line-feed byte
    struct {
        // The same bytes can end differently under another mask. A leading 0x03 is rtmp under 63
        // but part of a legacy line under kSourceSide, and a GET under 8 is dropped rather than
        // taken for a legacy line.
        int mask;
        std::string input;
        std::string kind; // empty: dropped without a handler
        std::string detail;
        bool flag;
    } cases[] = {
        {63, "GET /index.html HTTP/1.1\r\n", "http", "GET /index.html HTTP/1.1", false},
        {63, "POST /admin.cgi HTTP/1.0\r\n", "http", "POST /admin.cgi HTTP/1.0", true},
        {protocolMask::kListenerSide, "GET /stream HTTP/1.0\r\n", "http", "GET /stream HTTP/1.0", false},
        {8, "GET / HTTP/1.0\r\n", "", "", false},
        {8, "  secret pass\r\n", "legacy", "secret pass", false},
        {63, "Zebra\r\n", "legacy", "Zebra", false},
        {protocolMask::kListenerSide, "secret\r\n", "", "", false},
        {63, "\x03", "rtmp", "\x03", false},
        {protocolMask::kSourceSide, "\x03pw\n", "legacy", "\x03pw", false},
        {63, quavMessage(0x1009, "2.1"), "quav", quavMessage(0x1009, "2.1"), false},
        {63, auth20, "quav", auth20, true},
        {protocolMask::kListenerSide, quavMessage(0x1009, "2.1"), "", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        socketPair p;
        // Declared after the pair, so the probe goes first and the peer end is still open while it
        // is destroyed.
        probe conn(p.server, c.mask);
        p.send(c.input + "AFTER"); // what follows is never read by the detector
        const runnable::timeSliceResult r = conn.timeSlice();
        EXPECT_TRUE(r.m_done);
        EXPECT_EQ(c.kind, conn.kind);
        if (c.kind.empty()) continue;
        EXPECT_EQ(c.detail, conn.detail);
        EXPECT_EQ(c.flag, conn.flag);
    }
    // 10 bytes make the whole 2.1 cipher request
    EXPECT_EQ(10u, quavMessage(0x1009, "2.1").size());
}

TEST(microConnectionTest, aPartialLineWaitsOnTheSocketAndDroppedConnectionsClose)
{
    {
        socketPair p;
        probe conn(p.server, 63);
        p.send("GE");
        runnable::timeSliceResult r = conn.timeSlice();
        EXPECT_FALSE(r.m_done);
        EXPECT_EQ(1u, r.m_readSet.count(p.server));
        EXPECT_GT(testSupport::secondsLeft(r), 0);
        EXPECT_LE(testSupport::secondsLeft(r), 30);
        // The "GE" read by the first slice has to be kept in the connection, since the expected
        // line is joined from both writes.
        p.send("T / HTTP/1.0\r\n");
        r = conn.timeSlice();
        EXPECT_TRUE(r.m_done);
        EXPECT_EQ("GET / HTTP/1.0", conn.detail);
    }
    {
        socketPair p;
        probe *conn = new probe(p.server, 8);
        p.send("GET / HTTP/1.0\r\n");
        EXPECT_TRUE(conn->timeSlice().m_done);
        delete conn; // as the network thread does: the socket goes with it
        EXPECT_TRUE(p.peerSeesClose());
    }
}

TEST(microConnectionTest, failuresCarryTheSourcePrefix)
{
    const std::string prefix = "[SRC 127.0.0.1:4000]";
    {
        optionScope small("maxheaderlinesize", "16", "2048");
        socketPair p;
        probe conn(p.server, 63);
        // One byte over the limit of 16 and no line end, so the error must come from the length
        // alone, without waiting for the line to finish.
        p.send(std::string(17, 'a'));
        EXPECT_EQ(prefix + " protocol header line is too large", errorOf([&] { conn.timeSlice(); }));
    }
    {
        socketPair p;
        probe conn(p.server, 63);
        p.send("half");
        ::close(p.peer);
        // Keeps the destructor from closing the same descriptor number a second time.
        p.peer = -1;
        EXPECT_EQ(prefix + " Remote socket closed while waiting for data", errorOf([&] { conn.timeSlice(); }));
    }
    {
        socketPair p;
        probe *conn = new probe(p.server, 63);
        conn->throwOnQuav = true;
        p.send(quavMessage(0x1009, "2.1"));
        // The factory's own exception arrives unchanged, without the source prefix that the
        // detector's errors carry.
        EXPECT_EQ("handler refused", errorOf([&] { conn->timeSlice(); }));
        delete conn; // the socket stayed with the connection, which closes it
        EXPECT_TRUE(p.peerSeesClose());
    }
}

TEST(microConnectionTest, silenceTimesOutUnlessTheLimitIsOff)
{
    {
        optionScope limit("autodumpsourcetime", "1", "30");
        socketPair p;
        probe conn(p.server, 63);
        EXPECT_FALSE(conn.timeSlice().m_done);
        // Just past the limit of one second. No timer raises the error; it comes from the next
        // slice that runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const std::string e = errorOf([&] { conn.timeSlice(); });
        EXPECT_EQ(0u, e.find("[SRC 127.0.0.1:4000] Timeout waiting for data ("));
    }
    {
        optionScope limit("autodumpsourcetime", "0", "30");
        socketPair p;
        probe conn(p.server, 63);
        const runnable::timeSliceResult r = conn.timeSlice();
        EXPECT_FALSE(r.m_done);
        EXPECT_EQ(0, testSupport::secondsLeft(r)); // waits on the socket without a limit
        EXPECT_EQ(1u, r.m_readSet.count(p.server));
    }
    {
        socketPair p;
        probe conn(p.server, 63);
        p.send("GET / HTTP/1.0\r\n");
        // The request is already waiting, so an empty kind shows that the stop flag is checked
        // before the input. The flag is cleared ahead of the expectations because it is global and
        // would end slices in later tests as well.
        setStopRequested(true);
        const runnable::timeSliceResult r = conn.timeSlice();
        setStopRequested(false);
        EXPECT_TRUE(r.m_done);
        EXPECT_EQ("", conn.kind); // ended before reading anything
    }
}

TEST(microServerTest, listensAcceptsAndEndsWithTheServer)
{
    // The connections it accepts get the program's own handlers.
    programAssembly::install();
    testSupport::logCapture log;
    const int port = testSupport::freePort();
    {
        threadedRunner runner;
        runner.start();
        // The constructor itself opens the port: the log line is awaited, and the second server
        // fails on the same port, before the runner has been given anything.
        microServer *server = new microServer("127.0.0.1", port, protocolMask::kLegacyOnly);
        EXPECT_TRUE(log.waitFor("[MICROSERVER] Listening for connection on port " + std::to_string(port), 'I'));
        const std::string e = errorOf([&] { microServer again("127.0.0.1", port, 63); });
        EXPECT_EQ(0u, e.find("Error opening port " + std::to_string(port) + " because ")) << e;
        ASSERT_TRUE(threadedRunner::scheduleRunnable(server));

        // A page request on a source-only port is dropped without a reply.
        int fd = testSupport::connectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testSupport::sendAll(fd, "GET / HTTP/1.0\r\n"));
        EXPECT_EQ("", testSupport::recvFor(fd, 100, 2000));
        ::close(fd);

        // Anything else is a legacy source.
        fd = testSupport::connectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testSupport::sendAll(fd, "secret\r\n"));
        EXPECT_TRUE(log.waitFor(" Corvane 1 source connection.", 'I'));
        ::close(fd);

        setStopRequested(true);
        // The descriptor is duplicated so that closing this connection leaves the test's own
        // standard input open.
        runner.addRunnable(new fakeHandler(connection(::dup(0), peerName(), "", 0))); // any change wakes the thread
        bool closed = false;
        for (int i = 0; i < 100 && !closed; ++i) {
            // A refused or failed connect is taken as the sign that the listener is gone. With up
            // to 100 tries and 20 ms between them, the server has about two seconds plus the time
            // the connects take.
            const int probeFd = testSupport::connectLoopback(port, 200);
            closed = probeFd < 0;
            if (probeFd >= 0) ::close(probeFd);
            if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(closed);
        runner.stop(true);
        runner.join();
        // Cleared only after the join, so the network thread cannot see the stop request withdrawn
        // while it is still shutting down.
        setStopRequested(false);
    }
}
