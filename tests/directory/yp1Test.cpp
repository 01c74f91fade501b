/*
 * Runs a yp1 client against a scripted directory server on loopback and checks the request lines
 * it sends, the log lines it writes and the record it keeps for a stream. Except in the last test,
 * start() must come first, because the static calls need a live client to work on. Those calls
 * only queue requests; drain() then drives the client until the queue is empty, after which the
 * server's recorded requests can be compared. The options are global, so what a test changes
 * outlives its client.
 */
#include "directory/yp1.h"

#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "support/logCapture.h"
#include "core/serverGlobals.h"
#include "directory/webClientFakeServer.h"

namespace {

// Stand-ins for stream objects: yp1 only uses their addresses.
int g_streamA = 0;
int g_streamB = 0;
// These point at plain ints, so they may be compared but never dereferenced.
streamData *const kStreamA = reinterpret_cast<streamData *>(&g_streamA);
streamData *const kStreamB = reinterpret_cast<streamData *>(&g_streamB);

// The touch frequency is in minutes: 5 here becomes 300 seconds in the log line and in the record.
const std::string kAddAck = "icy-response:ack\nicy-id:1234\nicy-tchfrq:5\nicy-backup:http-address\n";

class yp1Test : public ::testing::Test {
protected:
    // Answers request n with okReply(replies[n]), the last one again after
    // the list ends.
    void start(std::vector<std::string> replies)
    {
        // Filled before the server exists, since the handler reads it through this. It needs at
        // least one entry: on an empty list size() - 1 wraps and the index is no longer held in
        // range.
        m_replies = std::move(replies);
        m_server = std::make_unique<fakeDirectoryServer>([this](const std::string &, int index) {
            const size_t i = std::min(static_cast<size_t>(index), m_replies.size() - 1);
            return okReply(m_replies[i]);
        });
        ASSERT_TRUE(m_server->ok());
        gUserAgent = "vn_dore2 test";
        gOptions.setOption("ypaddr", "127.0.0.1");
        // The port is known only once the server is up, so the order is server, options, client.
        gOptions.setOption("ypport", std::to_string(m_server->port()));
        m_client = std::make_unique<yp1>();
    }

    void TearDown() override
    {
        // The client goes first, so it never outlives the server it talks to.
        m_client.reset();
        m_server.reset();
        gOptions.setOption("ypmaxretries", "10");
        gOptions.setOption("ypreportinterval", "300");
    }

    // Drives the client until its queue is empty.
    void drain() { ASSERT_TRUE(driveUntil(*m_client, [] { return yp1::queueEntries() == 0; })); }

    // at() throws when fewer than n + 1 requests arrived, so a missing request fails the test
    // instead of reading past the end.
    std::string requestLine(size_t n) { return fakeDirectoryServer::requestLine(m_server->requests().at(n)); }

    static void addA()
    {
        yp1::add(kStreamA, 1, 128, 8000, 32, "My Radio", "Rock", "audio/mpeg", "http://127.0.0.1/", "", "kw", "pl",
                 "", 0);
    }

