// The Quavera 2.x source driven in-process over a socket pair, with the real
// stream registry behind it: the cipher exchange and login, the
// configuration messages, the standby and the data phase.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "config/logCapture.h"
#include "core/quavMessage.h"
#include "core/streamConfiguration.h"
#include "core/streamData.h"
#include "sources/protocol_quav2Source.h"
#include "sources/quavTestFrames.h"
#include "support/sliceDriver.h"
#include "support/testSupport.h"

namespace {

using namespace quavTest;

// One source object on one end of a socket pair, run the way a network
// thread runs it until it waits on something not ready, finishes or throws.
class drivenSource {
public:
    // readAhead: what the encoder sent after its first message and the
    // connection had already received when it was handed over.
    drivenSource(const std::string &firstMessage, bool legacy, const std::string &readAhead = "")
    {
        // fds[0] becomes the source's end and fds[1] the encoder's. The source's end is
        // non-blocking because source and test share one thread: a blocking read with nothing sent
        // would hang the test.
        int fds[2];
        // The ASSERT macros of gtest cannot be used in a constructor, so a failed setup is thrown.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
        m_peer = fds[1];
        connection conn(fds[0], peerName("127.0.0.1"), "127.0.0.1", 40000);
        // Both parts go through the socket and are received in full, then the first message is
        // taken off. What stays pending is exactly readAhead, as after a handover. Without
        // readAhead the first message never touches the socket and reaches the source only as
        // pointer and length.
        if (!readAhead.empty()) {
            EXPECT_TRUE(testSupport::sendAll(m_peer, firstMessage + readAhead));
            const size_t all = firstMessage.size() + readAhead.size();
            // Also ends when receiveMore gives up, so the size is checked afterwards.
            while (conn.pendingSize() < all && conn.receiveMore(all)) {
            }
            EXPECT_EQ(conn.pendingSize(), all);
            conn.take(firstMessage.size());
        }
        m_source.reset(new protocol_quav2Source(std::move(conn), reinterpret_cast<const uint8_t *>(firstMessage.data()),
                                                firstMessage.size(), legacy));
        // Runs the source at once, so the reply to the first message can be read as soon as the
        // object exists.
        pump();
    }
    ~drivenSource()
    {
        // The source goes first, while the encoder's end is still open, so its shutdown does not
        // run against a closed peer.
        m_source.reset();
        ::close(m_peer);
    }

    // The source makes progress only in here. Whatever a test changes from outside is noticed at
    // the next pump or send.
    void pump(int quietMs = 50) { testSupport::pumpSlices(m_source, m_outcome, quietMs); }
    void send(const std::string &bytes)
    {
        // A failed assertion leaves only this method: the pump is skipped but the calling test
        // runs on.
        ASSERT_TRUE(testSupport::sendAll(m_peer, bytes));
        pump();
    }
    // Sends one message and returns the reply.
    reply ask(const std::string &message)
    {
        // Sending includes a pump, so the source has already had its chance to answer when the
        // reply is read.
        send(message);
        return readReply(m_peer);
    }
    // True when nothing arrives within a short while and the source lives.
    bool silent()
    {
        // poll returns 0 only on a timeout. A reply or a closed connection makes the descriptor
        // readable, so either one counts as not silent.
        pollfd p{m_peer, POLLIN, 0};
        return ::poll(&p, 1, 100) == 0 && alive();
    }
    bool peerSeesClose()
    {
        pollfd p{m_peer, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) return false;
        char c;
        // A result of 0 means end of stream. An unread reply would give 1 instead, so tests must
        // read all replies before they ask for the close.
        return ::recv(m_peer, &c, 1, MSG_DONTWAIT) == 0;
    }
    // The source pointer is empty once the source has finished or thrown; done and error tell the
    // two endings apart.
    bool alive() const { return m_source != nullptr; }
    bool done() const { return m_outcome.done; }
    const std::string &error() const { return m_outcome.error; }
    int peer() const { return m_peer; }

private:
    std::unique_ptr<protocol_quav2Source> m_source;
    int m_peer = -1;
    testSupport::sliceOutcome m_outcome;
};

const std::string kCipherRequest = textFrame(0x1009, "2.1");

// The password is the last field, which lets it contain colons itself.
std::string login(const std::string &version, const std::string &sid, const std::string &user,
                  const std::string &password)
{
    return textFrame(0x1001, version + ":" + sid + ":" + user + ":" + password);
}

class quav2SourceStates : public ::testing::Test {
protected:
    // The options are global and would carry over between tests, so each test starts from a
    // cleared set and TearDown clears it again. The ypaddr and ypport values keep a connection
    // made with them on this machine.
    void SetUp() override
    {
        gOptions.clearAll();
        gOptions.setOption("password", "changeme1");
        gOptions.setOption("publicserver", "never");
        gOptions.setOption("ypaddr", "127.0.0.1");
        gOptions.setOption("ypport", std::to_string(testSupport::freePort()));
    }
    void TearDown() override { gOptions.clearAll(); }

