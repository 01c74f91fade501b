#pragma once
// What the Quavera source tests speak: framed messages, metadata fragments,
// the 2.1 password encipherment and reading one text reply. Header only,
// shared by the in-process and the end-to-end tests.

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "core/quavMessage.h"
#include "support/testSupport.h"

namespace quavTest {

inline std::string frame(uint16_t type, const std::string &payload)
{
    std::string m;
    m += '\x5A';
    m += '\0';
    m += static_cast<char>(type >> 8);
    m += static_cast<char>(type & 0xFF);
    m += static_cast<char>(payload.size() >> 8);
    m += static_cast<char>(payload.size() & 0xFF);
    return m + payload + std::string(1, '\0');
}

// A text payload as encoders send it: the text and a zero byte.
inline std::string textFrame(uint16_t type, const std::string &text) { return frame(type, text + std::string(1, '\0')); }

inline std::string fragment(uint16_t type, uint16_t id, uint16_t span, uint16_t index, const std::string &bytes)
{
    const char head[6] = {static_cast<char>(id >> 8),   static_cast<char>(id),
                          static_cast<char>(span >> 8), static_cast<char>(span),
                          static_cast<char>(index >> 8), static_cast<char>(index)};
    return frame(type, std::string(head, 6) + bytes);
}

// What an encoder does with its password under the key the server sent.
inline std::string encipher(const std::string &password, const std::string &keyText)
{
    uint8_t keyBytes[16] = {};
    for (size_t i = 0; i < 16 && i < keyText.size(); ++i) keyBytes[i] = static_cast<uint8_t>(keyText[i]);
    uint32_t key[4];
    for (int i = 0; i < 4; ++i) key[i] = readBigEndian32(keyBytes + 4 * i);
    std::string padded = password;
    while (padded.size() % 8) padded += '\0';
    std::string hex;
    for (size_t at = 0; at < padded.size(); at += 8) {
        uint32_t v0 = readBigEndian32(reinterpret_cast<const uint8_t *>(padded.data() + at));
        uint32_t v1 = readBigEndian32(reinterpret_cast<const uint8_t *>(padded.data() + at + 4));
        uint32_t sum = 0;
        for (int i = 0; i < 32; ++i) {
            v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
            sum += 0x9E3779B9;
            v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        }
        char block[17];
        std::snprintf(block, sizeof(block), "%08x%08x", v0, v1);
        hex += block;
    }
    return hex;
}

// One text reply of the server; type -1 when none arrived.
struct reply {
    int type = -1;
    std::string text; // payload up to its zero byte
    bool operator==(const reply &o) const { return type == o.type && text == o.text; }
};
inline std::ostream &operator<<(std::ostream &os, const reply &r) { return os << r.type << ":\"" << r.text << "\""; }

inline reply readReply(int fd, int timeoutMs = 2000)
{
    reply r;
    const std::string head = testSupport::recvFor(fd, 6, timeoutMs);
    if (head.size() < 6) return r;
    const size_t length = (static_cast<uint8_t>(head[4]) << 8) | static_cast<uint8_t>(head[5]);
    const std::string rest = testSupport::recvFor(fd, length + 1, timeoutMs);
    r.type = (static_cast<uint8_t>(head[2]) << 8) | static_cast<uint8_t>(head[3]);
    r.text = rest.substr(0, rest.find('\0'));
    return r;
}

inline reply R(int type, const std::string &text)
{
    reply r;
    r.type = type;
    r.text = text;
    return r;
}

} // namespace quavTest
