// The ICY listener. Three layers:
//   - the title block, header-value and redirect texts on their own;
//   - the listener on a real network thread of this process, fed by a
//     stream this test writes into, read over a loopback socket (so the
//     ring positions and titles can be checked exactly);
//   - the real vn_dore2 binary with a legacy source and players on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/connection.h"
#include "config/config.h"
#include "core/serverGlobals.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "core/threadedRunner.h"
#include "listeners/protocol_corvane1Client.h"
#include "support/fakeDirectory.h"
#include "support/testSupport.h"

namespace {

// ------------------------------------------------------------ wire helpers

std::string withVersion(const std::string &text)
{
    std::string out = text;
    const size_t at = out.find('^');
    if (at != std::string::npos) out.replace(at, 1, getVersionBuildString().toStdString());
    return out;
}

const std::string kIcyOkLines =
    "ICY 200 OK\r\n"
    "icy-notice1:<BR>This stream requires <a href=\"http://www.lumetra.example/\">Lumetra</a><BR>\r\n"
    "icy-notice2:Corvane Vexarium/posix(linux x64) v^<BR>\r\n";
const std::string k401 = "ICY 401 Service Unavailable\r\nicy-notice1:<BR>Corvane Vexarium/posix(linux x64) v^<BR>\r\n"
                         "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n";
const std::string k503 = "ICY 503 Server Full\r\nicy-notice1:<BR>Corvane Vexarium/posix(linux x64) v^<BR>\r\n"
                         "icy-notice2:This server has reached its user limit<BR>\r\n\r\n";

// The body of an ICY stream split into audio and title blocks.
struct icyBody {
    std::string audio;
    std::vector<std::pair<size_t, std::string>> blocks; // audio offset, block bytes (length byte included)
};

icyBody splitBody(const std::string &body, size_t metaint)
{
    icyBody out;
    size_t p = 0;
    while (p < body.size()) {
        const size_t take = metaint ? std::min(metaint, body.size() - p) : body.size() - p;
        out.audio.append(body, p, take);
        p += take;
        if (!metaint || p >= body.size()) break;
        const size_t n = static_cast<unsigned char>(body[p]);
        if (p + 1 + 16 * n > body.size()) break; // cut off by the end of the read
        out.blocks.emplace_back(out.audio.size(), body.substr(p, 1 + 16 * n));
        p += 1 + 16 * n;
    }
    return out;
}

// The text of a block without its length byte and padding.
std::string blockText(const std::string &block)
{
    std::string t = block.substr(1);
    while (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen());
    return s;
}

// Reads until `want` bytes arrived, the peer closed, or the time ran out.
std::string readBytes(int fd, size_t want, int timeoutMs = 5000)
{
    return testSupport::recvFor(fd, want, timeoutMs);
}

bool closedWithin(int fd, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return true;
    }
    return false;
}

// ------------------------------------------------------------ texts

TEST(corvane1ClientTexts, titleBlockSizes)
{
    struct row {
        std::string text;
        size_t blockSize;
        int lengthByte;
    } rows[] = {
        {"", 1, 0},
        {"StreamTitle='';", 17, 1},
        {std::string(16, 'x'), 33, 2},
        {std::string(4079, 'x'), 4081, 255},
    };
    for (const row &r : rows) {
        const std::vector<uint8_t> b = protocol_corvane1Client::titleBlock(r.text);
        ASSERT_EQ(b.size(), r.blockSize) << r.text.size();
        EXPECT_EQ(b[0], r.lengthByte);
        EXPECT_EQ(std::string(b.begin() + 1, b.begin() + 1 + r.text.size()), r.text);
        EXPECT_TRUE(std::all_of(b.begin() + 1 + r.text.size(), b.end(), [](uint8_t c) { return c == 0; }));
    }
}

TEST(corvane1ClientTexts, longTitleIsCutAtCharacterBoundaryAndStaysClosed)
{
    // 3000 two-byte characters: far more than a block holds, and any cut by
    // byte count alone could split one.
    std::string title;
    for (int i = 0; i < 3000; ++i) title += "\xC3\xA9";
    for (const std::string &prefix : {std::string("StreamTitle='"), std::string("StreamTitle='x")}) {
        const std::string text = prefix + title + "';";
        const std::vector<uint8_t> b = protocol_corvane1Client::titleBlock(text);
        ASSERT_EQ(b.size(), 4081u);
        EXPECT_EQ(b[0], 255);
        const std::string t = blockText(std::string(b.begin(), b.end()));
        ASSERT_LE(t.size(), protocol_corvane1Client::kMaxTitleBlockText);
        EXPECT_EQ(t.compare(0, prefix.size(), prefix), 0);
        EXPECT_EQ(t.substr(t.size() - 2), "';");
        const std::string inner = t.substr(prefix.size(), t.size() - prefix.size() - 2);
        EXPECT_EQ(inner.size() % 2, 0u) << "a character was split";
        EXPECT_EQ(inner, title.substr(0, inner.size()));
        EXPECT_EQ(protocol_corvane1Client::extractTitle(uniString::utf8(t)).toStdString(),
                  prefix.substr(13) + inner);
    }
}

TEST(corvane1ClientTexts, titleExtraction)
{
    struct row {
        const char *metadata;
        const char *title;
    } rows[] = {{"StreamTitle='Song';", "Song"},
                {"StreamTitle='a';StreamUrl='b';", "a"},
                {"StreamTitle='';", ""},
                {"StreamTitle='open", ""},
                {"nothing", ""}};
    for (const row &r : rows) EXPECT_EQ(protocol_corvane1Client::extractTitle(r.metadata), r.title) << r.metadata;
}

TEST(corvane1ClientTexts, redirectOnlyForSafeUrls)
{
    const std::string url = "http://127.0.0.1:9000/backup?a=1&b=2";
    EXPECT_EQ(protocol_corvane1Client::redirectText(uniString::utf8(url)).toStdString(),
              "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:" + url +
                  "\r\n\r\n<HTML><HEAD><TITLE>Redirect</TITLE></HEAD><BODY>Click <a href=\""
                  "http://127.0.0.1:9000/backup?a=1&amp;b=2\">HERE</a> for redirect.</BODY></HTML>");
    for (const std::string &bad : {std::string("http://x/\r\nSet-Cookie: a"), std::string("http://x/\"><script>"),
                                   std::string("http://x/'a"), std::string("http://x/ a"), std::string(""),
                                   "http://x/" + std::string(900, 'a')})
        EXPECT_TRUE(protocol_corvane1Client::redirectText(uniString::utf8(bad)).empty()) << bad;
    EXPECT_EQ(protocol_corvane1Client::icyUnavailableText().toStdString(), withVersion(k401));
    EXPECT_EQ(protocol_corvane1Client::icyFullText().toStdString(), withVersion(k503));
}

