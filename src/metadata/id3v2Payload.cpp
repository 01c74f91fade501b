/*
 * Decodes a frame payload by running a layout string over it, one code at a time.
 * decodeFramePayload owns the loop and the repeats, while payloadReader keeps the read position
 * and the current encoding between codes and adds the texts to the list. Decoding stops when
 * either the layout or the payload ends, so fields missing at the end simply yield no texts.
 */
#include "metadata/id3v2Payload.h"

#include <cstring>
#include <stdexcept>

#include "runtime/base64.h"
#include "runtime/stringUtil.h"

namespace {

// The lowest address of the 16-bit value 1 holds 0 on a big-endian machine and 1 on a
// little-endian one.
bool hostIsBigEndian()
{
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 0;
}

// Walks the payload field by field; pos never passes length.
class payloadReader {
public:
    payloadReader(const unsigned char *data, size_t length) : m_data(data), m_length(length) {}

    bool atEnd() const { return m_pos >= m_length; }
    size_t position() const { return m_pos; }

    // Applies one layout code.
    void apply(char code, ID3V2::stringList_t &out)
    {
        // The caller has to check atEnd first: 'e' and 'c' read a byte without testing the length.
        switch (code) {
        case 'e':
            // Stays in force until the next 'e'. An unknown value is not rejected here but when an
            // 's' field is read.
            m_encoding = m_data[m_pos++];
            break;
        case 'c':
            out.push_back(stringUtil::tosUtf8(static_cast<unsigned int>(m_data[m_pos++])));
            break;
        case 's':
            out.push_back(text(m_encoding));
            break;
        case 'u':
            out.push_back(text(0));
            break;
        case 'l':
            out.push_back(language());
            break;
        case 'b': {
            uniString::utf8 encoded;
            ID3V2::base64Encode(m_data + m_pos, m_length - m_pos, encoded);
            m_pos = m_length;
            out.push_back(encoded);
            break;
        }
        case 'y': {
            uint64_t value = 0;
            // The bytes 00 00 01 02 give 258. Beyond eight bytes the leading ones are shifted out
            // and the last eight remain.
            for (; m_pos < m_length; ++m_pos)
                value = (value << 8) | m_data[m_pos];
            out.push_back(stringUtil::tosUtf8(value));
            break;
        }
        // Other characters, such as a space in the layout, consume nothing and add nothing.
        default:
            break;
        }
    }

private:
    uniString::utf8 language()
    {
        if (m_length - m_pos < 3)
            throw std::runtime_error("not enough data");
        const unsigned char *code = m_data + m_pos;
        // Moved on before the check, so an unusable code still takes up its three bytes and the
        // next field starts in the right place.
        m_pos += 3;
        for (int i = 0; i < 3; ++i)
            if (code[i] < '0' || code[i] > 'z')
                return uniString::utf8();
        return uniString::utf8(code, 3);
    }

    // A text up to its terminator (consumed too) or the end of the payload.
    uniString::utf8 text(unsigned int encoding)
    {
        const unsigned char *start = m_data + m_pos;
        const size_t left = m_length - m_pos;
        switch (encoding) {
        case 0: {
            const size_t n = ID3V2::boundedLength8(start, left);
            // n below left means that a terminator was found and has to be skipped: with "ab", a
            // zero and two more bytes, n is 2 and the position moves by 3.
            m_pos += n < left ? n + 1 : n;
            return uniString::latin1ToUtf8(std::string(reinterpret_cast<const char *>(start), n));
        }
        case 3: {
            const size_t n = ID3V2::boundedLength8(start, left);
            m_pos += n < left ? n + 1 : n;
            return uniString::utf32(reinterpret_cast<const char *>(start), n).toUtf8();
        }
        case 1:
        case 2: {
            // Copied into units so that odd payload offsets need no
            // unaligned reads.
            std::vector<uint16_t> units(left / 2);
            if (!units.empty())
                std::memcpy(units.data(), start, units.size() * 2);
            const size_t n = ID3V2::boundedLength16(units.data(), units.size());
            if (n < units.size()) {
                // n units and the terminator, two bytes each. An odd byte at the end of the
                // payload is no error here, as it belongs to a later field.
                m_pos += 2 * n + 2;
            } else {
                m_pos = m_length;
                if (left % 2)
                    throw uniString::badUnicodeData("Bad UTF-16 data. Ending sequence is incomplete");
            }
            // Encoding 1 without a byte-order mark is in this machine's
            // order; encoding 2 is big-endian unless a mark says otherwise.
            const bool hostOrder = encoding == 1 ? true : hostIsBigEndian();
            return uniString::utf32(units.data(), n, hostOrder, false).toUtf8();
        }
        default:
            throw std::runtime_error("unknown encoding " + stringUtil::tos(encoding));
        }
    }

    const unsigned char *m_data;
    size_t m_length;
    size_t m_pos = 0;
    unsigned int m_encoding = 0;
};

} // namespace

namespace ID3V2 {

// With the layout "es+" and the bytes 03 'a' 00 'b', 'e' sets encoding 3, 's' reads "a" and '+'
// repeats 's' for "b".
stringList_t decodeFramePayload(const unsigned char *payload, size_t length, const std::string &layout)
{
    stringList_t out;
    if (!payload)
        return out;
    payloadReader reader(payload, length);
    for (size_t i = 0; i < layout.size() && !reader.atEnd(); ++i) {
        if (layout[i] != '+') {
            reader.apply(layout[i], out);
            continue;
        }
        // Steps back over spaces and other plus signs to the code to repeat; a plus with no code
        // before it is ignored.
        size_t k = i;
        while (k > 0 && (layout[k - 1] == ' ' || layout[k - 1] == '+'))
            --k;
        if (k == 0)
            continue;
        const char repeated = layout[k - 1];
        // A code that consumes nothing would repeat for ever.
        while (!reader.atEnd()) {
            const size_t before = reader.position();
            reader.apply(repeated, out);
            if (reader.position() == before)
                break;
        }
    }
    // Empty texts in the middle stay, so that the texts after them keep their place in the list.
    while (!out.empty() && out.back().empty())
        out.pop_back();
    return out;
}

stringList_t decodeFramePayload(const std::vector<unsigned char> &payload, const std::string &layout)
{
    return decodeFramePayload(payload.data(), payload.size(), layout);
}

void base64Encode(const unsigned char *bytes, size_t count, uniString::utf8 &target)
{
    if (!bytes || count == 0)
        return;
    target += base64::encode(uniString::utf8(bytes, count));
}

size_t boundedLength8(const unsigned char *data, size_t count)
{
    if (!data)
        return 0;
    size_t n = 0;
    while (n < count && data[n] != 0)
        ++n;
    return n;
}

size_t boundedLength16(const uint16_t *data, size_t count)
{
    // The data pointer of an empty vector may be null, which is what text passes when fewer than
    // two bytes are left.
    if (!data)
        return 0;
    size_t n = 0;
    while (n < count && data[n] != 0)
        ++n;
    return n;
}

} // namespace ID3V2
