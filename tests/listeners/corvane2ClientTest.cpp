// The Quavera-over-HTTP listener: its header and framing rules on their own,
// then the listener on a real network thread and loopback sockets against
// streams fed in this process, and last the real vn_dore2 fed by a legacy
// encoder.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/connection.h"
#include "config/config.h"
#include "core/quavMessage.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "core/threadedRunner.h"
#include "listeners/httpRequestInfo.h"
#include "listeners/protocol_corvane2Client.h"
#include "runtime/stringUtil.h"
#include "runtime/urlInfo.h"
#include "runtime/w3cLog.h"
#include "support/testSupport.h"

namespace {

using clock_type = std::chrono::steady_clock;

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\n\r\n";
const std::string kLimitReached = "HTTP/1.1 503 Server limit reached\r\n\r\n";
const char *const kAgent = "ExamplePlayer/1.0 Quavera/2.1";

// ---------------------------------------------------------------- frames

struct frameRecord {
    uint16_t type = 0;
    std::string payload;
};

// Moves the whole frames at the front of `bytes` into `out`; false as soon
// as the bytes there are not a frame.
bool takeFrames(std::string &bytes, std::vector<frameRecord> &out)
{
    size_t at = 0;
    while (bytes.size() - at >= 6) {
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
        if (byte(0) != 0x5A || byte(1) != 0) return false;
        const size_t length = (static_cast<size_t>(byte(4)) << 8) | byte(5);
        if (bytes.size() - at < length + 7) break;
        if (byte(6 + length) != 0) return false;
        frameRecord f;
        f.type = static_cast<uint16_t>((byte(2) << 8) | byte(3));
        f.payload = bytes.substr(at + 6, length);
        out.push_back(f);
        at += length + 7;
    }
    bytes.erase(0, at);
    return true;
}

// A client's view of the framed part of a listener connection.
class frameReader {
public:
    explicit frameReader(int fd) : m_fd(fd) {}

    // Reads until `done` holds for the frames so far, the peer closes or
    // `timeoutMs` pass; false when a malformed frame arrived.
    bool readUntil(const std::function<bool(const std::vector<frameRecord> &)> &done, int timeoutMs)
    {
        const auto deadline = clock_type::now() + std::chrono::milliseconds(timeoutMs);
        char buf[16384];
        while (!done(m_frames)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
            if (left <= 0) break;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
            const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                m_closed = true;
                break;
            }
            m_pending.append(buf, static_cast<size_t>(n));
            if (!takeFrames(m_pending, m_frames)) return false;
        }
        return true;
    }
    // Reads until nothing came for `quietMs`.
    bool readAll(int quietMs)
    {
        char buf[16384];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, quietMs) != 1) return true;
            const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                m_closed = true;
                return true;
            }
            m_pending.append(buf, static_cast<size_t>(n));
            if (!takeFrames(m_pending, m_frames)) return false;
        }
    }

    const std::vector<frameRecord> &frames() const { return m_frames; }
    bool closed() const { return m_closed; }
    // Bytes after the last whole frame.
    size_t leftover() const { return m_pending.size(); }
    std::string audio() const
    {
        std::string out;
        for (const frameRecord &f : m_frames)
            if (f.type == 0x7000) out += f.payload;
        return out;
    }

private:
    int m_fd;
    std::string m_pending;
    std::vector<frameRecord> m_frames;
    bool m_closed = false;
};

// Audio chunk i: its number in the first four bytes, then bytes that differ
// from chunk to chunk, so a payload tells which chunk it is.
std::string audioChunk(uint32_t i, size_t size)
{
    std::string c(size, '\0');
    for (size_t k = 0; k < size; ++k) c[k] = static_cast<char>((i * 7 + k) % 251);
    for (int b = 0; b < 4 && b < static_cast<int>(size); ++b) c[b] = static_cast<char>(i >> (24 - 8 * b));
    return c;
}
uint32_t chunkNumber(const std::string &payload)
{
    uint32_t n = 0;
    for (int b = 0; b < 4; ++b) n = (n << 8) | static_cast<uint8_t>(payload[b]);
    return n;
}

// Equal byte strings, or where they part (never the bytes themselves: they
// are audio).
::testing::AssertionResult sameBytes(const std::string &got, const std::string &want)
{
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at " << at;
}

// ---------------------------------------------------------------- pure parts

