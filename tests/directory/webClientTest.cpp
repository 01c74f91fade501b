/*
 * Runs a web client against small servers on the loopback and checks what it sends, what it makes
 * of the replies, and when it retries, gives up or times out. The client has no thread here: the
 * test calls its time slices, mostly through driveUntil or runOne, while the server answers on a
 * thread of its own. What the client decides comes back through the hooks that testClient records,
 * through captured log lines and through the server's own counts. Options, the user agent and the
 * clock source are global, so a test that changes one has to see that it is put back.
 */
#include "directory/webClient.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

#include "config/config.h"
#include "support/sliceDriver.h"
#include "support/logCapture.h"
#include "core/serverGlobals.h"
#include "directory/webClientFakeServer.h"
#include "runtime/nameResolver.h"
#include "runtime/serverClock.h"
#include "support/fakeNameServer.h"

namespace {

// Turns the client's hooks into records the tests can look at. The tests read them without a lock,
// because the slices run on the test thread as well.
class testClient : public webClient {
public:
    // Without a pause a failed request is due again at once, so a test can follow several attempts
    // within driveUntil's 5 seconds. The log still says "Restarting in one minute"; that text does
    // not follow the value set here.
    testClient() : webClient("[TEST] ") { setRetryWaitSeconds(0); }
    uniString::utf8 name() const override { return "test"; }

    // The request is kept as it stood when its answer came: after a redirect it names the new
    // target, and its retry counter tells how many attempts failed before.
    std::vector<std::pair<request, response>> m_responses;
    // Requests the client gave up on, as opposed to single attempts that failed; those show only
    // in the log and in the retry counter.
    std::vector<request> m_failures;
    // Goes up once per sending, so a redirected or repeated request counts again.
    int m_prepared = 0;
    int m_throwFromResponse = 0; // the next this many responses are refused

protected:
    void gotResponse(const request &r, const response &resp) override
    {
        // Throws before anything is recorded, so a refused response leaves no entry and runOne
        // keeps driving. The counter drops first, which lets a later response through.
        if (m_throwFromResponse > 0) {
            --m_throwFromResponse;
            throw std::runtime_error("[TEST] hook refused");
        }
        m_responses.push_back({r, resp});
    }
    void prepareRequest(request &) override { ++m_prepared; }
    void gotFailure(const request &r) override { m_failures.push_back(r); }
};

// Lets a body be compared with a string literal and printed readably when the comparison fails.
std::string text(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

// Gives the tests known global settings and takes back the option changes that would reach the
// next test.
class webClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Appears word for word in the request texts expected below, where a blank follows it on
        // the User-Agent line.
        gUserAgent = "vn_dore2 test";
        // With a limit of 1 the first failure uses up the request: its counter becomes 1, and the
        // next attempt drops it unsent. That is why the failure cases expect one request at the
        // server and a counter of 1.
        gOptions.setOption("ypmaxretries", "1");
    }
    void TearDown() override
    {
        // The options outlive the test, and this also runs when an ASSERT left the test early.
        gOptions.setOption("ypmaxretries", "10");
        gOptions.setOption("maxheaderlinecount", "100");
        gOptions.setOption("maxhttpredirects", "5");
    }

    // Uses an address rather than a name, so no look-up is needed. Method, body, query and
    // keep-alive stay at their defaults, which make a plain GET.
    static webClient::request local(int port, const char *path = "/p")
    {
        webClient::request r;
        r.m_host = "127.0.0.1";
        r.m_port = port;
        r.m_path = path;
        return r;
    }

    // Sends one request and drives the client until it was answered or
    // dropped and the queue is empty.
    static void runOne(testClient &client, const webClient::request &r)
    {
        // An ASSERT that fails here leaves only this helper, not the calling test. Callers
        // therefore check the size of m_responses or m_failures themselves before they index into
        // it.
        client.queueRequest(r);
        ASSERT_TRUE(driveUntil(client, [&] {
            return (!client.m_responses.empty() || !client.m_failures.empty()) && client.queueEntries() == 0;
        }));
    }
};

////////////////////////////////////////////////////////////////////////////
// Request text

