// Real RTMP players against the real vn_dore2 binary, started in examples/
// as scripts/run-server.sh starts it, so the shipped test file is the one
// played: rtmpdump must save every piece of it in order, and ffmpeg must
// take it in and write it out again, both with timestamps that advance with
// the audio. scripts/deps.sh installs both.

#include <gtest/gtest.h>

#include <algorithm>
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

// ---------------------------------------------------------------- a test file of one's own

namespace {

// The sizes of the ADTS frames of a file; empty when it is not ADTS.
std::vector<size_t> adtsFrameSizes(const std::string &file)
{
    std::vector<size_t> sizes;
    size_t pos = 0;
    auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(file[i])); };
    while (pos + 7 <= file.size()) {
        if (byte(pos) != 0xFF || (byte(pos + 1) & 0xF6) != 0xF0) return {};
        const size_t length = ((byte(pos + 3) & 3) << 11) | (byte(pos + 4) << 3) | (byte(pos + 5) >> 5);
        if (length < 7) return {};
        sizes.push_back(length);
        pos += length;
    }
    return pos == file.size() ? sizes : std::vector<size_t>();
}

// The script run on `from` into `to`; its exit status, with what it said.
int makeTestFile(const std::string &from, const std::string &to, const std::string &log, std::string &said)
{
    const int status = std::system(("python3 " + std::string(VN_SOURCE_DIR) + "/scripts/make-rtmp-test-file.py --from " +
                                    from + " " + to + " >" + log + " 2>&1")
                                       .c_str());
    said = testSupport::readFile(log);
    return status;
}

} // namespace

// An AAC file as any encoder makes it, 44.1 kHz stereo with frames of
// varying size, turned into a test file by the script: every frame is then
// one piece, and ffmpeg copies each whole, in order, with timestamps that
// follow the audio.
TEST(rtmpPlayersE2E, aFileFromAnyAacEncoderBecomesATestFileThatPlays)
{
    NEED_PROGRAM("ffmpeg");
    NEED_PROGRAM("python3");
    testSupport::loopbackServer server("");
    ASSERT_SERVER_UP(server);
    const std::string source = server.file("music.aac");
    const std::string make = "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=2 -ac 2 -ar 44100 "
                             "-c:a aac -b:a 128k " + source;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::vector<size_t> before = adtsFrameSizes(testSupport::readFile(source));
    ASSERT_FALSE(before.empty());
    ASSERT_NE(*std::min_element(before.begin(), before.end()), *std::max_element(before.begin(), before.end()))
        << "the encoder made frames of one size; the file shows nothing";

    std::string said;
    ASSERT_EQ(makeTestFile(source, server.file("rtmp_test.aac"), server.file("make.log"), said), 0) << said;
    const std::string file = testSupport::readFile(server.file("rtmp_test.aac"));
    EXPECT_EQ(adtsFrameSizes(file), std::vector<size_t>(before.size(), kPiece));

    const std::string out = server.file("out.flv");
    std::string output;
    EXPECT_EQ(runPlayer(server, "ffmpeg -nostdin -v error -i " + rtmpUrl(server) + " -c copy " + out, output), 0)
        << output << server.log();
    std::vector<flvTag> frames;
    for (const flvTag &tag : audioTags(testSupport::readFile(out)))
        if (tag.data.compare(0, 2, "\xAF\x01", 2) == 0) frames.push_back(tag);
    ASSERT_EQ(frames.size(), before.size()) << output << server.log();
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].data.substr(2), file.substr(i * kPiece + 7, kPiece - 7));
        // 1024 samples a frame at 44.1 kHz, in whole milliseconds.
        EXPECT_NEAR(static_cast<double>(frames[i].timestamp), i * 1024000.0 / 44100, 1.0);
    }
}

// What the script cannot turn into a test file it refuses, saying why and
// what to do, and writes nothing.
TEST(rtmpPlayersE2E, theScriptRefusesWhatItCannotPadAndSaysWhatToDo)
{
    NEED_PROGRAM("ffmpeg");
    NEED_PROGRAM("python3");
    testSupport::tempDir dir;
    // One ADTS frame (MPEG-4 AAC LC, 44.1 kHz, stereo, no CRC) of 1500 bytes.
    std::string tooLong("\xFF\xF1\x50\x80\x00\x00\xFC", 7);
    tooLong[3] = static_cast<char>(0x80 | (1500 >> 11));
    tooLong[4] = static_cast<char>((1500 >> 3) & 0xFF);
    tooLong[5] = static_cast<char>(((1500 & 7) << 5) | 0x1F);
    tooLong += std::string(1500 - 7, '\x11');
    testSupport::writeFile(dir.file("loud.aac"), tooLong);
    const std::string mp3 = dir.file("song.mp3");
    const std::string make = "ffmpeg -nostdin -v error -f lavfi -i sine=duration=1 -c:a libmp3lame " + mp3;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;

    const struct {
        std::string from;
        std::vector<std::string> said;
    } rows[] = {
        {dir.file("loud.aac"),
         {"frame 0 is 1500 bytes, longer than the 1022 bytes", "ffmpeg -i IN -c:a aac -b:a 96k smaller.aac"}},
        {mp3, {"holds no AAC audio", "Encode it to AAC first", "ffmpeg -i " + mp3 + " -c:a aac"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.from);
        std::string said;
        EXPECT_NE(makeTestFile(row.from, dir.file("out.aac"), dir.file("make.log"), said), 0) << said;
        for (const std::string &text : row.said) EXPECT_NE(said.find(text), std::string::npos) << said;
        EXPECT_FALSE(testSupport::fileExists(dir.file("out.aac")));
    }
}
