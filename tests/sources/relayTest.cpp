// The relay connector and both connected relays run in-process on a real
// network thread, against a small fake upstream server on a loopback port:
// the request bytes, the response rules, redirects, retries and their pace,
// the ICY and Quavera data paths into the stream registry.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "core/coreLogCapture.h"
#include "core/serverGlobals.h"
#include "core/streamData.h"
#include "core/threadedRunner.h"
#include "runtime/urlInfo.h"
#include "sources/protocol_relay.h"
#include "sources/protocol_relay_corvane.h"
#include "sources/relayFakeUpstream.h"
#include "support/testSupport.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Takes a std::string, so zero bytes inside title blocks and frames are sent as well; a plain char
// array passed here ends at its first zero.
void sendText(int fd, const std::string &text) { testSupport::sendAll(fd, text); }

// One ICY title block: the length byte, then the text padded with zeros to
// a multiple of 16.
std::string titleBlock(const std::string &text)
{
    // Rounds up to whole units of 16. "StreamTitle='First';" is 20 characters, so n is 2 and the
    // block is 1 + 32 bytes with 12 zeros of padding. A 16-character text gives n = 1 and no
    // padding, an empty one just the zero length byte. The count has to fit one byte, so a text
    // may have at most 4080 characters.
    const size_t n = (text.size() + 15) / 16;
    std::string block(1, static_cast<char>(n));
    block += text;
    block.append(n * 16 - text.size(), '\0');
    return block;
}

// Builds one Quavera message: sync byte 0x5A, a zero byte, type and payload length as 16-bit
// big-endian numbers, the payload and a closing zero. That is 7 bytes around the payload, which
// the size checks in the tests below count on. A payload above 65535 bytes would not fit the
// length field.
std::string frame(uint16_t type, const std::string &payload)
{
    std::string f;
    f += '\x5A';
    f += '\0';
    f += static_cast<char>(type >> 8);
    f += static_cast<char>(type & 0xFF);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
    f += payload;
    f += '\0';
    return f;
}

// Payload of a metadata message, to be wrapped by frame(): three 16-bit big-endian numbers, then
// the text. For id 1, span 2, index 2 the six leading bytes are 00 01 00 02 00 02. Index counts
// from 1 up to span.
std::string metadataFragment(uint16_t id, uint16_t span, uint16_t index, const std::string &data)
{
    std::string p;
    for (uint16_t v : {id, span, index}) {
        p += static_cast<char>(v >> 8);
        p += static_cast<char>(v & 0xFF);
    }
    return p + data;
}

// The bytes of a stream's ICY ring, from the start (the tests write less
// than a ring holds).
std::string icyRingBytes(size_t sid)
{
    // A stream obtained here has to be given back with releaseStream. While the relay has not
    // created the stream yet the result is null, and the empty string returned then lets a polling
    // test simply try again.
    streamData *s = streamData::accessStream(sid);
    if (!s) return std::string();
    const streamData::ringBuffer r = s->icyRingInfo();
    std::string bytes;
    // Positions count upwards and are masked to find the place in the buffer. The second bound
    // stops after one full ring; once more than that has been written, the oldest bytes are
    // overwritten and the result no longer starts with the first audio.
    for (uint64_t p = 0; p < r.m_writePosition && p < r.m_bufferSize; ++p)
        bytes += static_cast<char>(r.m_data[p & r.m_ptrMask]);
    streamData::releaseStream(s);
    return bytes;
}

// The title in force at the newest byte of the stream, found by asking for the metadata at the
// ring's current write position. Gives an empty string while the stream does not exist.
std::string currentIcyTitle(size_t sid)
{
    streamData *s = streamData::accessStream(sid);
    if (!s) return std::string();
    const std::string title = s->getIcyMetadata(s->icyRingInfo().m_writePosition).first.toStdString();
    streamData::releaseStream(s);
    return title;
}