    // A 2.1 source past the login for the stream id.
    std::unique_ptr<drivenSource> loggedIn21(int sid, const std::string &password = "changeme1")
    {
        // A 2.1 login takes two messages: the reply to the first carries the cipher key, and the
        // password in the second is enciphered with it. EXPECT is used because ASSERT cannot
        // appear in a function that returns a value.
        std::unique_ptr<drivenSource> s(new drivenSource(kCipherRequest, false));
        EXPECT_EQ(readReply(s->peer()), R(0x1009, "ACK:quince"));
        EXPECT_EQ(s->ask(login("2.1", std::to_string(sid), "dj", encipher(password, "quince"))),
                  R(0x1001, "ACK:2.1:Allow"));
        return s;
    }
    std::unique_ptr<drivenSource> loggedIn20(int sid)
    {
        // A 2.0 source has no cipher exchange. The login is its first message, with version "2"
        // and the password in plain text.
        std::unique_ptr<drivenSource> s(new drivenSource(login("2", std::to_string(sid), "dj", "changeme1"), true));
        EXPECT_EQ(readReply(s->peer()), R(0x1001, "ACK:2:Allow"));
        return s;
    }
    // Sends the standby message that connects the source to its stream. It takes and returns the
    // pointer so that calls can be chained on a login.
    std::unique_ptr<drivenSource> streaming(std::unique_ptr<drivenSource> s)
    {
        EXPECT_EQ(s->ask(frame(0x1004, "")), R(0x1004, "ACK:Data transfer mode"));
        return s;
    }
};

} // namespace

TEST(quavCipherExamples, knownPasswordsRoundTrip)
{
    // Five characters give 16 hex digits, or 8 bytes, and nine give 32 digits, or 16 bytes: the
    // text is padded to a multiple of 8 bytes. Decoding drops the padding again.
    EXPECT_EQ(encipher("srcpw", "quince"), "bafb707de3e3aa31");
    EXPECT_EQ(encipher("changeme1", "quince"), "a41ed602700481b647b6b780ae6c1eca");
    EXPECT_EQ(quavCipherDecode("bafb707de3e3aa31", "quince"), "srcpw");
}

TEST_F(quav2SourceStates, cipherRequestVersions)
{
    // The payload is a std::string so that a zero byte can be part of it. "2.1" is accepted with
    // or without a closing zero, while an "x" in the same place is refused.
    struct row {
        std::string payload;
        const char *reply;
    };
    // Payloads shorter than the version text are compared within their
    // length; none of them is read past.
    const row rows[] = {
        {std::string("2.1\0", 4), "ACK:quince"}, {"2.1", "ACK:quince"}, {"", "NAK:Version Error"},
        {"2", "NAK:Version Error"},              {"2.", "NAK:Version Error"},
        {"2.1x", "NAK:Version Error"},           {std::string("2.0\0", 4), "NAK:Version Error"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.payload);
        drivenSource s(frame(0x1009, r.payload), false);
        EXPECT_EQ(readReply(s.peer()), R(0x1009, r.reply));
        // A refused cipher request leaves the login open, enciphered all the same.
        EXPECT_EQ(s.ask(login("2.1", "31", "dj", encipher("changeme1", "quince"))), R(0x1001, "ACK:2.1:Allow"));
    }
}