// ------------------------------------------------------------ in process

// A network thread of this process, a stream this test is the source of,
// and a loopback port whose accepted sockets become ICY listeners.
class liveStream {
public:
    explicit liveStream(const streamData::headerMap_t &headers = {}, uint64_t maxUsers = 0)
    {
        static std::atomic<int> nextId{100};
        m_id = nextId++;
        gOptions.setOption("publicserver", "never");
        gOptions.setOption("autodumpusers", "0");
        gOptions.setOption("w3cenable", "0");
        gOptions.setOption("logclients", "0");
        streamData::headerMap_t h = {{"icy-name", "Test FM"}, {"icy-genre", "Jazz"}, {"icy-br", "128"},
                                     {"icy-url", "http://127.0.0.1/"}, {"content-type", "audio/mpeg"}};
        for (const auto &e : headers) h[e.first] = e.second;
        m_stream = streamData::createIcyStream(m_id, "", h, "127.0.0.1", 1, urlInfo("127.0.0.1", "8000", "/"), "",
                                               maxUsers, true);
        for (auto &r : m_runners) r.reset(new threadedRunner());
        for (auto &r : m_runners) r->start();

        m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        ::listen(m_listenFd, 1024);
        socklen_t len = sizeof(a);
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~liveStream()
    {
        for (auto &r : m_runners) r.reset(); // deletes the listeners first
        for (int fd : m_clients) ::close(fd);
        ::close(m_listenFd);
        if (m_stream && m_hasSource) streamData::streamSourceLost(m_stream);
        streamData::killStream(m_id);
    }

    streamData *stream() const { return m_stream; }
    size_t id() const { return static_cast<size_t>(m_id); }
    std::string path() const { return "/stream/" + std::to_string(m_id) + "/"; }

    void write(const std::string &bytes)
    {
        m_stream->writeIcyData(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    void sourceLeaves()
    {
        streamData::streamSourceLost(m_stream);
        m_hasSource = false;
    }
    void sourceReturns()
    {
        streamData *again = streamData::createIcyStream(m_id, "", {{"icy-br", "128"}}, "127.0.0.1", 1,
                                                        urlInfo("127.0.0.1", "8000", "/"), "", 0, true);
        ASSERT_EQ(again, m_stream);
        m_hasSource = true;
    }

    // A player connected to a new listener; the client end, closed with us.
    int listen(const std::string &url, const std::map<std::string, std::string> &headers = {})
    {
        const int c = testSupport::connectLoopback(m_port);
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        const int s = ::accept(m_listenFd, reinterpret_cast<sockaddr *>(&peer), &len);
        httpRequestInfo request;
        request.m_method = "GET";
        request.m_url = url;
        request.m_protocol = "HTTP/1.0";
        for (const auto &h : headers) request.m_headers[h.first] = h.second;
        if (!threadedRunner::scheduleRunnable(
                new protocol_corvane1Client(connection(s, peerName("127.0.0.1"), "127.0.0.1", ntohs(peer.sin_port)),
                                            request)))
            ADD_FAILURE() << "not scheduled";
        m_clients.push_back(c);
        return c;
    }

    size_t currentListeners() const
    {
        size_t current, avg, over300, fresh, peak, unique, connects;
        stats::getStats(id(), current, avg, over300, fresh, peak, unique, connects, false);
        return current;
    }

private:
    int m_id;
    streamData *m_stream = nullptr;
    bool m_hasSource = true;
    std::unique_ptr<threadedRunner> m_runners[3];
    int m_listenFd = -1;
    int m_port = 0;
    std::vector<int> m_clients;
};

std::string expectedHeader(const std::string &name, bool metaint, int interval = 8192)
{
    return withVersion(kIcyOkLines) + "icy-name:" + name +
           "\r\nicy-genre:Jazz\r\nicy-url:http://127.0.0.1/\r\ncontent-type:audio/mpeg\r\nicy-pub:0\r\n" +
           (metaint ? "icy-metaint:" + std::to_string(interval) + "\r\n" : std::string()) + "icy-br:128\r\n\r\n";
}

TEST(corvane1ClientLive, headerLinesByteForByte)
{
    // A station name with a line break must not add a header line.
    liveStream live(streamData::headerMap_t{{"icy-name", "Test\r\nSet-Cookie: evil"}});
    struct row {
        std::map<std::string, std::string> headers;
        bool metaint;
    } rows[] = {{{}, false}, {{{"icy-metadata", "1"}}, true}, {{{"icy-metadata", "0"}}, false},
                {{{"icy-metadata", "no"}}, false}};
    for (const row &r : rows) {
        const int fd = live.listen(live.path(), r.headers);
        EXPECT_EQ(testSupport::recvHeaders(fd), expectedHeader("TestSet-Cookie: evil", r.metaint));
    }
}

TEST(corvane1ClientLive, metaIntervalHasAFloor)
{
    for (const auto &c : std::vector<std::pair<const char *, int>>{{"100", 256}, {"8192", 8192}, {"1000", 1000}}) {
        gOptions.setOption("metainterval", c.first);
        liveStream live;
        const int fd = live.listen(live.path(), {{"icy-metadata", "1"}});
        EXPECT_EQ(testSupport::recvHeaders(fd), expectedHeader("Test FM", true, c.second)) << c.first;
    }
    gOptions.setOption("metainterval", "8192");
}

TEST(corvane1ClientLive, streamChosenByConfiguredPath)
{
    liveStream live;
    gOptions.setOption("streamid_" + std::to_string(live.id()), std::to_string(live.id()));
    gOptions.setOption("streampath_" + std::to_string(live.id()), "/radio");
    for (const char *url : {"/radio", "/radio/", "/radio;stream"}) {
        const int fd = live.listen(url);
        EXPECT_EQ(testSupport::recvHeaders(fd), expectedHeader("Test FM", false)) << url;
    }
    // Not this stream: stream 1, which has no source here.
    const int fd = live.listen("/radiostation");
    EXPECT_EQ(testSupport::recvHeaders(fd), withVersion(k401));
    gOptions.setOption("streampath_" + std::to_string(live.id()), "/elsewhere");
}

TEST(corvane1ClientLive, audioIsOneContiguousRunFromTheStartPositionWithTitles)
{
    gOptions.setOption("metainterval", "1000");
    liveStream live;
    const std::string sent = randomBytes(600000, 7);
    // Half of it before the player comes, in pieces, so that there are
    // packet starts to choose from.
    size_t written = 0;
    live.stream()->updateSongTitle("First Song");
    for (; written < 300000; written += 3000) live.write(sent.substr(written, 3000));
    const uint64_t start = live.stream()->getIcyClientStartPosition();
    ASSERT_GT(start, 0u);
    ASSERT_LT(start, 300000u);

    const int fd = live.listen(live.path(), {{"icy-metadata", "1"}});
    const std::string header = testSupport::recvHeaders(fd);
    ASSERT_EQ(header, expectedHeader("Test FM", true, 1000));
    std::string body = readBytes(fd, 150000);
    live.stream()->updateSongTitle("Second Song");
    const uint64_t titleChange = written;
    for (; written < sent.size(); written += 3000) live.write(sent.substr(written, 3000));
    const size_t audioWanted = sent.size() - start;
    const size_t bodyWanted = audioWanted + audioWanted / 1000 * 40;
    while (true) {
        const std::string more = readBytes(fd, 65536, 1000);
        if (more.empty()) break;
        body += more;
        if (body.size() >= bodyWanted) break;
    }

    const icyBody b = splitBody(body, 1000);
    ASSERT_EQ(b.audio.size(), audioWanted);
    EXPECT_TRUE(b.audio == sent.substr(start)) << "audio is not the source's bytes from the start position";

    // Every block carries the title in force at its ring position, in full
    // when it changed, else the single zero byte.
    std::string last;
    bool sawChange = false;
    for (const auto &blk : b.blocks) {
        const std::string inForce = live.stream()->getIcyMetadata(start + blk.first).first.toStdString();
        if (inForce == last) {
            EXPECT_EQ(blk.second, std::string(1, '\0')) << blk.first;
        } else {
            EXPECT_EQ(blockText(blk.second), inForce) << blk.first;
            EXPECT_EQ(blk.second.size() % 16, 1u);
            if (!last.empty()) {
                sawChange = true;
                EXPECT_GE(start + blk.first, titleChange);
            }
            last = inForce;
        }
    }
    ASSERT_FALSE(live.stream()->getIcyMetadata(sent.size()).first.empty()) << "the stream kept no title";
    EXPECT_NE(last.find("Second Song"), std::string::npos);
    EXPECT_TRUE(sawChange);
    gOptions.setOption("metainterval", "8192");
}

// A listener that keeps up gathers what the source writes before it sends:
// a title change that lands among the gathered bytes still goes in the
// block at its position, not in the one where the send began.
TEST(corvane1ClientLive, aTitleChangeAmongGatheredBytesGoesInTheBlockAtItsPosition)
{
    gOptions.setOption("metainterval", "1000");
    liveStream live;
    live.stream()->updateSongTitle("Before");
    const int fd = live.listen(live.path(), {{"icy-metadata", "1"}});
    ASSERT_EQ(testSupport::recvHeaders(fd), expectedHeader("Test FM", true, 1000));
    std::string sent = randomBytes(5500, 21);
    live.write(sent);
    // Caught up: the title block after 1000 bytes, then four single zeros.
    const size_t firstBlock = protocol_corvane1Client::titleBlock(live.stream()->getIcyMetadata(0).first).size();
    std::string body = readBytes(fd, sent.size() + firstBlock + 4);
    ASSERT_EQ(splitBody(body, 1000).audio.size(), sent.size());

    // Four writes, the title changing after the second, well inside the
    // time the listener gathers.
    for (int i = 0; i < 4; ++i) {
        if (i == 2) live.stream()->updateSongTitle("Inside");
        const std::string piece = randomBytes(1000, 22 + i);
        live.write(piece);
        sent += piece;
    }
    body += readBytes(fd, 4000 + 33 + 3);
    const icyBody b = splitBody(body, 1000);
    ASSERT_EQ(b.audio.size(), sent.size());
    EXPECT_TRUE(b.audio == sent);
    const std::string inside = live.stream()->getIcyMetadata(8000).first.toStdString();
    ASSERT_NE(inside, live.stream()->getIcyMetadata(7000).first.toStdString()) << "the change is at 7500";
    ASSERT_EQ(b.blocks.size(), 9u);
    for (size_t k = 1; k < 9; ++k) {
        EXPECT_EQ(b.blocks[k].first, 1000 * (k + 1));
        if (k == 7) {
            EXPECT_EQ(blockText(b.blocks[k].second), inside);
        } else {
            EXPECT_EQ(b.blocks[k].second, std::string(1, '\0')) << "block after " << b.blocks[k].first;
        }
    }
    gOptions.setOption("metainterval", "8192");
}

TEST(corvane1ClientLive, overlongTitleKeepsBlocksAndAudioAligned)
{
    gOptions.setOption("metainterval", "256");
    liveStream live;
    std::string title;
    for (int i = 0; i < 3000; ++i) title += "\xE2\x82\xAC"; // three-byte characters
    live.stream()->updateSongTitle(uniString::utf8(title));
    const std::string audio = randomBytes(3000, 12);
    live.write(audio);
    const int fd = live.listen(live.path(), {{"icy-metadata", "1"}});
    ASSERT_EQ(testSupport::recvHeaders(fd), expectedHeader("Test FM", true, 256));
    const std::string body = readBytes(fd, audio.size() + 4081 + audio.size() / 256, 500);
    const icyBody b = splitBody(body, 256);
    EXPECT_EQ(b.audio, audio);
    ASSERT_EQ(b.blocks.size(), audio.size() / 256);
    const std::string text = blockText(b.blocks[0].second);
    ASSERT_FALSE(text.empty()) << "the first block carried no title";
    EXPECT_LE(b.blocks[0].second.size(), 4081u);
    EXPECT_EQ(text.substr(0, 13), "StreamTitle='");
    EXPECT_EQ(text.substr(text.size() - 2), "';");
    const std::string inner = text.substr(13, text.size() - 15);
    EXPECT_EQ(inner, title.substr(0, inner.size())) << "cut inside a character";
    EXPECT_EQ(inner.size() % 3, 0u);
    for (size_t i = 1; i < b.blocks.size(); ++i) EXPECT_EQ(b.blocks[i].second, std::string(1, '\0'));
    gOptions.setOption("metainterval", "8192");
}

TEST(corvane1ClientLive, introOnceThenStreamWithEmptyTitleBlocks)
{
    gOptions.setOption("metainterval", "256");
    liveStream live;
    const std::string intro = randomBytes(1000, 3);
    live.stream()->getIntroFile().replaceData(std::vector<uint8_t>(intro.begin(), intro.end()), 16377, 0x7000);
    const std::string audio = randomBytes(2000, 4);
    live.write(audio);

    for (int player = 0; player < 2; ++player) {
        const int fd = live.listen(live.path(), {{"icy-metadata", "1"}});
        ASSERT_EQ(testSupport::recvHeaders(fd), expectedHeader("Test FM", true, 256));
        const size_t total = intro.size() + audio.size();
        // One 17-byte block with the empty title, then single zero bytes.
        const std::string body = readBytes(fd, total + 17 + (total / 256 - 1), 1500);
        const icyBody b = splitBody(body, 256);
        EXPECT_EQ(b.audio, intro + audio) << "intro once, then the ring from its start";
        ASSERT_GE(b.blocks.size(), 3u);
        EXPECT_EQ(blockText(b.blocks[0].second), "StreamTitle='';");
        EXPECT_EQ(b.blocks[0].second.size(), 17u);
        for (size_t i = 1; i < b.blocks.size(); ++i) EXPECT_EQ(b.blocks[i].second.size(), 1u) << i;
    }
    gOptions.setOption("metainterval", "8192");
}

TEST(corvane1ClientLive, backupRepeatsWhileNoSourceThenStreamResumes)
{
    liveStream live;
    const std::string backup = randomBytes(700, 5);
    live.stream()->getBackupFile().replaceData(std::vector<uint8_t>(backup.begin(), backup.end()), 16377, 0x7000);
    const std::string audio = randomBytes(500, 6);
    live.write(audio);
    const int fd = live.listen(live.path());
    ASSERT_EQ(testSupport::recvHeaders(fd), expectedHeader("Test FM", false));
    EXPECT_EQ(readBytes(fd, audio.size()), audio);

    live.sourceLeaves();
    EXPECT_EQ(readBytes(fd, backup.size() * 4), backup + backup + backup + backup);

    live.sourceReturns();
    const std::string fresh = randomBytes(5000, 8);
    live.write(fresh);
    std::string got;
    for (int i = 0; i < 200 && got.find(fresh) == std::string::npos; ++i) got += readBytes(fd, 1 << 20, 100);
    EXPECT_NE(got.find(fresh), std::string::npos) << "the stream's audio did not come back";
}

TEST(corvane1ClientLive, refusals)
{
    liveStream live(streamData::headerMap_t{}, 1);
    {
        const int fd = live.listen("/stream/999/");
        EXPECT_EQ(readBytes(fd, 4096), withVersion(k401));
    }
    const int first = live.listen(live.path());
    EXPECT_EQ(testSupport::recvHeaders(first), expectedHeader("Test FM", false));
    const int second = live.listen(live.path());
    EXPECT_EQ(readBytes(second, 4096), withVersion(k503)) << "the stream's own limit is 1";
    EXPECT_EQ(live.currentListeners(), 1u);
}

TEST(corvane1ClientLive, kickedListenerEndsAndLeavesTheStatistics)
{
    liveStream live;
    const int fd = live.listen(live.path());
    ASSERT_EQ(testSupport::recvHeaders(fd), expectedHeader("Test FM", false));
    std::vector<stats::clientData> clients;
    stats::getClientData(live.id(), clients);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_TRUE(stats::kickClient(live.id(), clients[0].kickId()));
    live.write("x"); // wakes the listener
    EXPECT_TRUE(closedWithin(fd, 3000));
    for (int i = 0; i < 50 && live.currentListeners() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(live.currentListeners(), 0u);
}

TEST(corvane1ClientLive, kickedListenerEndsWhileItsPlayerReadsNothing)
{
    // No send limit, and a player that stopped reading: nothing but the
    // kick, which wakes the listener, ends its wait for a writable socket.
    gOptions.setOption("autodumpsourcetime", "0");
    liveStream live;
    const int fd = live.listen(live.path());
    ASSERT_EQ(testSupport::recvHeaders(fd), expectedHeader("Test FM", false));
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1500)) {
        live.write(std::string(16384, 'a'));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<stats::clientData> clients;
    stats::getClientData(live.id(), clients);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_TRUE(stats::kickClient(live.id(), clients[0].kickId()));
    for (int i = 0; i < 150 && live.currentListeners() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(live.currentListeners(), 0u);
    gOptions.setOption("autodumpsourcetime", "30");
}

// Byte p of an endless source: the 32-bit counter p / 4, little-endian, so
// any loss, repeat or reorder shows at the first byte it touches.
char counterByte(uint64_t p) { return static_cast<char>(((p / 4) >> (8 * (p % 4))) & 0xFF); }

std::string counterBytes(uint64_t from, size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = counterByte(from + i);
    return s;
}

TEST(corvane1ClientLive, stalledListenerIsDroppedWithoutDisturbingOthers)
{
    gOptions.setOption("autodumpsourcetime", "2");
    liveStream live;
    const int stalled = live.listen(live.path());
    const int reader = live.listen(live.path());
    ASSERT_EQ(testSupport::recvHeaders(stalled), expectedHeader("Test FM", false)); // and no more from it
    ASSERT_EQ(testSupport::recvHeaders(reader), expectedHeader("Test FM", false));
    EXPECT_EQ(live.currentListeners(), 2u);

    // Far more than the ring and the socket buffers hold, for longer than
    // the send limit, at a pace the reading player keeps up with.
    uint64_t written = 0, got = 0;
    bool intact = true;
    const auto t0 = std::chrono::steady_clock::now();
    char buf[65536];
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(4500)) {
        if (written < got + (256 << 10)) {
            live.write(counterBytes(written, 16384));
            written += 16384;
        }
        pollfd p{reader, POLLIN, 0};
        if (::poll(&p, 1, 1) != 1) continue;
        const ssize_t n = ::recv(reader, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0) << "the reading player was dropped";
        for (ssize_t i = 0; i < n && intact; ++i) intact = buf[i] == counterByte(got + i);
        got += static_cast<uint64_t>(n);
    }
    EXPECT_TRUE(intact) << "the reading player lost or repeated audio";
    EXPECT_GT(got, uint64_t(4) << 20);
    EXPECT_EQ(live.currentListeners(), 1u) << "the stalled player was not dropped";
    gOptions.setOption("autodumpsourcetime", "30");
}

// Many players on one stream, each reading every byte the source sends.
void manyPlayersEachGetEveryByte(const std::vector<int> &fds, const std::string &sent,
                                 const std::function<void(size_t)> &writeUpTo, int seconds)
{
    std::vector<std::string> got(fds.size());
    std::vector<pollfd> polls(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) polls[i] = pollfd{fds[i], POLLIN, 0};
    const auto t0 = std::chrono::steady_clock::now();
    const auto deadline = t0 + std::chrono::seconds(seconds);
    size_t written = 0;
    char buf[65536];
    size_t done = 0;
    while (done < fds.size() && std::chrono::steady_clock::now() < deadline) {
        // Keep the source ahead of the slowest player by less than the ring.
        size_t slowest = sent.size();
        for (const std::string &g : got) slowest = std::min(slowest, g.size());
        if (written < sent.size() && written < slowest + (128 << 10)) {
            written = std::min(sent.size(), written + 8192);
            writeUpTo(written);
        }
        if (::poll(polls.data(), polls.size(), 5) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(fds[i], buf, sizeof(buf), 0);
            if (n <= 0) {
                polls[i].fd = -1;
                continue;
            }
            got[i].append(buf, static_cast<size_t>(n));
            if (got[i].size() >= sent.size() && polls[i].fd >= 0) {
                polls[i].fd = -1;
                ++done;
            }
        }
    }
    size_t complete = 0;
    for (size_t i = 0; i < fds.size(); ++i)
        if (got[i] == sent) ++complete;
    EXPECT_EQ(complete, fds.size()) << "players that received every byte exactly once";
}

TEST(corvane1ClientLive, fiveHundredPlayersOnOneStream)
{
    gOptions.setOption("maxuser", "1000");
    liveStream live;
    std::vector<int> fds;
    for (int i = 0; i < 500; ++i) fds.push_back(live.listen(live.path()));
    const std::string header = expectedHeader("Test FM", false);
    for (int fd : fds) ASSERT_EQ(testSupport::recvHeaders(fd, 5000), header);
    EXPECT_EQ(live.currentListeners(), 500u);
    const std::string sent = randomBytes(400000, 11);
    size_t at = 0;
    manyPlayersEachGetEveryByte(fds, sent,
                                [&](size_t upTo) {
                                    live.write(sent.substr(at, upTo - at));
                                    at = upTo;
                                },
                                12);
    gOptions.setOption("maxuser", "32");
}

// ------------------------------------------------------------ real binary

// What the legacy encoder of the real-server tests announces.
const char kLoopHeaders[] = "icy-name:Loop FM\r\nicy-genre:Test\r\nicy-url:http://127.0.0.1/\r\n"
                            "icy-br:128\r\ncontent-type:audio/mpeg\r\n";

const char *const kNotRouted = "the server did not answer the player as an ICY stream";

std::string realHeader(bool metaint)
{
    return withVersion(kIcyOkLines) +
           "icy-name:Loop FM\r\nicy-genre:Test\r\nicy-url:http://127.0.0.1/\r\ncontent-type:audio/mpeg\r\n"
           "icy-pub:0\r\n" +
           (metaint ? "icy-metaint:8192\r\n" : "") + "icy-br:128\r\n\r\n";
}

TEST(corvane1ClientServer, headersAudioAndRefusals)
{
    testSupport::loopbackServer server("maxuser=2\n");
    ASSERT_TRUE(server.up()) << server.log();
    const int src = server.legacySource(kLoopHeaders);
    ASSERT_GE(src, 0);

    // No source on stream 2.
    {
        const int fd = server.player("/stream/2/");
        const std::string reply = readBytes(fd, 4096, 3000);
        ASSERT_EQ(reply.compare(0, 3, "ICY"), 0) << kNotRouted << "; got [" << reply << "]";
        EXPECT_EQ(reply, withVersion(k401));
    }

    // The source has sent nothing yet: a player starts at the beginning.
    int withMeta = -1;
    const std::string h1 = server.firstHeader("/stream/1/", "Icy-MetaData:1\r\nUser-Agent:test\r\n", withMeta);
    ASSERT_EQ(h1, realHeader(true));
    const int plain = server.player("/stream/1/");
    ASSERT_EQ(testSupport::recvHeaders(plain), realHeader(false));

    // maxuser=2: the third is refused.
    const int third = server.player("/stream/1/");
    EXPECT_EQ(readBytes(third, 4096, 3000), withVersion(k503));

    const std::string sent = randomBytes(100000, 21);
    for (size_t i = 0; i < sent.size(); i += 5000) {
        testSupport::sendAll(src, sent.substr(i, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(readBytes(plain, sent.size()), sent);
    // The source sent no title: every block is the single zero byte.
    const std::string body = readBytes(withMeta, sent.size() + sent.size() / 8192);
    const icyBody b = splitBody(body, 8192);
    EXPECT_TRUE(b.audio == sent) << b.audio.size();
    EXPECT_EQ(b.blocks.size(), sent.size() / 8192);
    EXPECT_EQ(body.size(), sent.size() + sent.size() / 8192);

    // Leaving writes the access line and the close line; the listener
    // finds out at its next send.
    ::shutdown(withMeta, SHUT_RDWR);
    bool logged = false;
    for (int i = 0; i < 100 && !logged; ++i) {
        testSupport::sendAll(src, randomBytes(1000, 22 + i));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        logged = testSupport::readFile(server.file("w3c.log")).find(" /stream?title=Unknown 200 test 10") !=
                 std::string::npos;
    }
    EXPECT_TRUE(logged) << testSupport::readFile(server.file("w3c.log"));
    EXPECT_NE(server.log().find("Corvane 1 client connection closed ("), std::string::npos);
}

TEST(corvane1ClientServer, streamMaxUserLimitsOneStream)
{
    testSupport::loopbackServer server("maxuser=10\nstreamid_1=1\nstreammaxuser_1=1\n");
    ASSERT_TRUE(server.up()) << server.log();
    ASSERT_GE(server.legacySource(kLoopHeaders), 0);
    int first = -1;
    const std::string h = server.firstHeader("/stream/1/", "", first);
    ASSERT_EQ(h.compare(0, 3, "ICY"), 0) << kNotRouted << "; got [" << h << "]";
    ASSERT_EQ(h, realHeader(false));
    const int second = server.player("/stream/1/");
    EXPECT_EQ(readBytes(second, 4096, 3000), withVersion(k503));
}

TEST(corvane1ClientServer, reservedAddressDisplacesAnUnreservedListener)
{
    testSupport::tempDir lists;
    testSupport::writeFile(lists.file("reserved.rip"), "127.0.0.2\n");
    testSupport::loopbackServer server("maxuser=1\nripfile=" + lists.file("reserved.rip") + "\n");
    ASSERT_TRUE(server.up()) << server.log();
    const int src = server.legacySource(kLoopHeaders);
    ASSERT_GE(src, 0);
    // A path outside /stream/ plays stream 1 and looks in the global list.
    int ordinary = -1;
    const std::string h = server.firstHeader("/live.mp3", "", ordinary);
    ASSERT_EQ(h.compare(0, 3, "ICY"), 0) << kNotRouted << "; got [" << h << "]";
    ASSERT_EQ(h, realHeader(false));

    const int reserved = server.player("/live.mp3", "", "127.0.0.2");
    ASSERT_GE(reserved, 0);
    ASSERT_EQ(testSupport::recvHeaders(reserved), realHeader(false)) << "the reserved player was not let in";
    // The displaced player ends at its next time slice; audio wakes it.
    const std::string audio = randomBytes(2000, 41);
    testSupport::sendAll(src, audio);
    EXPECT_TRUE(closedWithin(ordinary, 5000)) << "the unreserved player was not displaced";
    EXPECT_EQ(readBytes(reserved, audio.size()), audio);
    EXPECT_TRUE(server.logHas(" kicked"));

    // The server is full again for anyone not reserved.
    const int late = server.player("/live.mp3", "", "127.0.0.3");
    ASSERT_GE(late, 0);
    EXPECT_EQ(readBytes(late, 4096, 3000), withVersion(k503));
}

TEST(corvane1ClientServer, relayAgentsSeeAPrivateStreamWithoutPublicRelaying)
{
    testSupport::loopbackServer::options o;
    o.extra = "publicserver=always\nyp2=0\nallowpublicrelay=0\nstreamid_1=1\n";
    // A directory that answers: the public stream is listed, and taken off
    // again at the stop without the ten seconds of retries.
    o.directory = yp1Accepts;
    testSupport::loopbackServer server(o);
    ASSERT_TRUE(server.up()) << server.log();
    ASSERT_GE(server.legacySource(kLoopHeaders), 0);
    int fd = -1;
    const std::string h = server.firstHeader("/stream/1/", "User-Agent:WinPlayer\r\n", fd);
    ASSERT_EQ(h.compare(0, 3, "ICY"), 0) << kNotRouted << "; got [" << h << "]";
    EXPECT_NE(h.find("\r\nicy-pub:1\r\n"), std::string::npos) << h;
    const int relay = server.player("/stream/1/", "User-Agent:Corvane/Relay\r\n");
    const std::string relayHeader = testSupport::recvHeaders(relay);
    EXPECT_NE(relayHeader.find("\r\nicy-pub:0\r\n"), std::string::npos) << relayHeader;
}

TEST(corvane1ClientServer, introOnceAndBackupWhileNoSource)
{
    testSupport::tempDir files;
    const std::string intro = randomBytes(3000, 31), backup = randomBytes(2000, 32);
    testSupport::writeFile(files.file("intro.mp3"), intro);
    testSupport::writeFile(files.file("backup.mp3"), backup);
    testSupport::loopbackServer server("introfile=" + files.file("intro.mp3") + "\nbackupfile=" + files.file("backup.mp3") + "\n");
    ASSERT_TRUE(server.up()) << server.log();
    const int src = server.legacySource(kLoopHeaders);
    ASSERT_GE(src, 0);
    int fd = -1;
    const std::string h = server.firstHeader("/stream/1/", "", fd);
    ASSERT_EQ(h.compare(0, 3, "ICY"), 0) << kNotRouted << "; got [" << h << "]";
    ASSERT_EQ(h, realHeader(false));
    const std::string audio = randomBytes(4000, 33);
    testSupport::sendAll(src, audio);
    EXPECT_EQ(readBytes(fd, intro.size() + audio.size()), intro + audio);
    ::shutdown(src, SHUT_RDWR);
    EXPECT_EQ(readBytes(fd, backup.size() * 3), backup + backup + backup);
}

// A player that reads as fast as it can gets the backup at the stream's
// rate (icy-br 128: 16,000 bytes a second) and a couple of seconds ahead,
// not as fast as loopback carries it.
TEST(corvane1ClientServer, theBackupGoesAtTheStreamsRate)
{
    testSupport::tempDir files;
    testSupport::writeFile(files.file("backup.mp3"), randomBytes(20000, 34));
    testSupport::loopbackServer server("backupfile=" + files.file("backup.mp3") + "\n");
    ASSERT_TRUE(server.up()) << server.log();
    const int src = server.legacySource(kLoopHeaders);
    ASSERT_GE(src, 0);
    int fd = -1;
    const std::string h = server.firstHeader("/stream/1/", "", fd);
    ASSERT_EQ(h, realHeader(false));
    const std::string audio = randomBytes(4000, 35);
    testSupport::sendAll(src, audio);
    ASSERT_EQ(readBytes(fd, audio.size()), audio);
    ::shutdown(src, SHUT_RDWR);

    const auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
        got += readBytes(fd, 1 << 20, 200).size();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(got, 16000u) << "the backup should keep playing";
    // Its rate and lead, with room for a slow test machine to spare.
    EXPECT_LE(static_cast<double>(got), 16000.0 * (seconds + 2) * 1.5) << got << " bytes in " << seconds << " s";
}

TEST(corvane1ClientServer, realPlayers)
{
    testSupport::loopbackServer server("");
    ASSERT_TRUE(server.up()) << server.log();
    const int src = server.legacySource(kLoopHeaders);
    ASSERT_GE(src, 0);
    int probe = -1;
    const std::string h = server.firstHeader("/stream/1/", "", probe);
    ASSERT_EQ(h.compare(0, 3, "ICY"), 0) << kNotRouted << "; got [" << h << "]";

    // Feed a steady stream of real (silent) MP3 frames while the players
    // run: MPEG-1 layer III, 128 kbit/s, 44.1 kHz, 417 bytes each.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        std::string frame = std::string("\xFF\xFB\x90\x64", 4) + std::string(413, '\0');
        std::string chunk;
        for (int i = 0; i < 10; ++i) chunk += frame;
        while (!stop) {
            testSupport::sendAll(src, chunk);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The legacy protocol has no titles: the administration interface
    // gives the stream one.
    const int admin = server.player("/admin.cgi?pass=Hunter2&mode=updinfo&song=Loop%20Song");
    ASSERT_GE(admin, 0);
    readBytes(admin, 4096, 1000);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/stream/1/";
    const std::string out = server.file("curl.out");
    const std::string curl =
        "curl --http0.9 -s -m 2 -H 'Icy-MetaData: 1' -o " + out + " " + url + " >/dev/null 2>&1";
    if (std::system("command -v curl >/dev/null 2>&1") == 0) {
        (void)std::system(curl.c_str());
        const std::string got = testSupport::readFile(out);
        EXPECT_EQ(got.compare(0, 10, "ICY 200 OK"), 0) << got.substr(0, 40);
        EXPECT_GT(got.size(), 4000u);
        EXPECT_NE(got.find("StreamTitle='Loop Song';"), std::string::npos) << "no title block with the title";
    }
    const bool haveFfmpeg = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
    if (haveFfmpeg) {
        const std::string log = server.file("ffmpeg.log");
        const std::string ff = "ffmpeg -nostdin -v error -i " + url + " -t 3 -f null - >" + log + " 2>&1";
        EXPECT_EQ(std::system(ff.c_str()), 0) << ff << "\n" << testSupport::readFile(log);
    }
    stop = true;
    feeder.join();
    if (!haveFfmpeg) GTEST_SKIP() << "ffmpeg is not installed; curl checked only";
}

TEST(corvane1ClientServer, fiveHundredPlayers)
{
    testSupport::loopbackServer server("maxuser=1000\ncpucount=4\n");
    ASSERT_TRUE(server.up()) << server.log();
    const int src = server.legacySource(kLoopHeaders);
    ASSERT_GE(src, 0);
    int probe = -1;
    const std::string h = server.firstHeader("/stream/1/", "", probe);
    ASSERT_EQ(h.compare(0, 3, "ICY"), 0) << kNotRouted << "; got [" << h << "]";
    ::close(probe);

    // The listening socket's backlog is small: connect a few at a time.
    std::vector<int> fds;
    for (int i = 0; i < 500; ++i) {
        const int fd = server.player("/stream/1/");
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        if (fds.size() % 4 == 0) {
            for (size_t j = fds.size() - 4; j < fds.size(); ++j)
                ASSERT_EQ(testSupport::recvHeaders(fds[j], 5000), realHeader(false)) << j;
        }
    }
    const std::string sent = randomBytes(300000, 51);
    size_t at = 0;
    manyPlayersEachGetEveryByte(fds, sent,
                                [&](size_t upTo) {
                                    testSupport::sendAll(src, sent.substr(at, upTo - at));
                                    at = upTo;
                                },
                                12);
}

// ------------------------------------------------------------ the live edge
// A player that keeps up is sent what the source wrote in gathered runs,
// half a second apart at most. What that must not change: every byte and
// every title block where it belongs, a new player's start and the first
// bytes of a returning source sent at once, a kick obeyed within a second.

// Players of the real server, read as the source feeds them.
class playerSet {
public:
    void add(int fd) { m_players.push_back({fd, std::string(), false}); }
    // Reads what arrives for `ms`.
    void pump(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[65536];
        for (;;) {
            std::vector<pollfd> fds;
            for (const player &p : m_players) fds.push_back({p.closed ? -1 : p.fd, POLLIN, 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (::poll(fds.data(), fds.size(), left.count() > 0 ? static_cast<int>(left.count()) : 0) > 0) {
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (!fds[i].revents) continue;
                    const ssize_t n = ::recv(m_players[i].fd, buf, sizeof(buf), 0);
                    if (n <= 0) m_players[i].closed = true;
                    else m_players[i].got.append(buf, static_cast<size_t>(n));
                }
            }
            if (left.count() <= 0) return;
        }
    }
    const std::string &got(size_t i) const { return m_players[i].got; }
    bool closed(size_t i) const { return m_players[i].closed; }

private:
    struct player {
        int fd;
        std::string got;
        bool closed;
    };
    std::vector<player> m_players;
};

std::string percentEncoded(const std::string &text)
{
    std::string out;
    for (char c : text) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

TEST(corvane1ClientServer, caughtUpPlayersGetEveryByteAndEachTitleInItsBlock)
{
    testSupport::loopbackServer server("metainterval=1000\n");
    ASSERT_SERVER_UP(server);
    const int src = server.legacySource(kLoopHeaders);
    ASSERT_GE(src, 0);
    int withTitles = -1;
    const std::string h = server.firstHeader("/stream/1/", "Icy-MetaData:1\r\n", withTitles);
    ASSERT_NE(h.find("\r\nicy-metaint:1000\r\n"), std::string::npos) << kNotRouted << "; got [" << h << "]";
    const int plain = server.player("/stream/1/");
    ASSERT_EQ(testSupport::recvHeaders(plain), realHeader(false));
    playerSet players;
    players.add(withTitles);
    players.add(plain);

    // An encoder's pace, 1600 bytes every 100 ms, with a new title every
    // 0.8 s. A change is in force from where the server's ring was when it
    // came: past what the player had been sent, not past what was sent.
    struct change {
        std::string title;
        size_t received, sent;
    };
    std::vector<change> changes;
    std::string sent;
    for (int piece = 0; piece < 40; ++piece) {
        if (piece % 8 == 4) {
            const std::string title = "Song " + std::to_string(piece / 8);
            changes.push_back({title, splitBody(players.got(0), 1000).audio.size(), sent.size()});
            server.admin("pass=Hunter2&mode=updinfo&song=" + percentEncoded(title));
        }
        const std::string bytes = counterBytes(sent.size(), 1600);
        ASSERT_TRUE(testSupport::sendAll(src, bytes));
        sent += bytes;
        players.pump(100);
    }
    // Each player may still be gathering its last half second.
    for (int i = 0; i < 50 && (splitBody(players.got(0), 1000).audio.size() < sent.size() ||
                               players.got(1).size() < sent.size());
         ++i)
        players.pump(100);

    EXPECT_TRUE(players.got(1) == sent) << players.got(1).size() << " of " << sent.size() << " bytes";
    const icyBody b = splitBody(players.got(0), 1000);
    ASSERT_EQ(b.audio.size(), sent.size());
    EXPECT_TRUE(b.audio == sent);
    // A block after every 1000 bytes that the source went past.
    ASSERT_EQ(b.blocks.size(), (sent.size() - 1) / 1000);
    std::vector<std::pair<size_t, std::string>> titled;
    for (size_t k = 0; k < b.blocks.size(); ++k) {
        EXPECT_EQ(b.blocks[k].first, 1000 * (k + 1));
        if (b.blocks[k].second.size() > 1) titled.emplace_back(b.blocks[k].first, blockText(b.blocks[k].second));
        else EXPECT_EQ(b.blocks[k].second, std::string(1, '\0'));
    }
    ASSERT_EQ(titled.size(), changes.size());
    const auto nextBlock = [](size_t offset) { return (offset + 999) / 1000 * 1000; };
    for (size_t k = 0; k < changes.size(); ++k) {
        EXPECT_EQ(titled[k].second, "StreamTitle='" + changes[k].title + "';");
        EXPECT_GE(titled[k].first, std::max<size_t>(nextBlock(changes[k].received), 1000)) << changes[k].title;
        EXPECT_LE(titled[k].first, nextBlock(changes[k].sent)) << changes[k].title;
    }
}

// How long from `since` until the player has `want` more bytes than
// `had`; -1 when they did not come within five seconds.
int millisecondsUntil(playerSet &players, size_t i, size_t want, std::chrono::steady_clock::time_point since)
{
    const size_t had = players.got(i).size();
    while (players.got(i).size() < had + want) {
        if (std::chrono::steady_clock::now() - since > std::chrono::seconds(5)) return -1;
        players.pump(1);
    }
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

TEST(corvane1ClientServer, aNewPlayersStartAndTheFirstBytesOfAReturningSourceGoAtOnce)
{
    testSupport::loopbackServer server("");
    ASSERT_SERVER_UP(server);
    int src = server.legacySource(kLoopHeaders);
    ASSERT_GE(src, 0);
    int first = -1;
    ASSERT_EQ(server.firstHeader("/stream/1/", "", first), realHeader(false));
    const std::string start = randomBytes(20000, 61);
    ASSERT_TRUE(testSupport::sendAll(src, start));
    ASSERT_EQ(readBytes(first, start.size()), start);

    // The source is quiet from now on: a start that waited for more, or
    // for the half second a listener may gather, would show. Two of three,
    // so that one slow moment of a busy machine does not count.
    playerSet players;
    int quickStarts = 0;
    for (int i = 0; i < 3; ++i) {
        const int fd = server.player("/stream/1/");
        ASSERT_EQ(testSupport::recvHeaders(fd), realHeader(false));
        const auto t0 = std::chrono::steady_clock::now();
        players.add(fd);
        const int ms = millisecondsUntil(players, i, start.size(), t0);
        ASSERT_GE(ms, 0) << "player " << i << " did not get the start";
        EXPECT_TRUE(players.got(i) == start);
        if (ms < 300) ++quickStarts;
    }
    EXPECT_GE(quickStarts, 2) << "a new player's start waited";

    // The source goes while the players gather its steady writes (the
    // last one not sent yet), and comes back within the time they would
    // still gather: its first bytes go at once too.
    int quickReturns = 0;
    for (int round = 0; round < 3; ++round) {
        for (int piece = 0; piece < 7; ++piece) {
            ASSERT_TRUE(testSupport::sendAll(src, randomBytes(1600, 80 + piece)));
            if (piece < 6) players.pump(100);
        }
        server.hangUp(src);
        players.pump(100); // the players learn that the source left
        src = server.legacySource(kLoopHeaders);
        ASSERT_GE(src, 0) << server.log();
        const std::string bytes = randomBytes(1000, 70 + round);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(testSupport::sendAll(src, bytes));
        const int ms = millisecondsUntil(players, 0, bytes.size(), t0);
        ASSERT_GE(ms, 0) << "round " << round << ": the returning source's bytes did not come";
        EXPECT_EQ(players.got(0).substr(players.got(0).size() - bytes.size()), bytes);
        if (ms < 300) ++quickReturns;
    }
    EXPECT_GE(quickReturns, 2) << "the first bytes after the source came back waited";
}

TEST(corvane1ClientServer, aKickEndsAGatheringPlayerWithinASecond)
{
    testSupport::loopbackServer server("");
    ASSERT_SERVER_UP(server);
    const int src = server.legacySource(kLoopHeaders);
    ASSERT_GE(src, 0);
    int fd = -1;
    ASSERT_EQ(server.firstHeader("/stream/1/", "", fd), realHeader(false));
    playerSet players;
    players.add(fd);
    size_t sent = 0;
    const auto feed = [&](int ms) {
        for (int t = 0; t < ms; t += 100) {
            ASSERT_TRUE(testSupport::sendAll(src, counterBytes(sent, 1600)));
            sent += 1600;
            players.pump(100);
        }
    };
    feed(1000); // caught up, and gathering
    // Half a second of audio at most is gathered and not yet sent.
    ASSERT_GE(players.got(0).size() + 8000 + 1600, sent) << "the player did not keep up";
    const std::string list = server.admin("sid=1&pass=AdminPw&mode=viewxml&page=3");
    const size_t at = list.find("<UID>");
    ASSERT_NE(at, std::string::npos) << list;
    const std::string uid = list.substr(at + 5, list.find("</UID>", at) - at - 5);
    const auto kicked = std::chrono::steady_clock::now();
    server.admin("sid=1&pass=AdminPw&mode=kickdst&kickdst=" + uid);
    while (!players.closed(0) && std::chrono::steady_clock::now() - kicked < std::chrono::seconds(3)) feed(100);
    ASSERT_TRUE(players.closed(0)) << "the kicked player is still served";
    EXPECT_LT(std::chrono::steady_clock::now() - kicked, std::chrono::milliseconds(1500));
}

TEST(corvane1ClientLive, aOneSecondSendLimitNeverDropsAPlayerThatGetsAudio)
{
    // The limit is in whole seconds of the clock, and a gathering player
    // holds audio back for half of one: the limit must count only waits
    // with nothing to send and sends that could not go.
    gOptions.setOption("autodumpsourcetime", "1");
    liveStream live;
    const int fd = live.listen(live.path());
    ASSERT_EQ(testSupport::recvHeaders(fd), expectedHeader("Test FM", false));
    std::string got;
    uint64_t written = 0;
    char buf[65536];
    for (int piece = 0; piece < 50; ++piece) {
        live.write(counterBytes(written, 1600));
        written += 1600;
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < next) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5) != 1) continue;
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            ASSERT_GT(n, 0) << "dropped after " << piece + 1 << " pieces";
            got.append(buf, static_cast<size_t>(n));
        }
    }
    EXPECT_TRUE(got == counterBytes(0, got.size()));
    EXPECT_GE(got.size() + 8192, written) << "the player did not keep up";
    gOptions.setOption("autodumpsourcetime", "30");
}

} // namespace