// Polls a condition that the network thread or the fake server brings about. The predicate runs on
// the test's thread every 10 ms, so whatever it reads must be locked, atomic or otherwise fit for
// use across threads.
template <typename Pred> bool eventually(Pred pred, int timeoutMs = 4000)
{
    const auto deadline = clock_type::now() + milliseconds(timeoutMs);
    for (;;) {
        // Tested before the deadline, so the predicate runs at least once even with a timeout of
        // 0, and a condition met during the last sleep still counts.
        if (pred()) return true;
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Left without the blank line that ends a response head, so that a test can append further
// headers. Each user has to add the final "\r\n" itself, or the relay goes on waiting for the rest
// of the head.
const char kIcyOk[] = "ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n";

// Fixture for tests that need the network thread. A test sets its options, starts a fake upstream,
// then calls startRelay, which brings up the thread on first use; results are read from the
// captured log, the stream registry and the upstream's list of requests.
class relayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Options and streams are process-wide, so each test begins by clearing what an earlier
        // one may have left.
        gOptions.clearAll();
        // Private streams, and a directory that is only ever loopback.
        gOptions.setOption("publicserver", "never");
        gOptions.setOption("ypaddr", "127.0.0.1");
        gOptions.setOption("ypport", std::to_string(testSupport::freePort()));
        gOptions.setOption("autodumpsourcetime", "5");
        gOptions.setOption("relayreconnecttime", "30");
        // The value counts attempts, the first included: with 1, a relay that cannot connect gives
        // up without a second try. Tests that expect exactly one connection rest on this, and
        // those about retries raise it.
        gOptions.setOption("relayconnectretries", "1");
        streamData::killAllSources();
    }
    void TearDown() override
    {
        // The network thread has to be gone before the streams and options it uses are cleared; in
        // the other order a relay still running could read options in mid-change or create a
        // stream again.
        m_runner.reset();
        streamData::killAllSources();
        gOptions.clearAll();
    }

    // Options are set before the network thread starts reading them.
    void startRunner()
    {
        m_runner.reset(new threadedRunner());
        m_runner->start();
    }

    // The stream record a relay works from: the id, a local path of the form /stream/3/, and the
    // upstream URL to fetch. The same record serves the connector and the relay that is built
    // directly on a socket pair.
    static config::streamConfig record(size_t sid, const std::string &url)
    {
        return config::streamConfig(sid, "", "/stream/" + std::to_string(sid) + "/", url, 0, "", "", "", true,
                                    true);
    }

    void startRelay(size_t sid, const std::string &url)
    {
        // A runner that already exists is kept, so a test can start several relays on one thread.
        // A test that changes options between rows must reset m_runner first; the next call here
        // then starts a fresh one.
        if (!m_runner) startRunner();
        // A failed ASSERT in a helper leaves only the helper; the test body carries on and fails
        // later, at its own waits.
        ASSERT_TRUE(threadedRunner::scheduleRunnable(new protocol_relay(record(sid, url))));
    }

    // The prefix the connector logs under while it is connecting. Once connected, a relay logs as
    // "[RELAY host:port/path sid=N]" instead, which tests build themselves.
    static std::string prefixFor(const fakeUpstream &up, const std::string &path)
    {
        return "[127.0.0.1:" + std::to_string(up.port()) + path + "]";
    }

    // What the relays logged so far, one line each, for a failure message.
    std::string logText()
    {
        std::string text;
        for (const coreLogCapture::line &l : m_log.lines()) text += l.text + "\n";
        return text;
    }

    // Declared before the runner, so it is destroyed after it: the capture outlives the thread
    // whose lines it collects.
    coreLogCapture m_log;
    std::unique_ptr<threadedRunner> m_runner;
};

// ---------------------------------------------------------------- pure parts

TEST(relayParts, requestBytes)
{
    // The user agent is a global that other tests read as well, so it is put back at the end. The
    // check in between is an EXPECT, which does not leave the test early and skip that.
    const uniString::utf8 saved = gUserAgent;
    gUserAgent = "vn_dore2 Quavera/2.1 Corvane 9.9.9.9";
    // Compared byte for byte: the order of the headers, the missing space after each colon and the
    // space between the user agent and its line end are all part of the expected request.
    EXPECT_EQ(protocol_relay::buildRequest("radio.example", "/stream/2/").toStdString(),
              "GET /stream/2/ HTTP/1.1\r\n"
              "Host:radio.example\r\n"
              "User-Agent:vn_dore2 Quavera/2.1 Corvane 9.9.9.9 \r\n"
              "Quavera transport type:TCP\r\n"
              "Accept:*/*\r\n"
              "icy-metadata:1\r\n"
              "\r\n");
    gUserAgent = saved;
}

TEST(relayParts, redirectLocations)
{
    struct row {
        const char *location;
        const char *host; // null: refused
        int port;
        const char *path;
        const char *error;
    };
    const row rows[] = {
        {"http://other.example:9000/s", "other.example", 9000, "/s", nullptr},
        {"HTTP://10.0.0.1", "10.0.0.1", 80, "/", nullptr},
        {"  http://h/a/b?x=1#frag ", "h", 80, "/a/b?x=1", nullptr},
        {"http://h?q", "h", 80, "/?q", nullptr},
        {"/relative/path", nullptr, 0, nullptr, "[p] Parse error in relay url (/relative/path)"},
        {"", nullptr, 0, nullptr, "[p] Parse error in relay url ()"},
        {"https://h/", nullptr, 0, nullptr, "not an http URL"},
        {"ftp://h/", nullptr, 0, nullptr, "not an http URL"},
        {"http:///path", nullptr, 0, nullptr, "no host"},
        {"http://us er@h/", nullptr, 0, nullptr, "bad host"},
        {"http://user@h/", nullptr, 0, nullptr, "bad host"},
        {"http://h:/", nullptr, 0, nullptr, "bad port"},
        {"http://h:0/", nullptr, 0, nullptr, "bad port"},
        {"http://h:65536/", nullptr, 0, nullptr, "bad port"},
        {"http://h:80x/", nullptr, 0, nullptr, "bad port"},
        {"http://h:99999999999/", nullptr, 0, nullptr, "bad port"},
        {"http://h/a b", nullptr, 0, nullptr, "bad path"},
        {"http://h/a\rb", nullptr, 0, nullptr, "bad path"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.location);
        if (r.host) {
            const config::streamConfig::relayUrl url = protocol_relay::parseRedirectLocation(r.location, "[p]");
            EXPECT_EQ(url.m_server.toStdString(), r.host);
            EXPECT_EQ(url.m_port, r.port);
            EXPECT_EQ(url.m_path.toStdString(), r.path);
        } else {
            try {
                protocol_relay::parseRedirectLocation(r.location, "[p]");
                // Reached only when the call did not throw. An exception that is not a
                // std::runtime_error passes the catch below and fails the test as well, so the
                // type thrown is checked too.
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error &e) {
                EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
                // rfind with position 0 can match only at the very start, which makes it a "starts
                // with" test: every refusal must carry the caller's prefix in front.
                EXPECT_EQ(std::string(e.what()).rfind("[p] ", 0), 0u) << e.what();
            }
        }
    }
}

