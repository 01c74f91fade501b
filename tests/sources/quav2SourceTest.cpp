// The Quavera 2.x source end to end: the real vn_dore2 on loopback ports, a
// small scripted encoder over a real socket, and the server's own log to see
// what it made of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sources/quavTestFrames.h"
#include "support/testSupport.h"

using namespace quavTest;

namespace {

// "srcpw" and "changeme1" enciphered under the default key "quince".
const char kSrcpwHex[] = "bafb707de3e3aa31";
const char kChangeme1Hex[] = "a41ed602700481b647b6b780ae6c1eca";

// The real server with the source password "srcpw", and "changeme1" for
// stream 2.
testSupport::loopbackServer::options quavServer(const std::string &extra = "")
{
    testSupport::loopbackServer::options o;
    o.password = "srcpw";
    o.extra = "streampassword_2=changeme1\n" + extra;
    return o;
}

// A 2.1 encoder past cipher exchange and login.
int loggedIn21(testSupport::loopbackServer &server, int sid, const char *hexPassword)
{
    const int fd = server.open(textFrame(0x1009, "2.1"));
    EXPECT_EQ(readReply(fd), R(0x1009, "ACK:quince"));
    testSupport::sendAll(fd, textFrame(0x1001, "2.1:" + std::to_string(sid) + ":dj:" + hexPassword));
    EXPECT_EQ(readReply(fd), R(0x1001, "ACK:2.1:Allow"));
    return fd;
}

// True when the server closed the connection within the time; bytes before
// the close are dropped.
bool closedWithin(int fd, int timeoutMs = 3000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
        if (::recv(fd, buf, sizeof(buf), 0) <= 0) return true;
    }
}

std::string ask(int fd, const std::string &message, reply &out)
{
    testSupport::sendAll(fd, message);
    out = readReply(fd);
    return out.text;
}

// Reads from fd until `done` says the bytes so far are enough, the peer
// closed or the time ran out; returns what arrived.
template <typename Done> std::string readUntil(int fd, Done done, int timeoutMs = 5000)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (!done(got) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The framed messages of a Quavera body; stops at the first incomplete one
// and fails the test at a malformed one.
std::vector<std::pair<int, std::string>> splitFrames(const std::string &body)
{
    std::vector<std::pair<int, std::string>> out;
    size_t p = 0;
    while (p + 6 <= body.size()) {
        EXPECT_EQ(static_cast<unsigned char>(body[p]), 0x5Au) << "frame at " << p;
        if (static_cast<unsigned char>(body[p]) != 0x5A) break;
        const int type = (static_cast<unsigned char>(body[p + 2]) << 8) | static_cast<unsigned char>(body[p + 3]);
        const size_t length = (static_cast<unsigned char>(body[p + 4]) << 8) | static_cast<unsigned char>(body[p + 5]);
        if (p + length + 7 > body.size()) break;
        out.emplace_back(type, body.substr(p + 6, length));
        p += length + 7;
    }
    return out;
}

// A 2.1 encoder on stream 1 that is past standby, sending data.
int inDataMode(testSupport::loopbackServer &server)
{
    const int fd = loggedIn21(server, 1, kSrcpwHex);
    testSupport::sendAll(fd, frame(0x1004, ""));
    EXPECT_EQ(readReply(fd), R(0x1004, "ACK:Data transfer mode"));
    return fd;
}

// True once stream 1's current song holds `title` (polled for up to a
// minute): the server has taken in everything sent before it.
bool currentSongIs(testSupport::loopbackServer &server, const std::string &title)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.get("/currentsong?sid=1").find(title) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

} // namespace