    testSupport::logCapture m_log;
    std::vector<std::string> m_replies;
    std::unique_ptr<fakeDirectoryServer> m_server;
    std::unique_ptr<yp1> m_client;
};

TEST_F(yp1Test, AddTouchAndRemoveOfAListedStream)
{
    start({kAddAck, "icy-response:ack\nicy-tchfrq:2\nicy-backup:b2\n", "icy-response:ack\n"});

    addA();
    EXPECT_EQ(1u, yp1::queueEntries());
    drain();
    // Parameters come in alphabetical order with percent-encoded values. Stream 1 sends no sid.
    EXPECT_EQ("GET /addsrv?br=128&content=audio%2Fmpeg&g=Rock&kwep=kw&m=32&p=8000&plix=pl&t=My%20Radio"
              "&url=http%3A%2F%2F127.0.0.1%2F&v=1 HTTP/1.1",
              requestLine(0));
    EXPECT_TRUE(m_log.waitFor("[YP1] /addsrv ack for stream 1. The station should now be listed in the Corvane "
                              "Radio Directory (YP). id=1234 tchfreq=300"));
    EXPECT_TRUE(yp1::isListed(kStreamA, 1));
    EXPECT_FALSE(yp1::isListed(kStreamB, 1));
    EXPECT_FALSE(yp1::isListed(kStreamA, 2));
    EXPECT_TRUE(yp1::isListed());

    // touch() queues a request and returns the record as it stands now, so these values still come
    // from the add reply.
    const yp1::streamRecord record = yp1::touch(kStreamA, 1, 8000, 3, 40, 1, 2, "Song");
    EXPECT_EQ(300, record.m_touchInterval);
    EXPECT_EQ(uniString::utf8("http-address"), record.m_backupServer);
    EXPECT_EQ(1234, record.m_dirId);
    drain();
    EXPECT_EQ("GET /tchsrv?alt=40&cm=1&ct=Song&ht=2&id=1234&li=3&p=8000 HTTP/1.1", requestLine(1));
    EXPECT_TRUE(m_log.waitFor("[YP1] /tchsrv ack for stream 1. tchfreq=120 backup=b2"));
    // The second touch shows what the first one's reply changed: 2 minutes gives 120 seconds,
    // while the id stays because that reply carried none.
    const yp1::streamRecord touched = yp1::touch(kStreamA, 1, 8000, 3, 40, 0, 0, "Song");
    EXPECT_EQ(120, touched.m_touchInterval);
    EXPECT_EQ(uniString::utf8("b2"), touched.m_backupServer);
    EXPECT_EQ(1234, touched.m_dirId);
    drain();

    yp1::remove(kStreamA, 1, 8000);
    drain();
    // Index 3, because the add and two touches came before. The script has three replies, so the
    // last one answers this request too.
    EXPECT_EQ("GET /remsrv?id=1234&p=8000 HTTP/1.1", requestLine(3));
    EXPECT_TRUE(m_log.waitFor("[YP1] /remsrv ack for stream 1. The station should now be de-listed from the "
                              "Corvane Radio Directory (YP)."));
    EXPECT_TRUE(yp1::isListed(kStreamA, 1)); // the record stays
}

TEST_F(yp1Test, RelayedAddCarriesSidAndRelay)
{
    start({"icy-response:ack\nicy-id:9\n"});
    yp1::add(kStreamA, 2, 64, 8000, 10, "", "", "", "", "", "", "", "127.0.0.1", 8001);
    drain();
    // Empty texts are left out, except the title, which stays as a bare t. Stream 2 does send its
    // sid, and the relay's host and port are joined in r.
    EXPECT_EQ("GET /addsrv?br=64&m=10&p=8000&r=127.0.0.1%3A8001&sid=2&t&v=1 HTTP/1.1", requestLine(0));
    EXPECT_TRUE(yp1::isListed(kStreamA, 2));
    EXPECT_FALSE(yp1::isListed(kStreamA, 1));
}

TEST_F(yp1Test, TouchBeforeTheAddReplyCarriesIdZero)
{
    // With no record for the stream, touch() falls back to this option for the interval.
    gOptions.setOption("ypreportinterval", "123");
    start({"icy-response:ack\n"});
    const yp1::streamRecord record = yp1::touch(kStreamB, 1, 8000, 0, 0, 0, 0, "");
    EXPECT_EQ(123, record.m_touchInterval);
    EXPECT_TRUE(record.m_backupServer.empty());
    EXPECT_EQ(0, record.m_dirId);
    drain();
    EXPECT_EQ("GET /tchsrv?alt=0&cm=0&ct&ht=0&id=0&li=0&p=8000 HTTP/1.1", requestLine(0));
    // An acknowledged touch alone does not make a stream listed.
    EXPECT_FALSE(yp1::isListed(kStreamB, 1));
}

TEST_F(yp1Test, StreamTextsCannotAddParameters)
{
    start({"icy-response:ack\n"});
    yp1::touch(kStreamA, 1, 8000, 0, 0, 0, 0, "a&id=99&sid=5");
    drain();
    // The & and = of the title are encoded as %26 and %3D, so the whole text stays the value of ct
    // and the real id remains 0.
    EXPECT_EQ("GET /tchsrv?alt=0&cm=0&ct=a%26id%3D99%26sid%3D5&ht=0&id=0&li=0&p=8000 HTTP/1.1", requestLine(0));
}

TEST_F(yp1Test, ReplyTable)
{
    struct testCase {
        std::string body;
        bool listed;
        std::string failure; // logged on the failed attempt
    };
    // In turn: key case, stray blanks and lines without a colon are tolerated; the later of two
    // responses wins; a missing response is a failure; the value ack is case-sensitive; an add
    // needs a non-zero id. Response and error text are each followed by a blank, so empty ones
    // leave runs of blanks in the log.
    const testCase cases[] = {
        {" ICY-Response : ack \r\n icy-id : 77 \r\nno colon here\r\n", true, ""},
        {"icy-response:ack\nicy-response:nak\nicy-error:full\n", false, "/addsrv error for stream 1. nak full retrying"},
        {"icy-id:5\n", false, "/addsrv error for stream 1.   retrying"},
        {"icy-response:ACK\nicy-id:5\n", false, "/addsrv error for stream 1. ACK  retrying"},
        {"icy-response:ack\n", false, "addsrv error for stream 1. Zero server ID retrying"},
    };
    for (const testCase &c : cases) {
        SCOPED_TRACE(c.body);
        // One attempt in all, so each failing row ends after a single request.
        gOptions.setOption("ypmaxretries", "1");
        start({c.body});
        addA();
        drain();
        EXPECT_EQ(c.listed, yp1::isListed(kStreamA, 1));
        EXPECT_EQ(1u, m_server->requestCount());
        if (!c.failure.empty()) {
            EXPECT_TRUE(m_log.waitFor("[YP1]  " + c.failure));
            EXPECT_TRUE(m_log.waitFor("/addsrv] failed. Retries exceeded."));
        }
        // start() replaces the server before the client, so without this the old client would
        // briefly outlive its server.
        m_client.reset();
        m_server.reset();
    }
}

TEST_F(yp1Test, RefusedReplyIsResentAtOnceWithTheSameId)
{
    start({kAddAck, "icy-response:nak\nicy-error:busy\n", "icy-response:ack\nicy-tchfrq:3\nicy-backup:b3\n"});
    addA();
    drain();
    yp1::touch(kStreamA, 1, 8000, 1, 1, 1, 1, "t");
    // No wait is set up: a refused reply must be resent without one.
    drain();
    // The add, the refused touch and its resend.
    ASSERT_EQ(3u, m_server->requestCount());
    EXPECT_EQ(requestLine(1), requestLine(2));
    EXPECT_NE(std::string::npos, requestLine(2).find("&id=1234&"));
    EXPECT_TRUE(m_log.waitFor("[YP1]  /tchsrv error for stream 1. nak busy retrying"));
    const yp1::streamRecord record = yp1::touch(kStreamA, 1, 8000, 1, 1, 1, 1, "t");
    EXPECT_EQ(180, record.m_touchInterval);
    EXPECT_EQ(uniString::utf8("b3"), record.m_backupServer);
    EXPECT_EQ(1234, record.m_dirId);
}

TEST_F(yp1Test, DroppedTouchKeepsTheRecord)
{
    // Two attempts in all: with the add that makes three requests, both touches getting the last
    // scripted reply.
    gOptions.setOption("ypmaxretries", "2");
    start({kAddAck, "icy-response:nak\nicy-tchfrq:1\nicy-backup:other\n"});
    addA();
    drain();
    yp1::touch(kStreamA, 1, 8000, 0, 0, 0, 0, "");
    drain();
    EXPECT_EQ(3u, m_server->requestCount());
    EXPECT_TRUE(m_log.waitFor("/tchsrv] failed. Retries exceeded."));
    const yp1::streamRecord record = yp1::touch(kStreamA, 1, 8000, 0, 0, 0, 0, "");
    // The refused reply's frequency of 1 would have given 60, so its fields were not taken over.
    EXPECT_EQ(300, record.m_touchInterval);
    EXPECT_EQ(uniString::utf8("http-address"), record.m_backupServer);
    EXPECT_EQ(1234, record.m_dirId);
}

// Uses no fixture, so no client exists here and the static calls must cope without one.
TEST(yp1NoInstance, StaticsDoNothing)
{
    gOptions.setOption("ypreportinterval", "300");
    EXPECT_EQ(0u, yp1::queueEntries());
    EXPECT_FALSE(yp1::isListed());
    EXPECT_FALSE(yp1::isListed(kStreamA, 1));
    yp1::add(kStreamA, 1, 1, 1, 1, "", "", "", "", "", "", "", "", 0);
    yp1::remove(kStreamA, 1, 1);
    // Even without a client the interval comes from the option and the id is 0, and nothing is
    // queued.
    const yp1::streamRecord record = yp1::touch(kStreamA, 1, 1, 1, 1, 1, 1, "");
    EXPECT_EQ(300, record.m_touchInterval);
    EXPECT_EQ(0, record.m_dirId);
    EXPECT_EQ(0u, yp1::queueEntries());
}

} // namespace