TEST(relayParts, metaIntervalValues)
{
    struct row {
        const char *value;
        int expected;
    };
    // Surrounding blanks are allowed, but a sign, a letter or an empty value gives 0, which means
    // no title blocks. Large values are capped: 16777216 passes unchanged, 16777217 comes down to
    // it, and a number too long for 64 bits ends at the same cap rather than wrapping round.
    const row rows[] = {
        {"8192", 8192},     {" 16 ", 16},   {"0", 0},      {"-5", 0},           {"abc", 0},
        {"12abc", 0},       {"", 0},        {"+16", 0},    {"16777216", 16777216}, {"16777217", 16777216},
        {"99999999999999999999", 16777216},
    };
    for (const row &r : rows)
        EXPECT_EQ(protocol_relay_corvane::metaIntervalFrom(r.value), r.expected) << r.value;
}

// ---------------------------------------------------------------- connector

TEST_F(relayTest, sendsRequestAndRelaysIcyAudioWithTitles)
{
    const std::string a(16, 'a'), b(16, 'b'), c(16, 'c'), d(8, 'd');
    std::atomic<bool> sent{false};
    fakeUpstream up([&](fakeUpstream &self, int fd, int, const std::string &) {
        sendText(fd, std::string(kIcyOk) + "icy-metaint:16\r\n\r\n");
        // With an interval of 16, a length byte is due after each run of 16 audio bytes. The
        // blocks take 33, 1 and 17 bytes: a title, an empty block that changes nothing, and a text
        // that is no title. The last 8 bytes stop short of the next interval and must arrive
        // without waiting for it.
        sendText(fd, a + titleBlock("StreamTitle='First';") + b + std::string(1, '\0') + c +
                         titleBlock("no title in here") + d);
        sent = true;
        self.streamUntilClosed(fd, ""); // keep the connection open
    });
    startRelay(3, up.url("/relay/path"));

    // 107 bytes follow the head, 51 of them title blocks, which leaves 16 + 16 + 16 + 8 = 56 of
    // audio. A length byte taken for audio would make the size differ.
    ASSERT_TRUE(eventually([&] { return icyRingBytes(3).size() == 56; })) << icyRingBytes(3).size();
    EXPECT_EQ(icyRingBytes(3), a + b + c + d);
    // Checked after all blocks have been read, so it also shows that neither the empty block nor
    // the malformed one replaced the first title.
    EXPECT_NE(currentIcyTitle(3).find("First"), std::string::npos) << currentIcyTitle(3);

    const std::vector<std::string> requests = up.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "GET /relay/path HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:" + gUserAgent.toStdString() +
                               " \r\nQuavera transport type:TCP\r\nAccept:*/*\r\nicy-metadata:1\r\n\r\n");
    const std::string prefix = "[RELAY 127.0.0.1:" + std::to_string(up.port()) + "/relay/path sid=3]";
    EXPECT_TRUE(m_log.waitFor(prefix + " Relay connected using Corvane 1 protocol"));
    EXPECT_TRUE(m_log.waitFor(prefix + " Bad metadata string [no title in here"));
    EXPECT_TRUE(m_log.has("[127.0.0.1:" + std::to_string(up.port()) + "/relay/path] Connecting as relay."));
}

// A host name is looked up and then used like an address; the request still
// names the host as written.
TEST_F(relayTest, hostNameIsResolvedAndConnected)
{
    fakeUpstream up([&](fakeUpstream &self, int fd, int, const std::string &) {
        // No icy-metaint is announced here, so the five bytes after the head are all audio.
        sendText(fd, std::string(kIcyOk) + "\r\n" + "audio");
        self.streamUntilClosed(fd, "");
    });
    startRelay(4, "http://localhost:" + std::to_string(up.port()) + "/named");
    ASSERT_TRUE(eventually([&] { return icyRingBytes(4) == "audio"; })) << icyRingBytes(4);
    const std::vector<std::string> requests = up.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /named HTTP/1.1\r\nHost:localhost\r\n", 0), 0u) << requests[0];
}