TEST_F(quav2SourceStates, cipherKeyComesFromTheOption)
{
    // Must be set before the source is constructed, because the constructor already runs the
    // cipher exchange.
    gOptions.setOption("quavcipherkey", "otherkey");
    drivenSource s(kCipherRequest, false);
    EXPECT_EQ(readReply(s.peer()), R(0x1009, "ACK:otherkey"));
    // Enciphered under the default key, the password no longer matches.
    EXPECT_EQ(s.ask(login("2.1", "32", "dj", encipher("changeme1", "quince"))), R(0x1001, "NAK:2.1:Deny"));
    EXPECT_TRUE(s.peerSeesClose());
}

TEST_F(quav2SourceStates, loginRefusalTable)
{
    struct row {
        bool legacy;
        std::string payload; // of the 0x1001 message
        int type;            // of the message sent
        const char *reply;
        const char *error; // expected in the log
    };
    const std::string pw21 = encipher("changeme1", "quince");
    // The expected error may be just the start of the logged text. An id of 2147483648, one above
    // the limit, is logged in full instead of wrapping to a negative number, and "abc" reads as 0.
    // The key "quincf" differs from the real one in a single letter, which is enough to spoil the
    // password. Types are logged in decimal: 0x1001 is 4097 and 0x1002 is 4098.
    const row rows[] = {
        {true, "2:33:dj:wrong", 0x1001, "NAK:2:Deny", "Connection denied for user (dj) on stream 33. Bad password."},
        {false, "2.1:33:dj:" + encipher("changeme1", "quincf"), 0x1001, "NAK:2.1:Deny",
         "Connection denied for user (dj) on stream 33. Bad password."},
        {true, "2.1:33:dj:changeme1", 0x1001, "NAK:2:Version Error",
         "Quav version of type 2.1 is not accepted. Expecting 2"},
        {false, "2:33:dj:" + pw21, 0x1001, "NAK:2.1:Version Error",
         "Quav version of type 2 is not accepted. Expecting 2.1"},
        {true, "2", 0x1001, "NAK:2:Parse Error", "Bad quav packet 4097. No version field."},
        {true, "2:33", 0x1001, "NAK:2:Parse Error", "Bad quav packet 4097. No SID field."},
        {true, "2:33:dj", 0x1001, "NAK:2:Parse Error", "Bad quav packet 4097. No UID field."},
        {true, "2:0:dj:changeme1", 0x1001, "NAK:2:Stream ID Error",
         "Bad Stream ID (0). Stream ID cannot be below 1 or above 2147483647."},
        {true, "2:-4:dj:changeme1", 0x1001, "NAK:2:Stream ID Error", "Bad Stream ID (-4)"},
        {true, "2:2147483648:dj:changeme1", 0x1001, "NAK:2:Stream ID Error", "Bad Stream ID (2147483648)"},
        {true, "2:abc:dj:changeme1", 0x1001, "NAK:2:Stream ID Error", "Bad Stream ID (0)"},
        {true, "2:33:dj:changeme1", 0x1002, "NAK:2:Sequence Error",
         "Out of sequence quav packet. Got 4098 but expected 4097"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.payload);
        // A fresh capture for each row, so a match cannot come from an earlier row with the same
        // error.
        configTestSupport::logCapture log;
        const std::string message = textFrame(static_cast<uint16_t>(r.type), r.payload);
        std::unique_ptr<drivenSource> s;
        // For a 2.0 source the row's message is the very first one; for a 2.1 source it follows
        // the cipher exchange.
        if (r.legacy) {
            s.reset(new drivenSource(message, true));
        } else {
            s.reset(new drivenSource(kCipherRequest, false));
            ASSERT_EQ(readReply(s->peer()), R(0x1009, "ACK:quince"));
            s->send(message);
        }
        EXPECT_EQ(readReply(s->peer()), R(r.type, r.reply));
        EXPECT_TRUE(s->done());
        EXPECT_TRUE(s->peerSeesClose());
        // The prefix has no sid part yet, even for logins that name stream 33; it appears in
        // errors raised after a login was accepted.
        EXPECT_TRUE(log.contains(std::string("E:[SRC 127.0.0.1:40000] ") + r.error));
    }
}