TEST_F(webClientTest, RequestTextTable)
{
    struct testCase {
        const char *what;
        webClient::request r;
        std::string expected;
    };
    std::vector<testCase> cases;

    webClient::request get;
    get.m_host = "127.0.0.1";
    get.m_port = 8080;
    get.m_path = "/p";
    // Put in as b, then a, but expected as a, then b: the parameters go out sorted by name, not in
    // the order they were set.
    get.m_query["b"] = "";
    get.m_query["a"] = "x y";
    cases.push_back({"GET with parameters, an empty value gives the bare name", get,
                     "GET /p?a=x%20y&b HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:vn_dore2 test \r\n"
                     "Accept:*/*\r\nContent-Length:0\r\n\r\n"});

    // Shares host, port and path with the case above; with no parameters left the path must end
    // without a question mark.
    webClient::request bare = get;
    bare.m_query.clear();
    bare.m_keepAlive = true;
    cases.push_back({"GET without parameters, keep-alive", bare,
                     "GET /p HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:vn_dore2 test \r\nConnection:Keep-Alive\r\n"
                     "Accept:*/*\r\nContent-Length:0\r\n\r\n"});

    // The parameters move from the path into the body: "a=1&b=2" is 7 bytes, hence Content-Length
    // 7. The content type set here has to give way to the form type.
    webClient::request form = get;
    form.m_method = webClient::POST;
    form.m_query.clear();
    form.m_query["a"] = "1";
    form.m_query["b"] = "2";
    form.m_contentType = "text/xml"; // a form body always says it is a form
    cases.push_back({"POST without body sends the parameters as a form", form,
                     "POST /p HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:vn_dore2 test \r\nAccept:*/*\r\n"
                     "Content-Type:application/x-www-form-urlencoded\r\nContent-Length:7\r\n\r\na=1&b=2"});

    // Still carries a and b from the form case. With a body of its own the request sends them
    // nowhere: the path stays /p and the 4 bytes of the body are all that follows the header.
    webClient::request xml = form;
    xml.m_contentType = "text/xml; charset=utf-8";
    xml.m_body = {'<', 'x', '/', '>'};
    cases.push_back({"POST with a body keeps the query out of the path", xml,
                     "POST /p HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:vn_dore2 test \r\nAccept:*/*\r\n"
                     "Content-Type:text/xml; charset=utf-8\r\nContent-Length:4\r\n\r\n<x/>"});

    // Both names and values must be escaped. The "&" in the value becomes %26, the blank %20 and
    // the line end %0D%0A, so the whole text stays one value on the request line.
    webClient::request hostile = bare;
    hostile.m_keepAlive = false;
    hostile.m_query["t"] = "a&sid=9 HTTP/1.0\r\nX:";
    hostile.m_query["n&m"] = "=";
    cases.push_back({"stream texts cannot add parameters or lines", hostile,
                     "GET /p?n%26m=%3D&t=a%26sid%3D9%20HTTP%2F1.0%0D%0AX%3A HTTP/1.1\r\nHost:127.0.0.1\r\n"
                     "User-Agent:vn_dore2 test \r\nAccept:*/*\r\nContent-Length:0\r\n\r\n"});

    for (const testCase &c : cases) {
        // Filled beforehand to show that toRequest replaces what the buffer holds; if it appended,
        // the text would start with "old".
        std::vector<uint8_t> out = {'o', 'l', 'd'};
        c.r.toRequest(out);
        EXPECT_EQ(c.expected, text(out)) << c.what;
    }
}

TEST_F(webClientTest, RetargetTable)
{
    struct testCase {
        const char *url;
        const char *host;
        int port;
        const char *path;
    };
    // Without a port in the URL it is 80, for https too. A colon after the first slash belongs to
    // the path, a query in the URL stays part of the path, and a URL that ends after the host
    // gives an empty path rather than "/".
    const testCase cases[] = {
        {"http://127.0.0.2:8080/x", "127.0.0.2", 8080, "/x"},
        {"https://127.0.0.2/y?q=1", "127.0.0.2", 80, "/y?q=1"},
        {"http://127.0.0.2", "127.0.0.2", 80, ""},
        {"http://127.0.0.2/a:b", "127.0.0.2", 80, "/a:b"},
        {"http://127.0.0.2:81", "127.0.0.2", 81, ""},
    };
    for (const testCase &c : cases) {
        // Port and path start with values that none of the URLs contain, so a field left untouched
        // shows up. The query, retry counter, key and command must come through unchanged.
        webClient::request r = local(1, "/old");
        r.m_query["k"] = "v";
        r.m_retryCounter = 2;
        r.m_key = 7;
        r.m_command = 3;
        webClient::retargetRequest(c.url, r, "[T] ");
        EXPECT_EQ(uniString::utf8(c.host), r.m_host) << c.url;
        EXPECT_EQ(c.port, r.m_port) << c.url;
        EXPECT_EQ(uniString::utf8(c.path), r.m_path) << c.url;
        EXPECT_EQ(uniString::utf8("v"), r.m_query["k"]);
        EXPECT_EQ(2, r.m_retryCounter);
        EXPECT_EQ(7, r.m_key);
        EXPECT_EQ(3, r.m_command);
    }
    // A URL without scheme and host is refused with an exception whose text starts with the given
    // prefix and quotes the URL. The two blanks come from the end of the prefix and the start of
    // the message.
    webClient::request r = local(1);
    try {
        webClient::retargetRequest("/relative", r, "[T] ");
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("[T]  Parse error in url (/relative)", e.what());
    }
}

////////////////////////////////////////////////////////////////////////////
// Response reading

struct replyCase {
    const char *what;
    std::string reply;
    std::string body;    // for a success
    std::string failure; // logged text of a failed attempt; empty: success
    // Chooses the end of the expected log line: " retrying" when the request goes again without
    // the pause, " Restarting in one minute" otherwise.
    bool immediate;      // the failure is resent at once
};

