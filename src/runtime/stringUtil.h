#pragma once
// Small text operations shared by every subsystem. All of them work byte by
// byte and know ASCII only: bytes of 0x80 and more are never white space,
// never change case and pass through untouched, so UTF-8 survives intact.
//
// No shared state: any thread may call any of them.

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/tagged_error.h"
#include "runtime/uniString.h"

namespace stringUtil {

// Number to text through a fresh string stream with default settings:
// decimal, a double with six significant digits, a bool as "1" or "0", a
// pointer in the stream's 0x form (a null pointer gives "0"). Enumerations
// are written as their number, and so are one-byte integers.
template <typename T>
std::string tos(const T &value)
{
    std::ostringstream out;
    if constexpr (std::is_enum_v<T>) {
        out << static_cast<long long>(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out << (value ? "1" : "0");
    } else if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, signed char>) {
        out << static_cast<int>(value);
    } else if constexpr (std::is_pointer_v<T> &&
                         !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
        out << static_cast<const void *>(value);
    } else {
        out << value;
    }
    return out.str();
}

// Lower-case hexadecimal without prefix or leading zeros.
template <typename T>
std::string toHex(const T &value)
{
    static_assert(std::is_integral_v<T>, "toHex takes an integer");
    std::ostringstream out;
    out << std::hex;
    if constexpr (sizeof(T) == 1)
        out << static_cast<unsigned int>(static_cast<unsigned char>(value));
    else
        out << value;
    return out.str();
}

template <typename T>
uniString::utf8 tosUtf8(const T &value)
{
    return uniString::utf8(tos(value));
}

// The line terminator of every log and file the system writes.
std::string eol();

// atoi rules: leading white space, an optional sign, then decimal digits up
// to the first other byte; 0 without digits. A value beyond the range of int
// is clamped to INT_MIN or INT_MAX.
int atoi(const uniString::utf8 &text);
int atoi(const std::string &text);
int atoi(const char *text);
// The same over the 64-bit range, clamped to INT64_MIN or INT64_MAX.
int64_t atoi64(const uniString::utf8 &text);

// False for the empty text and for a first byte of F, N, f, n or 0; true
// otherwise. Only the first byte counts.
bool stringToBool(const uniString::utf8 &text);
bool stringToBool(const std::string &text);
bool stringToBool(const char *text);

// Lookups that never change the map; the default answers a missing key.
typedef std::map<uniString::utf8, uniString::utf8> textMap;
uniString::utf8 mapGet(const textMap &map, const uniString::utf8 &key, const uniString::utf8 &defaultValue);
uniString::utf8 mapGet(const textMap &map, const uniString::utf8 &key, const char *defaultValue);
std::string mapGet(const textMap &map, const uniString::utf8 &key, const std::string &defaultValue);
int mapGetInt(const textMap &map, const uniString::utf8 &key, int defaultValue);
bool mapGetBool(const textMap &map, const uniString::utf8 &key, bool defaultValue);

// The six POSIX-locale white-space bytes: space, tab, LF, VT, FF, CR.
bool isSpace(unsigned char byte);

typedef std::function<bool(unsigned char)> bytePredicate;
// Drops the leading and/or trailing run of bytes the predicate holds for.
uniString::utf8 strip(const uniString::utf8 &text, const bytePredicate &pred, bool leading, bool trailing);
std::string strip(const std::string &text, const bytePredicate &pred, bool leading, bool trailing);

uniString::utf8 stripWhitespace(const uniString::utf8 &text);
std::string stripWhitespace(const std::string &text);
uniString::utf8 stripWhitespace(const char *text);

// A to Z become a to z; every other byte is copied.
uniString::utf8 toLower(const uniString::utf8 &text);
std::string toLower(const std::string &text);
uniString::utf8 toLower(const char *text);
bool equalsIgnoreCase(const uniString::utf8 &a, const uniString::utf8 &b);

// The pieces between separator bytes, in order, empty pieces left out.
std::vector<uniString::utf8> tokenize(const uniString::utf8 &text, unsigned char separator);
std::vector<std::string> tokenize(const std::string &text, char separator);
std::vector<std::vector<unsigned char>> tokenize(const std::vector<unsigned char> &bytes, unsigned char separator);

// The text before the last separator (all of it when there is none).
uniString::utf8 beforeLast(const uniString::utf8 &text, const uniString::utf8 &separator);
std::string beforeLast(const std::string &text, const std::string &separator);
uniString::utf8 beforeLast(const char *text, const char *separator);
// The text after the last separator (empty when there is none).
uniString::utf8 afterLast(const uniString::utf8 &text, const uniString::utf8 &separator);
std::string afterLast(const std::string &text, const std::string &separator);
uniString::utf8 afterLast(const char *text, const char *separator);
// The text after the last byte of the set (all of it when none occurs).
uniString::utf8 afterLastOf(const uniString::utf8 &text, const uniString::utf8 &set);
std::string afterLastOf(const std::string &text, const std::string &set);
uniString::utf8 afterLastOf(const char *text, const char *set);

} // namespace stringUtil

namespace uniFile {

// The name without its last extension and that dot; the last dot anywhere
// in the text counts, directory part included.
uniString::utf8 stripSuffix(const uniString::utf8 &name);
// The last extension without the dot; empty when the name has no dot.
uniString::utf8 fileSuffix(const uniString::utf8 &name);

} // namespace uniFile

// A text holding the bytes of the vector, in order.
uniString::utf8 bytesToString(const std::vector<unsigned char> &bytes);

// Throws an exception of class E with the given text, nothing else.
template <typename E>
[[noreturn]] void throwEx(const char *text)
{
    throw E(std::string(text ? text : ""));
}

template <typename E>
[[noreturn]] void throwEx(const std::string &text)
{
    throw E(text);
}

template <typename E>
[[noreturn]] void throwEx(const uniString::utf8 &text)
{
    throw E(text.toStdString());
}
