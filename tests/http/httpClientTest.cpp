// The embedded HTTP client against a scripted loopback server thread.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http/httpClient_Connection.h"
#include "http/httpClient_Request.h"
#include "http/httpClient_Runner.h"
#include "http/httpClient_doRequest.h"
#include "http/httpClient_hostAddress.h"
#include "support/testSupport.h"

namespace {

// One scripted answer: the bytes sent back for one request, then whether the
// server closes that connection. With silent set nothing is sent and the
// connection stays open until the server goes.
struct reply {
    std::string bytes;
    bool close = false;
    bool silent = false;
};

// Accepts on 127.0.0.1, reads each request (headers and Content-Length body)
// and answers with the next scripted reply; records what it received.
class loopbackServer {
public:
    explicit loopbackServer(std::vector<reply> replies) : m_replies(std::move(replies)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port; getsockname() below reads back which one it
        // was.
        sa.sin_port = 0;
        // The socket listens before the constructor returns, so a client may connect at once and
        // wait in the backlog until serve() accepts it.
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || ::listen(m_listener, 8) != 0) {
            throw std::runtime_error("test server: bind/listen failed");
        }
        socklen_t len = sizeof(sa);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        // Started last, when the listener and the other members that serve() uses are ready.
        m_thread = std::thread([this] { serve(); });
    }
    // The loops check m_stop at least every 20 ms while they wait, so the join is short. The
    // listener is closed after the join because the thread polls it until then.
    ~loopbackServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    int port() const { return m_port; }
    int connections() const { return m_connections; }
    // Returns a copy made under the lock, since the server thread may be adding a request at the
    // same time.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }

private:
    // Also true when the peer has closed or the socket has an error; the recv() that follows then
    // tells. A timeout gives false.
    bool readable(int fd, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    }

    // One request, or "" when the peer closed or the server stops.
    std::string readRequest(int fd) {
        std::string data;
        // npos means that the end of the headers has not been seen yet.
        size_t bodyStart = std::string::npos;
        // Stays 0 without a Content-Length header, and the request then ends at the blank line.
        size_t want = 0;
        char buf[4096];
        while (!m_stop) {
            // With 40 bytes of headers and a length of 5, bodyStart is 40 and the request is
            // complete at 45 bytes. The test comes before the read, so a request that arrived in
            // one piece does not wait for more data.
            if (bodyStart != std::string::npos && data.size() >= bodyStart + want) {
                return data;
            }
            // Waiting in short slices lets the loop notice m_stop while the client is quiet.
            if (!readable(fd, 20)) {
                continue;
            }
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            // A close or an error in the middle of a request drops the part already read.
            if (n <= 0) {
                return "";
            }
            data.append(buf, static_cast<size_t>(n));
            if (bodyStart == std::string::npos) {
                const size_t end = data.find("\r\n\r\n");
                if (end != std::string::npos) {
                    bodyStart = end + 4;
                    const size_t cl = data.find("Content-Length:");
                    // A match behind the header end belongs to the body and is ignored.
                    if (cl != std::string::npos && cl < end) {
                        // 15 is the length of "Content-Length:". atoi() skips blanks, so the value
                        // is read with or without a space after the colon.
                        want = static_cast<size_t>(std::atoi(data.c_str() + cl + 15));
                    }
                }
            }
        }
        return "";
    }

    void sendAll(int fd, const std::string &bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error return; the default signal would end the test
            // process.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                // The client may hang up before it has everything, as it may with an oversized
                // body, so this is not treated as a test error.
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }

