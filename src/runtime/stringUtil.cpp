/*
 * Parses numbers and flags out of text, looks values up in text maps, and strips, lower-cases,
 * splits and cuts texts. The work sits in helpers of the unnamed namespace, mostly templates, to
 * which the public overloads for utf8, std::string and C strings lead, so one rule holds whatever
 * the text type. Numbers pass through parseWide, which parseInt narrows to int; mapGetInt and
 * mapGetBool reuse atoi and stringToBool, and the file suffix functions reuse beforeLast and
 * afterLast.
 */
#include "runtime/stringUtil.h"

#include <climits>
#include <cstring>

using uniString::utf8;

namespace stringUtil {

std::string eol() { return "\n"; }

namespace {

// atoi without its undefined behaviour on overflow: the value saturates
// at the 64-bit range.
int64_t parseWide(const unsigned char *p, size_t length)
{
    size_t i = 0;
    while (i < length && isSpace(p[i]))
        ++i;
    bool negative = false;
    if (i < length && (p[i] == '+' || p[i] == '-')) {
        negative = (p[i] == '-');
        ++i;
    }
    // Accumulate towards the negative side, which holds one more value.
    int64_t value = 0;
    bool saturated = false;
    for (; i < length && p[i] >= '0' && p[i] <= '9'; ++i) {
        const int digit = p[i] - '0';
        // Tested before multiplying, since signed overflow is undefined. The division truncates
        // toward zero: with value at -922337203685477580 the digit 8 still fits and gives exactly
        // INT64_MIN, while for 9 the limit becomes -922337203685477579 and the loop stops.
        if (value < (INT64_MIN + digit) / 10) {
            saturated = true;
            break;
        }
        value = value * 10 - digit;
    }
    if (negative) return saturated ? INT64_MIN : value;
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign arrives
    // here unsaturated and must be clamped before the negation below, which would overflow.
    if (saturated || value == INT64_MIN) return INT64_MAX;
    return -value;
}

// Narrows after the 64-bit parse, so 3000000000 becomes INT_MAX instead of wrapping to a negative
// number.
int parseInt(const unsigned char *p, size_t length)
{
    const int64_t value = parseWide(p, length);
    return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool firstByteIsFalse(unsigned char first)
{
    return first == 'F' || first == 'N' || first == 'f' || first == 'n' || first == '0';
}

// first and last close in on the kept range: "  ab " stripped at both ends gives 2 and 4, hence
// "ab". The trailing scan stops at first, so it cannot run below the start, and a text of matching
// bytes alone comes back empty whichever end is stripped.
template <typename S>
S stripBytes(const S &text, const bytePredicate &pred, bool leading, bool trailing)
{
    if (text.empty())
        return S();
    size_t first = 0;
    if (leading)
        while (first < text.size() && pred(static_cast<unsigned char>(text[first])))
            ++first;
    if (first >= text.size())
        return S();
    // last is one past the final kept byte.
    size_t last = text.size();
    if (trailing)
        while (last > first && pred(static_cast<unsigned char>(text[last - 1])))
            --last;
    if (last <= first)
        return S();
    return S(text.begin() + first, text.begin() + last);
}

template <typename S>
S lowerBytes(const S &text)
{
    S out(text);
    for (auto &ch : out) {
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<typename S::value_type>(ch - 'A' + 'a');
    }
    return out;
}

// A piece is stored when a separator ends it, and the last one after the loop because no separator
// follows it: "a,,b," yields "a" and "b". Separator and elements need the same signedness, since a
// byte of 0x80 or more held as signed char never equals its unsigned char value.
template <typename S, typename C>
std::vector<S> splitBytes(const S &text, C separator)
{
    std::vector<S> pieces;
    S current;
    for (auto ch : text) {
        if (ch == separator) {
            if (!current.empty())
                pieces.push_back(current);
            current.clear();
        } else {
            current.push_back(ch);
        }
    }
    if (!current.empty())
        pieces.push_back(current);
    return pieces;
}

template <typename S>
S beforeLastOf(const S &text, const S &separator)
{
    const size_t at = text.rfind(separator);
    if (at == S::npos)
        return text;
    return S(text.begin(), text.begin() + at);
}

// The separator matches as a whole and is skipped in full: "a::b" cut at "::" gives "b".
template <typename S>
S afterLastSeparator(const S &text, const S &separator)
{
    const size_t at = text.rfind(separator);
    if (at == S::npos)
        return S();
    return S(text.begin() + at + separator.size(), text.end());
}

// The second argument is a set of alternatives, not a sequence: "a/b:c" with the set "/:" gives
// "c". One byte is skipped whatever the size of the set, and a text without a match returns whole,
// where afterLastSeparator returns empty.
template <typename S>
S afterLastByteOf(const S &text, const S &set)
{
    const size_t at = text.find_last_of(set);
    if (at == S::npos)
        return text;
    return S(text.begin() + at + 1, text.end());
}

} // namespace

int atoi(const utf8 &text) { return parseInt(text.data(), text.size()); }

int64_t atoi64(const utf8 &text) { return parseWide(text.data(), text.size()); }

int atoi(const std::string &text)
{
    return parseInt(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

int atoi(const char *text)
{
    if (!text)
        return 0;
    return parseInt(reinterpret_cast<const unsigned char *>(text), std::strlen(text));
}

bool stringToBool(const utf8 &text) { return !text.empty() && !firstByteIsFalse(text[0]); }

bool stringToBool(const std::string &text)
{
    return !text.empty() && !firstByteIsFalse(static_cast<unsigned char>(text[0]));
}

// The order of the tests matters: the pointer is checked before its first byte is read, and null
// and empty both give false.
bool stringToBool(const char *text)
{
    return text && *text && !firstByteIsFalse(static_cast<unsigned char>(*text));
}

utf8 mapGet(const textMap &map, const utf8 &key, const utf8 &defaultValue)
{
    const auto it = map.find(key);
    return it == map.end() ? defaultValue : it->second;
}

utf8 mapGet(const textMap &map, const utf8 &key, const char *defaultValue)
{
    const auto it = map.find(key);
    return it == map.end() ? utf8(defaultValue) : it->second;
}

std::string mapGet(const textMap &map, const utf8 &key, const std::string &defaultValue)
{
    const auto it = map.find(key);
    return it == map.end() ? defaultValue : it->second.toStdString();
}

// The default covers a missing key only; a stored text without digits gives 0.
int mapGetInt(const textMap &map, const utf8 &key, int defaultValue)
{
    const auto it = map.find(key);
    return it == map.end() ? defaultValue : atoi(it->second);
}

// A key stored with an empty text gives false even when defaultValue is true.
bool mapGetBool(const textMap &map, const utf8 &key, bool defaultValue)
{
    const auto it = map.find(key);
    return it == map.end() ? defaultValue : stringToBool(it->second);
}

bool isSpace(unsigned char byte)
{
    return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D);
}

utf8 strip(const utf8 &text, const bytePredicate &pred, bool leading, bool trailing)
{
    return stripBytes(text, pred, leading, trailing);
}

std::string strip(const std::string &text, const bytePredicate &pred, bool leading, bool trailing)
{
    return stripBytes(text, pred, leading, trailing);
}

utf8 stripWhitespace(const utf8 &text) { return stripBytes(text, isSpace, true, true); }

std::string stripWhitespace(const std::string &text) { return stripBytes(text, isSpace, true, true); }

utf8 stripWhitespace(const char *text) { return stripWhitespace(utf8(text)); }

utf8 toLower(const utf8 &text) { return lowerBytes(text); }

std::string toLower(const std::string &text) { return lowerBytes(text); }

utf8 toLower(const char *text) { return lowerBytes(utf8(text)); }

// Lower-casing keeps the length, so texts of unequal size are rejected before either is copied.
bool equalsIgnoreCase(const utf8 &a, const utf8 &b)
{
    return a.size() == b.size() && lowerBytes(a) == lowerBytes(b);
}

std::vector<utf8> tokenize(const utf8 &text, unsigned char separator)
{
    return splitBytes(text, separator);
}

std::vector<std::string> tokenize(const std::string &text, char separator)
{
    return splitBytes(text, separator);
}

std::vector<std::vector<unsigned char>> tokenize(const std::vector<unsigned char> &bytes, unsigned char separator)
{
    return splitBytes(bytes, separator);
}

utf8 beforeLast(const utf8 &text, const utf8 &separator) { return beforeLastOf(text, separator); }

std::string beforeLast(const std::string &text, const std::string &separator)
{
    return beforeLastOf(text, separator);
}

utf8 beforeLast(const char *text, const char *separator)
{
    return beforeLastOf(utf8(text), utf8(separator));
}

utf8 afterLast(const utf8 &text, const utf8 &separator) { return afterLastSeparator(text, separator); }

std::string afterLast(const std::string &text, const std::string &separator)
{
    return afterLastSeparator(text, separator);
}

utf8 afterLast(const char *text, const char *separator)
{
    return afterLastSeparator(utf8(text), utf8(separator));
}

utf8 afterLastOf(const utf8 &text, const utf8 &set) { return afterLastByteOf(text, set); }

std::string afterLastOf(const std::string &text, const std::string &set)
{
    return afterLastByteOf(text, set);
}

utf8 afterLastOf(const char *text, const char *set)
{
    return afterLastByteOf(utf8(text), utf8(set));
}

} // namespace stringUtil

namespace uniFile {

// "a.tar.gz" becomes "a.tar", and a name without a dot returns unchanged.
uniString::utf8 stripSuffix(const uniString::utf8 &name) { return stringUtil::beforeLast(name, utf8(".")); }

// "a.tar.gz" gives "gz"; since the directory part is not split off, "dir.d/file" gives "d/file".
uniString::utf8 fileSuffix(const uniString::utf8 &name) { return stringUtil::afterLast(name, utf8(".")); }

} // namespace uniFile

uniString::utf8 bytesToString(const std::vector<unsigned char> &bytes)
{
    return uniString::utf8(bytes.begin(), bytes.end());
}