TEST(quav2SourceE2E, handshakeAndConfigurationByteForByte)
{
    testSupport::loopbackServer server(quavServer());
    ASSERT_SERVER_UP(server);
    const int fd = server.open(std::string("\x5A\x00\x10\x09\x00\x03" "2.1" "\x00", 10));
    EXPECT_EQ(testSupport::recvFor(fd, 18), std::string("\x5A\x00\x10\x09\x00\x0B" "ACK:quince" "\x00\x00", 18));
    testSupport::sendAll(fd, textFrame(0x1001, std::string("2.1:1:dj:") + kSrcpwHex));
    EXPECT_EQ(testSupport::recvFor(fd, 21), std::string("\x5A\x00\x10\x01\x00\x0E" "ACK:2.1:Allow" "\x00\x00", 21));

    struct row {
        int type;
        std::string payload;
        const char *reply;
    };
    const row rows[] = {
        {0x1002, "128000:128000", "ACK"}, {0x1003, "10:5", "ACK:10"},  {0x1008, "16377:16377", "ACK:16377"},
        {0x1040, "audio/mpeg", "ACK"},    {0x1100, "Test FM", "ACK"},  {0x1101, "Jazz", "ACK"},
        {0x1102, "http://x", "ACK"},      {0x1103, "0", "ACK"},        {0x1006, "", "ACK"},
        {0x1007, "", "ACK"},              {0x1004, "", "ACK:Data transfer mode"},
    };
    for (const row &r : rows) {
        reply got;
        ask(fd, textFrame(static_cast<uint16_t>(r.type), r.payload), got);
        EXPECT_EQ(got, R(r.type, r.reply));
    }
    EXPECT_TRUE(server.logHas("sid=1] stream configuration complete. [\ntype=Corvane 2\nmimeType=audio/mpeg\n"));
    testSupport::sendAll(fd, frame(0x7000, std::string(1000, 'a')));
    testSupport::sendAll(fd, frame(0x1005, ""));
    EXPECT_TRUE(closedWithin(fd));

    // A stream's own password; the stream is configured nowhere else.
    const int second = loggedIn21(server, 2, kChangeme1Hex);
    reply got;
    ask(second, frame(0x1004, ""), got);
    EXPECT_EQ(got, R(0x1004, "ACK:Data transfer mode"));
}

