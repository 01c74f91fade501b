/*
 * Compares secrets and drops or escapes unwanted bytes in outside text, working on bytes rather
 * than characters. The header helpers end in withoutLineBreaks or start from it, while forLog
 * keeps control bytes visible as escapes.
 */
#include "runtime/safeText.h"

#include <cstdio>
#include <string>

#include "runtime/stringUtil.h"

namespace safeText {

bool sameSecret(const uniString::utf8 &given, const uniString::utf8 &expected)
{
    const size_t n = given.size() > expected.size() ? given.size() : expected.size();
    // Unequal lengths count as a difference from the start. Otherwise a text and the same text
    // with a NUL added would match, since the shorter one is read as zeros past its end.
    unsigned int diff = given.size() == expected.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? given[i] : 0;
        const unsigned char b = i < expected.size() ? expected[i] : 0;
        diff |= static_cast<unsigned int>(a ^ b);
    }
    return diff == 0;
}

uniString::utf8 withoutLineBreaks(const uniString::utf8 &text)
{
    uniString::utf8 out;
    out.reserve(text.size());
    for (const unsigned char c : text)
        if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
    return out;
}

uniString::utf8 withoutControlBytes(const uniString::utf8 &text)
{
    uniString::utf8 out;
    out.reserve(text.size());
    // Tabs go too, while bytes from 0x80 up pass, so UTF-8 text survives.
    for (const unsigned char c : text)
        if (c >= 0x20 && c != 0x7F) out.push_back(c);
    return out;
}

bool isPlainUrl(const uniString::utf8 &url)
{
    if (url.empty()) return false;
    for (const unsigned char c : url)
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'') return false;
    return true;
}

uniString::utf8 headerValue(const uniString::utf8 &raw)
{
    // Line breaks and NULs go first, so blanks that stood before them at the end are within reach
    // of the strip.
    return stringUtil::stripWhitespace(withoutLineBreaks(raw));
}

uniString::utf8 applyFormat(const uniString::utf8 &format, const uniString::utf8 &value)
{
    if (format.empty()) return withoutLineBreaks(value);
    uniString::utf8 result = format;
    const size_t at = result.find(uniString::utf8("%s"));
    // The value is put in as plain text, never read as a format: "Now: %s" with "50%" gives "Now:
    // 50%".
    if (at != uniString::utf8::npos) result.replace(at, 2, value);
    return withoutLineBreaks(result);
}

uniString::utf8 forLog(const uniString::utf8 &text)
{
    size_t n = text.size() < kLogQuoteBytes ? text.size() : kLogQuoteBytes;
    // Back to the start of a sequence, three bytes at most: a longer run of
    // continuation bytes is no UTF-8 and is cut anywhere.
    if (n < text.size())
        for (int back = 0; back < 3 && n > 0 && (text[n] & 0xC0) == 0x80; ++back) --n;
    std::string out;
    out.reserve(n + 32);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = text[i];
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    // The limit counts bytes of the input. An escape takes up to four characters, so 256 quoted
    // bytes can give 1024 before this note.
    if (n < text.size()) out += "... [cut, " + std::to_string(text.size()) + " bytes]";
    return uniString::utf8(out);
}

} // namespace safeText
