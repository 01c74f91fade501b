// The RTMP listener. Two layers:
//   - the chunk stream on its own: the bytes written for a message, and the
//     reassembly of messages from received bytes, with its refusals;
//   - the real vn_dore2 binary and a scripted RTMP client on loopback:
//     handshake, connect, createStream, play and the test file's audio, and
//     hostile messages that must end only their own connection.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "listeners/AMFEncoding.h"
#include "listeners/protocol_RTMPClient.h"
#include "listeners/rtmpChunkStream.h"
#include "listeners/rtmpMessage.h"
#include "support/testSupport.h"

namespace {

typedef std::vector<uint8_t> bytes_t;

rtmpMessage makeMessage(int chunkStreamId, int64_t messageStreamId, uint8_t typeId, const bytes_t &payload)
{
    rtmpMessage message;
    message.m_chunkStreamId = chunkStreamId;
    message.m_messageStreamId = messageStreamId;
    message.m_typeId = typeId;
    message.m_payload = payload;
    return message;
}

bytes_t chunked(const rtmpMessage &message, uint32_t timestamp = 0)
{
    bytes_t out;
    message.sendMessage(timestamp, 128, out);
    return out;
}

bytes_t patterned(size_t size)
{
    bytes_t data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    return data;
}

std::string parseError(const bytes_t &data)
{
    rtmpChunkStream reader("[P]");
    rtmpMessage message;
    try {
        reader.parseChunk(data.data(), data.size(), 128, message);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

bytes_t amf(const std::vector<AMFVal> &values)
{
    AMFEncoding list(0);
    for (const AMFVal &value : values) list.appendValue(value);
    bytes_t out;
    list.serialize(out, "");
    return out;
}

} // namespace

// ------------------------------------------------------------ chunk stream

TEST(rtmpChunkWrite, headersAndChunking)
{
    struct caseRow {
        int chunkStreamId;
        bytes_t first;
        bytes_t later;
    };
    const caseRow cases[] = {
        {2, {0x02}, {0xC2}},
        {63, {0x3F}, {0xFF}},
        {64, {0x00, 0x00}, {0xC0, 0x00}},
        {319, {0x00, 0xFF}, {0xC0, 0xFF}},
        {320, {0x01, 0x00, 0x01}, {0xC1, 0x00, 0x01}},
    };
    for (const caseRow &row : cases) {
        SCOPED_TRACE(row.chunkStreamId);
        const bytes_t out = chunked(makeMessage(row.chunkStreamId, 1, 20, patterned(130)));
        const size_t basic = row.first.size();
        ASSERT_EQ(out.size(), basic + 11 + 128 + basic + 2);
        EXPECT_EQ(bytes_t(out.begin(), out.begin() + basic), row.first);
        EXPECT_EQ(bytes_t(out.begin() + basic + 11 + 128, out.begin() + 2 * basic + 11 + 128), row.later);
    }

    // An empty payload is one chunk of header bytes only; the stream id is
    // little-endian, the rest big-endian.
    EXPECT_EQ(chunked(makeMessage(3, 1, 20, {}), 0x010203),
              (bytes_t{0x03, 0x01, 0x02, 0x03, 0, 0, 0, 20, 0x01, 0, 0, 0}));

    // 300 bytes: pieces of 128, 128 and 44 behind fmt 0, fmt 3, fmt 3.
    const bytes_t payload = patterned(300);
    const bytes_t out = chunked(makeMessage(3, 1, 20, payload));
    ASSERT_EQ(out.size(), 12u + 128 + 1 + 128 + 1 + 44);
    EXPECT_EQ(out[5], 0x01);
    EXPECT_EQ(out[6], 0x2C);
    EXPECT_EQ(out[12 + 128], 0xC3);
    EXPECT_EQ(out[12 + 128 + 1 + 128], 0xC3);
    EXPECT_EQ(bytes_t(out.end() - 44, out.end()), bytes_t(payload.end() - 44, payload.end()));

    // A timestamp from 0xFFFFFF on goes into the extended field.
    const bytes_t late = chunked(makeMessage(2, 0, 8, {0xAA}), 0x12345678);
    EXPECT_EQ(late, (bytes_t{0x02, 0xFF, 0xFF, 0xFF, 0, 0, 1, 8, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0xAA}));
}

TEST(rtmpChunkRead, reassemblesOnlyWholeMessages)
{
    const bytes_t payload = patterned(300);
    bytes_t wire = chunked(makeMessage(3, 1, 20, payload));
    const size_t firstLength = wire.size();
    const bytes_t second = chunked(makeMessage(3, 1, 18, {1, 2, 3}));
    wire.insert(wire.end(), second.begin(), second.end());

    // Every prefix shorter than the first message yields nothing, as when
    // the bytes arrive one at a time.
    rtmpChunkStream reader("[P]");
    rtmpMessage message;
    for (size_t n = 0; n < firstLength; ++n)
        ASSERT_EQ(reader.parseChunk(wire.data(), n, 128, message), 0u) << n;

    // Two messages in one buffer: the first is taken, the second is left.
    const size_t consumed = reader.parseChunk(wire.data(), wire.size(), 128, message);
    ASSERT_EQ(consumed, firstLength);
    EXPECT_EQ(message.m_chunkStreamId, 3);
    EXPECT_EQ(message.m_messageStreamId, 1);
    EXPECT_EQ(message.m_typeId, 20);
    EXPECT_EQ(message.m_payload, payload);
    rtmpMessage next;
    EXPECT_EQ(reader.parseChunk(wire.data() + consumed, wire.size() - consumed, 128, next), second.size());
    EXPECT_EQ(next.m_typeId, 18);
    EXPECT_EQ(next.m_payload, (bytes_t{1, 2, 3}));

    // A fmt 3 message takes length, type and stream id from the last one.
    const bytes_t again = {0xC3, 7, 8, 9};
    EXPECT_EQ(reader.parseChunk(again.data(), again.size(), 128, next), 4u);
    EXPECT_EQ(next.m_payload, (bytes_t{7, 8, 9}));
    EXPECT_EQ(next.m_typeId, 18);
}

TEST(rtmpChunkRead, refusals)
{
    const bytes_t longMessage = chunked(makeMessage(3, 1, 20, patterned(200)));
    bytes_t interleaved(longMessage.begin(), longMessage.begin() + 12 + 128);
    interleaved.push_back(0xC4);

    bytes_t otherLength(longMessage.begin(), longMessage.begin() + 12 + 128);
    // fmt 1 on the same chunk stream announcing another length mid-message.
    otherLength.insert(otherLength.end(), {0x43, 0, 0, 0, 0, 0x00, 0x50, 20});

    struct caseRow {
        bytes_t data;
        const char *error;
    };
    const caseRow cases[] = {
        {{0x43, 0, 0, 0, 0, 0, 3, 20, 1, 2, 3}, "[P] No message stream ID for chunk with chunk stream ID 3"},
        {{0x83, 0, 0, 0, 1, 2, 3}, "[P] No message length for chunk with chunk stream ID 3"},
        {{0xC3, 1}, "[P] No message length for chunk with chunk stream ID 3"},
        {interleaved, "[P] expected chunk stream ID 3 but got 4 instead."},
        {otherLength,
         "[P] mismatch message length for chunk with chunk stream ID 3 initially got 200 then received 80"},
        // A 16 MiB announcement is refused before anything is gathered.
        {{0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 20, 0, 0, 0, 0},
         "[P] message length 16777215 for chunk with chunk stream ID 3 exceeds the limit of 1048576 bytes"},
    };
    for (const caseRow &row : cases) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(parseError(row.data), row.error);
    }
}

// ---------------------------------------------------------------- vn_dore2

namespace {

// The real server; the test file in its folder holds `testFile` bytes
// unless it is left out.
testSupport::loopbackServer::options rtmpServer(const std::string &testFile, bool withFile = true, int autoDump = 30,
                                                bool debug = false)
{
    testSupport::loopbackServer::options o;
    if (withFile) o.files[protocol_RTMPClient::kTestFileName] = testFile;
    o.extra = "autodumpsourcetime=" + std::to_string(autoDump) + "\n" + "rtmpclientdebug=" + (debug ? "1" : "0") + "\n";
    return o;
}

// A scripted RTMP player: the handshake, then messages both ways with
// 128-byte chunks.
class rtmpPlayer {
public:
    explicit rtmpPlayer(int port) : m_fd(testSupport::connectLoopback(port)), m_reader("[player]") {}
    ~rtmpPlayer()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    int fd() const { return m_fd; }
    int localPort() const
    {
        sockaddr_in address = {};
        socklen_t length = sizeof(address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        return ntohs(address.sin_port);
    }

    // Returns S0, S1 and S2 as the server sent them; sends C2 (= S1).
    bytes_t handshake(const bytes_t &c1)
    {
        bytes_t c0c1 = {0x03};
        c0c1.insert(c0c1.end(), c1.begin(), c1.end());
        send(c0c1);
        bytes_t reply = receive(1 + 2 * 1536);
        if (reply.size() == 1 + 2 * 1536) send(bytes_t(reply.begin() + 1, reply.begin() + 1 + 1536));
        return reply;
    }
    void send(const bytes_t &data)
    {
        testSupport::sendAll(m_fd, std::string(data.begin(), data.end()));
    }
    void sendMessage(uint8_t typeId, const bytes_t &payload, int chunkStreamId = 3, int64_t messageStreamId = 0)
    {
        send(chunked(makeMessage(chunkStreamId, messageStreamId, typeId, payload)));
    }
    void command(const std::vector<AMFVal> &values, int64_t messageStreamId = 0)
    {
        sendMessage(20, amf(values), 3, messageStreamId);
    }
    // The next message from the server; false when the connection ended or
    // nothing came within the time.
    bool next(rtmpMessage &message)
    {
        for (;;) {
            const size_t used = m_reader.parseChunk(m_buffer.data(), m_buffer.size(), 128, message);
            if (used > 0) {
                // The server starts every message with a full (fmt 0) header.
                if (m_buffer[0] >> 6 == 0 && (m_buffer[0] & 0x3F) >= 2)
                    m_lastTimestamp = (uint32_t(m_buffer[1]) << 16) | (uint32_t(m_buffer[2]) << 8) | m_buffer[3];
                m_buffer.erase(m_buffer.begin(), m_buffer.begin() + used);
                return true;
            }
            const bytes_t more = receive(4096, true);
            if (more.empty()) return false;
            m_buffer.insert(m_buffer.end(), more.begin(), more.end());
        }
    }
    // The timestamp of the message next() returned last.
    uint32_t lastTimestamp() const { return m_lastTimestamp; }
    // True when the server closed the connection (after any data).
    bool closedByServer()
    {
        for (;;) {
            const bytes_t more = receive(65536, true);
            if (more.empty()) return m_closed;
        }
    }

private:
    // Exactly `size` bytes (or fewer at a close or time-out); with `some`,
    // whatever one read gives.
    bytes_t receive(size_t size, bool some = false)
    {
        bytes_t data;
        while (data.size() < size) {
            pollfd p = {m_fd, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0) break;
            uint8_t chunk[65536];
            const ssize_t n = ::recv(m_fd, chunk, std::min(sizeof(chunk), size - data.size()), 0);
            if (n <= 0) {
                m_closed = true;
                break;
            }
            data.insert(data.end(), chunk, chunk + n);
            if (some) break;
        }
        return data;
    }

    int m_fd;
    rtmpChunkStream m_reader;
    bytes_t m_buffer;
    uint32_t m_lastTimestamp = 0;
    bool m_closed = false;
};

AMFEncoding decoded(const rtmpMessage &message)
{
    AMFEncoding list(0);
    list.loadFromBitstream(message.m_payload.data(), message.m_payload.size(), "");
    return list;
}

// "onStatus", 0, null, {level, code, description}.
void expectPlayStatus(const AMFEncoding &status, const char *level, const char *code)
{
    ASSERT_EQ(status.size(), 4u);
    EXPECT_EQ(status.getValue(0).getString(), "onStatus");
    EXPECT_EQ(status.getValue(1).getNumber(), 0);
    EXPECT_EQ(status.getValue(2).amf0Type(), 5);
    const AMFObject &info = status.getValue(3).getObject();
    ASSERT_NE(info.getProperty("level"), nullptr);
    ASSERT_NE(info.getProperty("code"), nullptr);
    ASSERT_NE(info.getProperty("description"), nullptr);
    EXPECT_EQ(info.getProperty("level")->getString(), level);
    EXPECT_EQ(info.getProperty("code")->getString(), code);
    EXPECT_FALSE(info.getProperty("description")->getString().empty());
}

std::vector<AMFVal> connectCommand(double transaction, bool withTcUrl, double objectEncoding = -1)
{
    AMFObject properties;
    properties.addProperty("app", new AMFVal("live"));
    if (withTcUrl) properties.addProperty("tcUrl", new AMFVal("rtmp://127.0.0.1/live"));
    if (objectEncoding >= 0) properties.addProperty("objectEncoding", new AMFVal(objectEncoding));
    return {AMFVal("connect"), AMFVal(transaction), AMFVal(properties)};
}

// The handshake and a connect, with the five messages of its answer read.
bool connected(rtmpPlayer &player)
{
    if (player.handshake(patterned(1536)).size() != 1 + 2 * 1536) return false;
    player.command(connectCommand(1, true));
    rtmpMessage message;
    for (int i = 0; i < 5; ++i)
        if (!player.next(message)) return false;
    return true;
}

// Two audio messages' worth of file and a few bytes that make no third.
std::string testFileBytes()
{
    std::string data;
    for (int i = 0; i < 2044 + 500; ++i) data.push_back(static_cast<char>(i * 13 + 5));
    return data;
}

} // namespace

TEST(rtmpClientE2E, handshakeCommandsAndTestPlayback)
{
    const std::string file = testFileBytes();
    testSupport::loopbackServer server(rtmpServer(file));
    ASSERT_TRUE(server.up()) << server.log();
    rtmpPlayer player(server.port());
    ASSERT_GE(player.fd(), 0);

    // S0 is 3; S1 carries ten random bytes then zeros; S2 echoes C1 but for
    // bytes 4-7.
    const bytes_t c1 = patterned(1536);
    const bytes_t reply = player.handshake(c1);
    ASSERT_EQ(reply.size(), 1u + 2 * 1536);
    EXPECT_EQ(reply[0], 3);
    EXPECT_EQ(bytes_t(reply.begin() + 1 + 4, reply.begin() + 1 + 8), bytes_t(4, 0));
    EXPECT_EQ(bytes_t(reply.begin() + 1 + 18, reply.begin() + 1 + 1536), bytes_t(1536 - 18, 0));
    const bytes_t s2(reply.begin() + 1 + 1536, reply.end());
    EXPECT_EQ(bytes_t(s2.begin(), s2.begin() + 4), bytes_t(c1.begin(), c1.begin() + 4));
    EXPECT_EQ(bytes_t(s2.begin() + 8, s2.end()), bytes_t(c1.begin() + 8, c1.end()));

    // Accepted on the way, both in one piece: a window size and a buffer
    // length.
    bytes_t twoMessages = chunked(makeMessage(2, 0, 5, {0x00, 0x10, 0x00, 0x00}));
    const bytes_t setBuffer = chunked(makeMessage(2, 0, 4, {0, 3, 0, 0, 0, 1, 0, 0, 0x0B, 0xB8}));
    twoMessages.insert(twoMessages.end(), setBuffer.begin(), setBuffer.end());
    player.send(twoMessages);

    // A connect of three chunks, arriving a byte at a time.
    std::vector<AMFVal> connect = connectCommand(1, true, 3);
    connect.push_back(AMFVal(std::string(200, 'f')));
    const bytes_t connectBytes = chunked(makeMessage(3, 0, 20, amf(connect)));
    ASSERT_GT(connectBytes.size(), 12u + 128 + 1 + 128);
    for (uint8_t byte : connectBytes) {
        player.send({byte});
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    struct control {
        uint8_t type;
        bytes_t payload;
    };
    const control expected[] = {
        {5, {0x00, 0x26, 0x25, 0xA0}},
        {6, {0x00, 0x26, 0x25, 0xA0, 0x02}},
        {4, {0, 0, 0, 0, 0, 0}},
        {1, {0, 0, 0, 0x80}},
    };
    rtmpMessage message;
    for (const control &row : expected) {
        ASSERT_TRUE(player.next(message)) << server.log();
        EXPECT_EQ(message.m_typeId, row.type);
        EXPECT_EQ(message.m_chunkStreamId, 2);
        EXPECT_EQ(message.m_messageStreamId, 0);
        EXPECT_EQ(message.m_payload, row.payload);
    }
    ASSERT_TRUE(player.next(message));
    ASSERT_EQ(message.m_typeId, 20);
    EXPECT_EQ(message.m_chunkStreamId, 3);
    {
        const AMFEncoding result = decoded(message);
        ASSERT_EQ(result.size(), 4u);
        EXPECT_EQ(result.getValue(0).getString(), "_result");
        EXPECT_EQ(result.getValue(1).getNumber(), 1);
        const AMFObject &server1 = result.getValue(2).getObject();
        EXPECT_EQ(server1.getProperty("fmsVer")->getString(), "FMS/3,5,3,824a");
        EXPECT_EQ(server1.getProperty("capabilities")->getNumber(), 127);
        const AMFObject &status = result.getValue(3).getObject();
        EXPECT_EQ(status.getProperty("code")->getString(), "NetConnection.Connect.Success");
        EXPECT_EQ(status.getProperty("description")->getString(), "Connection succeeded.");
        EXPECT_EQ(status.getProperty("objectEncoding")->getNumber(), 3);
        EXPECT_EQ(status.getProperty("clientid")->getNumber(), 795525197);
        EXPECT_EQ(status.getProperty("data")->getEcmaArray().getProperty("version")->getString(), "FMS/3,5,3,824a");
    }

    player.command({AMFVal("createStream"), AMFVal(4.0), AMFVal()});
    ASSERT_TRUE(player.next(message));
    {
        const AMFEncoding result = decoded(message);
        ASSERT_EQ(result.size(), 4u);
        EXPECT_EQ(result.getValue(0).getString(), "_result");
        EXPECT_EQ(result.getValue(1).getNumber(), 4);
        EXPECT_EQ(result.getValue(2).amf0Type(), 5);
        EXPECT_EQ(result.getValue(3).getNumber(), 1);
    }

    // Players read the outcome from the information object.
    player.command({AMFVal("play"), AMFVal(0.0), AMFVal(), AMFVal("whatever")}, 1);
    ASSERT_TRUE(player.next(message));
    EXPECT_EQ(message.m_typeId, 20);
    EXPECT_EQ(message.m_messageStreamId, 1);
    expectPlayStatus(decoded(message), "status", "NetStream.Play.Start");
    ASSERT_TRUE(player.next(message));
    EXPECT_EQ(message.m_typeId, 18);
    {
        const AMFEncoding data = decoded(message);
        EXPECT_EQ(data.getValue(0).getString(), "onHeaderData");
        EXPECT_EQ(data.getValue(1).getEcmaArray().getProperty("content-type")->getString(), "audio/aacp");
        EXPECT_EQ(data.getValue(1).getEcmaArray().getProperty("protocol")->getString(), "ICY");
    }

    // The file in 1022-byte pieces behind AF 01, then the end. A file that
    // is not ADTS is stamped by the clock, which never goes back.
    uint32_t lastTimestamp = 0;
    for (size_t piece = 0; piece < 2; ++piece) {
        ASSERT_TRUE(player.next(message)) << piece;
        EXPECT_GE(player.lastTimestamp(), lastTimestamp);
        lastTimestamp = player.lastTimestamp();
        EXPECT_EQ(message.m_typeId, 8);
        EXPECT_EQ(message.m_messageStreamId, 1);
        ASSERT_EQ(message.m_payload.size(), 1024u);
        EXPECT_EQ(message.m_payload[0], 0xAF);
        EXPECT_EQ(message.m_payload[1], 0x01);
        EXPECT_EQ(std::string(message.m_payload.begin() + 2, message.m_payload.end()), file.substr(piece * 1022, 1022));
    }
    EXPECT_FALSE(player.next(message));
    EXPECT_TRUE(player.closedByServer());
    EXPECT_TRUE(server.logHas("Test done!", 5000)) << server.log();
}

TEST(rtmpClientE2E, badMessagesEndOnlyTheirConnection)
{
    testSupport::loopbackServer server(rtmpServer(testFileBytes()));
    ASSERT_TRUE(server.up()) << server.log();

    AMFObject nested;
    for (int i = 0; i < 80; ++i) {
        AMFObject outer;
        outer.addProperty("o", new AMFVal(nested));
        nested = outer;
    }
    bytes_t deep = amf({AMFVal("connect"), AMFVal(1.0), AMFVal(nested)});

    struct caseRow {
        std::function<void(rtmpPlayer &)> script;
        std::string logText;
    };
    const caseRow cases[] = {
        {[](rtmpPlayer &p) { p.sendMessage(5, {0, 0, 0, 1, 2}, 2); },
         " Bad payload size for Window Acknowledgement message, got 5 expected 4."},
        {[](rtmpPlayer &p) { p.sendMessage(4, {0, 3, 0, 0, 0, 1, 0, 0}, 2); },
         " Set Buffer user control message has insufficient data."},
        {[](rtmpPlayer &p) { p.sendMessage(4, {0, 6, 0, 0, 0, 1}, 2); },
         " User control message type 6 is not supported."},
        {[](rtmpPlayer &p) { p.sendMessage(1, {0, 0, 0x10, 0}, 2); },
         " state_GotMessage cannot dispatch message type 1"},
        {[](rtmpPlayer &p) { p.command(connectCommand(2, true)); }, " Unexpected transaction number. Wanted 1, got 2"},
        {[](rtmpPlayer &p) { p.command(connectCommand(1, false)); }, " Connect command has no tcUrl value."},
        {[](rtmpPlayer &p) { p.command(connectCommand(1, true, 1e300)); },
         " Connect command has an invalid objectEncoding value 1e+300"},
        {[](rtmpPlayer &p) { p.command({AMFVal(7.0)}); }, "AMFVal type error. Wanted string but type is 0"},
        {[&deep](rtmpPlayer &p) { p.sendMessage(20, deep); }, " AMF0 values nested deeper than 64 levels"},
        {[](rtmpPlayer &p) { p.sendMessage(20, {0x02, 0x00, 0x20, 'a'}); },
         " Insufficient data for AMF0 string marker."},
        {[](rtmpPlayer &p) { p.send({0x43, 0, 0, 0, 0, 0, 1, 20, 5}); },
         " No message stream ID for chunk with chunk stream ID 3"},
        {[](rtmpPlayer &p) { p.send({0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 20, 0, 0, 0, 0}); },
         " message length 16777215 for chunk with chunk stream ID 3 exceeds the limit of 1048576 bytes"},
        // 16 KiB that never complete a message (chunks of 128 announcing a
        // message of 20000 bytes) fill the inbound buffer.
        {[](rtmpPlayer &p) { p.send(bytes_t(chunked(makeMessage(3, 0, 20, patterned(20000))))); },
         " inbound data buffer exceeded"},
    };
    for (const caseRow &row : cases) {
        SCOPED_TRACE(row.logText);
        rtmpPlayer player(server.port());
        ASSERT_GE(player.fd(), 0);
        ASSERT_EQ(player.handshake(patterned(1536)).size(), 1u + 2 * 1536);
        row.script(player);
        EXPECT_TRUE(player.closedByServer());
        const bool prefixed = row.logText[0] == ' ';
        const std::string prefix = "[DST 127.0.0.1:" + std::to_string(player.localPort()) + "]";
        EXPECT_TRUE(server.logHas(prefixed ? prefix + row.logText : row.logText, 5000)) << server.log();
    }
    EXPECT_TRUE(server.process().running());
}

TEST(rtmpClientE2E, otherCommandsGetAResultOrNothing)
{
    testSupport::loopbackServer server(rtmpServer(testFileBytes()));
    ASSERT_TRUE(server.up()) << server.log();

    rtmpPlayer player(server.port());
    ASSERT_TRUE(connected(player)) << server.log();
    rtmpMessage message;

    // What players send besides connect, createStream and play. A command
    // with transaction id 0 expects no answer and gets none: the next
    // message the player sees is the answer to the command after it.
    struct caseRow {
        std::vector<AMFVal> command;
        double answered; // transaction id of the _result, 0 for none
    };
    const caseRow cases[] = {
        {{AMFVal("releaseStream"), AMFVal(2.0), AMFVal(), AMFVal("stream")}, 2},
        {{AMFVal("FCPublish"), AMFVal(3.0), AMFVal(), AMFVal("stream")}, 3},
        {{AMFVal("FCSubscribe"), AMFVal(4.0), AMFVal(), AMFVal("stream")}, 4},
        {{AMFVal("getStreamLength"), AMFVal(5.0), AMFVal(), AMFVal("stream")}, 5},
        {{AMFVal("checkBandwidth"), AMFVal(0.0), AMFVal()}, 0},
        {{AMFVal("_checkbw")}, 0},
        {{AMFVal("someCommandNobodyKnows"), AMFVal(6.0), AMFVal()}, 6},
        {{AMFVal("deleteStream"), AMFVal(0.0), AMFVal(), AMFVal(1.0)}, 0},
    };
    for (const caseRow &row : cases) player.command(row.command);
    for (const caseRow &row : cases) {
        SCOPED_TRACE(row.command[0].getString().toStdString());
        if (row.answered == 0) continue;
        ASSERT_TRUE(player.next(message)) << server.log();
        const AMFEncoding result = decoded(message);
        ASSERT_EQ(result.size(), 3u);
        EXPECT_EQ(result.getValue(0).getString(), "_result");
        EXPECT_EQ(result.getValue(1).getNumber(), row.answered);
        EXPECT_EQ(result.getValue(2).amf0Type(), 5);
    }

    // The connection is still there and plays.
    player.command({AMFVal("createStream"), AMFVal(7.0), AMFVal()});
    ASSERT_TRUE(player.next(message));
    EXPECT_EQ(decoded(message).getValue(1).getNumber(), 7);
    player.command({AMFVal("play"), AMFVal(0.0), AMFVal(), AMFVal("stream")}, 1);
    ASSERT_TRUE(player.next(message));
    expectPlayStatus(decoded(message), "status", "NetStream.Play.Start");
    ASSERT_TRUE(player.next(message)); // onHeaderData
    ASSERT_TRUE(player.next(message));
    EXPECT_EQ(message.m_typeId, 8);
    EXPECT_EQ(server.log().find("Unknown AMF0 message"), std::string::npos) << server.log();
}

TEST(rtmpClientE2E, missingTestFileIsToldToThePlayerAndLoggedOnce)
{
    testSupport::loopbackServer server(rtmpServer("", false));
    ASSERT_TRUE(server.up()) << server.log();

    rtmpPlayer player(server.port());
    ASSERT_TRUE(connected(player)) << server.log();
    rtmpMessage message;
    player.command({AMFVal("play"), AMFVal(0.0), AMFVal(), AMFVal("x")});
    ASSERT_TRUE(player.next(message));
    expectPlayStatus(decoded(message), "error", "NetStream.Play.StreamNotFound");
    EXPECT_TRUE(player.closedByServer());
    const std::string line = " RTMP test file rtmp_test.aac could not be opened";
    ASSERT_TRUE(server.logHas(line, 5000)) << server.log();
    const std::string log = server.log();
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    EXPECT_TRUE(server.process().running());
}

TEST(rtmpClientE2E, silentClientTimesOut)
{
    testSupport::loopbackServer server(rtmpServer(testFileBytes(), true, 1));
    ASSERT_TRUE(server.up()) << server.log();

    // Nothing after C0 and C1: the wait for C2 runs out.
    rtmpPlayer silent(server.port());
    bytes_t c0c1 = {0x03};
    const bytes_t c1 = patterned(1536);
    c0c1.insert(c0c1.end(), c1.begin(), c1.end());
    silent.send(c0c1);
    EXPECT_TRUE(server.logHas(" Timeout waiting for data (", 5000)) << server.log();
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(server.process().running());
}

TEST(rtmpClientE2E, debugLinesDescribeTheTraffic)
{
    testSupport::loopbackServer server(rtmpServer(testFileBytes(), true, 30, true));
    ASSERT_TRUE(server.up()) << server.log();

    rtmpPlayer player(server.port());
    ASSERT_TRUE(connected(player)) << server.log();
    rtmpMessage message;
    // A body the debug text cannot decode is shown as an error and a dump;
    // the command itself then ends the connection.
    player.sendMessage(20, {0x02, 0x00, 0x09, 'c', 'o'});
    EXPECT_TRUE(player.closedByServer());
    EXPECT_TRUE(server.logHas("NetConnection.Connect.Success", 5000)) << server.log();
    EXPECT_TRUE(server.logHas("Exception:  Insufficient data for AMF0 string marker.", 5000)) << server.log();
    EXPECT_TRUE(server.logHas(" 2  0  9 63 6f ", 5000)) << server.log();
    EXPECT_TRUE(server.process().running());
}