TEST_F(webClientTest, ResponseTable)
{
    // The body limit is 1048576 bytes, and this is 100 bytes more.
    const std::string big(1024 * 1024 + 100, 'z');
    // 524288 bytes, which is 80000 in the hexadecimal of a chunk size line. Two such chunks make
    // exactly 1048576 and pass; one more byte in a third chunk fails.
    const std::string half(512 * 1024, 'h');
    // Bytes after the announced length are not taken into the body, and a length that is no number
    // counts as 0. Without length or chunks the body ends when the server closes. The huge length
    // is refused from the header alone, since the reply has no body at all. An early close, a bad
    // chunk size or terminator and an overlong header line are retried at once; the other failures
    // wait for the pause.
    const std::vector<replyCase> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", "", false},
        {"until close", "HTTP/1.1 200 OK\r\n\r\nuntil close", "until close", "", false},
        {"length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nignored", "", "", false},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nignored", "", "", false},
        {"chunks with an extension",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5;ext=1\r\nefghi\r\n0\r\n\r\n",
         "abcdefghi", "", false},
        {"capital Chunked is not chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 5\r\n\r\nhello", "hello", "", false},
        {"two chunks filling the body limit exactly",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" + half + "\r\n80000\r\n" + half +
             "\r\n0\r\n\r\n",
         half + half, "", false},
        {"empty trailer value", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T:\r\n\r\n", "",
         " Bad HTTP trailer string [X-T:\r\n]", false},
        {"trailer without colon", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nnocolon\r\n\r\n", "",
         " Badly formed HTTP trailer line [nocolon\r\n]", false},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", "",
         " generated unknown HTTP response code (204) No Content", false},
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n", "", "] returned error 404 Not Found", false},
        {"no reason", "HTTP/1.1 200\r\n\r\n", "", " Badly formed HTTP response [HTTP/1.1 200\r\n]", false},
        {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", "",
         " Badly formed HTTP header line [broken\r\n]", false},
        {"empty header name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", "", " Bad HTTP header string [: v\r\n]", false},
        {"redirect without location", "HTTP/1.1 301 Moved\r\n\r\n", "", " Parse error in url ()", false},
        {"chunk terminator", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n", "",
         " chunk terminator was not empty.", true},
        {"early close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "",
         " Remote socket closed while waiting for stream data", true},
        // The directory's lengths are bounded: none of these may grow memory
        // without limit.
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n", "",
         " Response body too large (2000000000 bytes)", false},
        {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFF\r\n", "",
         " Bad content length in body chunk FFFFFFFFF", true},
        {"chunks past the body limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" + half + "\r\n80000\r\n" + half +
             "\r\n1\r\nx\r\n0\r\n\r\n",
         "", " Response body too large (more than 1048576 bytes)", false},
        {"unbounded body until close", "HTTP/1.1 200 OK\r\n\r\n" + big, "",
         " Response body too large (more than 1048576 bytes)", false},
        {"long header line", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", "",
         " protocol header line is too large", true},
    };

    // Log, server and client are new for each case, so the counts and log lines below belong to
    // this reply alone.
    for (const replyCase &c : cases) {
        SCOPED_TRACE(c.what);
        testSupport::logCapture log;
        fakeDirectoryServer server([&](const std::string &, int) { return c.reply; });
        ASSERT_TRUE(server.ok());
        testClient client;
        runOne(client, local(server.port()));
        if (c.failure.empty()) {
            ASSERT_EQ(1u, client.m_responses.size());
            EXPECT_EQ(200, client.m_responses[0].second.m_resultCode);
            EXPECT_EQ(c.body, text(client.m_responses[0].second.m_body));
            EXPECT_TRUE(client.m_failures.empty());
        } else {
            EXPECT_TRUE(client.m_responses.empty());
            ASSERT_EQ(1u, client.m_failures.size());
            EXPECT_EQ(1, client.m_failures[0].m_retryCounter);
            // The limit of 1 holds for immediate retries too: the second attempt drops the request
            // before anything is sent.
            EXPECT_EQ(1u, server.requestCount());
            const std::string tail = c.immediate ? " retrying" : " Restarting in one minute";
            EXPECT_TRUE(log.waitFor(c.failure + tail)) << c.failure;
            // The drop gets a log line of its own after the one for the failed attempt, and it
            // names the full URL.
            EXPECT_TRUE(log.waitFor("[TEST]  Request [http://127.0.0.1:" + std::to_string(server.port()) +
                                    "/p] failed. Retries exceeded."));
        }
    }
}

TEST_F(webClientTest, HeadersAndTrailersAreStoredLowerCased)
{
    // X-Dup and x-dup fall together once lower-cased, and the later value wins. Blanks around the
    // reason and the values are cut off. An empty header value is kept, whereas an empty trailer
    // value is an error in ResponseTable.
    fakeDirectoryServer server([](const std::string &, int) {
        return std::string("HTTP/1.1 200  Fine Thanks \r\nX-Dup: 1\r\nx-dup: 2\r\nX-Empty:\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-One: 1\r\nX-Two : two \r\n\r\n");
    });
    testClient client;
    runOne(client, local(server.port()));
    ASSERT_EQ(1u, client.m_responses.size());
    const webClient::response &r = client.m_responses[0].second;
    EXPECT_EQ(uniString::utf8("Fine Thanks"), r.m_reason);
    EXPECT_EQ(webClient::textMap({{"x-dup", "2"}, {"x-empty", ""}, {"transfer-encoding", "chunked"}}), r.m_headers);
    EXPECT_EQ(webClient::textMap({{"x-one", "1"}, {"x-two", "two"}}), r.m_trailers);
    EXPECT_EQ("abc", text(r.m_body));
}