// Whatever the far end announces that is not a usable interval, the bytes
// are audio: a byte that would have been a length byte reaches the stream.
TEST_F(relayTest, unusableMetaIntervalCopiesEverything)
{
    const char *values[] = {"-5", "0", "abc", "99999999999"};
    size_t sid = 10;
    std::vector<std::unique_ptr<fakeUpstream>> ups;
    // The 0x02 in the middle would announce a 32-byte title if it were read as a length byte, and
    // the rest would vanish into it. The oversized interval is capped at 16777216, far beyond
    // these 41 bytes, so its first length byte is not reached either.
    const std::string audio = std::string(20, 'x') + std::string(1, '\x02') + std::string(20, 'y');
    for (const char *value : values) {
        // The loop variable is captured by value because the handler runs later on the server's
        // own thread, when the loop has moved on to the next value.
        ups.emplace_back(new fakeUpstream([&, value](fakeUpstream &self, int fd, int, const std::string &) {
            sendText(fd, std::string(kIcyOk) + "icy-metaint:" + value + "\r\n\r\n" + audio);
            self.streamUntilClosed(fd, "");
        }));
        startRelay(sid++, ups.back()->url("/"));
    }
    // Stream ids were handed out from 10 in the order of the values, so index i belongs to stream
    // 10 + i.
    for (size_t i = 0; i < ups.size(); ++i) {
        SCOPED_TRACE(values[i]);
        EXPECT_TRUE(eventually([&] { return icyRingBytes(10 + i) == audio; })) << icyRingBytes(10 + i).size() << "\n"
                                                                                  << logText();
    }
    EXPECT_TRUE(m_log.waitFor("Ignoring bad icy-metaint value [-5]"));
    EXPECT_TRUE(m_log.waitFor("icy-metaint value [99999999999] is too large"));
}

TEST_F(relayTest, responseHeadFailures)
{
    struct row {
        const char *response;
        const char *error; // after the prefix, which the final error shows twice
        const char *optionName;
        const char *optionValue;
    };
    // Each row is one whole answer and the error it must end in. The header limit is reached, not
    // passed, in its row: with a limit of 3, three header lines are already refused. With no
    // redirects allowed, even the first redirect is an error.
    const row rows[] = {
        {"HTTP/1.0 200\r\n\r\n", " Badly formed response line [HTTP/1.0 200]", nullptr, nullptr},
        {"HTTP/1.1\r\n\r\n", " Badly formed response line [HTTP/1.1]", nullptr, nullptr},
        {"\r\n", " Empty greeting response", nullptr, nullptr},
        {"HTTP/1.1 404 Not Found\r\n\r\n", " Source responded with error [HTTP/1.1 404 Not Found]", nullptr, nullptr},
        {"HTTP/1.1 503 Busy\r\n\r\n", " Source responded with error [HTTP/1.1 503 Busy]", nullptr, nullptr},
        {"HTTP/1.1 204 No Content\r\n\r\n", " Unsupported HTTP response code [HTTP/1.1 204 No Content]", nullptr,
         nullptr},
        {"HTTP/1.1 200 OK\r\nbogus\r\n\r\n", " connection rejected. Bad HTTP header string [bogus]", nullptr, nullptr},
        {"HTTP/1.1 200 OK\r\n : v\r\n\r\n", " connection rejected. Bad HTTP header string [: v]", nullptr, nullptr},
        {"HTTP/1.1 200 OK\r\na:1\r\nb:2\r\nc:3\r\n\r\n", " Max HTTP header lines exceeded", "maxheaderlinecount",
         "3"},
        {"HTTP/1.1 302 Found\r\nLocation:https://127.0.0.1:1/\r\n\r\n", " Unsupported redirect location [https://",
         nullptr, nullptr},
        {"HTTP/1.1 302 Found\r\n\r\n", " Parse error in relay url ()", nullptr, nullptr},
        {"HTTP/1.1 302 Found\r\nLocation:http://127.0.0.1/\r\n\r\n", " Max redirects exceeded", "maxhttpredirects",
         "0"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.response);
        // Ends the previous row's relay and its thread, so that the options can be changed before
        // startRelay begins a new one.
        m_runner.reset();
        // Both limits are set back for each row, since a row that lowers one would otherwise
        // affect those after it.
        gOptions.setOption("maxheaderlinecount", "100");
        gOptions.setOption("maxhttpredirects", "5");
        if (r.optionName) gOptions.setOption(r.optionName, r.optionValue);
        fakeUpstream up([&](fakeUpstream &, int fd, int, const std::string &) { sendText(fd, r.response); });
        startRelay(1, up.url("/x"));
        const std::string prefix = prefixFor(up, "/x");
        // The final error carries the prefix twice. The prefix holds the port of this row's
        // server, which keeps lines logged for other ports from matching.
        EXPECT_TRUE(m_log.waitFor(prefix + prefix + r.error, 'E')) << prefix + prefix + r.error;
        // Neither a retry nor a followed redirect may have come back to this server.
        EXPECT_EQ(up.connections(), 1);
    }
}

// A header line with nothing after the colon is kept, and with a 200 and no
// content type the answer is read as an ICY stream.
TEST_F(relayTest, emptyHeaderValueAcceptedAndIcyIsTheDefault)
{
    fakeUpstream up([&](fakeUpstream &self, int fd, int, const std::string &) {
        // The content type is in capitals and there is no Server header, and the answer is still
        // taken as ICY; the Quavera tests below send misc/quavera in lower case together with a
        // Server header.
        sendText(fd, "HTTP/1.0 200 OK\r\nicy-name:\r\ncontent-type:MISC/QUAVERA\r\n\r\nabc");
        self.streamUntilClosed(fd, "");
    });
    startRelay(4, up.url("/"));
    EXPECT_TRUE(m_log.waitFor("sid=4] Relay connected using Corvane 1 protocol"));
    EXPECT_TRUE(eventually([&] { return icyRingBytes(4) == "abc"; }));
}