TEST_F(quav2SourceStates, passwordRulesAndSecrecy)
{
    configTestSupport::logCapture log;
    // Digits followed by letters count as the digits; a password keeps its
    // colons; a stream's own password wins over the global one.
    gOptions.setOption("streampassword_34", "pw:with:colons");
    {
        // "34xyz" selects stream 34, whose own password was set above. The block ends this source
        // before the next login for the same stream.
        drivenSource s(login("2", "34xyz", "dj", "pw:with:colons"), true);
        EXPECT_EQ(readReply(s.peer()), R(0x1001, "ACK:2:Allow"));
    }
    {
        // The global password is still set here, yet it does not open a stream that has its own.
        drivenSource s(login("2", "34", "dj", "changeme1"), true);
        EXPECT_EQ(readReply(s.peer()), R(0x1001, "NAK:2:Deny"));
    }
    // An empty expected password admits nobody, the empty password included.
    gOptions.setOption("password", "");
    gOptions.setOption("adminpassword", "AdminOnly");
    // Stream 35 has no password of its own, so the emptied global one applies. The second round
    // shows that the admin password is no substitute for it.
    for (const std::string &pw : {std::string(), std::string("AdminOnly")}) {
        drivenSource s(kCipherRequest, false);
        EXPECT_EQ(readReply(s.peer()), R(0x1009, "ACK:quince"));
        EXPECT_EQ(s.ask(login("2.1", "35", "dj", encipher(pw, "quince"))), R(0x1001, "NAK:2.1:Deny"));
    }
    for (const std::string &l : log.lines()) {
        EXPECT_EQ(l.find("pw:with:colons"), std::string::npos) << l;
        EXPECT_EQ(l.find("changeme1"), std::string::npos) << l;
        EXPECT_EQ(l.find("AdminOnly"), std::string::npos) << l;
    }
    // Also proves that the capture was working: with an empty log the search for passwords above
    // would pass without checking anything.
    EXPECT_TRUE(log.contains("[SRC 127.0.0.1:40000] Password accepted. Stream id is 34"));
}

TEST_F(quav2SourceStates, configurationMessagesAndTheStreamTheyDescribe)
{
    // The stream name replaces %s, so the name sent below is expected with "Radio: " in front.
    gOptions.setOption("titleformat", "Radio: %s");
    auto s = loggedIn21(40);
    EXPECT_EQ(s->ask(textFrame(0x1002, "128000:192000")), R(0x1002, "ACK"));
    // Some replies repeat a number: "5:3" is answered with ACK:5 and "300:200" with ACK:300. The
    // bitrate message gets a bare ACK.
    EXPECT_EQ(s->ask(textFrame(0x1003, "5:3")), R(0x1003, "ACK:5"));
    EXPECT_EQ(s->ask(textFrame(0x1008, "300:200")), R(0x1008, "ACK:300"));
    EXPECT_EQ(s->ask(textFrame(0x1040, "audio/aacp")), R(0x1040, "ACK"));
    // Line breaks are removed, not replaced by spaces, so the text ends up as "EvilSet-Cookie: x"
    // on one line and cannot start a header line of its own. The genre and the URL are treated
    // alike.
    EXPECT_EQ(s->ask(textFrame(0x1100, "Evil\r\nSet-Cookie: x")), R(0x1100, "ACK"));
    EXPECT_EQ(s->ask(frame(0x1101, "Ja\rzz")), R(0x1101, "ACK"));
    EXPECT_EQ(s->ask(textFrame(0x1102, "http://a\n.example")), R(0x1102, "ACK"));
    EXPECT_EQ(s->ask(textFrame(0x1103, "1")), R(0x1103, "ACK"));
    EXPECT_EQ(s->ask(frame(0x1006, "")), R(0x1006, "ACK"));
    EXPECT_EQ(s->ask(frame(0x1007, "")), R(0x1007, "ACK"));
    // The last value wins.
    EXPECT_EQ(s->ask(textFrame(0x1002, "64000:96000")), R(0x1002, "ACK"));
    s = streaming(std::move(s));

    bool connected = false, listed = false;
    streamDetails d;
    streamData::getStreamInfo(40, connected, listed, d);
    EXPECT_TRUE(connected);
    EXPECT_EQ(d.m_name, "Radio: EvilSet-Cookie: x");
    EXPECT_EQ(d.m_genre, "Jazz");
    EXPECT_EQ(d.m_url, "http://a.example");
    EXPECT_EQ(d.m_contentType, "audio/aacp");
    // The first number of the second bitrate message; the 128000 sent earlier is gone.
    EXPECT_EQ(d.m_avgBitrate, 64000);
    EXPECT_EQ(d.m_maxPayloadSize, 300u);
    EXPECT_EQ(d.m_quavType, 2);
    EXPECT_EQ(d.m_streamUrl.m_path, "/stream/40/");

    // The negotiated payload limit holds for what the encoder sends too.
    s->send(frame(0x7000, std::string(301, 'a')));
    EXPECT_FALSE(s->alive());
    // rfind with position 0 tests that the error starts with this text, leaving the sizes after it
    // open.
    EXPECT_EQ(s->error().rfind("[SRC 127.0.0.1:40000 sid=40] Quav packet is too large [got: ", 0), 0u) << s->error();
    EXPECT_FALSE(streamData::isSourceConnectedById(40));
}

