#pragma once
// Quavera message framing and the XTEA decipher of the 2.1 handshake.
//
// A frame is: 0x5A, flags (0), 16-bit big-endian type, 16-bit big-endian
// payload length N, N payload bytes, 0x00 -- N + 7 bytes in all. Pure
// functions over caller-owned buffers; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/uniString.h"

// Largest payload a frame carries; a whole frame is then 0x4000 bytes.
constexpr size_t kQuavMaxPayload = 16377;
// Sync byte, flags, type, length and the trailing zero.
constexpr size_t kQuavFrameOverhead = 7;
// Type of the cipher request a Quavera 2.1 source sends first.
constexpr uint16_t kQuavCipherRequestType = 0x1009;

// Appends one whole frame. A payload above kQuavMaxPayload throws
// "formMessage message payload <N> is too big" and appends nothing.
void formMessage(const uint8_t *payload, size_t length, uint16_t type, std::vector<uint8_t> &out);

// Writes one data frame into `outBuffer` (which holds `bufferLimit` bytes)
// and returns `remaining` minus the payload length taken from `data`; the
// frame occupies that payload length + 7 bytes. Writes nothing and returns
// `remaining` when the buffer or the usable payload is too small.
size_t formDataMessage(const uint8_t *data, size_t remaining, size_t maxPayload, uint16_t type,
                       uint8_t *outBuffer, size_t bufferLimit);

// Appends one data frame of min(remaining, maxPayload) bytes and returns what
// is left; with maxPayload 0 nothing is appended. Callers loop until 0.
size_t formDataMessages(const uint8_t *data, size_t remaining, size_t maxPayload, uint16_t type,
                        std::vector<uint8_t> &out);

// Appends `length` bytes of metadata as numbered parts, each payload starting
// with the big-endian metadata id, part count and 1-based part index.
void formMetadataMessages(const uint8_t *data, size_t length, uint16_t type, size_t maxPayload,
                          std::vector<uint8_t> &out, uint16_t metadataId);

// Standard XTEA decipher of one 64-bit block (v[0], v[1]) in place.
void xteaDecipher(uint32_t v[2], const uint32_t key[4], unsigned cycles);

uint32_t readBigEndian32(const uint8_t *bytes);
void writeBigEndian32(uint32_t value, uint8_t *bytes);

// The password a 2.1 source sent as hex text of its XTEA encipherment under
// `key`; zero bytes of the plaintext end each word's contribution.
uniString::utf8 quavCipherDecode(const uniString::utf8 &hexText, const uniString::utf8 &key);
