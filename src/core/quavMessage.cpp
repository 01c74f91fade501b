/*
 * Builds Quavera frames and decodes the enciphered hex password. formMessage appends a frame to a
 * vector, and formDataMessages and formMetadataMessages go through it; formDataMessage writes the
 * same layout straight into a fixed buffer. Decoding runs from hex digits to pairs of words,
 * through xteaDecipher, and back to bytes. Nothing is kept between calls, so a caller of the data
 * functions moves its own pointer on by the bytes taken.
 */
#include "core/quavMessage.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// Splits both fields high byte first and leaves the range to its callers, who cap length at 16377,
// stored as 0x3F 0xF9.
void putHeader(uint8_t *p, uint16_t type, size_t length) {
    p[0] = 0x5A;
    p[1] = 0x00;
    p[2] = static_cast<uint8_t>(type >> 8);
    p[3] = static_cast<uint8_t>(type & 0xFF);
    p[4] = static_cast<uint8_t>((length >> 8) & 0xFF);
    p[5] = static_cast<uint8_t>(length & 0xFF);
}

int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads up to eight leading hex digits; a group that does not start with one
// gives 0, which simply fails the password check later.
uint32_t readHexWord(const uniString::utf8 &text, size_t from) {
    // Digits shift in from the right, so a short group keeps its plain value: "1f" gives 0x1F, not
    // 0x1F000000.
    uint32_t value = 0;
    for (size_t i = from; i < from + 8 && i < text.size(); ++i) {
        int d = hexDigit(text[i]);
        if (d < 0) break;
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return value;
}

// A zero cuts short only its own word: 0x61620063 adds "ab" and drops the 0x63, while the caller's
// next word is still appended.
void appendWordUntilZero(uint32_t word, uniString::utf8 &out) {
    uint8_t bytes[4];
    writeBigEndian32(word, bytes);
    for (uint8_t b : bytes) {
        if (b == 0) break;
        out.push_back(b);
    }
}

} // namespace

void formMessage(const uint8_t *payload, size_t length, uint16_t type, std::vector<uint8_t> &out) {
    if (length > kQuavMaxPayload) {
        throw std::runtime_error(std::string("formMessage") + " message payload " + std::to_string(length) +
                                 " is too big");
    }
    uint8_t header[6];
    putHeader(header, type, length);
    out.insert(out.end(), header, header + 6);
    // An empty payload leaves the pointer unused; the frame is then seven bytes.
    if (length) out.insert(out.end(), payload, payload + length);
    out.push_back(0x00);
}

size_t formDataMessage(const uint8_t *data, size_t remaining, size_t maxPayload, uint16_t type,
                       uint8_t *outBuffer, size_t bufferLimit) {
    // Tested first because the unsigned subtraction below would wrap around to a huge size.
    if (bufferLimit < kQuavFrameOverhead) return remaining;
    // The 16-bit length field cannot describe more than a frame's maximum,
    // however large the caller's buffer or negotiated payload is.
    size_t usable = std::min({maxPayload, bufferLimit - kQuavFrameOverhead, kQuavMaxPayload});
    if (usable == 0) return remaining;
    // With remaining 5000, maxPayload 4000 and bufferLimit 1007, usable is 1000 and 4000 comes
    // back. With remaining 0 an empty frame is still written.
    size_t n = std::min(remaining, usable);
    putHeader(outBuffer, type, n);
    if (n) std::copy(data, data + n, outBuffer + 6);
    outBuffer[6 + n] = 0x00;
    return remaining - n;
}

size_t formDataMessages(const uint8_t *data, size_t remaining, size_t maxPayload, uint16_t type,
                        std::vector<uint8_t> &out) {
    size_t usable = std::min(maxPayload, kQuavMaxPayload);
    if (usable == 0) return remaining;
    size_t n = std::min(remaining, usable);
    formMessage(data, n, type, out);
    return remaining - n;
}

void formMetadataMessages(const uint8_t *data, size_t length, uint16_t type, size_t maxPayload,
                          std::vector<uint8_t> &out, uint16_t metadataId) {
    const size_t partHeader = 6;
    size_t m = std::min(maxPayload, kQuavMaxPayload);
    if (length == 0 || m <= partHeader) return;
    size_t partSize = m - partHeader;
    // Rounds up: 2500 bytes at maxPayload 1006 make parts of 1000, 1000 and 500, so count is 3. It
    // is needed before the first part is built, since each part carries it.
    size_t count = (length + partSize - 1) / partSize;
    if (count > 0xFFFF) {
        // The part count is a 16-bit field; wrapping it would make every
        // receiver reassemble garbage.
        throw std::runtime_error("formMetadataMessages metadata of " + std::to_string(length) +
                                 " bytes needs too many parts");
    }
    std::vector<uint8_t> payload;
    payload.reserve(m);
    size_t offset = 0;
    for (size_t index = 1; offset < length; ++index) {
        size_t n = std::min(length - offset, partSize);
        payload.clear();
        const uint16_t head[3] = {metadataId, static_cast<uint16_t>(count), static_cast<uint16_t>(index)};
        for (uint16_t h : head) {
            payload.push_back(static_cast<uint8_t>(h >> 8));
            payload.push_back(static_cast<uint8_t>(h & 0xFF));
        }
        payload.insert(payload.end(), data + offset, data + offset + n);
        formMessage(payload.data(), payload.size(), type, out);
        offset += n;
    }
}

void xteaDecipher(uint32_t v[2], const uint32_t key[4], unsigned cycles) {
    const uint32_t delta = 0x9E3779B9u;
    uint32_t y = v[0];
    uint32_t z = v[1];
    // Deciphering undoes the rounds last to first, so sum starts at its final value (0xC6EF3720
    // for 32 cycles, modulo 2^32) and counts down to 0; z is undone before y.
    uint32_t sum = static_cast<uint32_t>(delta * cycles);
    for (unsigned i = 0; i < cycles; ++i) {
        z -= (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
        sum -= delta;
        y -= (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
    }
    v[0] = y;
    v[1] = z;
}

uint32_t readBigEndian32(const uint8_t *bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void writeBigEndian32(uint32_t value, uint8_t *bytes) {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

uniString::utf8 quavCipherDecode(const uniString::utf8 &hexText, const uniString::utf8 &key) {
    uint8_t keyBytes[16] = {0};
    // A key under 16 bytes is filled up with zeros; bytes past the sixteenth are ignored.
    for (size_t i = 0; i < 16 && i < key.size(); ++i) keyBytes[i] = key[i];
    const uint32_t k[4] = {readBigEndian32(keyBytes), readBigEndian32(keyBytes + 4),
                           readBigEndian32(keyBytes + 8), readBigEndian32(keyBytes + 12)};

    // Filled up with '0' to whole blocks of 16 digits, so 20 digits become 32; empty text skips
    // the loop and gives an empty result.
    uniString::utf8 hex(hexText);
    while (hex.size() % 16) hex.push_back('0');

    uniString::utf8 result;
    for (size_t pos = 0; pos < hex.size(); pos += 16) {
        uint32_t v[2] = {readHexWord(hex, pos), readHexWord(hex, pos + 8)};
        xteaDecipher(v, k, 32);
        appendWordUntilZero(v[0], result);
        appendWordUntilZero(v[1], result);
    }
    return result;
}