TEST(quav2SourceE2E, refusalTable)
{
    testSupport::loopbackServer server(quavServer());
    ASSERT_SERVER_UP(server);
    struct row {
        std::string name;
        std::vector<std::string> messages; // sent before the last reply is read
        int type;
        std::string reply;
        bool closes;
    };
    const std::string cipher = textFrame(0x1009, "2.1");
    const std::string goodLogin = textFrame(0x1001, std::string("2.1:1:dj:") + kSrcpwHex);
    const row rows[] = {
        {"wrong key", {cipher, textFrame(0x1001, "2.1:1:dj:" + encipher("srcpw", "quinc"))}, 0x1001, "NAK:2.1:Deny",
         true},
        {"wrong version", {textFrame(0x1009, "2.0")}, 0x1009, "NAK:Version Error", false},
        {"2.0 login as 2.1", {textFrame(0x1001, "2.1:1:dj:srcpw")}, 0x1001, "NAK:2:Version Error", true},
        {"stream id 0", {cipher, textFrame(0x1001, std::string("2.1:0:dj:") + kSrcpwHex)}, 0x1001,
         "NAK:2.1:Stream ID Error", true},
        {"stream id too big", {textFrame(0x1001, "2:2147483648:dj:srcpw")}, 0x1001, "NAK:2:Stream ID Error", true},
        {"stream id past 64 bits", {textFrame(0x1001, "2:9999999999999999999:dj:srcpw")}, 0x1001,
         "NAK:2:Stream ID Error", true},
        {"no uid", {textFrame(0x1001, "2:1:dj")}, 0x1001, "NAK:2:Parse Error", true},
        {"no version field", {cipher, textFrame(0x1001, "2.1")}, 0x1001, "NAK:2.1:Parse Error", true},
        {"out of sequence", {textFrame(0x1003, "2:1:dj:srcpw")}, 0x1003, "NAK:2:Sequence Error", true},
        {"config out of sequence", {cipher, goodLogin, textFrame(0x1009, "2.1")}, 0x1009, "NAK:Sequence Error", false},
        {"payload size", {cipher, goodLogin, textFrame(0x1008, "100:100")}, 0x1008, "NAK:Payload Size Error", false},
        {"parse error", {cipher, goodLogin, textFrame(0x1002, "128000")}, 0x1002, "NAK:Parse Error", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const int fd = server.open(r.messages[0]);
        for (size_t i = 1; i < r.messages.size(); ++i) {
            readReply(fd);
            testSupport::sendAll(fd, r.messages[i]);
        }
        EXPECT_EQ(readReply(fd), R(r.type, r.reply));
        if (r.closes) EXPECT_TRUE(closedWithin(fd));
        else EXPECT_EQ(readReply(fd, 200), reply()); // still open, nothing more
    }
}

TEST(quav2SourceE2E, nakLimitAndNegotiatedPayloadSize)
{
    testSupport::loopbackServer server(quavServer());
    ASSERT_SERVER_UP(server);
    {
        const int fd = loggedIn21(server, 1, kSrcpwHex);
        reply got;
        for (int i = 0; i < 100; ++i) {
            ask(fd, frame(0x1234, ""), got);
            ASSERT_EQ(got, R(0x1234, "NAK:Sequence Error")) << i;
        }
        ask(fd, textFrame(0x1002, "1:2"), got);
        EXPECT_EQ(got, R(0x1002, "NAK:Sequence Error"));
        EXPECT_TRUE(closedWithin(fd));
        EXPECT_TRUE(server.logHas(" NAK limit reached."));
    }
    {
        const int fd = loggedIn21(server, 1, kSrcpwHex);
        reply got;
        ask(fd, textFrame(0x1008, "300:200"), got);
        EXPECT_EQ(got, R(0x1008, "ACK:300"));
        testSupport::sendAll(fd, frame(0x1100, std::string(301, 'n')));
        EXPECT_TRUE(closedWithin(fd));
        EXPECT_TRUE(server.logHas("Quav packet is too large [got: 308 bytes, max: 307 bytes]"));
    }
}

TEST(quav2SourceE2E, streamInUseWhileALegacySourceHoldsIt)
{
    testSupport::loopbackServer server(quavServer());
    ASSERT_SERVER_UP(server);
    const int legacy = server.legacySource("icy-name:Legacy\r\ncontent-type:audio/mpeg\r\n");
    ASSERT_GE(legacy, 0) << server.log();
    testSupport::sendAll(legacy, std::string(4096, 'm'));

    const int fd = loggedIn21(server, 1, kSrcpwHex);
    reply got;
    ask(fd, textFrame(0x1100, "Quav"), got);
    EXPECT_EQ(got, R(0x1100, "ACK"));
    // Give the legacy source time to have created its stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ask(fd, frame(0x1004, ""), got);
    EXPECT_EQ(got, R(0x1004, "NAK:Stream in use"));
    EXPECT_TRUE(closedWithin(fd));
    // The legacy source streams on.
    EXPECT_TRUE(testSupport::sendAll(legacy, std::string(4096, 'm')));
    EXPECT_FALSE(closedWithin(legacy, 300));
}

TEST(quav2SourceE2E, loginWithALineFeedInItsLengthIsStillQuavera)
{
    testSupport::loopbackServer server(quavServer());
    ASSERT_SERVER_UP(server);
    // Payload length 10: the length field holds a line-feed byte.
    const std::string login = frame(0x1001, "2:1::srcpw");
    ASSERT_EQ(login[5], '\n');
    const int fd = server.open(login);
    EXPECT_EQ(readReply(fd), R(0x1001, "ACK:2:Allow"));
    EXPECT_TRUE(server.logHas(" Quavera source connection."));
}

TEST(quav2SourceE2E, metadataFragmentsOutOfOrderAreReassembled)
{
    testSupport::loopbackServer server(quavServer());
    ASSERT_SERVER_UP(server);
    const int fd = loggedIn21(server, 1, kSrcpwHex);
    reply got;
    ask(fd, frame(0x1004, ""), got);
    ASSERT_EQ(got, R(0x1004, "ACK:Data transfer mode"));
    testSupport::sendAll(fd, frame(0x7000, std::string(500, 'a')) + fragment(0x3902, 7, 3, 3, "<c/></m>") +
                                 fragment(0x3902, 7, 3, 1, "<m>") + fragment(0x3902, 7, 3, 2, "<b/>"));
    EXPECT_TRUE(server.logHas("Got complete metadata message type=3902 [15 bytes] id=7 span=3 content=\n"
                              "<m><b/><c/></m>"));
    // The source goes on, and its flush is answered.
    ask(fd, frame(0x1006, ""), got);
    EXPECT_EQ(got, R(0x1006, "ACK"));
}

TEST(quav2SourceE2E, neverCompletedFragmentsAreBounded)
{
    testSupport::loopbackServer server(quavServer());
    ASSERT_SERVER_UP(server);
    const int fd = loggedIn21(server, 1, kSrcpwHex);
    reply got;
    ask(fd, frame(0x1004, ""), got);
    ASSERT_EQ(got, R(0x1004, "ACK:Data transfer mode"));
    // 10,000 first fragments of two-fragment contents over every cacheable
    // type: none completes, so only the bound keeps them from piling up.
    const std::string body(200, 'f');
    std::string batch;
    for (int i = 0; i < 10000; ++i) {
        batch += fragment(static_cast<uint16_t>(0x3000 + i % 0x2000), 1, 2, 1, body);
        if (batch.size() > 256 * 1024) {
            ASSERT_TRUE(testSupport::sendAll(fd, batch));
            batch.clear();
        }
    }
    ASSERT_TRUE(testSupport::sendAll(fd, batch + frame(0x1006, "")));
    // Ten thousand messages and their warnings take a while under load.
    EXPECT_EQ(readReply(fd, 30000), R(0x1006, "ACK"));
    EXPECT_EQ(server.logCount("Dropped unfinished metadata message type=", 10000 - 64, 30000), 10000u - 64u);
}

TEST(quav2SourceE2E, audioAndFragmentedTitleReachIcyAndQuaveraPlayers)
{
    testSupport::loopbackServer server(quavServer("metainterval=1000\n"));
    ASSERT_SERVER_UP(server);
    const int fd = loggedIn21(server, 1, kSrcpwHex);
    reply got;
    ask(fd, textFrame(0x1100, "Quav FM"), got);
    ask(fd, textFrame(0x1040, "audio/mpeg"), got);
    ask(fd, frame(0x1004, ""), got);
    ASSERT_EQ(got, R(0x1004, "ACK:Data transfer mode"));

    const int icy = server.open("GET /stream/1/ HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:Lumetra\r\n\r\n");
    const int quav = server.open("GET /stream/1/ HTTP/1.1\r\nUser-Agent:Player Quavera/2.1\r\n\r\n");
    const std::string icyHead = testSupport::recvHeaders(icy);
    ASSERT_EQ(icyHead.compare(0, 12, "ICY 200 OK\r\n"), 0) << icyHead;
    EXPECT_NE(icyHead.find("\r\nicy-name:Quav FM\r\n"), std::string::npos) << icyHead;
    const std::string quavHead = testSupport::recvHeaders(quav);
    ASSERT_EQ(quavHead.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << quavHead;
    EXPECT_NE(quavHead.find("\r\nQuavera-Title:Quav FM\r\n"), std::string::npos) << quavHead;

    // Audio, a title in three fragments sent out of order, more audio.
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<metadata>\n<TIT2>Other</TIT2>\n"
                            "<TPE1>Act</TPE1>\n</metadata>\n";
    std::string audio;
    std::string batch;
    for (int i = 0; i < 12; ++i) {
        std::string piece(1000, '\0');
        for (size_t j = 0; j < piece.size(); ++j) piece[j] = static_cast<char>((i * 7919 + j * 31) % 256);
        audio += piece;
        batch += frame(0x7000, piece);
        if (i == 4)
            batch += fragment(0x3902, 9, 3, 2, xml.substr(20, 40)) + fragment(0x3902, 9, 3, 3, xml.substr(60)) +
                     fragment(0x3902, 9, 3, 1, xml.substr(0, 20));
    }
    ASSERT_TRUE(testSupport::sendAll(fd, batch));

    std::string icyAudio;
    std::vector<std::string> titles;
    readUntil(icy, [&](const std::string &body) {
        testSupport::splitIcy(body, 1000, icyAudio, titles);
        return icyAudio.size() >= audio.size() && !titles.empty();
    });
    EXPECT_TRUE(icyAudio == audio) << "ICY audio: " << icyAudio.size() << " of " << audio.size() << " bytes";
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0], "StreamTitle='Act - Other';");

    std::string quavAudio, metadata;
    readUntil(quav, [&](const std::string &body) {
        quavAudio.clear();
        metadata.clear();
        for (const auto &f : splitFrames(body)) {
            if (f.first == 0x7000) quavAudio += f.second;
            else if (f.first == 0x3902 && f.second.size() >= 6) metadata += f.second.substr(6);
        }
        return quavAudio.size() >= audio.size() && metadata.size() >= xml.size();
    });
    EXPECT_TRUE(quavAudio == audio) << "Quavera audio: " << quavAudio.size() << " of " << audio.size() << " bytes";
    EXPECT_EQ(metadata, xml);
}

