// Conversions between UTF-8, UTF-16, 8-bit text and code points.
//
// The decoders accept well-formed Unicode only: overlong UTF-8 forms,
// surrogate code points and values above U+10FFFF are refused, because text
// that passes here is later compared, escaped and written to files and
// peers, and two spellings of one character (or a character no other
// decoder accepts) would let it slip past those steps. The encoders write
// U+FFFD for a code point that has no valid form, so whatever this file
// produces decodes again to what was encoded (U+FEFF aside, which every
// decoder drops as a byte-order mark).

#include "runtime/uniString.h"

#include <cstring>
#include <sstream>

namespace uniString {

namespace {

// Written by the encoders on request and left out by the decoders wherever it occurs.
const uint32_t kByteOrderMark = 0xFEFF;
const uint32_t kReplacement = 0xFFFD;
const uint32_t kMaxCodePoint = 0x10FFFF;

// No prefix and no padding: 233 gives "e9", and position 16 gives "10".
std::string hex(unsigned long value)
{
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

[[noreturn]] void badUtf8Code(unsigned char byte, size_t position)
{
    throw badUnicodeData("Bad UTF-8 code (" + hex(byte) + ") at position " + hex(position));
}

// The unit reported is the one after any byte swap, and the position counts units, not bytes.
[[noreturn]] void badUtf16Code(unsigned short unit, size_t position)
{
    throw badUnicodeData("Bad UTF-16 code (" + hex(unit) + ") at position " + hex(position));
}

bool isSurrogate(uint32_t codePoint) { return codePoint >= 0xD800 && codePoint <= 0xDFFF; }

unsigned short swapped(unsigned short unit)
{
    // 0x1234 becomes 0x3412; applying it twice gives the unit back.
    return static_cast<unsigned short>(((unit & 0xFF) << 8) | (unit >> 8));
}

// What a lead byte announces: the number of continuation bytes, the payload
// bits it carries, and the range the first continuation byte must fall in.
// The narrowed ranges after E0, ED, F0 and F4 are what rule out overlong
// forms, surrogates and values past U+10FFFF before any value is built.
struct leadInfo {
    int continuations;
    uint32_t payload;
    unsigned char firstLow;
    unsigned char firstHigh;
};

// On false only the two range fields are set, so the caller must not read the continuation count
// or the payload.
bool describeLead(unsigned char lead, leadInfo &info)
{
    info.firstLow = 0x80;
    info.firstHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        info.continuations = 1;
        info.payload = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        info.continuations = 2;
        info.payload = lead & 0x0F;
        // E0 9F BF would spell U+07FF, which fits in two bytes, so the next byte must start at A0.
        // ED A0 80 would spell the surrogate U+D800, so there it must stop at 9F.
        if (lead == 0xE0)
            info.firstLow = 0xA0;
        else if (lead == 0xED)
            info.firstHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        info.continuations = 3;
        info.payload = lead & 0x07;
        // F0 8F BF BF would spell U+FFFF, which fits in three bytes; F4 90 80 80 would spell
        // U+110000, one past the last code point.
        if (lead == 0xF0)
            info.firstLow = 0x90;
        else if (lead == 0xF4)
            info.firstHigh = 0x8F;
    } else {
        // Continuation bytes, the overlong leads C0 and C1, and F5 to FF.
        return false;
    }
    return true;
}

} // namespace

badUnicodeData::badUnicodeData(const std::string &text) : std::runtime_error(text) {}

badUnicodeData::~badUnicodeData() = default;

utf32 decodeUtf8(const unsigned char *data, size_t length, bool lenient)
{
    // Each round of the loop consumes one whole sequence. For E2 82 AC the payload is 2, then (2
    // << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    utf32 result;
    size_t pos = 0;
    while (pos < length) {
        const unsigned char lead = data[pos];
        if (lead < 0x80) {
            result.push_back(lead);
            ++pos;
            continue;
        }
        leadInfo info;
        if (!describeLead(lead, info))
            badUtf8Code(lead, pos);
        uint32_t value = info.payload;
        for (int k = 1; k <= info.continuations; ++k) {
            const size_t at = pos + k;
            // Tested before the byte is read, so a sequence cut off at the end never reads past
            // the data.
            if (at >= length) {
                // Only the very last sequence can be cut short; every byte
                // before the end has already been checked.
                if (lenient)
                    return result;
                throw badUnicodeData("Bad UTF-8 data. Ending sequence is incomplete");
            }
            const unsigned char next = data[at];
            // Only the first continuation byte has a narrowed range; later ones may be anything
            // from 80 to BF.
            const unsigned char low = (k == 1) ? info.firstLow : 0x80;
            const unsigned char high = (k == 1) ? info.firstHigh : 0xBF;
            if (next < low || next > high)
                badUtf8Code(next, at);
            value = (value << 6) | (next & 0x3F);
        }
        // EF BB BF is dropped anywhere in the text, not just at its start.
        if (value != kByteOrderMark)
            result.push_back(value);
        pos += info.continuations + 1;
    }
    return result;
}

utf32 decodeUtf16(const unsigned short *units, size_t count, bool hostOrder, bool lenient)
{
    utf32 result;
    for (size_t pos = 0; pos < count; ++pos) {
        const unsigned short stored = units[pos];
        // Marks are compared as stored, before any swap. A mark written in the other byte order
        // shows up as 0xFFFE, and from there on every unit is swapped until another mark is met.
        if (stored == 0xFEFF) {
            hostOrder = true;
            continue;
        }
        if (stored == 0xFFFE) {
            hostOrder = false;
            continue;
        }
        const unsigned short u = hostOrder ? stored : swapped(stored);
        if (u < 0xD800 || u > 0xDFFF) {
            result.push_back(u);
            continue;
        }
        // The second half of a pair without a first half before it.
        if (u >= 0xDC00)
            badUtf16Code(u, pos);
        if (pos + 1 >= count) {
            if (lenient)
                break;
            throw badUnicodeData("Bad UTF-16 data. Ending sequence is incomplete");
        }
        // Steps onto the second half; the loop's own increment then moves past the pair.
        ++pos;
        const unsigned short v = hostOrder ? units[pos] : swapped(units[pos]);
        if (v < 0xDC00 || v > 0xDFFF)
            badUtf16Code(v, pos);
        // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        result.push_back(0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(v) - 0xDC00));
    }
    return result;
}

namespace {

// Writes the UTF-8 form of one code point through push(byte).
template <typename Push>
void encodeUtf8(uint32_t c, Push push)
{
    // Replaced before the length is chosen, so an invalid value comes out as the three bytes EF BF
    // BD.
    if (isSurrogate(c) || c > kMaxCodePoint)
        c = kReplacement;
    if (c < 0x80) {
        push(c);
    } else if (c < 0x800) {
        push(0xC0 | (c >> 6));
        push(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC: 0x20AC >> 12 is 2, giving E2; the middle six bits are 2, giving 82; the low six
        // are 0x2C, giving AC.
        push(0xE0 | (c >> 12));
        push(0x80 | ((c >> 6) & 0x3F));
        push(0x80 | (c & 0x3F));
    } else {
        // U+1F600 becomes F0 9F 98 80 by the same split, with six bits in each byte after the
        // lead.
        push(0xF0 | (c >> 18));
        push(0x80 | ((c >> 12) & 0x3F));
        push(0x80 | ((c >> 6) & 0x3F));
        push(0x80 | (c & 0x3F));
    }
}

// Null counts as zero units. The closing zero is not counted, so a text that contains U+0000 needs
// the forms that take a count.
size_t unitCount(const unsigned short *units)
{
    size_t n = 0;
    if (units)
        while (units[n])
            ++n;
    return n;
}

} // namespace

void appendUtf8(uint32_t codePoint, utf8 &out)
{
    encodeUtf8(codePoint, [&out](uint32_t b) { out.push_back(static_cast<unsigned char>(b)); });
}

void appendUtf8(uint32_t codePoint, std::string &out)
{
    encodeUtf8(codePoint, [&out](uint32_t b) { out.push_back(static_cast<char>(b)); });
}

void checkUtf8(const utf8 &text, bool lenient)
{
    // Does the full decoding and drops the result, so the two can never disagree about what is
    // valid.
    decodeUtf8(text.data(), text.size(), lenient);
}

std::string toEightBit(const utf8 &text, bool keepHigh)
{
    std::string out;
    try {
        // Decoding is strict, so a text cut off in mid-character also goes to the byte-wise
        // branch. With keepHigh, U+00E9 becomes the byte E9, while U+20AC is cut to AC.
        const utf32 codePoints = decodeUtf8(text.data(), text.size(), false);
        for (uint32_t c : codePoints)
            if (keepHigh || c <= 0x7F)
                out.push_back(static_cast<char>(c & 0xFF));
    } catch (const std::exception &) {
        // With keepHigh a lone byte E9, which is not valid UTF-8, is copied as it is; without it
        // the byte is left out.
        out.clear();
        for (unsigned char b : text)
            if (keepHigh || b < 0x80)
                out.push_back(static_cast<char>(b));
    }
    return out;
}

namespace {

// Length of the valid UTF-8 sequence at text[i], 0 when there is none.
size_t utf8SequenceAt(const utf8 &text, size_t i)
{
    // The caller guarantees that i is inside the text. A bad sequence is reported as 0 rather than
    // thrown, which lets the repair loops carry on behind it.
    const unsigned char lead = text[i];
    if (lead < 0x80) return 1;
    size_t length;
    uint32_t codePoint;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop so that no continuation byte is read beyond the end.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char c = text[i + k];
        // A continuation byte has 10 as its top two bits; anything else breaks the sequence.
        if ((c & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond Unicode are no
    // valid UTF-8.
    if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000)) return 0;
    // Here the value is checked after it is built: ED A0 80 adds up to 0xD800 and is refused.
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
    if (codePoint > 0x10FFFF) return 0;
    return length;
}

} // namespace

utf8 repairUtf8(const utf8 &text)
{
    utf8 out;
    // Only a first estimate: each repaired byte grows to two, and the string then enlarges itself.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8SequenceAt(text, i);
        if (length == 0) {
            // ASCII has length 1 and never gets here, so the byte is 80 to FF and becomes two
            // bytes: E9 turns into C3 A9. Only this one byte is consumed, so a valid sequence
            // right behind it is still recognised.
            appendUtf8(text[i], out);
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

utf8 repairForXml(const utf8 &text)
{
    // Repairing first means the loop below tests whole characters, including those that the repair
    // itself created.
    const utf8 repaired = repairUtf8(text);
    utf8 out;
    out.reserve(repaired.size());
    for (size_t i = 0; i < repaired.size();) {
        const size_t length = utf8SequenceAt(repaired, i);
        if (length == 0) { // cannot be after the repair; never loop on it
            ++i;
            continue;
        }
        uint32_t codePoint = repaired[i];
        if (length > 1) {
            // Strips the length marker from the lead byte: the mask is 0x1F for two bytes, 0x0F
            // for three and 0x07 for four.
            codePoint &= 0x7F >> length;
            for (size_t k = 1; k < length; ++k) codePoint = (codePoint << 6) | (repaired[i + k] & 0x3F);
        }
        const bool control = codePoint < 0x20 && codePoint != '\t' && codePoint != '\n' && codePoint != '\r';
        // Masking with 0xFFFE ignores the plane and the lowest bit, so one test catches the last
        // two of every plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
        const bool nonCharacter = (codePoint >= 0xFDD0 && codePoint <= 0xFDEF) || (codePoint & 0xFFFE) == 0xFFFE;
        if (!control && !nonCharacter) out.append(repaired, i, length);
        i += length;
    }
    return out;
}

utf8 latin1ToUtf8(const std::string &text)
{
    utf8 out;
    for (char ch : text) {
        const unsigned char b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(b);
        } else {
            // The top two bits of the byte choose the lead: A3 becomes C2 A3, and E9 becomes C3
            // A9.
            out.push_back(b < 0xC0 ? 0xC2 : 0xC3);
            out.push_back((b & 0x3F) | 0x80);
        }
    }
    return out;
}

// utf32 members.

utf32::utf32(const base &codePoints) : base(codePoints) {}

// The values are stored as given, without any check; the encoders replace what has no valid form.
utf32::utf32(std::initializer_list<uint32_t> codePoints) : base(codePoints) {}

utf32::utf32(const char *data, size_t length, bool lenient)
{
    // Bad input throws out of the constructor, so no half-filled string ever exists.
    assignFromUtf8(data, length, lenient);
}

utf32::utf32(const char *text, bool lenient) { assignFromUtf8(text, lenient); }

utf32::utf32(const utf8 &text, bool lenient) { assignFromUtf8(text, lenient); }

utf32::utf32(const std::string &text, bool lenient) { assignFromUtf8(text, lenient); }

utf32::utf32(const unsigned short *units, size_t count, bool hostOrder, bool lenient)
{
    assignFromUtf16(units, count, hostOrder, lenient);
}

utf32::utf32(const unsigned short *units, bool hostOrder, bool lenient)
{
    assignFromUtf16(units, hostOrder, lenient);
}

utf32::utf32(const utf16 &units, bool hostOrder, bool lenient)
{
    assignFromUtf16(units, hostOrder, lenient);
}

utf32 &utf32::assignFromUtf8(const char *data, size_t length, bool lenient)
{
    // Null is taken as empty whatever length came with it, so the decoder never follows it.
    if (!data)
        length = 0;
    // Decoding goes into a local string, and the swap comes only after it has succeeded. Decoding
    // straight into this string would lose the old content on malformed input.
    utf32 decoded = decodeUtf8(reinterpret_cast<const unsigned char *>(data), length, lenient);
    swap(decoded);
    return *this;
}

utf32 &utf32::assignFromUtf8(const char *text, bool lenient)
{
    return assignFromUtf8(text, text ? std::strlen(text) : 0, lenient);
}

utf32 &utf32::assignFromUtf8(const utf8 &text, bool lenient)
{
    utf32 decoded = decodeUtf8(text.data(), text.size(), lenient);
    swap(decoded);
    return *this;
}

utf32 &utf32::assignFromUtf8(const std::string &text, bool lenient)
{
    return assignFromUtf8(text.data(), text.size(), lenient);
}

utf32 &utf32::assignFromUtf16(const unsigned short *units, size_t count, bool hostOrder, bool lenient)
{
    if (!units)
        count = 0;
    // The same order as for UTF-8: decode, then swap, so a throw changes nothing.
    utf32 decoded = decodeUtf16(units, count, hostOrder, lenient);
    swap(decoded);
    return *this;
}

utf32 &utf32::assignFromUtf16(const unsigned short *units, bool hostOrder, bool lenient)
{
    return assignFromUtf16(units, unitCount(units), hostOrder, lenient);
}

utf32 &utf32::assignFromUtf16(const utf16 &units, bool hostOrder, bool lenient)
{
    // The size is passed on, so zero units inside the string are decoded too, unlike in the
    // zero-terminated form.
    return assignFromUtf16(units.data(), units.size(), hostOrder, lenient);
}

utf32 &utf32::assignFromEightBit(const unsigned char *data, size_t length)
{
    // Any byte value is acceptable here, so there is no malformed input to guard against and the
    // string is emptied in place.
    clear();
    if (data)
        for (size_t i = 0; i < length; ++i)
            push_back(data[i]);
    return *this;
}

utf32 &utf32::assignFromEightBit(const unsigned char *text)
{
    return assignFromEightBit(text, text ? std::strlen(reinterpret_cast<const char *>(text)) : 0);
}

utf32 &utf32::assignFromEightBit(const std::string &text)
{
    return assignFromEightBit(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

utf32 &utf32::appendEightBit(const char *text)
{
    // Adds to the present content and does not clear it. The cast matters where char is signed:
    // without it the byte E9 would be stored as 0xFFFFFFE9.
    if (text)
        for (const char *p = text; *p; ++p)
            push_back(static_cast<unsigned char>(*p));
    return *this;
}

utf8 utf32::toUtf8(bool withBom) const
{
    utf8 out;
    if (withBom)
        appendUtf8(kByteOrderMark, out);
    for (uint32_t c : *this)
        appendUtf8(c, out);
    return out;
}

void utf32::toUtf8(std::string &out, bool withBom) const
{
    // Whatever the caller's string held is replaced, unlike with appendUtf8, which adds to it.
    out.clear();
    if (withBom)
        appendUtf8(kByteOrderMark, out);
    for (uint32_t c : *this)
        appendUtf8(c, out);
}

utf16 utf32::toUtf16(bool withBom, bool hostOrder) const
{
    utf16 out;
    auto push = [&out, hostOrder](uint32_t unit) {
        const unsigned short u = static_cast<unsigned short>(unit);
        out.push_back(hostOrder ? u : swapped(u));
    };
    if (withBom)
        push(kByteOrderMark);
    for (uint32_t c : *this) {
        // U+FFFE would be read back as a byte-swapped mark and turn the
        // order of everything after it.
        if (isSurrogate(c) || c > kMaxCodePoint || c == 0xFFFE)
            c = kReplacement;
        // Surrogates are gone by now, so a value below 0x10000 fits one unit and cannot be
        // mistaken for half of a pair.
        if (c < 0x10000) {
            push(c);
        } else {
            // Subtracting 0x40 after the shift is the same as taking 0x10000 off first. U+1F600:
            // 0x7D - 0x40 = 0x3D gives D83D, and the low ten bits 0x200 give DE00. The first half
            // must be pushed first, as decodeUtf16 expects.
            push(0xD800 | (((c >> 10) - 0x40) & 0x3FF));
            push(0xDC00 | (c & 0x3FF));
        }
    }
    return out;
}

} // namespace uniString