TEST(corvane2Client, responseHeaders)
{
    protocol_corvane2Client::headerFields f;
    f.m_public = true;
    f.m_streamId = 1;
    f.m_avgBitrate = 128000;
    f.m_maxBitrate = 192000;
    f.m_name = "Jazz";
    f.m_genre = "Smooth";
    f.m_url = "http://jazz.example/";
    f.m_maxPayload = 16377;
    f.m_classType = 0x7000;
    EXPECT_EQ(protocol_corvane2Client::responseHeader(false, f).toStdString(),
              "HTTP/1.1 200 OK\r\nServer:Quavera/2.1 Corvane 2.0\r\nContent-Type:misc/quavera\r\nicy-pub:1\r\n"
              "Quavera-SID:1\r\nQuavera-Bitrate:128000\r\nQuavera-Title:Jazz\r\nQuavera-Genre:Smooth\r\n"
              "Quavera-URL:http://jazz.example/\r\nQuavera-Max-Msg:16377\r\nQuavera-Class-Type:7000\r\n\r\n");
    EXPECT_EQ(protocol_corvane2Client::responseHeader(true, f).toStdString(),
              "HTTP/1.1 200 OK\r\nServer:Quavera/2.0\r\nContent-Type:misc/quavera\r\nicy-pub:1\r\n"
              "Quavera-Max-Msg:16377\r\nQuavera-SID:1\r\nQuavera-Avg-Bitrate:128000\r\n"
              "Quavera-Max-Bitrate:192000\r\n\r\n");

    // Texts a source chose cannot end a line or add one; odd values and
    // "%" in a text are carried as they are.
    f.m_public = false;
    f.m_streamId = 12;
    f.m_name = uniString::utf8("Ja\r\nzz\n", 7);
    f.m_name += uniString::utf8("\0Set-Cookie:x", 13);
    f.m_genre = "100% %s %d";
    f.m_url = "http://u/\r";
    f.m_classType = 0x8003;
    f.m_avgBitrate = 0;
    const std::string h = protocol_corvane2Client::responseHeader(false, f).toStdString();
    EXPECT_NE(h.find("\r\nicy-pub:0\r\nQuavera-SID:12\r\nQuavera-Bitrate:0\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nQuavera-Title:JazzSet-Cookie:x\r\nQuavera-Genre:100% %s %d\r\nQuavera-URL:http://u/\r\n"),
              std::string::npos)
        << h;
    EXPECT_NE(h.find("\r\nQuavera-Class-Type:8003\r\n\r\n"), std::string::npos) << h;
    EXPECT_EQ(h.find('\0'), std::string::npos);
}

// Framed metadata messages holding `xml`, cut into fragments of `piece`
// bytes each behind a six-byte fragment header.
std::vector<uint8_t> metadataMessages(uint16_t type, const std::string &xml, size_t piece)
{
    std::vector<uint8_t> out;
    formMetadataMessages(reinterpret_cast<const uint8_t *>(xml.data()), xml.size(), type, piece + 6, out, 1);
    return out;
}

TEST(corvane2Client, accessLogTitleOfMetadata)
{
    const std::string frameXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>Blue in Green</TIT2>"
                                 "<TPE1>Miles Davis</TPE1></metadata>";
    const uniString::utf8 whole =
        protocol_corvane2Client::titleOfMetadata(metadataMessages(0x3902, frameXml, 4000), false);
    EXPECT_FALSE(whole.empty());
    // Fragments are joined before the XML is read.
    EXPECT_EQ(protocol_corvane2Client::titleOfMetadata(metadataMessages(0x3902, frameXml, 17), false), whole);
    EXPECT_NE(whole.toStdString().find("Blue in Green"), std::string::npos) << whole.toStdString();

    // Nothing, a cut message and broken XML give no title and never throw.
    EXPECT_TRUE(protocol_corvane2Client::titleOfMetadata({}, false).empty());
    std::vector<uint8_t> cut = metadataMessages(0x3902, frameXml, 4000);
    cut.resize(cut.size() - 10);
    EXPECT_TRUE(protocol_corvane2Client::titleOfMetadata(cut, false).empty());
    EXPECT_TRUE(protocol_corvane2Client::titleOfMetadata(metadataMessages(0x3902, "<metadata><TIT2>x", 4000), false)
                    .empty());
    EXPECT_TRUE(protocol_corvane2Client::titleOfMetadata(metadataMessages(0x3901, "<<>>&", 4000), true).empty());
}

// ---------------------------------------------------------------- in process

// A legacy stream created in this process, with its source's reference.
class testStream {
public:
    testStream(size_t id, const streamData::headerMap_t &headers, uint64_t ringSize = 1048576,
               bool allowPublicRelay = true, uint64_t maxUsers = 0)
    {
        gOptions.setOption("fixedbuffersize", stringUtil::tos(ringSize));
        m_stream = streamData::createIcyStream(id, "", headers, "127.0.0.1", 1, urlInfo(), "", maxUsers,
                                               allowPublicRelay);
        gOptions.setOption("fixedbuffersize", "1048576");
    }
    ~testStream() { sourceGone(); }
    streamData *operator->() { return m_stream; }
    void write(const std::string &audio)
    {
        m_stream->writeIcyData(reinterpret_cast<const uint8_t *>(audio.data()), audio.size());
    }
    void sourceGone()
    {
        if (m_sourceHeld) streamData::streamSourceLost(m_stream);
        m_sourceHeld = false;
    }

private:
    streamData *m_stream = nullptr;
    bool m_sourceHeld = true;
};