// One title message after every audio byte: each is an entry of the ICY
// title table, whose ring of 64 KB alone would let about 64,000 pile up. An
// ICY player that joins afterwards starts a quarter of a ring back; with
// every title still there it would see a new one at each of its blocks.
TEST(quav2SourceE2E, aTitleFloodLeavesTheTitleTableBounded)
{
    testSupport::loopbackServer server(quavServer("buffertype=0\nfixedbuffersize=65536\nmetainterval=256\n"));
    ASSERT_SERVER_UP(server);
    const int fd = loggedIn21(server, 1, kSrcpwHex);
    reply got;
    ask(fd, frame(0x1004, ""), got);
    ASSERT_EQ(got, R(0x1004, "ACK:Data transfer mode"));

    const int titles = 20000;
    std::string batch;
    for (int i = 1; i <= titles; ++i) {
        batch += frame(0x7000, std::string(1, static_cast<char>(i)));
        batch += fragment(0x3902, static_cast<uint16_t>(i), 1, 1,
                          "<metadata><TIT2>Flood " + std::to_string(i) + "</TIT2></metadata>");
        if (batch.size() >= 256 * 1024 || i == titles) {
            ASSERT_TRUE(testSupport::sendAll(fd, batch));
            batch.clear();
        }
    }
    ASSERT_TRUE(currentSongIs(server, "Flood " + std::to_string(titles)));

    const int icy = server.open("GET /stream/1/ HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent:ExamplePlayer/1.0\r\n\r\n");
    const std::string head = testSupport::recvHeaders(icy);
    ASSERT_EQ(head.compare(0, 12, "ICY 200 OK\r\n"), 0) << head;
    std::string audio;
    std::vector<std::string> seen;
    testSupport::splitIcy(testSupport::recvFor(icy, 64 * 1024, 2000), 256, audio, seen);
    ASSERT_FALSE(seen.empty()) << "received " << audio.size() << " audio bytes";
    // The title in force for the ring's oldest bytes and the newest
    // thousand or so: the table holds nothing in between.
    EXPECT_LE(seen.size(), 8u) << "distinct titles seen: " << seen.size();
}

