/*
 * Checks how framed messages are built and how enciphered passwords are read back. The frame tests
 * feed patterned bytes to the form functions, then cut the output up again with parseFrames, which
 * relies on a frame being 6 bytes of header, the payload and one closing zero, 7 bytes more than
 * the payload. Long data is sent by passing the returned count of bytes left into the next call.
 * The cipher tests go the other way round: encipherPassword plays the sender with its own XTEA
 * code, and quavCipherDecode has to give the password back.
 */
#include "core/quavMessage.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct frame {
    uint16_t type;
    std::vector<uint8_t> payload;
};

// Splits a byte vector into frames, checking every byte the format fixes.
std::vector<frame> parseFrames(const std::vector<uint8_t> &bytes) {
    std::vector<frame> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        // EXPECT records a failure and carries on, so the break below is what keeps the header
        // reads inside the vector when fewer than 7 bytes are left. Frames found before that are
        // still returned.
        EXPECT_GE(bytes.size() - pos, 7u);
        if (bytes.size() - pos < 7) break;
        EXPECT_EQ(bytes[pos], 0x5A);
        EXPECT_EQ(bytes[pos + 1], 0x00);
        frame f;
        f.type = static_cast<uint16_t>(bytes[pos + 2] << 8 | bytes[pos + 3]);
        // The length is big-endian and counts the payload alone: 0x3F 0xF9 gives 16377, and the
        // frame then takes 16377 + 7 = 16384 bytes.
        size_t n = static_cast<size_t>(bytes[pos + 4] << 8 | bytes[pos + 5]);
        EXPECT_LE(pos + 7 + n, bytes.size());
        if (pos + 7 + n > bytes.size()) break;
        f.payload.assign(bytes.begin() + pos + 6, bytes.begin() + pos + 6 + n);
        EXPECT_EQ(bytes[pos + 6 + n], 0x00);
        out.push_back(f);
        pos += 7 + n;
    }
    return out;
}

// Neighbouring bytes differ by 7 modulo 256, and since 7 is odd the values repeat only after 256
// bytes. Data shifted by a distance that is not a multiple of 256 therefore shows up when it is
// compared with its source.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// The published XTEA encipher, written out here so the decipher is checked
// against an independent implementation rather than against itself.
void xteaEncipher(uint32_t v[2], const uint32_t k[4]) {
    uint32_t y = v[0], z = v[1], sum = 0;
    for (int i = 0; i < 32; ++i) {
        // The key word is picked from sum before the constant is added here, and from sum after it
        // below, so the order of these three lines is part of the cipher.
        y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + k[sum & 3]);
        sum += 0x9E3779B9u;
        z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + k[(sum >> 11) & 3]);
    }
    v[0] = y;
    v[1] = z;
}

// What a 2.1 source sends: the password, zero-padded to whole blocks,
// enciphered and written as lower-case hex.
std::string encipherPassword(const std::string &password, const std::string &key) {
    uint8_t kb[16] = {0};
    for (size_t i = 0; i < 16 && i < key.size(); ++i) kb[i] = static_cast<uint8_t>(key[i]);
    const uint32_t k[4] = {readBigEndian32(kb), readBigEndian32(kb + 4), readBigEndian32(kb + 8),
                           readBigEndian32(kb + 12)};
    std::string padded = password;
    while (padded.size() % 8) padded.push_back('\0');
    std::string hex;
    for (size_t i = 0; i < padded.size(); i += 8) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(padded.data() + i);
        uint32_t v[2] = {readBigEndian32(p), readBigEndian32(p + 4)};
        xteaEncipher(v, k);
        char buf[17];
        snprintf(buf, sizeof buf, "%08x%08x", v[0], v[1]);
        hex += buf;
    }
    return hex;
}

} // namespace

TEST(quavMessage, formMessageBuildsTheFrame) {
    std::vector<uint8_t> out = {0xAA};
    const uint8_t payload[] = {'2', '.', '1'};
    formMessage(payload, 3, 0x1009, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xAA, 0x5A, 0x00, 0x10, 0x09, 0x00, 0x03, 0x32, 0x2E, 0x31, 0x00}));

    out.clear();
    formMessage(nullptr, 0, 0x7000, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x5A, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00}));
}

TEST(quavMessage, formMessageLimitsThePayload) {
    // One byte more than a frame can hold, so the same data serves both sides of the limit: 16377
    // + 7 is exactly 0x4000, and 16378 is refused.
    std::vector<uint8_t> big = pattern(16378);
    std::vector<uint8_t> out;
    formMessage(big.data(), 16377, 0x7000, out);
    ASSERT_EQ(out.size(), 0x4000u);
    std::vector<frame> f = parseFrames(out);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, std::vector<uint8_t>(big.begin(), big.begin() + 16377));

    // Old content that has to survive the exception: a refused payload must leave no partial frame
    // behind.
    out.assign(3, 0x11);
    try {
        formMessage(big.data(), 16378, 0x7000, out);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "formMessage message payload 16378 is too big");
    }
    EXPECT_EQ(out, std::vector<uint8_t>(3, 0x11));
}