    void serve() {
        // Counts across connections: a client that reconnects gets the next reply, not the first
        // one again.
        size_t next = 0;
        while (!m_stop) {
            if (!readable(m_listener, 20)) {
                continue;
            }
            // One connection is served at a time; further ones wait in the backlog until this one
            // ends.
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            ++m_connections;
            bool open = true;
            while (open && !m_stop) {
                const std::string request = readRequest(fd);
                if (request.empty()) {
                    break;
                }
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_requests.push_back(request);
                }
                // When the script has run out, the request is still recorded, but the connection
                // is closed without an answer.
                if (next >= m_replies.size()) {
                    break;
                }
                const reply r = m_replies[next++];
                if (r.silent) {
                    // Holds the connection open until the server is destroyed. readable() paces
                    // the loop here and its result is not used.
                    while (!m_stop) {
                        readable(fd, 20);
                    }
                    break;
                }
                sendAll(fd, r.bytes);
                open = !r.close;
            }
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    std::vector<reply> m_replies;
    int m_listener = -1;
    int m_port = 0;
    // The test thread and the server thread share these flags and counters, so they are atomic;
    // m_requests is guarded by m_lock. m_replies needs neither, as it is not changed once the
    // thread runs.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

refPtr<httpClient_Request> localRequest(int port, const std::string &path = "/x") {
    return refPtr<httpClient_Request>(new httpClient_Request("127.0.0.1", port, path));
}

// The error text a request on its own runner ends with ("" on success).
std::string failureOf(refPtr<httpClient_Request> request) {
    // Failures of a request arrive as std::runtime_error and become text. A std::logic_error,
    // which the client throws for misuse, is not caught and fails the test.
    try {
        httpClient_doRequest(request);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

} // namespace

// ---- requests ----------------------------------------------------------------

TEST(httpClientRequest, DefaultsAndRequestText) {
    httpClient_Request plain("example.org", "/a b");
    EXPECT_EQ(plain.url().portText(), "80");
    EXPECT_EQ(plain.method(), "GET");
    EXPECT_EQ(plain.retryLimit(), 1);
    EXPECT_EQ(plain.timeoutMs(), 30000);
    // The space in the path becomes %20, and a request without a body still states a length of 0.
    EXPECT_EQ(plain.requestText(), "GET /a%20b HTTP/1.1\r\nAccept: */*\r\nHost: example.org\r\nContent-Length:0\r\n\r\n");

    httpClient_Request posted("example.org", 8080, "POST", "/p");
    posted.setBody("hello");
    posted.setHeader("x-low", "1");
    posted.setHeader("Content-Length", "99");
    EXPECT_EQ(posted.port(), 8080);
    // Headers come out sorted by name and not in the order they were set: x-low was set first and
    // stands last. The line with the body size of 5 is added after them.
    EXPECT_EQ(posted.requestText(), "POST /p HTTP/1.1\r\nAccept: */*\r\nContent-Length: 99\r\nHost: example.org\r\n"
                                    "x-low: 1\r\nContent-Length:5\r\n\r\nhello");

    httpClient_hostAddress record("name.test", "10.0.0.1", 81);
    refPtr<httpClient_Request> made = httpClient_makeRequest(record, "HEAD", "/");
    // The request takes the host name of the record, not its address, so the name is what the Host
    // header will carry.
    EXPECT_EQ(made->host(), "name.test");
    EXPECT_EQ(made->port(), 81);
    EXPECT_EQ(made->method(), "HEAD");
}

TEST(httpClientRequest, ResolveAddress) {
    EXPECT_EQ(httpClient_resolveAddress("10.1.2.3", 80).m_address, "10.1.2.3");
    // A name that begins with a digit but is not an address comes back unchanged, without a lookup
    // error.
    EXPECT_EQ(httpClient_resolveAddress("1.not.dotted", 80).m_address, "1.not.dotted");
    const httpClient_hostAddress local = httpClient_resolveAddress("localhost", 8000);
    // The result holds both the address to connect to and the name it came from.
    EXPECT_EQ(local.m_address, "127.0.0.1");
    EXPECT_EQ(local.m_hostName, "localhost");
    EXPECT_EQ(local.m_port, 8000);
    try {
        httpClient_resolveAddress("", 80);
        FAIL() << "an empty name resolved";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Could not resolve address for ");
    }
}

TEST(httpClientRequest, ResponseQueueKeepsOrder) {
    // Nothing is sent in this test, so the port does not matter.
    refPtr<httpClient_Request> request = localRequest(1);
    // An empty queue gives a null pointer; it neither waits nor throws.
    EXPECT_TRUE(request->takeResponse().isNull());
    request->pushResponse(refPtr<httpClient_RequestResponseEntry>(new httpClient_RequestResponseEntry(0, "a")));
    request->pushResponse(refPtr<httpClient_RequestResponseEntry>(new httpClient_RequestResponseEntry(1, "b")));
    EXPECT_EQ(request->takeResponse()->message(), "a");
    EXPECT_EQ(request->takeResponse()->message(), "b");
    EXPECT_TRUE(request->responsesEmpty());
}

// ---- connections and runner: misuse ----------------------------------------------------------------

TEST(httpClientConnection, MisuseAndMismatch) {
    httpClient_Runner::connection_t connection(httpClient_hostAddress("Localhost", "127.0.0.1", 8000));
    // Creating a socket is refused at this point. After closeSocket() the descriptor is -1, and
    // setNonblock() has nothing to act on and throws as well.
    EXPECT_THROW(connection.createSocket(), std::logic_error);
    connection.closeSocket();
    EXPECT_EQ(connection.socket(), -1);
    EXPECT_THROW(connection.setNonblock(true), std::logic_error);

    try {
        // Host names are compared exactly, so "localhost" does not match a connection made for
        // "Localhost".
        connection.queueRequest(refPtr<httpClient_Request>(new httpClient_Request("localhost", 8000, "/")));
        FAIL() << "host differing in case was queued";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)"
                               " - IP host in request does not match connection object");
    }
    try {
        // The host matches here and the port differs by one, so it is the port check that refuses
        // the request.
        connection.queueRequest(refPtr<httpClient_Request>(new httpClient_Request("Localhost", 8001, "/")));
        FAIL() << "other port was queued";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(" - IP port in request does not match connection object"),
                  std::string::npos);
    }
    // Both refused requests were turned away before they reached the queue.
    EXPECT_TRUE(connection.queueEmpty());
}