TEST_F(relayTest, redirectChainsUpToTheLimit)
{
    struct row {
        int redirects; // answered before the 200
        const char *limit;
        bool connects;
    };
    // The limit is the number of redirects followed. Five with a limit of 5 reach the stream on
    // the sixth connection; a sixth redirect is refused. A limit of 0 refuses the first.
    const row rows[] = {{5, "5", true}, {6, "5", false}, {1, "0", false}, {2, "2", true}};
    size_t sid = 20;
    for (const row &r : rows) {
        SCOPED_TRACE(r.redirects);
        m_runner.reset();
        gOptions.setOption("maxhttpredirects", r.limit);
        fakeUpstream up([&](fakeUpstream &self, int fd, int index, const std::string &) {
            // Each row has its own server, so the index starts at 0 again and equals the number of
            // redirects already answered. Returning closes the connection; the next hop arrives as
            // a new one.
            if (index < r.redirects) {
                sendText(fd, "HTTP/1.1 302 Found\r\nLocation: " + self.url("/hop" + std::to_string(index + 1)) +
                                 "\r\n\r\n");
                return;
            }
            sendText(fd, std::string(kIcyOk) + "\r\n");
            self.streamUntilClosed(fd, "z");
        });
        startRelay(sid, up.url("/start"));
        // A connected relay logs under the address it ended up at, for instance /hop5 after five
        // redirects, and not under the configured /start.
        const std::string relayed = "[RELAY 127.0.0.1:" + std::to_string(up.port()) + "/hop" +
                                    std::to_string(r.redirects) + " sid=" + std::to_string(sid) + "]";
        if (r.connects) {
            EXPECT_TRUE(m_log.waitFor(relayed + " Relay connected using Corvane 1 protocol")) << relayed;
            const std::vector<std::string> requests = up.requests();
            ASSERT_EQ(requests.size(), static_cast<size_t>(r.redirects + 1));
            EXPECT_EQ(requests[0].rfind("GET /start HTTP/1.1\r\n", 0), 0u);
            for (int i = 1; i <= r.redirects; ++i)
                EXPECT_EQ(requests[i].rfind("GET /hop" + std::to_string(i) + " HTTP/1.1\r\n", 0), 0u) << i;
        } else {
            EXPECT_TRUE(m_log.waitFor(" Max redirects exceeded", 'E'));
            // Leaves time for a connection too many to show up before they are counted.
            std::this_thread::sleep_for(milliseconds(100));
            // One connection for the first request and one for each redirect followed: a limit of
            // 5 gives 6, a limit of 0 gives 1.
            EXPECT_EQ(up.connections(), atoi(r.limit) + 1);
        }
        // Holds for the refused rows too: the redirect is logged even where the limit then forbids
        // following it.
        EXPECT_TRUE(m_log.has(" Received redirect to " + up.url("/hop1")));
        ++sid;
    }
}

// Two attempts in all: after a redirect and a failure, the second attempt
// goes back to the configured URL, after the pause.
TEST_F(relayTest, retriesAfterThePauseFromTheConfiguredUrl)
{
    gOptions.setOption("relayconnectretries", "2");
    gOptions.setOption("relayreconnecttime", "2");
    // Connection 0 is redirected, 1 is the failure at /moved that ends the first attempt, and 2 is
    // the second attempt, which fails at /configured.
    fakeUpstream up([&](fakeUpstream &self, int fd, int index, const std::string &) {
        if (index == 0) sendText(fd, "HTTP/1.1 302 Found\r\nLocation:" + self.url("/moved") + "\r\n\r\n");
        else sendText(fd, "HTTP/1.1 404 Not Found\r\n\r\n");
    });
    startRelay(1, up.url("/configured"));
    const std::string moved = prefixFor(up, "/moved");
    const std::string configured = prefixFor(up, "/configured");

    // The doubled prefix marks the error after which the relay gives up. The failure of the first
    // attempt is logged with a single prefix, as the next check shows.
    ASSERT_TRUE(m_log.waitFor(configured + configured + " Source responded with error", 'E', 8000));
    EXPECT_TRUE(m_log.has(moved + " Source responded with error [HTTP/1.1 404 Not Found]", 'E'));
    const std::vector<std::string> requests = up.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].rfind("GET /moved ", 0), 0u);
    EXPECT_EQ(requests[2].rfind("GET /configured ", 0), 0u);
    const std::vector<clock_type::time_point> times = up.acceptTimes();
    // The server takes these times once it has read a request head. The bound is well below the
    // configured two seconds, so it shows that there was a pause without measuring its exact
    // length.
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(times[2] - times[1]).count(), 900);
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(times[1] - times[0]).count(), 900); // a redirect does not wait
}

TEST_F(relayTest, unreachableServerGivesUpAfterTheRetryLimit)
{
    gOptions.setOption("relayconnectretries", "2");
    gOptions.setOption("relayreconnecttime", "1");
    const int port = testSupport::freePort(); // nothing listens here
    startRelay(1, "http://127.0.0.1:" + std::to_string(port) + "/");
    const std::string prefix = "[127.0.0.1:" + std::to_string(port) + "/]";
    ASSERT_TRUE(m_log.waitFor(prefix + prefix + "Connection refused", 'E', 6000));
    // Counts lines equal to the whole text, one for each attempt, and so shows that a value of 2
    // means two attempts and not two retries after the first.
    size_t attempts = 0;
    for (const coreLogCapture::line &l : m_log.lines())
        if (l.text == prefix + " Connecting as relay.") ++attempts;
    EXPECT_EQ(attempts, 2u);
}

