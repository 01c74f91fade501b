// Real RTMP players against the real vn_dore2 binary, started in examples/
// as scripts/run-server.sh starts it, so the shipped test file is the one
// played: rtmpdump must save every piece of it in order, and ffmpeg must
// take it in and write it out again, both with timestamps that advance with
// the audio. scripts/deps.sh installs both.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/testSupport.h"

namespace {

const size_t kPiece = 1022;
// 1024 samples per frame at 8 kHz: every piece of the shipped file is one
// frame.
const uint32_t kFrameMs = 128;

struct flvTag {
    uint32_t timestamp;
    std::string data;
};

// The audio tags of an FLV file; empty when it is no FLV file.
std::vector<flvTag> audioTags(const std::string &flv)
{
    std::vector<flvTag> tags;
    if (flv.compare(0, 3, "FLV") != 0 || flv.size() < 13) return tags;
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(flv[i])); };
    size_t pos = 13;
    while (pos + 11 <= flv.size()) {
        const uint32_t size = (byte(pos + 1) << 16) | (byte(pos + 2) << 8) | byte(pos + 3);
        const uint32_t timestamp =
            (byte(pos + 7) << 24) | (byte(pos + 4) << 16) | (byte(pos + 5) << 8) | byte(pos + 6);
        if (pos + 11 + size > flv.size()) break;
        if (byte(pos) == 8) tags.push_back({timestamp, flv.substr(pos + 11, size)});
        pos += 11 + size + 4;
    }
    return tags;
}

// The real server run in examples/, where the shipped test file is.
testSupport::loopbackServer::options examplesServer()
{
    testSupport::loopbackServer::options o;
    o.workDir = std::string(VN_SOURCE_DIR) + "/examples";
    return o;
}

std::string rtmpUrl(const testSupport::loopbackServer &server)
{
    return "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/app/stream";
}

// Runs a player with its output in the server's folder; the exit status.
int runPlayer(const testSupport::loopbackServer &server, const std::string &command, std::string &output)
{
    const std::string log = server.file("player.log");
    const int status = std::system(("timeout 30 " + command + " >" + log + " 2>&1").c_str());
    output = testSupport::readFile(log);
    return status;
}

std::string shippedFile()
{
    return testSupport::readFile(std::string(VN_SOURCE_DIR) + "/examples/rtmp_test.aac");
}

} // namespace

TEST(rtmpPlayersE2E, shippedTestFileIsAShortToneOfWholePieces)
{
    const std::string file = shippedFile();
    EXPECT_GT(file.size(), 10 * kPiece);
    EXPECT_LT(file.size(), 64u * 1024);
    EXPECT_EQ(file.size() % kPiece, 0u);
}

TEST(rtmpPlayersE2E, rtmpdumpSavesEveryPieceInOrder)
{
    NEED_PROGRAM("rtmpdump");
    testSupport::loopbackServer server(examplesServer());
    ASSERT_SERVER_UP(server);
    const std::string out = server.file("out.flv");
    std::string output;
    EXPECT_EQ(runPlayer(server, "rtmpdump -r " + rtmpUrl(server) + " -o " + out, output), 0) << output;
    EXPECT_NE(output.find("Download complete"), std::string::npos) << output;

    const std::string file = shippedFile();
    const std::vector<flvTag> tags = audioTags(testSupport::readFile(out));
    ASSERT_EQ(tags.size(), file.size() / kPiece) << output << server.log();
    for (size_t i = 0; i < tags.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tags[i].data, std::string("\xAF\x01", 2) + file.substr(i * kPiece, kPiece));
        EXPECT_EQ(tags[i].timestamp, i * kFrameMs);
    }
}

TEST(rtmpPlayersE2E, ffmpegReceivesTheTestFile)
{
    NEED_PROGRAM("ffmpeg");
    testSupport::loopbackServer server(examplesServer());
    ASSERT_SERVER_UP(server);
    const std::string out = server.file("out.flv");
    std::string output;
    EXPECT_EQ(runPlayer(server, "ffmpeg -nostdin -v error -i " + rtmpUrl(server) + " -c copy " + out, output), 0)
        << output << server.log();

    // ffmpeg writes the stream configuration first (AF 00) and then every
    // frame without its ADTS header.
    const std::string file = shippedFile();
    std::vector<flvTag> frames;
    bool configured = false;
    for (const flvTag &tag : audioTags(testSupport::readFile(out))) {
        if (tag.data.compare(0, 2, "\xAF\x01", 2) == 0)
            frames.push_back(tag);
        else if (frames.empty() && tag.data.size() > 2 && tag.data.compare(0, 2, "\xAF\x00", 2) == 0)
            configured = true;
    }
    EXPECT_TRUE(configured);
    ASSERT_EQ(frames.size(), file.size() / kPiece) << output << server.log();
    const size_t adtsHeader = 7;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].data.substr(2), file.substr(i * kPiece + adtsHeader, kPiece - adtsHeader));
        EXPECT_EQ(frames[i].timestamp, i * kFrameMs);
    }
}