// One network thread running listeners over loopback connections.
class harness {
public:
    harness() { m_runner.start(); }
    ~harness()
    {
        for (int fd : m_fds) ::close(fd);
        m_runner.stop(true);
    }

    // A player connected to a new listener for `path`. With bufferBytes the
    // kernel buffers of both ends are kept that small.
    int connect(const std::string &path, const std::string &agent = kAgent, int bufferBytes = 0,
                bool protocol20 = false)
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            ::close(listener);
            return -1;
        }
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (bufferBytes) ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
        if (::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            ::close(listener);
            ::close(client);
            return -1;
        }
        sockaddr_in peer{};
        len = sizeof(peer);
        const int server = ::accept(listener, reinterpret_cast<sockaddr *>(&peer), &len);
        ::close(listener);
        if (bufferBytes) ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
        httpRequestInfo request;
        request.m_method = "GET";
        request.m_url = path;
        request.m_protocol = "HTTP/1.1";
        request.m_protocolName = "HTTP";
        request.m_version = "1.1";
        request.m_headers["user-agent"] = agent;
        if (!threadedRunner::scheduleRunnable(new protocol_corvane2Client(
                connection(server, peerName("127.0.0.1"), "127.0.0.1", ntohs(peer.sin_port)), request, protocol20))) {
            ::close(client);
            return -1;
        }
        m_fds.push_back(client);
        return client;
    }

private:
    threadedRunner m_runner;
    std::vector<int> m_fds;
};

// Polls `what` until it holds or `timeoutMs` pass.
bool eventually(const std::function<bool()> &what, int timeoutMs = 3000)
{
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeoutMs);
    while (!what()) {
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

size_t listenersOf(size_t streamId)
{
    size_t current = 0, average = 0, over300 = 0, fresh = 0, peak = 0, unique = 0, connects = 0;
    stats::getStats(streamId, current, average, over300, fresh, peak, unique, connects, false);
    return current;
}

TEST(corvane2Client, headerThenFramesCarryingTheSourceAudio)
{
    gOptions.setOption("yp2", "0"); // a public stream needs no directory listing then
    testStream stream(21, {{"icy-name", "Jazz"},
                           {"icy-genre", "Smooth"},
                           {"icy-url", "http://jazz.example/"},
                           {"icy-br", "128"},
                           {"icy-pub", "1"}});
    std::string sent;
    for (uint32_t i = 0; i < 10; ++i) {
        const std::string c = audioChunk(i, 700 + 97 * i);
        stream.write(c);
        sent += c;
    }
    harness h;
    const int fd = h.connect("/stream/21/");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testSupport::recvHeaders(fd),
              "HTTP/1.1 200 OK\r\nServer:Quavera/2.1 Corvane 2.0\r\nContent-Type:misc/quavera\r\nicy-pub:1\r\n"
              "Quavera-SID:21\r\nQuavera-Bitrate:128000\r\nQuavera-Title:Jazz\r\nQuavera-Genre:Smooth\r\n"
              "Quavera-URL:http://jazz.example/\r\nQuavera-Max-Msg:16377\r\nQuavera-Class-Type:7000\r\n\r\n");
    EXPECT_TRUE(eventually([] { return listenersOf(21) == 1; }));
    // Once playing, the listener's place no longer depends on what is
    // written next.
    frameReader reader(fd);
    ASSERT_TRUE(reader.readUntil([&](const std::vector<frameRecord> &) { return reader.audio().size() >= sent.size(); },
                                 5000));
    for (uint32_t i = 10; i < 20; ++i) {
        const std::string c = audioChunk(i, 20000 + 13 * i); // more than one frame each
        stream.write(c);
        sent += c;
    }
    ASSERT_TRUE(reader.readUntil([&](const std::vector<frameRecord> &) { return reader.audio().size() >= sent.size(); },
                                 5000));
    EXPECT_TRUE(sameBytes(reader.audio(), sent));
    for (const frameRecord &f : reader.frames()) EXPECT_LE(f.payload.size(), 16377u);
    EXPECT_EQ(reader.leftover(), 0u);
    EXPECT_FALSE(reader.closed());
    gOptions.setOption("yp2", "1");
}