TEST(httpClientConnection, IdleAsksToRunAgainWithoutDescriptors) {
    httpClient_Runner::connection_t connection(httpClient_hostAddress("127.0.0.1", "127.0.0.1", 9));
    // Without a queued request the connection stays in its idle state however often it runs. It
    // asks to run again and names no descriptor, as there is no traffic to wait for.
    for (int i = 0; i < 3; ++i) {
        const trigger t = connection.timeSlice();
        EXPECT_TRUE(t.runAgain);
        EXPECT_FALSE(t.done);
        EXPECT_TRUE(t.readFds.empty());
        EXPECT_TRUE(t.writeFds.empty());
    }
    EXPECT_TRUE(connection.currentState() == &httpClient_Connection::idleState);
}

TEST(httpClientRunner, RemoveTwiceAndTimeoutGrowth) {
    // 3000 microseconds is the longest wait that the last check of this test looks for.
    httpClient_Runner runner(httpClient_Runner::selectTiming(3000, 100, 500));
    httpClient_Runner::connectionPtr connection =
        runner.createConnection(httpClient_hostAddress("127.0.0.1", "127.0.0.1", 9));
    ASSERT_NE(connection->socket(), -1);
    // The runner's sockets must not block: a blocking call on one would hold up the other
    // connections that the runner serves.
    EXPECT_TRUE(::fcntl(connection->socket(), F_GETFL) & O_NONBLOCK);
    runner.removeConnection(connection);
    // Removing a connection also closes its socket, although the caller still holds a pointer to
    // the object.
    EXPECT_EQ(connection->socket(), -1);
    try {
        runner.removeConnection(connection);
        FAIL() << "second remove did not throw";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(),
                     "void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_Connection, "
                     "trigger> >) Connection for 127.0.0.1:9 does not exist");
    }
    // Nothing to watch: every select() times out, so the wait grows to the
    // maximum and stays there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The wait grows in the background, so the test polls for it. The deadline turns a value that
    // is not reached into a failed check instead of a hang.
    while (runner.currentTimeoutUs() != 3000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(runner.currentTimeoutUs(), 3000);
}