TEST_F(quav2SourceStates, configurationRefusalsAndTheNakLimit)
{
    auto s = loggedIn20(41);
    struct row {
        int type;
        std::string payload;
        const char *reply;
    };
    // For 0x1008 the pair 100:100 is refused although 300:200 is accepted elsewhere, and so are a
    // negative first number and 16378. The last three rows are messages that have no place after a
    // login.
    const row rows[] = {
        {0x1002, "128000", "NAK:Parse Error"},       {0x1003, "5", "NAK:Parse Error"},
        {0x1008, "300", "NAK:Parse Error"},          {0x1008, "100:100", "NAK:Payload Size Error"},
        {0x1008, "-1:300", "NAK:Payload Size Error"}, {0x1008, "16378:1", "NAK:Payload Size Error"},
        {0x1001, "2:41:dj:pw", "NAK:Sequence Error"}, {0x1009, "2.1", "NAK:Sequence Error"},
        {0x2222, "", "NAK:Sequence Error"},
    };
    int refusals = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.payload);
        EXPECT_EQ(s->ask(textFrame(static_cast<uint16_t>(r.type), r.payload)), R(r.type, r.reply));
        ++refusals;
    }
    // The refused payload size left the default in force.
    EXPECT_EQ(s->ask(textFrame(0x1040, std::string(400, 'm'))), R(0x1040, "ACK"));
    // Sent in batches: a socket pair holds only so many small replies.
    while (refusals < 100) {
        const int n = std::min(20, 100 - refusals);
        std::string batch;
        for (int i = 0; i < n; ++i) batch += frame(0x1234, "");
        s->send(batch);
        // All replies of a batch are read before the next one is sent, which keeps the socket
        // buffer from filling up.
        for (int i = 0; i < n; ++i, ++refusals)
            ASSERT_EQ(readReply(s->peer()), R(0x1234, "NAK:Sequence Error")) << refusals;
    }
    ASSERT_TRUE(s->alive());
    // A well-formed bitrate message that would normally get an ACK. After 100 refusals it is
    // refused too, and that reply is the last thing sent before the source ends.
    EXPECT_EQ(s->ask(textFrame(0x1002, "1:2")), R(0x1002, "NAK:Sequence Error"));
    EXPECT_TRUE(s->done());
    EXPECT_TRUE(s->peerSeesClose());
    EXPECT_FALSE(streamData::isSourceConnectedById(41));
}