TEST(quavMessage, formDataMessageFillsAFixedBuffer) {
    std::vector<uint8_t> data = pattern(20000);
    std::vector<uint8_t> buffer(0x4000, 0xEE);
    // The return value is what did not fit: 20000 - 16377 = 3623. The buffer is exactly one full
    // frame long, so parseFrames can read it to the end without meeting leftover 0xEE bytes.
    EXPECT_EQ(formDataMessage(data.data(), data.size(), 16377, 0x7000, buffer.data(), buffer.size()), 3623u);
    std::vector<frame> f = parseFrames(buffer);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 0x7000);
    EXPECT_EQ(f[0].payload, std::vector<uint8_t>(data.begin(), data.begin() + 16377));

    // A smaller negotiated payload and a buffer smaller than a frame.
    EXPECT_EQ(formDataMessage(data.data(), 1000, 256, 0x8003, buffer.data(), buffer.size()), 744u);
    std::vector<uint8_t> small(100);
    EXPECT_EQ(formDataMessage(data.data(), 1000, 16377, 0x8003, small.data(), small.size()), 907u);
    EXPECT_EQ(parseFrames(small)[0].payload.size(), 93u);

    // All of a short remainder goes into one frame.
    EXPECT_EQ(formDataMessage(data.data(), 10, 16377, 0x7000, buffer.data(), buffer.size()), 0u);
}

TEST(quavMessage, formDataMessageNeverWritesPastTheBufferOrTheLengthField) {
    std::vector<uint8_t> data = pattern(70000);
    // With 7 bytes or fewer there is no room for even one payload byte, so nothing is consumed and
    // nothing is written, not even an empty frame. The vector is one byte longer than the limit
    // passed in, so a write just past the limit would show.
    for (size_t limit : {0, 1, 6, 7}) {
        std::vector<uint8_t> buffer(limit + 1, 0xEE);
        EXPECT_EQ(formDataMessage(data.data(), 500, 16377, 0x7000, buffer.data(), limit), 500u) << limit;
        EXPECT_EQ(buffer, std::vector<uint8_t>(limit + 1, 0xEE)) << limit;
    }
    std::vector<uint8_t> buffer(8, 0xEE);
    EXPECT_EQ(formDataMessage(data.data(), 500, 0, 0x7000, buffer.data(), 8), 500u);
    EXPECT_EQ(formDataMessage(data.data(), 500, 16377, 0x7000, buffer.data(), 8), 499u);

    // A payload limit and a buffer beyond what the 16-bit length can say:
    // the frame still stops at the format's maximum.
    std::vector<uint8_t> huge(70000, 0xEE);
    // Without the cap, 70000 - 7 = 69993 would not fit the 16-bit length, whose largest value is
    // 65535. The header must say 0x3FF9, which is 16377, and the byte at 0x4000, the first after
    // the frame, must stay 0xEE.
    EXPECT_EQ(formDataMessage(data.data(), 70000, 70000, 0x7000, huge.data(), huge.size()), 70000u - 16377u);
    EXPECT_EQ(huge[4], 0x3F);
    EXPECT_EQ(huge[5], 0xF9);
    EXPECT_EQ(huge[6 + 16377], 0x00);
    EXPECT_EQ(huge[0x4000], 0xEE);
}

TEST(quavMessage, formDataMessagesCutsIntoFrames) {
    std::vector<uint8_t> data = pattern(40000);
    std::vector<uint8_t> out;
    EXPECT_EQ(formDataMessages(data.data(), data.size(), 0, 0x7000, out), 40000u);
    EXPECT_TRUE(out.empty());

    for (size_t maxPayload : {size_t(16377), size_t(100000)}) {
        out.clear();
        size_t remaining = data.size();
        // The data pointer moves on by what has been taken, while out collects the frames. The
        // loop ends because a nonzero payload limit makes progress; a limit of 0 returns the count
        // unchanged and would keep it running for ever.
        while (remaining) {
            remaining = formDataMessages(data.data() + (data.size() - remaining), remaining, maxPayload, 0x8004, out);
        }
        std::vector<frame> f = parseFrames(out);
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0].payload.size(), 16377u);
        EXPECT_EQ(f[1].payload.size(), 16377u);
        EXPECT_EQ(f[2].payload.size(), 7246u);
        std::vector<uint8_t> joined;
        for (const frame &x : f) {
            EXPECT_EQ(x.type, 0x8004);
            joined.insert(joined.end(), x.payload.begin(), x.payload.end());
        }
        EXPECT_EQ(joined, data);
    }
}

