#include "runtime/safeText.h"

#include "runtime/stringUtil.h"

namespace safeText {

bool sameSecret(const uniString::utf8 &given, const uniString::utf8 &expected)
{
    const size_t n = given.size() > expected.size() ? given.size() : expected.size();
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
    return stringUtil::stripWhitespace(withoutLineBreaks(raw));
}

uniString::utf8 applyFormat(const uniString::utf8 &format, const uniString::utf8 &value)
{
    if (format.empty()) return withoutLineBreaks(value);
    uniString::utf8 result = format;
    const size_t at = result.find(uniString::utf8("%s"));
    if (at != uniString::utf8::npos) result.replace(at, 2, value);
    return withoutLineBreaks(result);
}

} // namespace safeText