TEST_F(quav2SourceStates, standbyRefusals)
{
    // The stream is held by another source (a legacy one here).
    streamData::headerMap_t headers;
    headers["icy-name"] = "legacy";
    streamData *held = streamData::createIcyStream(42, "", headers, "127.0.0.1", 1, urlInfo("", "8000", "/x"), "", 0,
                                                   true);
    ASSERT_NE(held, nullptr);
    {
        auto s = loggedIn21(42);
        // The name is accepted while configuring, but the stream is not touched before the
        // standby. The holder's name, checked below, must therefore still be "legacy".
        EXPECT_EQ(s->ask(textFrame(0x1100, "mine")), R(0x1100, "ACK"));
        EXPECT_EQ(s->ask(frame(0x1004, "")), R(0x1004, "NAK:Stream in use"));
        EXPECT_TRUE(s->done());
        EXPECT_TRUE(s->peerSeesClose());
    }
    // The refused source is gone by now, and its end must not have detached the source that really
    // holds the stream.
    EXPECT_TRUE(streamData::isSourceConnectedById(42));
    EXPECT_EQ(held->streamName(), "legacy");
    // Gives up the hold taken by createIcyStream, so stream 42 is not left connected for later
    // tests.
    streamData::streamSourceLost(held);

    // A stream that must be configured and is not: cut off without a reply.
    gOptions.setOption("requirestreamconfigs", "1");
    // The login still succeeds; the missing configuration matters only at the standby. Unlike the
    // refusal above, this one ends with an error.
    auto s = loggedIn20(43);
    s->send(frame(0x1004, ""));
    EXPECT_FALSE(s->alive());
    EXPECT_EQ(s->error(), "Source rejected. Stream 43 must be defined in config file");
    EXPECT_TRUE(s->peerSeesClose());
    EXPECT_FALSE(streamData::isSourceConnectedById(43));
}

// The messages that came behind the first one, and that a previous owner
// of the connection had already read, are answered without the encoder
// sending anything more.
TEST_F(quav2SourceStates, messagesReadBeforeTheHandoverAreAnswered)
{
    // Three messages are already pending when the source starts: a name, the standby and audio.
    // The replies must come in that order, and the audio gets none.
    drivenSource s(login("2", "45", "dj", "changeme1"), true,
                   textFrame(0x1100, "Early") + frame(0x1004, "") + frame(0x7000, "first audio"));
    EXPECT_EQ(readReply(s.peer()), R(0x1001, "ACK:2:Allow"));
    EXPECT_EQ(readReply(s.peer()), R(0x1100, "ACK"));
    EXPECT_EQ(readReply(s.peer()), R(0x1004, "ACK:Data transfer mode"));
    streamData *stream = streamData::accessStream(45);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->streamName(), "Early");
    s.pump();
    // The ring has moved although the test sent nothing after the handover, so the pending audio
    // reached the stream.
    EXPECT_GT(stream->icyRingInfo().m_writePosition, 0u);
    EXPECT_TRUE(s.alive()) << s.error();
    streamData::releaseStream(stream);
}

TEST_F(quav2SourceStates, audioAndContentType)
{
    auto s = streaming(loggedIn20(44));
    // Held until releaseStream at the end, so the stream can still be examined after its source
    // has gone.
    streamData *stream = streamData::accessStream(44);
    ASSERT_NE(stream, nullptr);
    const uint64_t before = stream->icyRingInfo().m_writePosition;
    s->send(frame(0x7000, "MPEGDATA") + frame(0x8004, "OGG"));
    EXPECT_TRUE(s->silent());
    EXPECT_EQ(stream->streamContentType(), "audio/mpeg");
    // This ring takes the bare audio: 8 bytes of "MPEGDATA" plus 3 of "OGG" make 11. The framed
    // ring checked next takes whole messages, so it grows by more, and the check is a lower bound.
    EXPECT_EQ(stream->icyRingInfo().m_writePosition - before, 11u);
    EXPECT_GE(stream->quav20RingInfo().m_writePosition, frame(0x7000, "MPEGDATA").size() + 10);

    // Terminate: no reply, the stream loses its source.
    s->send(frame(0x1005, ""));
    EXPECT_TRUE(s->done());
    EXPECT_TRUE(s->peerSeesClose());
    EXPECT_FALSE(streamData::isSourceConnected(stream));
    streamData::releaseStream(stream);
}

