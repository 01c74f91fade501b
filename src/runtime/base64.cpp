/*
 * Turns bytes into Base64 text. One template does the grouping and padding and hands each
 * character to a callable, so the two public overloads differ only in how they measure the input
 * and where the characters land.
 */
#include "runtime/base64.h"

#include <cstring>
#include <string>

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Feeds the bytes through a bit accumulator, six bits per output character,
// then pads the last group to four characters.
template <typename Out>
void encodeBytes(const unsigned char *data, size_t length, Out emit) {
    unsigned int accumulator = 0;
    int pending = 0;
    for (size_t i = 0; i < length; ++i) {
        // At most 4 bits are pending before a byte is added, so 12 are needed at most and the
        // 16-bit mask loses nothing still wanted.
        accumulator = ((accumulator << 8) | data[i]) & 0xFFFFu;
        pending += 8;
        while (pending >= 6) {
            emit(alphabet[(accumulator >> (pending - 6)) & 0x3F]);
            pending -= 6;
        }
    }
    // Two leftover bytes leave 4 bits, one leaves 2, filled with zeros on the right. For "A"
    // (0x41) the loop emits Q, then 0x41 << 4 masked is 16, again Q, giving "QQ==".
    if (pending == 4) {
        emit(alphabet[(accumulator << 2) & 0x3F]);
        emit('=');
    } else if (pending == 2) {
        emit(alphabet[(accumulator << 4) & 0x3F]);
        emit('=');
        emit('=');
    }
}

} // namespace

namespace base64 {

void encode(const char *input, char *output) {
    if (!output) return;
    const size_t length = input ? std::strlen(input) : 0;
    char *out = output;
    encodeBytes(reinterpret_cast<const unsigned char *>(input ? input : ""), length, [&out](char c) { *out++ = c; });
    *out = '\0';
}

uniString::utf8 encode(const uniString::utf8 &input) {
    uniString::utf8 result;
    // Exact final size, rounding up to whole groups: 4 bytes give 6 / 3 * 4 = 8.
    result.reserve((input.size() + 2) / 3 * 4);
    encodeBytes(input.data(), input.size(), [&result](char c) { result.push_back(static_cast<unsigned char>(c)); });
    return result;
}

} // namespace base64