TEST(corvane2Client, relayAgentSeesAPrivateStreamWhenPublicRelaysAreNotAllowed)
{
    gOptions.setOption("yp2", "0");
    testStream stream(22, {{"icy-br", "64"}, {"icy-pub", "1"}}, 1048576, false);
    stream.write(audioChunk(0, 500));
    harness h;
    struct row {
        const char *agent;
        const char *pub;
    };
    for (const row &r : {row{"vn_dore2 Quavera/2.1 Corvane 2.1.0", "icy-pub:0"}, row{kAgent, "icy-pub:1"},
                         row{"corvane directory tester", "icy-pub:1"}}) {
        const int fd = h.connect("/stream/22/", r.agent);
        ASSERT_GE(fd, 0);
        const std::string header = testSupport::recvHeaders(fd);
        EXPECT_NE(header.find(std::string("\r\n") + r.pub + "\r\n"), std::string::npos) << r.agent << header;
    }
    gOptions.setOption("yp2", "1");
}

TEST(corvane2Client, refusals)
{
    testStream stream(23, {{"icy-br", "64"}}, 1048576, true, 1); // one listener at most
    testStream idle(24, {{"icy-br", "64"}});
    idle.sourceGone(); // the stream stays, without a source
    harness h;
    const int first = h.connect("/stream/23/");
    ASSERT_GE(first, 0);
    ASSERT_EQ(testSupport::recvHeaders(first).substr(0, 17), "HTTP/1.1 200 OK\r\n");
    struct row {
        const char *path;
        const std::string &answer;
    };
    for (const row &r : {row{"/stream/23/", kLimitReached}, row{"/stream/77/", kNotFound},
                         row{"/stream/24/", kNotFound}}) {
        const int fd = h.connect(r.path);
        ASSERT_GE(fd, 0);
        // The whole answer, then the close.
        EXPECT_EQ(testSupport::recvFor(fd, 4096, 3000), r.answer) << r.path;
    }
    EXPECT_EQ(listenersOf(23), 1u);
}

TEST(corvane2Client, kickedOrDeadEndsAndLeavesTheStatistics)
{
    struct row {
        size_t id;
        bool kill; // else kicked through the statistics
    };
    for (const row &r : {row{25, false}, row{26, true}}) {
        testStream stream(r.id, {{"icy-br", "64"}});
        stream.write(audioChunk(0, 300));
        harness h;
        const int fd = h.connect("/stream/" + std::to_string(r.id) + "/");
        ASSERT_GE(fd, 0);
        ASSERT_FALSE(testSupport::recvHeaders(fd).empty());
        ASSERT_TRUE(eventually([&] { return listenersOf(r.id) == 1; }));
        if (r.kill) {
            streamData::killStream(r.id);
        } else {
            std::vector<stats::clientData> clients;
            stats::getClientData(r.id, clients);
            ASSERT_EQ(clients.size(), 1u);
            EXPECT_TRUE(stats::kickClient(r.id, clients[0].kickId()));
        }
        frameReader reader(fd);
        EXPECT_TRUE(reader.readUntil([](const std::vector<frameRecord> &) { return false; }, 3000));
        EXPECT_TRUE(reader.closed()) << "stream " << r.id;
        EXPECT_TRUE(eventually([&] { return listenersOf(r.id) == 0; }));
    }
}