TEST_F(quav2SourceStates, metadataFragmentsAreReassembled)
{
    // Set before the source is created; the reset and completion lines expected at the end are
    // logged with this option on.
    gOptions.setOption("quav2sourcedebug", "1");
    configTestSupport::logCapture log;
    auto s = streaming(loggedIn21(45));
    // Badly formed fragments are logged and dropped.
    s->send(frame(0x3901, std::string("\x00\x01\x00", 3)));
    s->send(fragment(0x3901, 1, 0, 1, "x"));
    s->send(fragment(0x3901, 1, 33, 1, "x"));
    s->send(fragment(0x3901, 1, 3, 0, "x"));
    s->send(fragment(0x3901, 1, 3, 4, "x"));
    // Out of order, one fragment repeated (restarting the assembly).
    s->send(fragment(0x3901, 1, 3, 3, "stale"));
    // The repeated index 3 discards "stale" and starts over with this fragment. Joined by index,
    // the content is "<a>", "<b/>" and "<c/>", 3 + 4 + 4 = 11 bytes.
    s->send(fragment(0x3901, 1, 3, 3, "<c/>"));
    s->send(fragment(0x3901, 1, 3, 1, "<a>"));
    s->send(fragment(0x3901, 1, 3, 2, "<b/>"));
    // Fragments get no reply, whether they are badly formed or complete an assembly.
    EXPECT_TRUE(s->silent());
    // Pass-through metadata goes to the framed rings only.
    streamData *stream = streamData::accessStream(45);
    ASSERT_NE(stream, nullptr);
    const uint64_t icy = stream->icyRingInfo().m_writePosition;
    const uint64_t q21 = stream->quav21RingInfo().m_writePosition;
    s->send(frame(0x5001, "passthru"));
    EXPECT_EQ(stream->icyRingInfo().m_writePosition, icy);
    EXPECT_GE(stream->quav21RingInfo().m_writePosition, q21 + frame(0x5001, "passthru").size());
    streamData::releaseStream(stream);
    s.reset();

    const std::string p = "[SRC 127.0.0.1:40000 sid=45]";
    // This line prints the type in decimal, 14593 for 0x3901, while the completion line below
    // prints it in hex as 3901.
    EXPECT_TRUE(log.contains("E:" + p + " Badly formed metadata packet type=14593 content of packet is too small "
                                        "payloadsize=3"));
    for (const char *bad : {"span=0 index=1", "span=33 index=1", "span=3 index=0", "span=3 index=4"})
        EXPECT_TRUE(log.contains("E:" + p + " Badly formed metadata packet type=14593 id=1 " + bad)) << bad;
    EXPECT_TRUE(log.contains("D:" + p + " Cacheable metadata reset due to duplicate fragment"));
    EXPECT_TRUE(log.contains("I:" + p + " Got complete metadata message type=3901 [11 bytes] id=1 span=3 content=\n"
                                        "<a><b/><c/>"));
    // Counts the completions, since a plain search would not notice a second one caused by the bad
    // fragments or the restart.
    size_t complete = 0;
    for (const std::string &l : log.lines())
        if (l.find("Got complete metadata message") != std::string::npos) ++complete;
    EXPECT_EQ(complete, 1u);
}

