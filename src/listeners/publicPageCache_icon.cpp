// The built-in icon, drawn once in code rather than kept as a byte dump: an
// amber disc with a grey ring and a white centre on a transparent ground.
// Layout of the file (1406 bytes): icon directory (6), one directory entry
// (16), then the image at byte 22: bitmap info header (40), palette of 256
// colours (1024), 16 rows of 16 colour indexes (256), 16 rows of the
// transparency mask padded to 4 bytes (64).

#include "listeners/publicPageCache.h"

#include <cstdint>

namespace {

const int kSide = 16;
const uint32_t kImageBytes = 40 + 256 * 4 + kSide * kSide + kSide * 4;

void put16(std::string &out, uint32_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string &out, uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// Palette index of a pixel (row 0 at the top), 0 where it is transparent.
int pixelAt(int x, int y)
{
    const double dx = x - 7.5, dy = y - 7.5;
    const double r2 = dx * dx + dy * dy;
    if (r2 > 7.6 * 7.6) return 0;
    if (r2 < 2.0 * 2.0) return 3;
    if (r2 > 3.4 * 3.4 && r2 < 4.6 * 4.6) return 2;
    return 1;
}

std::string drawIcon()
{
    std::string out;
    // Icon directory: reserved, type 1 (icon), one image.
    put16(out, 0);
    put16(out, 1);
    put16(out, 1);
    // Directory entry: 16x16, 256 colours, 1 plane, 8 bits, size, offset.
    out.push_back(static_cast<char>(kSide));
    out.push_back(static_cast<char>(kSide));
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, 8);
    put32(out, kImageBytes);
    put32(out, 22);
    // Bitmap info header; the height counts the colour rows and the mask.
    put32(out, 40);
    put32(out, kSide);
    put32(out, kSide * 2);
    put16(out, 1);
    put16(out, 8);
    put32(out, 0);
    put32(out, kSide * kSide + kSide * 4);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    // Palette, blue-green-red-zero: black, amber, grey, white, rest black.
    const uint32_t colours[4] = {0x000000, 0xDEAC2F, 0x636363, 0xFFFFFF};
    for (int i = 0; i < 256; ++i) {
        const uint32_t rgb = i < 4 ? colours[i] : 0;
        out.push_back(static_cast<char>(rgb & 0xFF));
        out.push_back(static_cast<char>((rgb >> 8) & 0xFF));
        out.push_back(static_cast<char>((rgb >> 16) & 0xFF));
        out.push_back(0);
    }
    // Rows are stored bottom-up.
    for (int y = kSide - 1; y >= 0; --y)
        for (int x = 0; x < kSide; ++x) out.push_back(static_cast<char>(pixelAt(x, y)));
    // Mask: a set bit is a transparent pixel.
    for (int y = kSide - 1; y >= 0; --y) {
        unsigned char bits[4] = {0, 0, 0, 0};
        for (int x = 0; x < kSide; ++x)
            if (pixelAt(x, y) == 0) bits[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
        out.append(reinterpret_cast<const char *>(bits), 4);
    }
    return out;
}

} // namespace

const std::string &publicPageCache::builtInIcon()
{
    static const std::string icon = drawIcon();
    return icon;
}