// ---- whole requests ----------------------------------------------------------------

TEST(httpClientRequests, ContentLengthResponse) {
    // The reason text has two words, and the Server value has blanks on both sides that must not
    // reach the caller.
    loopbackServer server({{"HTTP/1.1 200 OK fine\r\nServer:  test \r\nContent-Length: 5\r\n\r\nhello"}});
    refPtr<httpClient_Request> request = localRequest(server.port(), "/a?b");
    std::string version, body;
    int status = 0;
    httpClient_headerMap headers;
    httpClient_doRequest(request, version, status, headers, body);
    EXPECT_EQ(version, "HTTP/1.1");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(headers["Server"], "test");
    ASSERT_EQ(server.requests().size(), 1u);
    // The path is encoded as a whole, so the question mark goes out as %3F and does not start a
    // query.
    EXPECT_EQ(server.requests()[0],
              "GET /a%3Fb HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\nContent-Length:0\r\n\r\n");
}

TEST(httpClientRequests, ChunkedWithTrailerAndStatus404) {
    // Chunk sizes are hexadecimal: 1a is 26, the length of the alphabet, and the text after the
    // semicolon is an extension that is skipped. The 3 bytes of the second chunk make 29 in all,
    // and the chunk of size 0 ends the body. "Chunked" with a capital is recognised too.
    loopbackServer server({{"HTTP/1.0 404 Not Found\r\nTransfer-Encoding: Chunked\r\nX-T: head\r\n\r\n"
                            "1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n0\r\nX-T: trailer\r\n\r\n"}});
    refPtr<httpClient_RequestResponseEntry> entry = httpClient_doRequest(localRequest(server.port()));
    EXPECT_EQ(entry->kind(), httpClient_RequestResponseEntry::kindResponse);
    EXPECT_EQ(entry->version(), "HTTP/1.0");
    // A status of 404 is a normal response here and raises no error.
    EXPECT_EQ(entry->status(), 404);
    EXPECT_EQ(entry->message(), "Not Found");
    EXPECT_EQ(entry->body(), "abcdefghijklmnopqrstuvwxyz123");
    // The trailer line has the same name as a header from the head and replaces its value.
    EXPECT_EQ(entry->headers().at("X-T"), "trailer");
}

TEST(httpClientRequests, KeepAliveAndRenewal) {
    struct step {
        const char *reply;
        bool closes; // the server drops the connection after answering
        // Two requests are made per case: 1 means that the second reused the first socket, 2 that
        // a new connection was needed.
        int expectedConnections;
    };
    const std::vector<step> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 1},
        // A lower-case name is not the close signal; the server's close
        // then fails the second request on the kept socket, and the retry
        // connects afresh.
        {"HTTP/1.1 200 OK\r\nconnection: close\r\nContent-Length: 2\r\n\r\nok", true, 2},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true, 2},
        // Bytes past the declared length put the stream out of step.
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, 2},
        // No length: the body runs to the close.
        {"HTTP/1.1 200 OK\r\n\r\nok", true, 2},
    };
    for (const step &c : cases) {
        SCOPED_TRACE(c.reply);
        // Two of the three copies answer the two requests; the third is a spare.
        loopbackServer server({{c.reply, c.closes}, {c.reply, c.closes}, {c.reply, c.closes}});
        httpClient_Runner runner;
        httpClient_Runner::connectionPtr connection =
            runner.createConnection(httpClient_hostAddress("127.0.0.1", "127.0.0.1", server.port()));
        for (int i = 0; i < 2; ++i) {
            refPtr<httpClient_Request> request = localRequest(server.port());
            // With the default limit of 1, a request that finds the kept socket closed would fail.
            // The second attempt is what connects again.
            request->setRetryLimit(2);
            std::string body;
            httpClient_doRequest(request, connection, body);
            EXPECT_EQ(body, "ok");
        }
        runner.removeConnection(connection);
        EXPECT_EQ(server.connections(), c.expectedConnections);
    }
}