TEST_F(quav2SourceStates, introAndBackupTransfers)
{
    auto s = streaming(loggedIn21(46));
    streamData *stream = streamData::accessStream(46);
    ASSERT_NE(stream, nullptr);
    struct row {
        std::string payload;
        const char *reply;
    };
    const row refusals[] = {
        {"intro", "NAK:Parse Error"},
        {"movie:10", "NAK:Type Error"},
        {"intro:30000001", "NAK:Size Error"},
        {"backup:-5", "NAK:Size Error"},
    };
    for (const row &r : refusals) EXPECT_EQ(s->ask(textFrame(0x1050, r.payload)), R(0x1050, r.reply)) << r.payload;

    // 6 and then 8 bytes for a backup of 10: cut to 10.
    EXPECT_EQ(s->ask(textFrame(0x1050, "BACKUP:10")), R(0x1050, "ACK"));
    // Data messages are not answered, so they go out with send; ask would wait for a reply that
    // never comes.
    s->send(frame(0x1051, "012345"));
    // A refused type in between does not redirect the transfer.
    EXPECT_EQ(s->ask(textFrame(0x1050, "other:3")), R(0x1050, "NAK:Type Error"));
    s->send(frame(0x1051, "6789ABCD"));
    EXPECT_TRUE(s->silent());
    std::vector<uint8_t> backup;
    stream->getBackupFile().getIcyData(backup);
    EXPECT_EQ(std::string(backup.begin(), backup.end()), "0123456789");
    std::vector<uint8_t> intro;
    stream->getIntroFile().getIcyData(intro);
    // The bytes went to the backup alone.
    EXPECT_TRUE(intro.empty());

    // Data after the transfer ended is ignored; size 0 clears.
    s->send(frame(0x1051, "late"));
    EXPECT_TRUE(s->silent());
    EXPECT_EQ(s->ask(textFrame(0x1050, "backup:0")), R(0x1050, "ACK"));
    // The vector still holds the ten bytes from the earlier call, so finding it empty shows that
    // the call overwrites it.
    stream->getBackupFile().getIcyData(backup);
    EXPECT_TRUE(backup.empty());
    streamData::releaseStream(stream);
}

TEST_F(quav2SourceStates, dataPhaseOddMessages)
{
    auto s = streaming(loggedIn20(47));
    // A 2.0 source has no intro or backup uploads.
    EXPECT_EQ(s->ask(textFrame(0x1050, "intro:10")), R(0x1050, "NAK:Version Error"));
    s->send(frame(0x1051, "data"));
    EXPECT_TRUE(s->silent());
    // A second standby is refused and the stream keeps its source.
    EXPECT_EQ(s->ask(frame(0x1004, "")), R(0x1004, "NAK:Unsupported packet type"));
    s->send(frame(0x2001, ""));
    EXPECT_TRUE(s->silent());
    EXPECT_EQ(s->ask(frame(0x1006, "")), R(0x1006, "ACK"));
    EXPECT_TRUE(streamData::isSourceConnectedById(47));
    // Lost framing: bytes that do not start like a message are dropped.
    s->send(std::string("garbage") + frame(0x1006, ""));
    EXPECT_EQ(readReply(s->peer()), R(0x1006, "ACK"));
    // Destroying the source is enough to detach it from the stream; no terminate message is
    // needed.
    s.reset();
    EXPECT_FALSE(streamData::isSourceConnectedById(47));
}

TEST_F(quav2SourceStates, aKilledStreamEndsItsSource)
{
    auto s = streaming(loggedIn21(48));
    // The kill happens while the source is idle. It finds out when the next message makes it run,
    // and then finishes by itself.
    streamData::killStream(48);
    s->send(frame(0x7000, "after the kill"));
    EXPECT_TRUE(s->done());
    EXPECT_EQ(streamData::accessStream(48), nullptr);
}

TEST_F(quav2SourceStates, firstMessageTooLarge)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::vector<uint8_t> big(16385, 0x5A);
    connection conn(fds[0], peerName("h"), "127.0.0.1", 1);
    try {
        // std::move only offers the connection. A constructor that throws must not have taken it
        // over, or the descriptor would be closed when the half-built source is cleaned up.
        protocol_quav2Source s(std::move(conn), big.data(), big.size(), true);
        FAIL() << "constructed";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "protocol_quav2Source Initial data packet too large (16385)");
    }
    // The connection stays with the caller.
    EXPECT_EQ(conn.fd(), fds[0]);
    // fcntl would return -1 if the descriptor had been closed; 0 means it is open with no
    // descriptor flags set.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), 0);
    ::close(fds[1]);
}
