#pragma once
// Decoding of ID3v2 frame payloads into a list of texts, driven by a layout
// string that says what the payload holds, one code per field:
//   e  one byte: the text encoding of the following "s" fields
//   c  one byte, as decimal text
//   s  a zero-terminated text in the current encoding
//   u  a zero-terminated ISO-8859-1 text, whatever the encoding
//   l  three bytes of a language code
//   b  the rest of the payload, base64-encoded
//   y  the rest of the payload as a big-endian unsigned number
//   +  repeat the code before it while payload bytes remain
// No shared state: any thread may call these.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/uniString.h"

namespace ID3V2 {

typedef std::vector<uniString::utf8> stringList_t;

// Texts come out as UTF-8. Empty texts at the end of the list are dropped.
// Throws std::runtime_error "not enough data" and "unknown encoding <n>",
// and uniString::badUnicodeData for malformed UTF-8 or UTF-16.
stringList_t decodeFramePayload(const unsigned char *payload, size_t length, const std::string &layout);
stringList_t decodeFramePayload(const std::vector<unsigned char> &payload, const std::string &layout);

// Appends the standard base64 form of the bytes (RFC 4648, "=" padding, no
// line breaks) to target.
void base64Encode(const unsigned char *bytes, size_t count, uniString::utf8 &target);

// The number of bytes (16-bit units) before the first zero one, at most
// count; 0 for a null pointer.
size_t boundedLength8(const unsigned char *data, size_t count);
size_t boundedLength16(const uint16_t *data, size_t count);

} // namespace ID3V2