TEST(httpClientRequests, FailuresReachTheCaller) {
    // Ten bytes over the line limit even without the header name in front.
    const std::string longLine(httpClient_Connection::maxLineBytes + 10, 'a');
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    // Counting up to and including the limit gives one header more than is allowed.
    for (size_t i = 0; i <= httpClient_Connection::maxHeaderLines; ++i) {
        manyHeaders += "H" + std::to_string(i) + ": v\r\n";
    }
    manyHeaders += "\r\n";
    struct failureCase {
        std::string reply;
        std::string error;
    };
    // An overlong line fails with or without its line end, so the limit applies before the end is
    // seen. The twenty-digit length does not fit in 64 bits, and the sixteen F digits are the
    // largest 64-bit value. In the row with "abcd", the size of 2 means that a line end must
    // follow "ab", and "cd" stands there instead.
    const std::vector<failureCase> cases = {
        {"HTTP/1.1 200\r\n\r\n", "Badly formed server response"},
        {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "Badly formed server response"},
        {"HTTP/1.1 200 OK\r\nX: " + longLine + "\r\n\r\n", "Server response line too long"},
        {"HTTP/1.1 200 OK\r\nX: " + longLine, "Server response line too long"},
        {longLine, "Server response line too long"},
        {manyHeaders, "Too many server response headers"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", "Badly formed server response"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", "Server response too large"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "Premature end of stream"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "Unsupported transfer encoding (gzip)"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Badly formed server response"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabc", "Badly formed server response"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\n", "Server response too large"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n", "Badly formed server response"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "Premature end of stream"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n", "Premature end of stream"},
        {"HTTP/1.1 200 OK\r\nX: y\r\n", "Premature end of stream"},
        {"", "Premature end of stream"},
    };
    for (const failureCase &c : cases) {
        // Some replies contain a whole overlong line, so the trace shows just the start.
        SCOPED_TRACE(c.reply.substr(0, 80));
        // The server closes after the reply, so a client that expects more sees the end of the
        // stream and not a timeout.
        loopbackServer server({{c.reply, true}});
        EXPECT_EQ(failureOf(localRequest(server.port())), c.error);
    }
}

TEST(httpClientRequests, OversizedBodyFailsWithoutUnboundedGrowth) {
    // Without a length the body runs until the close, so nothing announces its size and the limit
    // has to act while data arrives. A body of exactly maxResponseBytes is already refused.
    std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
    reply += std::string(httpClient_Connection::maxResponseBytes, 'x');
    loopbackServer server({{reply, true}});
    EXPECT_EQ(failureOf(localRequest(server.port())), "Server response too large");
}

TEST(httpClientRequests, RefusedAndTimedOut) {
    // Nobody listens on the free port, so the system refuses the connection.
    EXPECT_EQ(failureOf(localRequest(testSupport::freePort())), "Connection refused");

    // The server takes the request and stays silent, which leaves the timeout as the way for the
    // request to end.
    loopbackServer server({{"", false, true}});
    refPtr<httpClient_Request> request = localRequest(server.port());
    request->setTimeoutMs(200);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf(request), "Timeout");
    // The bound is generous for slow machines but well under the default of 30 seconds, so it
    // shows that the 200 ms setting was used.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

namespace {

// Written by the callbacks and read by the test. The lock guards the lists and the response count;
// finished is atomic so that awaitFinish() can poll it without the lock. abort is set before the
// request is queued and is not changed afterwards.
struct outcome {
    std::mutex lock;
    std::vector<std::string> progress;
    std::vector<std::string> errors;
    int responses = 0;
    bool abort = false;
    std::atomic<bool> finished{false};
};

void onResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void *user) {
    outcome *o = static_cast<outcome *>(user);
    std::lock_guard<std::mutex> lock(o->lock);
    ++o->responses;
    // Set while the lock is held: a test that sees the flag and then takes the lock waits until
    // the callback is done with the outcome.
    o->finished = true;
}
void onError(refPtr<httpClient_Request>, const std::string &text, void *user) {
    outcome *o = static_cast<outcome *>(user);
    std::lock_guard<std::mutex> lock(o->lock);
    o->errors.push_back(text);
    o->finished = true;
}
void onProgress(refPtr<httpClient_Request>, const std::string &text, void *user) {
    outcome *o = static_cast<outcome *>(user);
    std::lock_guard<std::mutex> lock(o->lock);
    // Progress does not set finished, as further attempts may follow.
    o->progress.push_back(text);
}
bool keepGoing(refPtr<httpClient_Request>, void *user) {
    // Returning false makes the connection give the request up.
    return !static_cast<outcome *>(user)->abort;
}

// Gives up silently after ten seconds; the checks on the outcome then fail instead of the test
// hanging.
void awaitFinish(outcome &o) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!o.finished && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

TEST(httpClientRequests, RetriesThenErrorCallback) {
    const int port = testSupport::freePort();
    httpClient_Runner runner;
    httpClient_Runner::connectionPtr connection =
        runner.createConnection(httpClient_hostAddress("127.0.0.1", "127.0.0.1", port));
    outcome o;
    refPtr<httpClient_Request> request = localRequest(port);
    request->setRetryLimit(3);
    connection->queueRequest(request, &onResponse, &onError, &onProgress, &o);
    awaitFinish(o);
    // The outcome is declared after the runner and so is destroyed before it. Removing the
    // connection takes it away from the runner while the outcome still exists.
    runner.removeConnection(connection);
    std::lock_guard<std::mutex> lock(o.lock);
    EXPECT_EQ(o.responses, 0);
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0], "Connection refused");
    int failureNotes = 0;
    for (const std::string &text : o.progress) {
        // The comparison adds 1 for a match and 0 for other progress texts.
        failureNotes += text == "Connection refused";
    }
    // Of the three attempts, the first two report their failure as progress because another try
    // follows. The third goes to the error callback, which therefore runs once.
    EXPECT_EQ(failureNotes, 2);
}