TEST(quavMessage, formMetadataMessagesNumbersTheParts) {
    std::vector<uint8_t> data = pattern(1000);
    std::vector<uint8_t> out;
    // Six of the 256 payload bytes go to the part header, leaving 250 for data, so 1000 bytes make
    // exactly 4 parts.
    formMetadataMessages(data.data(), data.size(), 0x3902, 256, out, 7);
    std::vector<frame> f = parseFrames(out);
    ASSERT_EQ(f.size(), 4u);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < f.size(); ++i) {
        EXPECT_EQ(f[i].type, 0x3902);
        ASSERT_EQ(f[i].payload.size(), 256u);
        // The part header is three big-endian 16-bit numbers: the id passed in (7), the number of
        // parts (4) and the part's own number, which starts at 1.
        EXPECT_EQ(std::vector<uint8_t>(f[i].payload.begin(), f[i].payload.begin() + 6),
                  (std::vector<uint8_t>{0x00, 0x07, 0x00, 0x04, 0x00, static_cast<uint8_t>(i + 1)}));
        joined.insert(joined.end(), f[i].payload.begin() + 6, f[i].payload.end());
    }
    EXPECT_EQ(joined, data);

    out.clear();
    formMetadataMessages(data.data(), 251, 0x3901, 256, out, 1);
    f = parseFrames(out);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].payload.size(), 7u);
    EXPECT_EQ(f[1].payload[3], 2); // count

    // Nothing to send, or a payload limit that leaves no room for data: no
    // frames, and no endless loop.
    out.clear();
    formMetadataMessages(data.data(), 0, 0x3901, 256, out, 1);
    formMetadataMessages(data.data(), 10, 0x3901, 6, out, 1);
    formMetadataMessages(data.data(), 10, 0x3901, 0, out, 1);
    EXPECT_TRUE(out.empty());

    // A limit above the frame maximum still gives valid frames.
    std::vector<uint8_t> large = pattern(20000);
    formMetadataMessages(large.data(), large.size(), 0x3901, 60000, out, 2);
    f = parseFrames(out);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].payload.size(), 16377u);
}

TEST(quavMessage, bigEndianWords) {
    uint8_t b[4];
    writeBigEndian32(0x01020304u, b);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[3], 4);
    EXPECT_EQ(readBigEndian32(b), 0x01020304u);
    const uint8_t high[4] = {0xFF, 0x00, 0x00, 0x80};
    EXPECT_EQ(readBigEndian32(high), 0xFF000080u);
}

TEST(quavMessage, xteaDecipherMatchesThePublishedVector) {
    // Key 00010203 04050607 08090a0b 0c0d0e0f, plaintext "ABCDEFGH".
    const uint32_t key[4] = {0x00010203u, 0x04050607u, 0x08090A0Bu, 0x0C0D0E0Fu};
    uint32_t v[2] = {0x497DF3D0u, 0x72612CB5u};
    xteaDecipher(v, key, 32);
    EXPECT_EQ(v[0], 0x41424344u);
    EXPECT_EQ(v[1], 0x45464748u);

    uniString::utf8 keyText;
    // This key starts with a zero byte, so it has to be read by its length; stopping at the zero
    // would lose the other 15 bytes.
    for (unsigned char c = 0; c < 16; ++c) keyText.push_back(c);
    EXPECT_EQ(quavCipherDecode("497df3d072612cb5", keyText), "ABCDEFGH");
    EXPECT_EQ(quavCipherDecode("497DF3D072612CB5", keyText), "ABCDEFGH");
}

TEST(quavMessage, cipherDecodeRoundTrips) {
    struct row {
        std::string password;
        std::string key;
    };
    const row rows[] = {
        {"hello", "secretkey"},              // 5 letters, three zero bytes of padding
        {"exactly8", "0123456789abcdef"},    // one whole block
        {"a longer password!", "k"},         // three blocks, short key
        {"x", ""},                           // empty key: all-zero key
        {"pw", "0123456789abcdefIGNORED"},   // only 16 key bytes count
    };
    for (const row &r : rows) {
        const std::string hex = encipherPassword(r.password, r.key);
        EXPECT_EQ(quavCipherDecode(hex, r.key), r.password) << r.password;
    }
    EXPECT_EQ(encipherPassword("hello", "secretkey"), "905d2ebe54145cce");
    EXPECT_EQ(quavCipherDecode("", "k"), "");
}

TEST(quavMessage, cipherDecodeDropsWhatFollowsAZeroInAWord) {
    // "AB\0C" then "DEFG": the byte after the zero goes, the next word counts.
    const std::string hex = encipherPassword(std::string("AB\0CDEFG", 8), "key");
    EXPECT_EQ(quavCipherDecode(hex, "key"), "ABDEFG");
}

TEST(quavMessage, cipherDecodePadsShortHex) {
    const std::string block = encipherPassword("abcdefgh", "key");
    // 17 characters: the 17th starts a second block padded with "0".
    EXPECT_EQ(quavCipherDecode(block + "1", "key"),
              quavCipherDecode(block, "key") + quavCipherDecode("1000000000000000", "key"));
    // Malformed hex decodes to something fixed, without failing.
    EXPECT_EQ(quavCipherDecode("zz!!not hex at all", "key"), quavCipherDecode("zz!!not hex at all", "key"));
}
