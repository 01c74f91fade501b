/*
 * Talks to an HTTP server runner over real loopback sockets and checks the exact bytes it answers,
 * when it closes a connection and how it treats bad input. The fixture starts a runner and
 * listener on a free port and registers two weblets: one returns fixed text, the other echoes the
 * body and copies the request into mutex-guarded state that the test thread reads afterwards.
 * Tests send raw requests, then either read one response by its length, if the connection should
 * stay open, or read until the server closes. Address matching and a runner built with 0 are
 * tested without the fixture.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/httpServer_Runner.h"
#include "support/testSupport.h"

namespace {

typedef httpServer_SocketListener::addressList addressList;

// Waits until the server closes the connection. True when it did within the
// time (an orderly close or a reset); `got` holds what came before.
bool closedByServer(int fd, std::string *got = nullptr, int timeoutMs = 3000)
{
    // Fixed once, so a peer that keeps sending small pieces cannot stretch the wait: each pass
    // polls only for the time left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout (0) and a poll error (-1) both end as "not closed".
        if (::poll(&p, 1, static_cast<int>(left)) != 1) {
            return false;
        }
        // Data does not end the wait. Without `got` it is dropped, so a caller that cares about an
        // unexpected reply must pass a string.
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            return true;
        }
        if (got) {
            got->append(buf, static_cast<size_t>(n));
        }
    }
}

// One response: headers and a Content-Length body.
std::string readResponse(int fd)
{
    std::string head = testSupport::recvHeaders(fd);
    const size_t at = head.find("Content-Length:");
    // Without a length there is no telling how much body to wait for, so the bare headers go back
    // and the caller's comparison shows them.
    if (at == std::string::npos) {
        return head;
    }
    // 15 is the length of "Content-Length:". The number parse stops at the first non-digit, so
    // "8\r\n\r\n" gives 8.
    const size_t length = std::stoul(head.substr(at + 15));
    return head + testSupport::recvFor(fd, length);
}

// Tests compare whole responses with this text, which pins header order, the missing space after
// each colon and the HTTP/1.1 status line, even for HTTP/1.0 requests.
std::string okResponse(const std::string &type, const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type:" + type + "\r\nContent-Length:" + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// What a callback weblet saw of the request, read by the test thread once
// the response arrived.
struct seenRequest {
    // Held by the echo callback while it writes and by a test while it reads the fields below.
    std::mutex lock;
    std::string method, path, protocol, body;
    urlUtils::parameterList query;
    std::map<std::string, std::string> headers;
};

class httpServerTest : public ::testing::Test {
protected:
    void SetUp() override { start(addressList(), addressList()); }

    // Tests may call this again to get other address lists. The port, the listener and both
    // weblets are then replaced as well.
    void start(const addressList &white, const addressList &black)
    {
        // Ends the previous runner before the next one is built; the reset below alone would
        // construct the new one while the old still ran.
        m_runner.reset();
        m_runner.reset(new httpServer_Runner(500000));
        m_port = testSupport::freePort();
        m_listener = m_runner->createListener(socketOps::endpoint("127.0.0.1", m_port), white, black);
        m_listener->handlerMap().setContentHandler("/hello", "text/plain", "hi there");
        m_listener->handlerMap().setCallbackHandler(
            "/echo",
            [this](refPtr<httpServer_RequestEntry> e) {
                std::lock_guard<std::mutex> g(m_seen.lock);
                m_seen.method = e->m_method;
                m_seen.path = e->m_path;
                m_seen.protocol = e->m_protocol;
                m_seen.body = e->m_body;
                m_seen.query = e->m_queryParameters;
                m_seen.headers = e->m_headers;
                // Echoing the body lets the response itself show how the server assembled it. The
                // fields above are already filled by then, so they are complete once a client has
                // its answer.
                e->m_response = okResponse("text/plain", e->m_body);
                return true;
            },
            0);
    }

    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void; on
    // failure the caller receives the bad descriptor.
    int connect() const
    {
        const int fd = testSupport::connectLoopback(m_port);
        EXPECT_GE(fd, 0);
        return fd;
    }

    // One request on a fresh connection; returns everything up to the close.
    std::string exchange(const std::string &request, bool *closed = nullptr)
    {
        const int fd = connect();
        testSupport::sendAll(fd, request);
        std::string got;
        // If the server keeps the connection open, this waits out the full 3000 ms and still
        // returns the bytes. Callers therefore send HTTP/1.0 requests without keep-alive.
        const bool wasClosed = closedByServer(fd, &got);
        // Lets a caller tell an empty reply followed by a close from an empty reply caused by a
        // timeout.
        if (closed) {
            *closed = wasClosed;
        }
        ::close(fd);
        return got;
    }

    // Declared before the runner and so destroyed after it: the echo callback writes here through
    // `this` for as long as the runner can call it.
    seenRequest m_seen;
    std::unique_ptr<httpServer_Runner> m_runner;
    httpServer_Runner::listenerPtr m_listener;
    int m_port = 0;
};

TEST_F(httpServerTest, contentWebletAnswersAndConnectionStaysOpen)
{
    const int fd = connect();
    ASSERT_TRUE(testSupport::sendAll(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(readResponse(fd), okResponse("text/plain", "hi there"));
    // Keep-alive: a second request on the same connection.
    ASSERT_TRUE(testSupport::sendAll(fd, "GET /hello?z=1 HTTP/1.1\r\n\r\n"));
    // The query plays no part in finding the weblet: "/hello?z=1" is answered by "/hello".
    EXPECT_EQ(readResponse(fd), okResponse("text/plain", "hi there"));
    ::close(fd);
}

TEST_F(httpServerTest, keepAliveRules)
{
    // HTTP/1.0 closes unless keep-alive is asked for, in any letter case; HTTP/1.1 stays open
    // unless close is asked for. Another value such as "upgrade" leaves the protocol's default in
    // force.
    struct {
        const char *request;
        bool closes;
    } cases[] = {
        {"GET /hello HTTP/1.0\r\n\r\n", true},
        {"GET /hello HTTP/1.0\r\nConnection: KEEP-alive\r\n\r\n", false},
        {"GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n", true},
        {"GET /hello HTTP/1.1\r\nConnection: upgrade\r\n\r\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const int fd = connect();
        testSupport::sendAll(fd, c.request);
        EXPECT_EQ(readResponse(fd), okResponse("text/plain", "hi there"));
        if (c.closes) {
            EXPECT_TRUE(closedByServer(fd));
        } else {
            // A closed socket counts as readable, so a poll that returns 0 after 200 ms shows
            // neither a close nor stray bytes.
            pollfd p{fd, POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 200), 0);
        }
        ::close(fd);
    }
}

TEST_F(httpServerTest, unknownPathGetsTheDefaultNotFoundPage)
{
    const std::string page = httpServer_notFoundPage;
    // The 404 text below spells out a length of 90, so a page of another size stops the test here.
    ASSERT_EQ(page.size(), 90u);
    EXPECT_EQ(exchange("GET /nothing HTTP/1.0\r\n\r\n"), okResponse("text/html", page));
    // Paths match exactly and with case.
    EXPECT_EQ(exchange("GET /HELLO HTTP/1.0\r\n\r\n"), okResponse("text/html", page));
    EXPECT_EQ(exchange("GET /hello/ HTTP/1.0\r\n\r\n"), okResponse("text/html", page));

    // The default weblet served the page with status 200. With an empty record in its place, the
    // same page comes with a 404 and an HTTP/1.0 status line.
    m_listener->handlerMap().setDefault(httpServer_handlerRecord());
    EXPECT_EQ(exchange("GET /nothing HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 404 Resource Not Found\r\nContent-Type:text/html\r\nContent-Length:90\r\n\r\n" + page);
}

TEST_F(httpServerTest, requestLineAndHeadersReachTheWeblet)
{
    // Covers several parsing rules at once: %41 decodes to "A", a space before the colon is
    // accepted, and blanks around a value are trimmed.
    std::string got = exchange("GET /echo?x=1&y=%41 HTTP/1.0\r\n"
                               "Content-Length : 5\r\nX-Dup: one\r\nx-dup:  two \r\n\r\nhello");
    EXPECT_EQ(got, okResponse("text/plain", "hello"));
    std::lock_guard<std::mutex> g(m_seen.lock);
    EXPECT_EQ(m_seen.method, "GET");
    EXPECT_EQ(m_seen.path, "/echo");
    EXPECT_EQ(m_seen.protocol, "HTTP/1.0");
    ASSERT_EQ(m_seen.query.size(), 2u);
    EXPECT_EQ(m_seen.query[1].first, "y");
    EXPECT_EQ(m_seen.query[1].second, "A");
    // Header names are stored in lower case. A missing name would yield an empty string from
    // operator[], which fails the comparison.
    EXPECT_EQ(m_seen.headers["content-length"], "5");
    // Of two headers whose names differ only in case, the later one wins.
    EXPECT_EQ(m_seen.headers["x-dup"], "two");
}

TEST_F(httpServerTest, bodyIsCutAtContentLength)
{
    const int fd = connect();
    testSupport::sendAll(fd, "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcde");
    EXPECT_EQ(readResponse(fd), okResponse("text/plain", "abc"));
    // The two extra bytes are dropped when the next request begins.
    testSupport::sendAll(fd, "GET /hello HTTP/1.1\r\n\r\n");
    // Had "de" been kept, it would have run into the next request line as "deGET /hello".
    EXPECT_EQ(readResponse(fd), okResponse("text/plain", "hi there"));
    ::close(fd);
}

// The last chunk arrives together with the client's close: still complete.
TEST_F(httpServerTest, absoluteUriAndChunkedBody)
{
    const int fd = connect();
    // The path and query are taken from the absolute URI. The chunks give 4 bytes "Wiki" and 5
    // bytes "pedia", the extension after the semicolon is ignored, the 0 chunk ends the body, and
    // the trailer X-T joins the headers.
    testSupport::sendAll(fd, "POST http://127.0.0.1:80/echo?q HTTP/1.1\r\n"
                               "Transfer-Encoding: Chunked\r\n\r\n"
                               "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nX-T: 1\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    std::string got;
    // Only the sending side was shut down, so the client can still receive the answer before the
    // server closes.
    EXPECT_TRUE(closedByServer(fd, &got));
    ::close(fd);
    EXPECT_EQ(got, okResponse("text/plain", "Wikipedia"));
    std::lock_guard<std::mutex> g(m_seen.lock);
    EXPECT_EQ(m_seen.path, "/echo");
    ASSERT_EQ(m_seen.query.size(), 1u);
    EXPECT_EQ(m_seen.query[0].first, "q");
    // A parameter without "=" is kept, with an empty value.
    EXPECT_EQ(m_seen.query[0].second, "");
    EXPECT_EQ(m_seen.headers["x-t"], "1");
}

// Malformed requests and requests beyond the bounds end the connection
// without a reply, and the server goes on serving others.
TEST_F(httpServerTest, badRequestsEndTheConnectionQuietly)
{
    // Used once as a request line with no line end, so the bound must act before the line is
    // complete, and once as a header value.
    const std::string longLine(httpServer_Connection::maxLineBytes + 100, 'a');
    std::string manyHeaders = "GET /hello HTTP/1.1\r\n";
    // The <= makes one header more than the bound allows.
    for (size_t i = 0; i <= httpServer_Connection::maxHeaderLines; ++i) {
        manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    }
    manyHeaders += "\r\n";
    // The client keeps its side open in all but the last case, so the server has to refuse on what
    // it has read. The huge lengths (999999999, and 7fffffff in hex) must fail on the announcement
    // alone, since no body follows.
    const std::string cases[] = {
        "GARBAGE\r\n",
        "GET  HTTP/1.1\r\n\r\n",
        "GET x HTTP/1.1\r\n\r\n",
        "GET http://host HTTP/1.1\r\n\r\n",
        "GET http:// HTTP/1.1\r\n\r\n",
        "GET /hello HTTP/1.1\r\nNoColonHere\r\n\r\n",
        "GET /hello HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
        "GET /" + longLine,
        "GET /hello HTTP/1.1\r\nX-Long: " + longLine + "\r\n\r\n",
        manyHeaders,
        "POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        "POST /echo HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n",
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\n",
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-4\r\n",
        "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort",
    };
    for (const auto &request : cases) {
        SCOPED_TRACE(request.substr(0, 60));
        const int fd = connect();
        testSupport::sendAll(fd, request);
        // Only the last case matches: 10 bytes are announced and 5 sent, which is merely
        // incomplete until the client stops sending.
        if (request.find("short") != std::string::npos) {
            ::shutdown(fd, SHUT_WR); // the peer closes before the body is whole
        }
        std::string got;
        EXPECT_TRUE(closedByServer(fd, &got));
        EXPECT_EQ(got, "");
        ::close(fd);
    }
    EXPECT_EQ(exchange("GET /hello HTTP/1.0\r\n\r\n"), okResponse("text/plain", "hi there"));
}

TEST_F(httpServerTest, fileWeblet)
{
    testSupport::tempDir dir;
    testSupport::writeFile(dir.file("three"), "abc");
    testSupport::writeFile(dir.file("empty"), "");
    m_listener->handlerMap().setFileHandler("/three", "text/x-test", dir.file("three"));
    m_listener->handlerMap().setFileHandler("/empty", "text/x-test", dir.file("empty"));
    m_listener->handlerMap().setFileHandler("/missing", "text/x-test", dir.file("missing"));
    EXPECT_EQ(exchange("GET /three HTTP/1.0\r\n\r\n"), okResponse("text/x-test", "abc"));
    const std::string notFound = "HTTP/1.0 404 Resource Not Found\r\nContent-Type:text/html\r\nContent-Length:90\r\n\r\n" +
                                 httpServer_notFoundPage;
    // An empty file is answered like a missing one, not with a 200 of length 0. The default weblet
    // is still set here but is not used: its page would carry status 200.
    EXPECT_EQ(exchange("GET /empty HTTP/1.0\r\n\r\n"), notFound);
    EXPECT_EQ(exchange("GET /missing HTTP/1.0\r\n\r\n"), notFound);
}

TEST_F(httpServerTest, asyncWebletIsAnsweredByAnotherThread)
{
    // The 42 comes back unchanged in the entry's m_handlerWord, so whoever pops the request can
    // tell which registration it belongs to.
    m_listener->handlerMap().setAsyncHandler("/async", 42);
    std::atomic<uint64_t> word{0};
    // Pops before waiting, so a request queued early is found at once. The rounds are limited so
    // that join() returns even if no request ever arrives.
    std::thread worker([this, &word]() {
        for (int i = 0; i < 300; ++i) {
            refPtr<httpServer_RequestEntry> entry = m_listener->popRequest();
            if (!entry.isNull()) {
                word = entry->m_handlerWord;
                entry->respond("12345", 5, "text/plain");
                return;
            }
            m_listener->queueEvent().timedWait(10);
        }
    });
    const int fd = connect();
    testSupport::sendAll(fd, "GET /async HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readResponse(fd), okResponse("text/plain", "12345"));
    // The worker refers to the local `word`, so it must have ended before the value is checked and
    // the variable goes away.
    worker.join();
    EXPECT_EQ(word.load(), 42u);
    EXPECT_TRUE(m_listener->requestQueueEmpty());
    // HTTP/1.1 without a connection header: still open for the next request.
    testSupport::sendAll(fd, "GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readResponse(fd), okResponse("text/plain", "hi there"));
    ::close(fd);
}

TEST_F(httpServerTest, socketWebletTakesTheSocketOver)
{
    std::mutex lock;
    int handed = -1;
    m_listener->handlerMap().setSocketHandler(
        "/take",
        [&](refPtr<httpServer_RequestEntry>, socketOps::tSOCKET s) {
            std::lock_guard<std::mutex> g(lock);
            handed = s;
        },
        0);
    const int fd = connect();
    testSupport::sendAll(fd, "GET /take HTTP/1.1\r\n\r\n");
    int taken = -1;
    // Polls for about 3 seconds. The sleep comes before the lock is taken, leaving the callback
    // free to store the socket.
    for (int i = 0; i < 300 && taken == -1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> g(lock);
        taken = handed;
    }
    ASSERT_NE(taken, -1);
    // Still open: what the new owner writes arrives.
    const char text[] = "mine";
    // MSG_NOSIGNAL turns a write to a closed connection into a failed check instead of a SIGPIPE
    // that would end the whole test program.
    ASSERT_EQ(::send(taken, text, 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(testSupport::recvFor(fd, 4), "mine");
    ::close(taken);
    ::close(fd);
}

TEST_F(httpServerTest, blackAndWhiteLists)
{
    // A black list match closes the connection without any reply. The wildcard covers the loopback
    // address the test connects from.
    start(addressList(), addressList{socketOps::endpoint("127.0.0.*", 0)});
    bool closed = false;
    EXPECT_EQ(exchange("GET /hello HTTP/1.0\r\n\r\n", &closed), "");
    EXPECT_TRUE(closed);

    // The client is on both lists here, and the white list wins.
    start(addressList{socketOps::endpoint("127.0.0.1", 0)}, addressList{socketOps::endpoint("127.0.0.*", 0)});
    EXPECT_EQ(exchange("GET /hello HTTP/1.0\r\n\r\n"), okResponse("text/plain", "hi there"));

    // A malformed entry puts the listener into its error state; the
    // connection just accepted is closed.
    start(addressList(), addressList{socketOps::endpoint("10.0.*", 0)});
    EXPECT_EQ(exchange("GET /hello HTTP/1.0\r\n\r\n", &closed), "");
    EXPECT_TRUE(closed);
    // The test's own reference keeps the listener alive after the runner drops it, so its error
    // text can still be read.
    m_runner->removeListener(m_listener);
    EXPECT_EQ(m_listener->errorText(), "Bad address format in white or black list.");
}

TEST(httpServerAddress, matching)
{
    // Address parts are compared as text, not as numbers: "10" does not match "010".
    struct {
        const char *peer, *entry;
        bool matches;
    } cases[] = {
        {"192.168.1.7", "192.168.1.*", true},  {"10.0.0.1", "192.168.1.*", false},
        {"192.168.1.7", "192.168.1.7", true},  {"10.0.0.10", "10.0.0.010", false},
        {"10.0.0.10", "*.*.*.*", true},
    };
    for (const auto &c : cases) {
        // The ports differ on purpose; only the address decides.
        EXPECT_EQ(httpServer_addressMatches(socketOps::endpoint(c.peer, 1), socketOps::endpoint(c.entry, 2)),
                  c.matches)
            << c.peer << " " << c.entry;
    }
    // A peer with three parts is an error even against an entry of nothing but wildcards, and the
    // next check shows the same for a malformed entry.
    EXPECT_THROW(httpServer_addressMatches(socketOps::endpoint("10.0.1", 0), socketOps::endpoint("*.*.*.*", 0)),
                 std::runtime_error);
    EXPECT_THROW(httpServer_addressMatches(socketOps::endpoint("10.0.0.1", 0), socketOps::endpoint("10.0.*", 0)),
                 std::runtime_error);
}

TEST_F(httpServerTest, listenerBookkeepingErrors)
{
    const socketOps::endpoint here("127.0.0.1", m_port);
    try {
        m_runner->createListener(here, addressList(), addressList());
        FAIL() << "duplicate accepted";
    } catch (const std::logic_error &e) {
        // The expected text includes the full signature of addListener, so changing its name or
        // parameter types breaks this comparison. The unknown-listener check below searches for
        // the message only.
        EXPECT_EQ(std::string(e.what()),
                  "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, "
                  "trigger> >) -  Listener for 127.0.0.1:" +
                      std::to_string(m_port) + " already exists");
    }
    // The same port under another address text: the bind decides.
    EXPECT_THROW(m_runner->createListener(socketOps::endpoint("", m_port), addressList(), addressList()),
                 std::runtime_error);

    // Built directly and never given to the runner, so removing it must fail, both by pointer and
    // by address.
    httpServer_Runner::listenerPtr stranger(
        new httpServer_Runner::listener_t(socketOps::endpoint("127.0.0.1", 1), addressList(), addressList()));
    try {
        m_runner->removeListener(stranger);
        FAIL() << "unknown listener removed";
    } catch (const std::logic_error &e) {
        EXPECT_NE(std::string(e.what()).find(" -  Listener for 127.0.0.1:1 does not exist"), std::string::npos);
    }
    EXPECT_THROW(m_runner->removeListener(socketOps::endpoint("127.0.0.1", 1)), std::logic_error);

    m_runner->removeListener(here);
    // The port must stop accepting on removal itself, although m_listener still refers to the
    // listener.
    EXPECT_EQ(testSupport::connectLoopback(m_port, 300), -1);
}

TEST_F(httpServerTest, shutdownEndsIdleConnectionsAndFinishesOneUnderWay)
{
    const int idle = connect();
    testSupport::sendAll(idle, "GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readResponse(idle), okResponse("text/plain", "hi there"));

    const int busy = connect();
    // Sends 2 of the 4 announced bytes, so this request is under way when the shutdown begins.
    testSupport::sendAll(busy, "POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
    // Let the runner read the partial body before the shutdown starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The rest has to come from another thread, because the test thread is then inside the
    // runner's destructor.
    std::thread finisher([busy]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        testSupport::sendAll(busy, "cd");
    });
    const auto before = std::chrono::steady_clock::now();
    m_runner.reset();
    finisher.join();
    // The idle connection must not hold up the shutdown. The measured time includes the finisher's
    // own 100 ms sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_TRUE(closedByServer(idle));
    std::string got;
    // The runner is already gone, but bytes it sent before closing remain readable on the client's
    // socket.
    EXPECT_TRUE(closedByServer(busy, &got));
    EXPECT_EQ(got, okResponse("text/plain", "abcd"));
    ::close(idle);
    ::close(busy);
}

TEST(httpServerRunner, zeroGraceStopsAtOnce)
{
    const int port = testSupport::freePort();
    int fd = -1;
    {
        // The inner scope runs the runner's destructor before the check below, while `fd` outlives
        // it.
        httpServer_Runner runner(0);
        httpServer_Runner::listenerPtr listener =
            runner.createListener(socketOps::endpoint("127.0.0.1", port), addressList(), addressList());
        fd = testSupport::connectLoopback(port);
        ASSERT_GE(fd, 0);
        // No blank line follows, so the request stays unfinished; with 0 the runner closes the
        // connection instead of waiting for the rest.
        testSupport::sendAll(fd, "GET /x HTTP/1.1\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
}

} // namespace
