/*
 * Builds, joins and compares byte strings from C strings, std::string and raw bytes. Conversions
 * only reinterpret char as unsigned char and copy, so nothing here decodes or validates. The
 * joining operators copy the left side and then use the matching +=, and the mixed comparisons end
 * in one check of length and bytes.
 */
#include "runtime/uniString.h"

#include <cstring>

namespace uniString {

utf8::utf8(const char *text)
{
    // strlen must not be given null; the base simply stays empty.
    if (text)
        base::assign(reinterpret_cast<const unsigned char *>(text), std::strlen(text));
}

utf8::utf8(const char *data, size_t length)
{
    if (data && length)
        base::assign(reinterpret_cast<const unsigned char *>(data), length);
}

utf8::utf8(const unsigned char *data, size_t length)
{
    if (data && length)
        base::assign(data, length);
}

// The length comes from the string, so zero bytes inside it are kept.
utf8::utf8(const std::string &text)
    : base(reinterpret_cast<const unsigned char *>(text.data()), text.size())
{
}

utf8::utf8(const base &bytes) : base(bytes) {}

utf8::utf8(base &&bytes) : base(std::move(bytes)) {}

utf8::utf8(size_t count, unsigned char byte) : base(count, byte) {}

std::string utf8::toStdString() const
{
    return std::string(reinterpret_cast<const char *>(data()), size());
}

utf8 utf8::substr(size_type pos, size_type count) const
{
    // The base throws std::out_of_range when pos lies beyond the end; pos equal to the size gives
    // an empty text.
    return utf8(base::substr(pos, count));
}

utf8 &utf8::operator+=(const utf8 &text)
{
    base::append(text);
    return *this;
}

utf8 &utf8::operator+=(const char *text)
{
    if (text)
        base::append(reinterpret_cast<const unsigned char *>(text), std::strlen(text));
    return *this;
}

utf8 &utf8::operator+=(const std::string &text)
{
    base::append(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    return *this;
}

utf8 operator+(const utf8 &left, const utf8 &right)
{
    utf8 result(left);
    result += right;
    return result;
}

utf8 operator+(const utf8 &left, const char *right)
{
    utf8 result(left);
    result += right;
    return result;
}

utf8 operator+(const utf8 &left, const std::string &right)
{
    utf8 result(left);
    result += right;
    return result;
}

utf8 operator+(const char *left, const utf8 &right)
{
    // A null left side becomes the empty text in this constructor.
    utf8 result(left);
    result += right;
    return result;
}

utf8 operator+(const std::string &left, const utf8 &right)
{
    utf8 result(left);
    result += right;
    return result;
}

namespace {

bool sameBytes(const utf8 &left, const char *data, size_t length)
{
    // Lengths are compared first, so memcmp never reads past the shorter side.
    return left.size() == length && (length == 0 || std::memcmp(left.data(), data, length) == 0);
}

} // namespace

bool operator==(const utf8 &left, const char *right)
{
    // Null compares equal to the empty text.
    return sameBytes(left, right ? right : "", right ? std::strlen(right) : 0);
}

// Swapping the operands selects the overload above, so this does not call itself.
bool operator==(const char *left, const utf8 &right) { return right == left; }

bool operator==(const utf8 &left, const std::string &right)
{
    return sameBytes(left, right.data(), right.size());
}

bool operator==(const std::string &left, const utf8 &right) { return right == left; }
bool operator!=(const utf8 &left, const char *right) { return !(left == right); }
bool operator!=(const char *left, const utf8 &right) { return !(right == left); }
bool operator!=(const utf8 &left, const std::string &right) { return !(left == right); }
bool operator!=(const std::string &left, const utf8 &right) { return !(right == left); }

} // namespace uniString

uniString::utf8 appendChar(const uniString::utf8 &text, unsigned char byte)
{
    uniString::utf8 result(text);
    // The byte goes in raw: one above 0x7F is not encoded as a character.
    result.push_back(byte);
    return result;
}