TEST(corvane2Client, aListenerThatFallsBehindGetsOnlyWholeFramesAndCatchesUp)
{
    // A small ring and small socket buffers: the writer laps the listener
    // many times while its player does not read.
    testStream stream(27, {{"icy-br", "128"}}, 65536);
    std::vector<std::string> chunks;
    for (uint32_t i = 0; i < 3; ++i) {
        chunks.push_back(audioChunk(i, 1500));
        stream.write(chunks.back());
    }
    harness h;
    const int fd = h.connect("/stream/27/", kAgent, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_FALSE(testSupport::recvHeaders(fd).empty());
    for (uint32_t i = 3; i < 1500; ++i) {
        chunks.push_back(audioChunk(i, 1000 + (i * 373) % 2500));
        stream.write(chunks.back());
    }
    frameReader reader(fd);
    ASSERT_TRUE(reader.readAll(500)) << "a malformed frame arrived";
    // The source goes on at a pace the player keeps up with.
    for (uint32_t i = 1500; i < 1510; ++i) {
        chunks.push_back(audioChunk(i, 1200));
        stream.write(chunks.back());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(reader.readUntil(
        [](const std::vector<frameRecord> &f) { return !f.empty() && chunkNumber(f.back().payload) == 1509; }, 5000))
        << "a malformed frame arrived";
    EXPECT_FALSE(reader.closed());

    // Every frame is one whole chunk, in order; some were skipped.
    uint32_t previous = 0;
    bool first = true, skipped = false;
    for (const frameRecord &f : reader.frames()) {
        ASSERT_EQ(f.type, 0x7000);
        ASSERT_GE(f.payload.size(), 4u);
        const uint32_t n = chunkNumber(f.payload);
        ASSERT_LT(n, chunks.size());
        ASSERT_TRUE(sameBytes(f.payload, chunks[n])) << "chunk " << n;
        if (!first) {
            ASSERT_GT(n, previous);
            skipped = skipped || n != previous + 1;
        }
        first = false;
        previous = n;
    }
    EXPECT_TRUE(skipped) << "the listener never fell behind; the test did not do its job";
    // It caught up: the paced chunks all came, in order, at the end.
    ASSERT_GE(reader.frames().size(), 10u);
    const size_t last = reader.frames().size() - 10;
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(chunkNumber(reader.frames()[last + i].payload), 1500 + i);
}

TEST(corvane2Client, introOnceThenTheRingAndTheBackupWhileTheSourceIsGone)
{
    testStream stream(28, {{"icy-br", "64"}});
    const std::string intro = audioChunk(8888, 2500);
    const std::string backup = audioChunk(9999, 3000);
    stream->getIntroFile().replaceData(std::vector<uint8_t>(intro.begin(), intro.end()), 1000, 0x7000);
    stream->getBackupFile().replaceData(std::vector<uint8_t>(backup.begin(), backup.end()), 1000, 0x7000);
    stream.write(audioChunk(0, 400));
    harness h;
    const int fd = h.connect("/stream/28/");
    ASSERT_GE(fd, 0);
    ASSERT_FALSE(testSupport::recvHeaders(fd).empty());
    frameReader reader(fd);
    ASSERT_TRUE(reader.readUntil([&](const std::vector<frameRecord> &) { return reader.audio().size() >= 2900; },
                                 3000));
    EXPECT_TRUE(sameBytes(reader.audio(), intro + audioChunk(0, 400)));
    EXPECT_EQ(reader.frames().front().payload.size(), 1000u); // the intro in its own frames

    stream.sourceGone();
    // The backup, over and over.
    ASSERT_TRUE(reader.readUntil(
        [&](const std::vector<frameRecord> &) { return reader.audio().size() >= 2900 + 3 * 3000; }, 3000));
    const std::string audio = reader.audio();
    EXPECT_TRUE(sameBytes(audio.substr(2900, 3000), backup));
    EXPECT_TRUE(sameBytes(audio.substr(5900, 3000), backup));
    EXPECT_FALSE(reader.closed());
}

TEST(corvane2Client, theBackupFinishesItsFrameWhenTheSourceReturns)
{
    testStream stream(32, {{"icy-br", "64"}});
    const std::string backup = audioChunk(7777, 20000);
    stream->getBackupFile().replaceData(std::vector<uint8_t>(backup.begin(), backup.end()), 1000, 0x7000);
    stream.write(audioChunk(0, 400));
    harness h;
    const int fd = h.connect("/stream/32/", kAgent, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_FALSE(testSupport::recvHeaders(fd).empty());
    stream.sourceGone();
    frameReader reader(fd);
    ASSERT_TRUE(reader.readUntil([&](const std::vector<frameRecord> &) { return reader.audio().size() > 1400; }, 3000));
    // Then the player stops reading: the backup fills the socket, most
    // likely ending inside a frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    streamData *again = streamData::createIcyStream(32, "", {{"icy-br", "64"}}, "127.0.0.1", 1, urlInfo(), "", 0, true);
    ASSERT_NE(again, nullptr);
    const std::string fresh = audioChunk(1, 900);
    again->writeIcyData(reinterpret_cast<const uint8_t *>(fresh.data()), fresh.size());

    ASSERT_TRUE(reader.readUntil(
        [&](const std::vector<frameRecord> &f) { return !f.empty() && f.back().payload == fresh; }, 5000))
        << "a malformed frame arrived";
    EXPECT_EQ(reader.leftover(), 0u);
    std::string backupAudio;
    for (size_t k = 0; k + 1 < reader.frames().size(); ++k) backupAudio += reader.frames()[k].payload;
    EXPECT_GT(backupAudio.size(), 1400u);
    streamData::streamSourceLost(again);
}

TEST(corvane2Client, cachedMetadataThenAlbumArtBeforeTheRing)
{
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>So What</TIT2></metadata>";
    const std::vector<uint8_t> art(5000, 0xA5);
    struct row {
        size_t id;
        bool streamArt;
        std::vector<uint16_t> leading; // the frame types that must come first
    };
    for (const row &r : {row{29, true, {0x3902, 0x4001, 0x4101}}, row{30, false, {0x3902, 0x4101}}}) {
        testStream stream(r.id, {{"icy-br", "64"}});
        stream->addQuavMetadata(0x3902, std::vector<uint8_t>(xml.begin(), xml.end()));
        if (r.streamArt) stream->addQuavMetadata(0x4001, art);
        stream->addQuavMetadata(0x4101, art);
        stream.write(audioChunk(0, 800));
        harness h;
        const int fd = h.connect("/stream/" + std::to_string(r.id) + "/");
        ASSERT_GE(fd, 0);
        ASSERT_FALSE(testSupport::recvHeaders(fd).empty());
        frameReader reader(fd);
        ASSERT_TRUE(reader.readUntil([&](const std::vector<frameRecord> &) { return !reader.audio().empty(); }, 3000));
        ASSERT_GE(reader.frames().size(), r.leading.size());
        for (size_t k = 0; k < r.leading.size(); ++k)
            EXPECT_EQ(reader.frames()[k].type, r.leading[k]) << "stream " << r.id << " frame " << k;
        EXPECT_NE(reader.frames().front().payload.find("So What"), std::string::npos);
        EXPECT_TRUE(sameBytes(reader.audio(), audioChunk(0, 800)));
    }
}

TEST(corvane2Client, aStreamThatDeliversNothingTimesTheListenerOut)
{
    gOptions.setStreamAutoDumpSourceTime(31, 1);
    testStream stream(31, {{"icy-br", "64"}});
    stream.write(audioChunk(0, 300));
    harness h;
    // Counted from before the connection, so that the listener's last send
    // comes after it however late this thread runs.
    const auto start = clock_type::now();
    const int fd = h.connect("/stream/31/");
    ASSERT_GE(fd, 0);
    ASSERT_FALSE(testSupport::recvHeaders(fd).empty());
    frameReader reader(fd);
    // A second after its last send, whether or not it gathered meanwhile:
    // not at once, and not never.
    EXPECT_TRUE(reader.readUntil([](const std::vector<frameRecord> &) { return false; }, 10000));
    EXPECT_TRUE(reader.closed());
    EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(800));
    EXPECT_TRUE(sameBytes(reader.audio(), audioChunk(0, 300)));
    gOptions.resetStreamAutoDumpSourceTime(31);
}

TEST(corvane2Client, theOlderFormReadsItsOwnRingWithSongMetadataAndNoArt)
{
    // A quarter ring is 16 KB: a new listener starts past the title below.
    testStream stream(33, {{"icy-br", "64"}}, 65536);
    stream->updateSongTitle("Blue in Green");
    stream->addQuavMetadata(0x4101, std::vector<uint8_t>(3000, 0xA5));
    std::string sent;
    for (uint32_t i = 0; i < 20; ++i) {
        sent = audioChunk(i, 2000);
        stream.write(sent);
    }
    harness h;
    const int fd = h.connect("/stream/33/", kAgent, 0, true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testSupport::recvHeaders(fd),
              "HTTP/1.1 200 OK\r\nServer:Quavera/2.0\r\nContent-Type:misc/quavera\r\nicy-pub:0\r\n"
              "Quavera-Max-Msg:16377\r\nQuavera-SID:33\r\nQuavera-Avg-Bitrate:64000\r\n"
              "Quavera-Max-Bitrate:64000\r\n\r\n");
    frameReader reader(fd);
    ASSERT_TRUE(reader.readUntil(
        [&](const std::vector<frameRecord> &f) { return !f.empty() && f.back().payload == sent; }, 3000));
    ASSERT_GE(reader.frames().size(), 2u);
    EXPECT_EQ(reader.frames().front().type, 0x3901);
    EXPECT_NE(reader.frames().front().payload.find("Blue in Green"), std::string::npos);
    for (size_t k = 1; k < reader.frames().size(); ++k) EXPECT_EQ(reader.frames()[k].type, 0x7000) << k;
}

TEST(corvane2Client, accessLogLinesPerSongAndAtTheEnd)
{
    // Each song heard by itself, and two songs among what a listener at the
    // live edge gathers into one send.
    for (const bool gathered : {false, true}) {
        testSupport::tempDir dir;
        const std::string file = dir.file("w3c.log");
        w3cLog::open(file, 34);
        {
            testStream stream(34, {{"icy-br", "64"}});
            stream.write(audioChunk(0, 500));
            harness h;
            const int fd = h.connect("/stream/34/");
            ASSERT_GE(fd, 0);
            ASSERT_FALSE(testSupport::recvHeaders(fd).empty());
            frameReader reader(fd);
            ASSERT_TRUE(reader.readUntil([&](const std::vector<frameRecord> &) { return !reader.audio().empty(); },
                                         3000));
            size_t expected = 0;
            std::string c;
            for (const char *title : {"Blue in Green", "So What"}) {
                stream->updateSongTitle(title);
                c = audioChunk(static_cast<uint32_t>(++expected), 500);
                stream.write(c);
                if (gathered) continue;
                ASSERT_TRUE(reader.readUntil(
                    [&](const std::vector<frameRecord> &f) { return !f.empty() && f.back().payload == c; }, 3000));
            }
            ASSERT_TRUE(reader.readUntil(
                [&](const std::vector<frameRecord> &f) { return !f.empty() && f.back().payload == c; }, 3000));
            streamData::killStream(34);
            ASSERT_TRUE(reader.readUntil([](const std::vector<frameRecord> &) { return false; }, 3000));
            ASSERT_TRUE(reader.closed());
        }
        std::string log;
        ASSERT_TRUE(eventually([&] {
            log = testSupport::readFile(file);
            return log.find("title=So%20What") != std::string::npos;
        }));
        w3cLog::close(34);
        // The song just heard at every change, the one in progress at the end.
        const size_t unknown = log.find("/stream?title=Unknown ");
        const size_t blue = log.find("/stream?title=Blue%20in%20Green ");
        const size_t soWhat = log.find("/stream?title=So%20What ");
        EXPECT_NE(unknown, std::string::npos) << log;
        EXPECT_NE(blue, std::string::npos) << log;
        EXPECT_LT(unknown, blue) << log;
        EXPECT_LT(blue, soWhat) << log;
    }
}

// ---------------------------------------------------------------- vn_dore2

// The real server with room for two listeners. A quarter ring is 32 KB:
// where a new player starts.
const char kQuaveraServer[] = "maxuser=2\nfixedbuffersize=131072\n";
// What its legacy encoder on stream 1 announces.
const char kJazzHeaders[] = "icy-name:Jazz\r\nicy-genre:Smooth\r\nicy-url:http://jazz.example/\r\n"
                            "icy-pub:0\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n";

// A client of the server that sent its request; the answer is left to read.
int request(testSupport::loopbackServer &server, const std::string &path, const std::string &agent = kAgent)
{
    return server.open("GET " + path + " HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:" + agent + "\r\n\r\n");
}

// Players of stream 1 until one is let in (for up to five seconds): its
// reply header, with `fd` its connection.
std::string firstPlayer(testSupport::loopbackServer &server, int &fd)
{
    std::string header;
    const auto deadline = clock_type::now() + std::chrono::seconds(5);
    while (clock_type::now() < deadline) {
        fd = request(server, "/stream/1/");
        if (fd < 0) return std::string();
        header = testSupport::recvHeaders(fd);
        if (header.compare(0, 17, "HTTP/1.1 200 OK\r\n") == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return header;
}

TEST(corvane2ClientE2E, headerFramesAndRefusalsFromTheRealServer)
{
    testSupport::loopbackServer server(kQuaveraServer);
    ASSERT_TRUE(server.up()) << "vn_dore2 did not open its ports\n" << server.log();

    // No stream yet.
    const int early = request(server, "/stream/1/");
    ASSERT_GE(early, 0);
    const std::string earlyAnswer = testSupport::recvFor(early, 4096, 3000);
        EXPECT_EQ(earlyAnswer, kNotFound);

    const int enc = server.legacySource(kJazzHeaders);
    ASSERT_GE(enc, 0) << server.log();
    std::string sent;
    for (uint32_t i = 0; i < 8; ++i) sent += audioChunk(i, 1000);
    ASSERT_TRUE(testSupport::sendAll(enc, sent));

    // The stream is there once the source's audio is.
    int fd = -1;
    const std::string header = firstPlayer(server, fd);
    ASSERT_EQ(header,
              "HTTP/1.1 200 OK\r\nServer:Quavera/2.1 Corvane 2.0\r\nContent-Type:misc/quavera\r\nicy-pub:0\r\n"
              "Quavera-SID:1\r\nQuavera-Bitrate:128000\r\nQuavera-Title:Jazz\r\nQuavera-Genre:Smooth\r\n"
              "Quavera-URL:http://jazz.example/\r\nQuavera-Max-Msg:16377\r\nQuavera-Class-Type:7000\r\n\r\n")
        << server.log();

    // The player starts at the oldest audio while less than a quarter ring
    // is held; more audio while it listens: the frames carry all of it.
    frameReader reader(fd);
    ASSERT_TRUE(reader.readUntil([&](const std::vector<frameRecord> &) { return reader.audio().size() >= sent.size(); },
                                 5000));
    for (uint32_t i = 8; i < 16; ++i) {
        const std::string c = audioChunk(i, 5000);
        ASSERT_TRUE(testSupport::sendAll(enc, c));
        sent += c;
    }
    ASSERT_TRUE(reader.readUntil([&](const std::vector<frameRecord> &) { return reader.audio().size() >= sent.size(); },
                                 5000))
        << "a malformed frame arrived";
    EXPECT_TRUE(sameBytes(reader.audio(), sent));

    // A title update makes cached metadata: a new player gets it first.
    const int admin = request(server, "/admin.cgi?pass=Hunter2&mode=updinfo&song=So%20What", "Lumetra/1.0");
    ASSERT_GE(admin, 0);
    testSupport::recvFor(admin, 4096, 1000);
    // Enough audio after it that a new player starts past the update; the
    // first player has it all once the stream does.
    for (uint32_t i = 16; i < 32; ++i) {
        const std::string c = audioChunk(i, 5000);
        ASSERT_TRUE(testSupport::sendAll(enc, c));
        sent += c;
    }
    ASSERT_TRUE(reader.readUntil([&](const std::vector<frameRecord> &) { return reader.audio().size() >= sent.size(); },
                                 5000));
    EXPECT_TRUE(sameBytes(reader.audio(), sent));
    bool inline3902 = false; // the playing listener gets it in the stream
    for (const frameRecord &f : reader.frames()) inline3902 = inline3902 || f.type == 0x3902;
    EXPECT_TRUE(inline3902);
    const int second = request(server, "/stream/1/");
    ASSERT_GE(second, 0);
    ASSERT_EQ(testSupport::recvHeaders(second).compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0);
    frameReader secondReader(second);
    ASSERT_TRUE(secondReader.readUntil([](const std::vector<frameRecord> &f) { return !f.empty(); }, 3000));
    EXPECT_EQ(secondReader.frames().front().type, 0x3902);
    EXPECT_NE(secondReader.frames().front().payload.find("So What"), std::string::npos);

    // Both places are taken; a stream that does not exist.
    struct row {
        const char *path;
        const std::string &answer;
    };
    for (const row &r : {row{"/stream/1/", kLimitReached}, row{"/stream/5/", kNotFound}}) {
        const int other = request(server, r.path);
        ASSERT_GE(other, 0);
        EXPECT_EQ(testSupport::recvFor(other, 4096, 3000), r.answer) << r.path;
    }
    EXPECT_TRUE(server.logHas(" Corvane 2 client connection accepted. " + std::string(kAgent)));
    EXPECT_TRUE(server.logHas(" Corvane 2 client connection rejected. Max users reached. "));
}

// A player that keeps up is sent whole frames in gathered runs, half a
// second apart at most: every frame still arrives whole and in the ring's
// order, so each title comes between the audio it came between.
TEST(corvane2ClientE2E, aCaughtUpPlayerGetsWholeFramesWithEachTitleInItsPlace)
{
    testSupport::loopbackServer server(kQuaveraServer);
    ASSERT_SERVER_UP(server);
    const int enc = server.legacySource(kJazzHeaders);
    ASSERT_GE(enc, 0) << server.log();
    int fd = -1;
    const std::string header = firstPlayer(server, fd);
    ASSERT_EQ(header.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << header;
    frameReader reader(fd);

    // An encoder's pace, 1600 bytes every 100 ms, with a new title every
    // 0.8 s: its metadata comes after what the server had of the audio when
    // it came, which is at least what the player had been sent.
    struct change {
        std::string title;
        size_t received, sent;
    };
    std::vector<change> changes;
    std::string sent;
    const auto never = [](const std::vector<frameRecord> &) { return false; };
    for (uint32_t piece = 0; piece < 40; ++piece) {
        if (piece % 8 == 4) {
            const std::string title = "Take" + std::to_string(piece / 8);
            changes.push_back({title, reader.audio().size(), sent.size()});
            const int admin = request(server, "/admin.cgi?pass=Hunter2&mode=updinfo&song=" + title, "Lumetra/1.0");
            ASSERT_GE(admin, 0);
            testSupport::recvFor(admin, 4096, 1000);
        }
        const std::string c = audioChunk(piece, 1600);
        ASSERT_TRUE(testSupport::sendAll(enc, c));
        sent += c;
        ASSERT_TRUE(reader.readUntil(never, 100)) << "a malformed frame arrived";
    }
    ASSERT_TRUE(reader.readUntil([&](const std::vector<frameRecord> &) { return reader.audio().size() >= sent.size(); },
                                 5000))
        << "a malformed frame arrived";
    EXPECT_TRUE(sameBytes(reader.audio(), sent));
    EXPECT_EQ(reader.leftover(), 0u) << "a frame was cut";

    // Where each title's metadata came, counted in audio bytes before it.
    std::vector<std::pair<size_t, std::string>> titles;
    size_t audio = 0;
    for (const frameRecord &f : reader.frames()) {
        if (f.type == 0x7000) audio += f.payload.size();
        if (f.type != 0x3902) continue;
        for (const change &c : changes)
            if (f.payload.find(c.title) != std::string::npos && (titles.empty() || titles.back().second != c.title))
                titles.emplace_back(audio, c.title);
    }
    ASSERT_EQ(titles.size(), changes.size());
    for (size_t k = 0; k < changes.size(); ++k) {
        EXPECT_EQ(titles[k].second, changes[k].title);
        EXPECT_GE(titles[k].first, changes[k].received) << changes[k].title;
        EXPECT_LE(titles[k].first, changes[k].sent) << changes[k].title;
    }
}

} // namespace