TEST(httpClientRequests, RetryAfterFailureSucceeds) {
    // The first connection is closed unanswered; the retry gets the reply.
    loopbackServer server({{"", true}, {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes"}});
    refPtr<httpClient_Request> request = localRequest(server.port());
    // The default limit of 1 would make the first failure final.
    request->setRetryLimit(2);
    int status = 0;
    std::string body;
    httpClient_doRequest(request, status, body);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "yes");
}

TEST(httpClientRequests, ContinueCheckAborts) {
    // A silent server cannot complete the request, so the abort has to come from the continue
    // check.
    loopbackServer server({{"", false, true}});
    httpClient_Runner runner;
    httpClient_Runner::connectionPtr connection =
        runner.createConnection(httpClient_hostAddress("127.0.0.1", "127.0.0.1", server.port()));
    outcome o;
    // Set before the request is queued, so the first check already finds it.
    o.abort = true;
    connection->queueRequest(localRequest(server.port()), &onResponse, &onError, &onProgress, &keepGoing, &o);
    awaitFinish(o);
    runner.removeConnection(connection);
    std::lock_guard<std::mutex> lock(o.lock);
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0], "User abort");
}

TEST(httpClientRequests, RequestUrl) {
    loopbackServer server({{"HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nz"}});
    int status = 0;
    std::string body;
    // The address has no path, and "/" is sent for it; the 16 characters compared below are
    // exactly the request line with its line end.
    httpClient_requestUrl("http://127.0.0.1:" + std::to_string(server.port()), status, body);
    EXPECT_EQ(status, 201);
    EXPECT_EQ(body, "z");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].substr(0, 16), "GET / HTTP/1.1\r\n");

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"ftp://x/", "Not an http url"},
        {"see http://x/", "Not an http url"},
        {"http://:80/", "Address is blank"},
        {"http:///path", "Address is blank"},
    };
    for (const auto &c : refused) {
        try {
            httpClient_requestUrl(c.first, status, body);
            // Unlike FAIL(), this does not leave the test, so the remaining addresses are still
            // tried.
            ADD_FAILURE() << c.first << " was accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.second) << c.first;
        }
    }
}