TEST_F(webClientTest, HeaderCountLimit)
{
    gOptions.setOption("maxheaderlinecount", "2");
    // The number counts all header lines, with Content-Length as the last one. At a limit of 2 a
    // reply with three lines still passes and one with four fails.
    for (int names : {3, 4}) {
        testSupport::logCapture log;
        std::string reply = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < names - 1; ++i) reply += "X-" + std::to_string(i) + ": v\r\n";
        reply += "Content-Length: 0\r\n\r\n";
        fakeDirectoryServer server([&](const std::string &, int) { return reply; });
        testClient client;
        runOne(client, local(server.port()));
        EXPECT_EQ(names == 3 ? 1u : 0u, client.m_responses.size()) << names;
        if (names == 4) {
            EXPECT_TRUE(log.waitFor(" Badly formed HTTP response. Max header lines exceeded"));
        }
    }
}

TEST_F(webClientTest, RedirectIsFollowedOnANewConnection)
{
    // Built before the redirecting server, because its port has to be known for the Location line.
    fakeDirectoryServer target([](const std::string &, int) { return okReply("there"); });
    const std::string location = "http://127.0.0.1:" + std::to_string(target.port()) + "/x";
    fakeDirectoryServer first(
        [&](const std::string &, int) { return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n\r\n"; });
    testClient client;
    webClient::request r = local(first.port(), "/old");
    r.m_key = 42;
    runOne(client, r);
    ASSERT_EQ(1u, client.m_responses.size());
    // This is the request as redirected: new port and path, but the key it was queued with, so a
    // caller can still match the answer to its question.
    const webClient::request &sent = client.m_responses[0].first;
    EXPECT_EQ(target.port(), sent.m_port);
    EXPECT_EQ(uniString::utf8("/x"), sent.m_path);
    EXPECT_EQ(42, sent.m_key);
    EXPECT_EQ(1u, first.requestCount());
    ASSERT_EQ(1u, target.requestCount());
    EXPECT_EQ("GET /x HTTP/1.1", fakeDirectoryServer::requestLine(target.requests()[0]));
    // The hook runs again for the redirected sending, not just once per queued request.
    EXPECT_EQ(2, client.m_prepared);
}

TEST_F(webClientTest, SixthRedirectInARowFails)
{
    testSupport::logCapture log;
    // The reply needs the port of the server that is still being built, so it goes through a
    // pointer set right after. No request can arrive earlier, as the client is driven only further
    // down.
    fakeDirectoryServer *self = nullptr;
    fakeDirectoryServer loop([&](const std::string &, int) {
        return "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(self->port()) + "/again\r\n\r\n";
    });
    self = &loop;
    testClient client;
    runOne(client, local(loop.port()));
    EXPECT_EQ(1u, client.m_failures.size());
    // The first request and five followed redirects make six; the sixth 302 in a row is the
    // failure. The retry after it is dropped unsent and adds nothing.
    EXPECT_EQ(6u, loop.requestCount());
    EXPECT_TRUE(log.waitFor("[TEST]  Max redirects exceeded Restarting in one minute"));
}

TEST_F(webClientTest, RedirectToAnUnusablePortIsAFailureNotAConnection)
{
    testSupport::logCapture log;
    fakeDirectoryServer server([](const std::string &, int) {
        return std::string("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:70000/x\r\n\r\n");
    });
    testClient client;
    // runOne would not finish here. The request now points at port 70000, above the highest port
    // 65535, so it gets no connection, and without one it is not dropped but stays queued. The log
    // line is what shows that the attempt failed.
    client.queueRequest(local(server.port()));
    ASSERT_TRUE(driveUntil(client, [&] { return log.has("Invalid argument Restarting in one minute"); }))
        << [&] { std::string all; for (const auto &l : log.lines()) all += l.text + "\n"; return all; }();
    EXPECT_FALSE(log.has(" retrying"));
    EXPECT_TRUE(client.m_failures.empty());
    EXPECT_EQ(1u, server.requestCount());
}

////////////////////////////////////////////////////////////////////////////
// Queue, retries and hooks

TEST_F(webClientTest, ServerErrorIsTriedYpMaxRetriesTimes)
{
    // The request goes out with its counter at 0, 1 and 2. At 3 the limit is reached, and the
    // fourth connection serves only to find that out.
    gOptions.setOption("ypmaxretries", "3");
    testSupport::logCapture log;
    fakeDirectoryServer server(
        [](const std::string &, int) { return std::string("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"); });
    testClient client;
    runOne(client, local(server.port()));
    EXPECT_TRUE(client.m_responses.empty());
    ASSERT_EQ(1u, client.m_failures.size());
    EXPECT_EQ(3, client.m_failures[0].m_retryCounter);
    EXPECT_EQ(3u, server.requestCount());
    // The drop happens on a fresh connection, without sending.
    EXPECT_TRUE(eventually([&] { return server.connections() == 4; }));
    EXPECT_TRUE(log.waitFor("generated unknown HTTP response code (500) Oops Restarting in one minute"));
}

TEST_F(webClientTest, FailureWaitsSixtySecondsByDefault)
{
    // Nothing listens on this port, so the connect is refused.
    const int port = testSupport::freePort();
    webClient::request r = local(port);
    testClient client;
    // Takes back the zero wait set by testClient's constructor, as the pause itself is under test.
    client.setRetryWaitSeconds(60);
    client.queueRequest(r);
    runnable::timeSliceResult last;
    // The condition never holds, so this drives for the full 300 ms and leaves the result of the
    // final slice in last.
    driveUntil(client, [] { return false; }, 300, &last);
    // The refused connect ended in the wait: nothing to watch, a minute to
    // sleep, and the request still queued.
    EXPECT_FALSE(last.m_runAgain);
    EXPECT_TRUE(last.m_readSet.empty() && last.m_writeSet.empty());
    // Part of the minute has already gone by when the result is looked at, hence 59 or 60.
    EXPECT_GE(testSupport::secondsLeft(last), 59);
    EXPECT_LE(testSupport::secondsLeft(last), 60);
    EXPECT_EQ(1u, client.queueEntries());
}

TEST_F(webClientTest, RefusedConnectRetriesWithoutLimitAndLeaksNoSocket)
{
    gOptions.setOption("ypmaxretries", "2");
    testSupport::logCapture log;
    const int port = testSupport::freePort();
    testClient client;
    driveUntil(client, [] { return true; }); // idle: binds the wake-up channel
    // Counted after the idle slice, so the descriptor of the wake-up channel is in this number as
    // well as in the one at the end.
    const int before = openDescriptorCount();

    client.queueRequest(local(port));
    ASSERT_TRUE(driveUntil(client, [&] { return log.lines().size() >= 8; }));
    EXPECT_TRUE(log.has("[TEST] Connecting to 127.0.0.1"));
    EXPECT_TRUE(log.has(" Restarting in one minute"));
    EXPECT_TRUE(client.m_failures.empty()); // never reached without a connection
    EXPECT_EQ(1u, client.queueEntries());

    {
        // Once the server is there, the exhausted request is dropped unsent.
        fakeDirectoryServer server([](const std::string &, int) { return okReply("x"); }, port);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(driveUntil(client, [&] { return !client.m_failures.empty(); }));
        EXPECT_EQ(1u, client.m_failures.size());
        EXPECT_EQ(0u, client.queueEntries());
        EXPECT_EQ(0u, server.requestCount());
    }
    // The server's scope has ended, so its descriptors are closed again. The client still lives,
    // and a socket left over from a refused connect or from the drop would raise the count.
    EXPECT_EQ(before, openDescriptorCount());
}

TEST_F(webClientTest, CloseBeforeReplyIsResentAtOnce)
{
    gOptions.setOption("ypmaxretries", "3");
    testSupport::logCapture log;
    fakeDirectoryServer server(
        [](const std::string &, int index) { return index == 0 ? std::string() : okReply("second"); });
    testClient client;
    client.setRetryWaitSeconds(60); // an immediate retry must not wait
    // driveUntil gives up after 5 seconds, so a retry that waited the 60 set above would make this
    // fail.
    runOne(client, local(server.port()));
    ASSERT_EQ(1u, client.m_responses.size());
    // A retry at once raises the counter just as one after the pause does, so it cannot go on
    // without end.
    EXPECT_EQ(1, client.m_responses[0].first.m_retryCounter);
    EXPECT_EQ("second", text(client.m_responses[0].second.m_body));
    EXPECT_TRUE(log.waitFor(" Remote socket closed while waiting for data retrying"));
}

TEST_F(webClientTest, ThrowingHookKeepsTheRequestAndRaisesItsCount)
{
    gOptions.setOption("ypmaxretries", "3");
    fakeDirectoryServer server([](const std::string &, int) { return okReply("ok"); });
    testClient client;
    // The first answer is refused by the hook, so the request stays queued and is sent a second
    // time, with its counter at 1. That needs a retry limit above 1, or it would be dropped
    // instead.
    client.m_throwFromResponse = 1;
    runOne(client, local(server.port()));
    ASSERT_EQ(1u, client.m_responses.size());
    EXPECT_EQ(1, client.m_responses[0].first.m_retryCounter);
    EXPECT_EQ(2u, server.requestCount());
    EXPECT_EQ(2, client.m_prepared);
}

TEST_F(webClientTest, RequestsGoInOrderEachOnItsOwnConnection)
{
    // Each reply carries its number, which shows that answers are paired with requests in the
    // order they were queued.
    fakeDirectoryServer server([](const std::string &, int index) { return okReply(std::to_string(index)); });
    testClient client;
    client.queueRequest(local(server.port(), "/first"));
    client.queueRequest(local(server.port(), "/second"));
    // Queueing sends nothing by itself; the requests wait until time slices are run.
    EXPECT_EQ(2u, client.queueEntries());
    ASSERT_TRUE(driveUntil(client, [&] { return client.m_responses.size() == 2; }));
    EXPECT_EQ(2, server.connections());
    const std::vector<std::string> seen = server.requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("GET /first HTTP/1.1", fakeDirectoryServer::requestLine(seen[0]));
    EXPECT_EQ("GET /second HTTP/1.1", fakeDirectoryServer::requestLine(seen[1]));
    EXPECT_EQ("0", text(client.m_responses[0].second.m_body));
    EXPECT_EQ("1", text(client.m_responses[1].second.m_body));
    EXPECT_EQ(0u, client.queueEntries());
}

TEST_F(webClientTest, QueueingFromAnotherThreadWakesTheIdleClient)
{
    testClient client;
    const runnable::timeSliceResult idle = client.timeSlice();
    // An idle client watches a single descriptor, the wake-up channel.
    ASSERT_EQ(1u, idle.m_readSet.size());
    EXPECT_FALSE(idle.m_runAgain);
    EXPECT_EQ(0, testSupport::secondsLeft(idle));
    // Set up before anything is queued, and not readable yet. The same descriptor must become
    // readable through the other thread, as a thread that sleeps in poll on it would otherwise
    // miss the new request.
    pollfd p{*idle.m_readSet.begin(), POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 0));

    std::thread other([&] { client.queueRequest(local(1)); });
    other.join();
    EXPECT_EQ(1, ::poll(&p, 1, 1000));
    // This slice asks to be run again at once to start on the request, which is still in the queue
    // because nothing has been sent.
    EXPECT_TRUE(client.timeSlice().m_runAgain);
    EXPECT_EQ(1u, client.queueEntries());
}

////////////////////////////////////////////////////////////////////////////
// Limits and kept-alive connections

// A loopback server that runs `script` on the first connection it accepts,
// on a thread of its own, and closes it after; later connects wait in the
// backlog. The script may wait for release().
class scriptedServer {
public:
    explicit scriptedServer(std::function<void(scriptedServer &, int)> script, int receiveBuffer = 0)
    {
        // Has to come before the thread starts, which uses the listener straight away; the port is
        // filled in by the call.
        m_listener = testSupport::listenLoopback(m_port, 8, receiveBuffer);
        // The script is captured by value because the thread goes on after the constructor's
        // parameter is gone.
        m_thread = std::thread([this, script] {
            pollfd p{m_listener, POLLIN, 0};
            // Waits in steps of 20 ms rather than in accept, so that release() also ends a thread
            // to which nobody connected. Otherwise the join in the destructor would hang.
            while (!m_released && ::poll(&p, 1, 20) <= 0) {
            }
            if (m_released) return;
            const int fd = ::accept(m_listener, nullptr, nullptr);
            script(*this, fd);
            ::close(fd);
            // Set after the close, so finished() means that the connection is gone on this side
            // too. The script must not close the descriptor itself.
            m_finished = true;
        });
    }
    ~scriptedServer()
    {
        // The order matters: release lets the waiting loops end, the join waits for the thread,
        // and only then may the listener be closed, since the thread polls it until then.
        release();
        m_thread.join();
        ::close(m_listener);
    }
    int port() const { return m_port; }
    void release() { m_released = true; }
    bool released() const { return m_released; }
    bool finished() const { return m_finished; }

    // Reads one request head; empty when the peer closed first.
    static std::string readHead(int fd)
    {
        // Reads byte by byte to stop exactly behind the blank line; a larger read could swallow
        // the start of a body or of the next request on the same connection.
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        return head;
    }
    // Waits until released, or until the peer closes (true then).
    bool holdUntilClosed(int fd)
    {
        while (!m_released) {
            pollfd p{fd, POLLIN, 0};
            char c = 0;
            // Peeking takes nothing out of the socket. A result of 0 means the peer closed, which
            // shows up only when no unread data lies before it.
            if (::poll(&p, 1, 20) > 0 && ::recv(fd, &c, 1, MSG_PEEK) == 0) return true;
        }
        return false;
    }

    std::atomic<bool> m_sent{false};
    std::atomic<bool> m_sawClose{false};

private:
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_released{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

// A clock the test moves by hand; the wall clock stands still.
struct handClock : serverClock::source {
    // Atomic because threads other than the test's may ask for the time while the test moves it.
    std::atomic<int64_t> steady{5000000};
    int64_t steadyMs() override { return steady; }
    // A fixed value makes the times in the timeout messages predictable: after a wait of 7 seconds
    // the text has 1800000000 and 1800000000 - 7 = 1799999993.
    time_t wallSeconds() override { return 1800000000; }
    // In force from construction to destruction. Declared before server and client, it is
    // destroyed after them, so neither outlives the clock it reads.
    handClock() { serverClock::setSource(this); }
    ~handClock() override { serverClock::setSource(nullptr); }
};

// Each step of a request waits on the limit of its own: the send
// `autodumpsourcetime`, the status and header lines stream 1's
// `streamautodumpsourcetime`, a body `yptimeout`; each counts from the last
// byte that moved, ends then and not a millisecond before, and the request
// goes again at once.
TEST_F(webClientTest, EachStepEndsAtItsOwnLimit)
{
    struct limitCase {
        const char *what;
        std::string reply; // sent after the request was read
        // When false, the request is a large POST that the script leaves unread, so that the
        // client gets stuck in sending.
        bool readsRequest;
        int64_t limitMs;
        std::string failure;
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The three limits differ (7, 5 and 9 seconds), so a step that used the wrong one would be
    // noticed. A missing chunk size line counts as a line and gets 5 seconds, while missing bytes
    // inside a chunk count as body and get 9.
    const std::vector<limitCase> cases = {
        {"a request nobody reads", "", false, 7000,
         "[TEST]   Timeout waiting to send data (1800000000 1799999993[7] ) retrying"},
        {"no answer", "", true, 5000, "[TEST]   Timeout waiting for data (1800000000 1799999995[5] ) retrying"},
        {"a header line cut short", "HTTP/1.1 200 OK\r\nX-A: ", true, 5000,
         "[TEST]   Timeout waiting for data (1800000000 1799999995[5] ) retrying"},
        {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", true, 9000,
         "[TEST]  [TEST]  Timeout waiting for data (1800000000 1799999991[9] ) retrying"},
        {"a chunk cut short", chunked + "4\r\nab", true, 9000,
         "[TEST]  [TEST]  Timeout waiting for data (1800000000 1799999991[9] ) retrying"},
        {"no chunk size", chunked, true, 5000,
         "[TEST]   Timeout waiting for data (1800000000 1799999995[5] ) retrying"},
    };
    gOptions.setOption("autodumpsourcetime", "7");
    gOptions.setStreamAutoDumpSourceTime(1, 5);
    gOptions.setOption("yptimeout", "9");
    for (const limitCase &c : cases) {
        SCOPED_TRACE(c.what);
        testSupport::logCapture log;
        handClock clock;
        // The receive buffer of 4096 bytes, given after the script, keeps the server's side small,
        // so the unread POST soon stops moving.
        scriptedServer server(
            [&c](scriptedServer &self, int fd) {
                if (c.readsRequest) {
                    scriptedServer::readHead(fd);
                    testSupport::sendAll(fd, c.reply);
                }
                self.m_sent = true;
                self.holdUntilClosed(fd);
            },
            4096);
        testClient client;
        webClient::request r = local(server.port());
        if (!c.readsRequest) {
            r.m_method = webClient::POST;
            r.m_body.assign(8 * 1024 * 1024, 'b'); // far more than the socket buffers hold
        }
        client.queueRequest(r);

        // Driven until the client took all there is and waits on its socket.
        runnable::timeSliceResult last;
        // That the script has sent its reply is not enough, as the bytes may still be on their way
        // to the client. The poll without waiting confirms that the watched socket has nothing to
        // read or no room to write. Otherwise a later slice would move bytes and start the limit
        // anew.
        const auto waiting = [&] {
            if (!server.m_sent || last.m_runAgain || last.m_deadline == 0) return false;
            const bool reading = !last.m_readSet.empty();
            const int fd = reading ? *last.m_readSet.begin() : *last.m_writeSet.begin();
            pollfd p{fd, short(reading ? POLLIN : POLLOUT), 0};
            return ::poll(&p, 1, 0) == 0;
        };
        // The condition looks at last, which driveUntil fills before it asks, so it judges the
        // slice that has just run.
        ASSERT_TRUE(driveUntil(client, waiting, 5000, &last));
        // The hand clock has not moved since the last byte, so the full limit is left: 5000000 +
        // 7000 = 5007000 for the first case.
        EXPECT_EQ(clock.steady + c.limitMs, last.m_deadline);

        // One millisecond early the slice must change nothing and report the same deadline, now 1
        // ms away. In the first case the clock stands at 5006999.
        clock.steady += c.limitMs - 1;
        last = client.timeSlice();
        EXPECT_FALSE(last.m_runAgain);
        EXPECT_EQ(clock.steady + 1, last.m_deadline);

        clock.steady += 1;
        // Exactly at the deadline the step fails, and the wish to run again is the retry without a
        // pause.
        EXPECT_TRUE(client.timeSlice().m_runAgain);
        // (A peer that reads nothing cannot see the close behind the data.)
        if (c.readsRequest) {
            EXPECT_TRUE(eventually([&] { return server.finished(); })) << "the connection is closed";
        }
        EXPECT_TRUE(log.hasLine('W', c.failure)) << [&] {
            std::string all;
            for (const auto &l : log.lines()) all += l.text + "\n";
            return all;
        }();
    }
    // TearDown does not cover these three, so they are put back here.
    gOptions.setOption("autodumpsourcetime", "30");
    gOptions.resetStreamAutoDumpSourceTime(1);
    gOptions.setOption("yptimeout", "60");
}

// A request that asks for keep-alive leaves its connection for the next one
// to the same server; the client closes it when it ends.
TEST_F(webClientTest, KeptAliveConnectionCarriesTheNextRequestAndClosesWithTheClient)
{
    // One script serves one connection, and a second connect would stay in the backlog unanswered.
    // The reply "two" can therefore reach the client only over the connection that brought "one".
    scriptedServer server([](scriptedServer &self, int fd) {
        for (const char *body : {"one", "two"}) {
            if (scriptedServer::readHead(fd).empty()) return;
            testSupport::sendAll(fd, okReply(body));
        }
        self.m_sawClose = self.holdUntilClosed(fd);
    });
    // Taken with the server already listening, so its listener is in both counts.
    const int before = openDescriptorCount();
    {
        testClient client;
        webClient::request r = local(server.port());
        r.m_keepAlive = true;
        client.queueRequest(r);
        client.queueRequest(r);
        ASSERT_TRUE(driveUntil(client, [&] { return client.m_responses.size() == 2; }));
        EXPECT_EQ("one", text(client.m_responses[0].second.m_body));
        EXPECT_EQ("two", text(client.m_responses[1].second.m_body));
        // Both answers are in, yet the connection is still open; it is the end of the client's
        // scope that closes it.
        EXPECT_FALSE(server.finished());
    }
    // Must come before the descriptor count: the accepted socket belongs to this process too and
    // is closed by the server's thread.
    EXPECT_TRUE(eventually([&] { return server.finished(); }));
    // True only if the script saw the client close, not if it was merely released.
    EXPECT_TRUE(server.m_sawClose);
    EXPECT_EQ(before, openDescriptorCount());
}

////////////////////////////////////////////////////////////////////////////
// Name look-ups

TEST_F(webClientTest, DirectoryNameIsLookedUpThenConnected)
{
    fakeDirectoryServer server([](const std::string &, int) { return okReply("listed"); });
    testSupport::fakeNameServer names(true);
    names.addAddress("directory.example", "127.0.0.1");
    ASSERT_TRUE(names.ok());
    // Points this process's look-ups at the fake name server, and has to be in place before the
    // client asks for a name.
    testSupport::ownNameService ownNames(names.address());
    ASSERT_TRUE(ownNames.ok()) << "a private mount namespace needs root";
    testClient client;
    webClient::request r = local(server.port());
    r.m_host = "directory.example";
    runOne(client, r);
    ASSERT_EQ(1u, client.m_responses.size());
    EXPECT_EQ("listed", text(client.m_responses[0].second.m_body));
    // rfind from position 0 tests for a prefix. The Host line must carry the name from the
    // request, not the address it was resolved to.
    EXPECT_EQ(0u, server.requests().at(0).rfind("GET /p HTTP/1.1\r\nHost:directory.example\r\n", 0));
}

// A name server that never answers costs each attempt `yptimeout`, like a
// directory that never accepts, and the request is tried again after the
// pause as a connect failure is (it stays queued, its count rising); no time
// slice waits for the answer.
TEST_F(webClientTest, SilentNameServerFailsLikeAConnectTimeout)
{
    // Short enough for two failed attempts to fit well into the 8 seconds allowed below.
    gOptions.setOption("yptimeout", "1");
    testSupport::logCapture log;
    testSupport::fakeNameServer silent(false);
    ASSERT_TRUE(silent.ok());
    testSupport::ownNameService ownNames(silent.address());
    ASSERT_TRUE(ownNames.ok()) << "a private mount namespace needs root";
    testClient client;
    webClient::request r = local(80);
    r.m_host = "directory.example";
    client.queueRequest(r);
    const std::string failed = "[TEST]  [TEST]  Connect timeout Restarting in one minute";
    const auto failures = [&] {
        size_t n = 0;
        for (const testSupport::logCapture::line &l : log.lines()) n += l.text == failed;
        return n;
    };

    // The loop is written out instead of using driveUntil because the length of each slice has to
    // be measured.
    std::chrono::steady_clock::duration longestSlice{};
    bool waitedOnTheResolver = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (failures() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        const auto started = std::chrono::steady_clock::now();
        const runnable::timeSliceResult result = client.timeSlice();
        longestSlice = std::max(longestSlice, std::chrono::steady_clock::now() - started);
        if (result.m_runAgain) continue;
        // Zero stands for no deadline, so one that has already passed is raised to 1 and then
        // gives a poll of 1 ms instead of the usual 20.
        const int64_t us = result.m_deadline > 0 ? std::max<int64_t>(1, (result.m_deadline - serverClock::steadyMs()) * 1000) : 0;
        // A descriptor to read together with a deadline marks the wait for the name: an idle
        // client has no deadline, the pause after a failure watches nothing, and without an
        // address there is no connection to wait on.
        if (!result.m_readSet.empty() && us > 0) waitedOnTheResolver = true;
        std::vector<pollfd> fds;
        for (int fd : result.m_readSet) fds.push_back(pollfd{fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), us > 0 && us < 20000 ? static_cast<int>((us + 999) / 1000) : 20);
    }
    gOptions.setOption("yptimeout", "60");
    EXPECT_EQ(2u, failures());
    EXPECT_TRUE(waitedOnTheResolver);
    // A slice that blocked on the look-up would last about as long as the timeout of one second,
    // far above this bound.
    EXPECT_LT(longestSlice, std::chrono::milliseconds(100));
    // This line is logged when a connect starts, which takes an address the client never got.
    EXPECT_FALSE(log.has("[TEST] Connecting to "));
    EXPECT_EQ(1u, client.queueEntries());
    const std::vector<std::string> asked = silent.questions();
    // A minimum rather than an exact number, as one look-up may put its question more than once.
    EXPECT_GE(std::count(asked.begin(), asked.end(), "directory.example 1"), 2) << "one look-up per attempt";
}

} // namespace