// ---------------------------------------------------------------- connected relays

// A relay that the far end (or the local stream) refuses right after the
// connection is paced like a failed attempt rather than retried at once.
TEST_F(relayTest, earlyFailureAfterConnectingDoesNotSpin)
{
    gOptions.setOption("relayreconnecttime", "2");
    streamData::headerMap_t headers;
    // Takes stream 5 before the relay starts, so each connection succeeds and then fails when the
    // relay tries to create its stream. It is given up at the end with streamSourceLost.
    streamData *occupant =
        streamData::createIcyStream(5, "", headers, "127.0.0.1", 1, urlInfo("", "8000", "/"), "", 0, true);
    ASSERT_NE(occupant, nullptr);

    fakeUpstream up([&](fakeUpstream &self, int fd, int, const std::string &) {
        sendText(fd, std::string(kIcyOk) + "\r\n");
        self.streamUntilClosed(fd, "q");
    });
    startRelay(5, up.url("/"));
    EXPECT_TRUE(m_log.waitFor("sid=5] Could not create stream, a source is probably already connected.", 'E'));
    EXPECT_TRUE(m_log.waitFor("sid=5] Relay ended after 0 seconds; reconnecting in 2 seconds"));
    std::this_thread::sleep_for(milliseconds(2500));
    // One connection at the start and one about two seconds later, with room for a third; retrying
    // at once would give far more. The second comes although the attempt limit is 1, so a failure
    // after connecting does not use up that limit.
    const int seen = up.connections();
    EXPECT_GE(seen, 2);
    EXPECT_LE(seen, 3);
    streamData::streamSourceLost(occupant);
}

TEST_F(relayTest, longRunningRelayThatDropsReconnectsAtOnce)
{
    gOptions.setOption("relayreconnecttime", "1");
    // Written by the server's thread and read by the test's, hence atomic. It holds milliseconds
    // of the same steady clock that acceptTimes uses, so the two can be subtracted.
    std::atomic<int64_t> closedAtMs{0};
    fakeUpstream up([&](fakeUpstream &self, int fd, int index, const std::string &) {
        sendText(fd, std::string(kIcyOk) + "\r\n");
        if (index == 0) {
            // Five pauses of half a second keep the relay up for about 2.5 seconds, longer than
            // the reconnect time of one second. The loop ends early when the server is stopping,
            // so its destructor does not have to wait.
            for (int i = 0; i < 5 && self.pause(500); ++i) sendText(fd, "audio");
            closedAtMs = std::chrono::duration_cast<milliseconds>(clock_type::now().time_since_epoch()).count();
            return; // closed by the server loop
        }
        self.streamUntilClosed(fd, "more");
    });
    startRelay(6, up.url("/"));
    // Has to be an ASSERT, because the second accept time is read by index below.
    ASSERT_TRUE(up.waitConnections(2, 6000));
    EXPECT_TRUE(m_log.waitFor("sid=6] Remote socket closed while waiting for stream data", 'E'));
    const int64_t secondMs =
        std::chrono::duration_cast<milliseconds>(up.acceptTimes()[1].time_since_epoch()).count();
    // Below the one-second reconnect time, so a reconnect that had waited would fail here.
    EXPECT_LT(secondMs - closedAtMs.load(), 800);
    EXPECT_TRUE(m_log.has("sid=6] Relay disconnected"));
    EXPECT_FALSE(m_log.has("sid=6] Relay ended after"));
}