// Ten megabytes of complete titles in a few seconds, big ones and small
// ones: the log says what came in a few times a second, quotes each title
// only in part and grows by far less than a megabyte. (It used to copy every
// title whole: the log grew by as much as the encoder sent.) A player's long
// user agent is cut in its lines too.
TEST(quav2SourceE2E, aTitleFloodBarelyGrowsTheLog)
{
    testSupport::loopbackServer server(quavServer());
    ASSERT_SERVER_UP(server);
    const int fd = inDataMode(server);
    const size_t logBefore = server.log().size();

    const std::string big(16000, 'x');
    std::string batch;
    size_t sent = 0;
    const int titles = 20600;
    for (int i = 1; i <= titles; ++i) {
        const std::string name = (i <= 600 ? big : std::string()) + "Flood " + std::to_string(i);
        batch += frame(0x7000, std::string(1, static_cast<char>(i)));
        batch += fragment(0x3902, static_cast<uint16_t>(i), 1, 1, "<metadata><TIT2>" + name + "</TIT2></metadata>");
        if (batch.size() >= 256 * 1024 || i == titles) {
            ASSERT_TRUE(testSupport::sendAll(fd, batch));
            sent += batch.size();
            batch.clear();
        }
    }
    ASSERT_GE(sent, 10u * 1000 * 1000);
    ASSERT_TRUE(currentSongIs(server, "Flood " + std::to_string(titles)));

    const std::string agent = "ExamplePlayer/1.0 " + std::string(1500, 'a');
    const int player = server.player("/stream/1/", "User-Agent: " + agent + "\r\n");
    ASSERT_EQ(testSupport::recvHeaders(player).compare(0, 10, "ICY 200 OK"), 0);
    ASSERT_TRUE(server.logHas(" client connection accepted. ExamplePlayer/1.0 "));

    const std::string log = server.log().substr(logBefore);
    EXPECT_LT(log.size(), 1000u * 1000) << "the log grew by " << log.size() << " bytes";
    EXPECT_NE(log.find("more like it left out)"), std::string::npos);
    EXPECT_NE(log.find("... [cut, "), std::string::npos);
    EXPECT_EQ(log.find(std::string(1000, 'x')), std::string::npos) << "a title is quoted whole";
    EXPECT_EQ(log.find(std::string(1000, 'a')), std::string::npos) << "the user agent is quoted whole";
}
