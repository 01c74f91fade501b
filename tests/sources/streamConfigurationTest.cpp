// The stream configuration record's text form and the framing of the Quavera
// text replies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/streamConfiguration.h"
#include "sources/quavTextMessage.h"

TEST(streamConfiguration, toStringListsEveryFieldInOrder)
{
    streamConfiguration c;
    EXPECT_EQ(c.toString(), "type=Quavera\nmimeType=\nmaxPayloadSize=16377\navgBitrate=0\nmaxBitrate=0\n"
                            "desiredBufferSize=0\nminimumBufferSize=0\nicyName=\nicyGenre=\nicyURL=\nicyPub=0");
    c.type = 2;
    c.mimeType = "audio/aacp";
    c.maxPayloadSize = 300;
    c.avgBitrate = 128000;
    c.maxBitrate = -1;
    c.desiredBufferSize = 5;
    c.minimumBufferSize = 6;
    c.icyName = "Name";
    c.icyGenre = "Jazz";
    c.icyURL = "http://x";
    c.icyPub = 1;
    EXPECT_EQ(c.toString(), "type=Corvane 2\nmimeType=audio/aacp\nmaxPayloadSize=300\navgBitrate=128000\n"
                            "maxBitrate=-1\ndesiredBufferSize=5\nminimumBufferSize=6\nicyName=Name\nicyGenre=Jazz\n"
                            "icyURL=http://x\nicyPub=1");
}

TEST(quavTextMessage, framesTextAndZeroByte)
{
    std::vector<uint8_t> buffer(64, 0xEE);
    size_t length = 0;
    formTextMessage("ACK:quince", 16377, 0x1009, buffer.data(), buffer.size(), length);
    const std::string expected("\x5A\x00\x10\x09\x00\x0B" "ACK:quince" "\x00\x00", 18);
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + length), expected);

    // Cut to the payload limit, then to the buffer; nothing fits in 6 bytes.
    formTextMessage("ABCDEFGH", 4, 0x1001, buffer.data(), buffer.size(), length);
    EXPECT_EQ(length, 11u);
    EXPECT_EQ(std::string(buffer.begin() + 6, buffer.begin() + 10), "ABCD");
    formTextMessage("ABCDEFGH", 16377, 0x1001, buffer.data(), 10, length);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(buffer[5], 3);
    formTextMessage("ABCDEFGH", 16377, 0x1001, buffer.data(), 6, length);
    EXPECT_EQ(length, 0u);
}