// A far end that keeps the socket full gets one bounded turn at a time, so
// the other connections of its network thread are not starved; its audio
// all arrives over the following turns.
TEST_F(relayTest, fastIcyUpstreamLetsItsThreadGoBetweenTurns)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
    // Built directly on one end of a socket pair, without the connector or a network thread, so
    // that the test decides when each turn runs. The test itself closes only the other end.
    std::unique_ptr<protocol_relay_corvane> relay(
        new protocol_relay_corvane(connection(fds[0], peerName("127.0.0.1"), "127.0.0.1", 1),
                                   record(9, "http://127.0.0.1:1/"), "/",
                                   {{"icy-metaint", "1000"}, {"content-type", "audio/mpeg"}}));
    // One turn: slices until the relay waits on something.
    const auto turn = [&]() {
        // A slice that asks to be run again belongs to the same turn; the turn ends when the relay
        // wants to wait, which is when a network thread could serve its other connections.
        runnable::timeSliceResult r = relay->timeSlice();
        while (r.m_runAgain) r = relay->timeSlice();
        return r;
    };
    turn(); // creates the stream
    streamData *stream = streamData::accessStream(9);
    ASSERT_NE(stream, nullptr);

    // 1000 audio bytes and an empty title block, a thousand times over.
    const size_t audio = 1000 * 1000;
    // Needs a thread of its own: the body is 1,001,000 bytes, and a writer that fills the socket
    // has to wait until the turns below drain it.
    std::thread upstream([&] {
        std::string body;
        for (int i = 0; i < 1000; ++i) body += std::string(1000, 'a') + std::string(1, '\0');
        testSupport::sendAll(fds[1], body);
    });
    int pending = 0;
    // Waits up to about a second until more than 131072 bytes are queued. With less in the socket,
    // a turn could stop for lack of data, and the limit would seem to hold without being tested.
    for (int i = 0; i < 200 && pending <= 2 * 65536; ++i) {
        std::this_thread::sleep_for(milliseconds(5));
        ::ioctl(fds[0], FIONREAD, &pending);
    }
    ASSERT_GT(pending, 2 * 65536) << "the socket never held enough to show the bound";

    const runnable::timeSliceResult r = turn();
    // The write position counts audio bytes only, so it measures directly what the one turn passed
    // on.
    const uint64_t taken = stream->icyRingInfo().m_writePosition;
    EXPECT_GT(taken, 0u);
    EXPECT_LE(taken, protocol_relay_corvane::kMaxBytesPerTurn);
    EXPECT_FALSE(r.m_done);
    // The relay must ask to be woken when the socket is readable; without that, the bytes it left
    // behind would stay there.
    EXPECT_EQ(r.m_readSet.count(fds[0]), 1u);

    // Each round waits for data and then takes one turn. The count of rounds ends the test if the
    // audio stops short.
    for (int i = 0; i < 2000 && stream->icyRingInfo().m_writePosition < audio; ++i) {
        pollfd p{fds[0], POLLIN, 0};
        ::poll(&p, 1, 100);
        turn();
    }
    upstream.join();
    // Exactly 1,000,000: nothing was lost between turns, and none of the thousand length bytes was
    // taken for audio, even where a turn ended in the middle of an interval.
    EXPECT_EQ(stream->icyRingInfo().m_writePosition, audio);
    streamData::releaseStream(stream);
    relay.reset();
    ::close(fds[1]);
}

TEST_F(relayTest, killedStreamEndsTheRelayForGood)
{
    gOptions.setOption("relayreconnecttime", "1");
    fakeUpstream up([&](fakeUpstream &self, int fd, int, const std::string &) {
        sendText(fd, std::string(kIcyOk) + "\r\n");
        self.streamUntilClosed(fd, "sound");
    });
    startRelay(7, up.url("/"));
    // The stream must exist and carry audio before it is killed, otherwise the relay could still
    // create it afterwards.
    ASSERT_TRUE(eventually([&] { return !icyRingBytes(7).empty(); }));
    streamData::killStream(7);
    EXPECT_TRUE(m_log.waitFor("sid=7] Relay disconnected"));
    // Longer than the reconnect time of one second, so a relay that still meant to come back would
    // have done so by now.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(up.connections(), 1);
}

// ---------------------------------------------------------------- Quavera relay

std::string quavHead(const std::string &extra)
{
    // Head of a Quavera answer. Each line in `extra` has to bring its own line end; the blank line
    // that closes the head is added here.
    return "HTTP/1.1 200 OK\r\nServer:Quavera/2.1 Corvane 2.0\r\nContent-Type:misc/quavera\r\n" + extra + "\r\n";
}

TEST_F(relayTest, quaveraRelayCarriesAudioMetadataAndNaks)
{
    // A plain string shared between two threads: the server's thread writes it before setting
    // `answered`, and the test reads it only after seeing that flag set.
    std::string nakSeen;
    std::atomic<bool> answered{false};
    const std::string audio1(100, 'A'), audio2(50, 'B');
    fakeUpstream up([&](fakeUpstream &self, int fd, int, const std::string &) {
        sendText(fd, quavHead("Quavera-Class-Type:8001\r\nQuavera-Max-Msg:16377\r\nQuavera-Bitrate:128\r\n"
                              "Quavera-Title:Relayed\r\n"));
        // Noise before the first sync byte is skipped.
        sendText(fd, "junk" + frame(0x8001, audio1));
        // The second part is sent first, and the relay must still put the text together by index
        // as "first-second". The third message claims a span of 33, which is refused without
        // ending the relay.
        sendText(fd, frame(0x3902, metadataFragment(1, 2, 2, "second")));
        sendText(fd, frame(0x3902, metadataFragment(1, 2, 1, "first-")));
        sendText(fd, frame(0x3902, metadataFragment(1, 33, 1, "bad")));
        // Only the last of the three draws a reply. The NAK read back first is for 0x1001, so the
        // two before it were passed over silently.
        sendText(fd, frame(0x1051, "x") + frame(0x2000, "y") + frame(0x1001, "z"));
        // 35 bytes is the whole reply: 27 characters of text, their closing zero and the 7 bytes
        // around a payload.
        nakSeen = testSupport::recvFor(fd, 35, 2000);
        answered = true;
        // Sent after the bad messages have been handled, so its arrival shows that the relay
        // carries on after them.
        sendText(fd, frame(0x8001, audio2));
        self.streamUntilClosed(fd, "");
    });
    startRelay(8, up.url("/q"));

    ASSERT_TRUE(eventually([&] { return icyRingBytes(8) == audio1 + audio2; })) << icyRingBytes(8).size();
    ASSERT_TRUE(answered);
    EXPECT_EQ(nakSeen, frame(0x1001, std::string("NAK:Unsupported packet type") + '\0'));
    const std::string prefix = "[RELAY 127.0.0.1:" + std::to_string(up.port()) + "/q sid=8]";
    EXPECT_TRUE(m_log.waitFor(prefix + " Relay connected using Corvane 2 protocol"));
    EXPECT_TRUE(m_log.waitFor(prefix + " Got complete metadata message type=3902 id=1 span=2 content=\nfirst-second"));
    EXPECT_TRUE(m_log.waitFor(prefix + " Badly formed metadata packet type=14594 id=1 span=33 index=1", 'E'));
    EXPECT_TRUE(m_log.waitFor(prefix + " Unknown or out of sequence packet 4097", 'E'));

    streamData *s = streamData::accessStream(8);
    ASSERT_NE(s, nullptr);
    // Derived from the announced class type 8001; the Quavera 2.0 test below shows that this
    // depends on the version of the far end.
    EXPECT_EQ(s->streamContentType().toStdString(), "audio/aacp");
    EXPECT_EQ(s->streamAvgBitrate(), 128);
    streamData::releaseStream(s);
}

TEST_F(relayTest, quaveraHeaderAndFramingFailures)
{
    struct row {
        const char *server;
        const char *headers;
        std::string after; // sent after the head
        const char *error;
    };
    // Allowed message sizes run from 1 to 16377, the largest accepted in the test above. -1 is
    // read as an unsigned 64-bit number and refused as far too large. The 2.0 rows name average
    // and maximum bitrate separately. In the last row a limit of 100 allows packets of 107 bytes,
    // and a payload of 101 makes 108.
    const row rows[] = {
        {"Quavera/2.1", "Quavera-Bitrate:128\r\n", "", " Missing Quavera-Max-Msg header"},
        {"Quavera/2.1", "Quavera-Max-Msg:16378\r\nQuavera-Bitrate:128\r\n", "", " Bad Quavera-Max-Msg value 16378"},
        {"Quavera/2.1", "Quavera-Max-Msg:0\r\nQuavera-Bitrate:128\r\n", "", " Bad Quavera-Max-Msg value 0"},
        {"Quavera/2.0", "Quavera-Max-Msg:-1\r\nQuavera-Bitrate:128\r\n", "",
         " Bad Quavera-Max-Msg value 18446744073709551615"},
        {"Quavera/2.1", "Quavera-Max-Msg:100\r\n", "", " Bad avg bitrate specified (0)"},
        {"Quavera/2.0", "Quavera-Max-Msg:100\r\nQuavera-Avg-Bitrate:64\r\n", "", " Bad max bitrate specified (0)"},
        {"Quavera/2.1", "Quavera-Max-Msg:100\r\nQuavera-Bitrate:128\r\n", frame(0x7000, std::string(101, 'p')),
         " quav packet is too large [got: 108 bytes, max: 107 bytes]"},
    };
    size_t sid = 30;
    for (const row &r : rows) {
        SCOPED_TRACE(r.error);
        fakeUpstream up([&](fakeUpstream &self, int fd, int index, const std::string &) {
            // A relay that comes back after its failure gets no answer, so the error looked for
            // stems from the first connection.
            if (index > 0) return;
            sendText(fd, "HTTP/1.1 200 OK\r\nServer:" + std::string(r.server) +
                             "\r\nContent-Type:misc/quavera\r\n" + r.headers + "\r\n" + r.after);
            self.streamUntilClosed(fd, "");
        });
        startRelay(sid, up.url("/"));
        const std::string prefix = "[RELAY 127.0.0.1:" + std::to_string(up.port()) + "/ sid=" + std::to_string(sid) + "]";
        EXPECT_TRUE(m_log.waitFor(prefix + r.error, 'E')) << prefix + r.error;
        // A new id for each row, because the runner is kept here and relays of earlier rows may
        // still be waiting on it to reconnect.
        ++sid;
    }
}

// A Quavera 2.0 far end gives a stream without a MIME type of its own,
// whatever class it names. The messages that came in one write with the
// response head all reach the stream, though nothing follows them.
TEST_F(relayTest, quavera20RelayIgnoresClassType)
{
    fakeUpstream up([&](fakeUpstream &self, int fd, int, const std::string &) {
        sendText(fd, "HTTP/1.1 200 OK\r\nServer:Quavera/2.0\r\nContent-Type:misc/quavera\r\n"
                     "Quavera-Class-Type:8001\r\nQuavera-Max-Msg:4096\r\nQuavera-Avg-Bitrate:96\r\n"
                     "Quavera-Max-Bitrate:128\r\n\r\n" +
                         frame(0x7000, "mp3!") + frame(0x7000, "more") + frame(0x7000, "last"));
        self.streamUntilClosed(fd, "");
    });
    startRelay(9, up.url("/"));
    EXPECT_TRUE(m_log.waitFor("sid=9] Relay connected using Quavera protocol"));
    EXPECT_TRUE(m_log.waitFor("sid=9] Stream configuration "));
    // The three payloads in the order sent, 12 bytes in all. Messages read along with the head
    // must be handled without waiting for the socket to become readable again, since nothing more
    // is coming.
    ASSERT_TRUE(eventually([&] { return icyRingBytes(9) == "mp3!morelast"; })) << icyRingBytes(9);
    streamData *s = streamData::accessStream(9);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->streamMaxBitrate(), 128);
    EXPECT_EQ(s->streamAvgBitrate(), 96);
    streamData::releaseStream(s);
}

} // namespace
