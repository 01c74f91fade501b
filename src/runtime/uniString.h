#pragma once
// The system's text types. uniString::utf8 is the everyday type: UTF-8 held
// as plain bytes, never checked for validity, compared and ordered by
// unsigned byte value. uniString::utf16 and uniString::utf32 exist for the
// few places that need UTF-16 units or code points; the decoders check their
// input strictly and throw uniString::badUnicodeData on anything malformed.
//
// No shared state: every function works on its arguments only, so any thread
// may call any of them.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace uniString {

// A string of UTF-8 bytes. Adds no data to the byte string it derives from,
// so it can be sliced, copied and stored freely.
class utf8 : public std::basic_string<unsigned char> {
public:
    typedef std::basic_string<unsigned char> base;

    utf8() = default;
    // A null pointer gives the empty text.
    utf8(const char *text);
    utf8(const char *data, size_t length);
    utf8(const unsigned char *data, size_t length);
    utf8(const std::string &text);
    utf8(const base &bytes);
    utf8(base &&bytes);
    utf8(size_t count, unsigned char byte);
    template <typename It>
    utf8(It first, It last) : base(first, last) {}

    std::string toStdString() const;

    // Slices stay utf8 so they can be chained with the members below.
    utf8 substr(size_type pos = 0, size_type count = npos) const;

    using base::operator+=;
    utf8 &operator+=(const utf8 &text);
    utf8 &operator+=(const char *text);
    utf8 &operator+=(const std::string &text);
};

utf8 operator+(const utf8 &left, const utf8 &right);
utf8 operator+(const utf8 &left, const char *right);
utf8 operator+(const utf8 &left, const std::string &right);
utf8 operator+(const char *left, const utf8 &right);
utf8 operator+(const std::string &left, const utf8 &right);

// Byte-exact, lengths included: a text holding "ab" and a zero byte differs
// from "ab".
bool operator==(const utf8 &left, const char *right);
bool operator==(const char *left, const utf8 &right);
bool operator==(const utf8 &left, const std::string &right);
bool operator==(const std::string &left, const utf8 &right);
bool operator!=(const utf8 &left, const char *right);
bool operator!=(const char *left, const utf8 &right);
bool operator!=(const utf8 &left, const std::string &right);
bool operator!=(const std::string &left, const utf8 &right);

// UTF-16 code units, in whatever byte order the producer chose.
typedef std::basic_string<unsigned short> utf16;

// Thrown by every decoder on malformed input; the text names the offending
// byte or unit and its position, both in hexadecimal.
class badUnicodeData : public std::runtime_error {
public:
    explicit badUnicodeData(const std::string &text);
    ~badUnicodeData() override;
};

// Unicode code points, one per element. The constructors and assignFrom*
// members decode; an assignment that throws leaves the string as it was.
//
// lenient: accept input that ends in the middle of an otherwise valid
//   sequence (a buffer cut short); the unfinished character is left out.
// hostOrder (UTF-16): true when the units are in this machine's byte order;
//   a byte-order mark in the data overrides it from there on.
class utf32 : public std::basic_string<uint32_t> {
public:
    typedef std::basic_string<uint32_t> base;

    utf32() = default;
    utf32(const base &codePoints);
    utf32(std::initializer_list<uint32_t> codePoints);
    // Copies values as they are, like any string's range constructor.
    template <typename It>
    utf32(It first, It last) : base(first, last) {}

    // UTF-8 sources.
    utf32(const char *data, size_t length, bool lenient = false);
    explicit utf32(const char *text, bool lenient = false);
    explicit utf32(const utf8 &text, bool lenient = false);
    explicit utf32(const std::string &text, bool lenient = false);

    // UTF-16 sources: pointer and count, zero-terminated, or a utf16 string.
    utf32(const unsigned short *units, size_t count, bool hostOrder, bool lenient);
    utf32(const unsigned short *units, bool hostOrder, bool lenient);
    utf32(const utf16 &units, bool hostOrder, bool lenient);

    utf32 &assignFromUtf8(const char *data, size_t length, bool lenient = false);
    utf32 &assignFromUtf8(const char *text, bool lenient = false);
    utf32 &assignFromUtf8(const utf8 &text, bool lenient = false);
    utf32 &assignFromUtf8(const std::string &text, bool lenient = false);

    utf32 &assignFromUtf16(const unsigned short *units, size_t count, bool hostOrder, bool lenient);
    utf32 &assignFromUtf16(const unsigned short *units, bool hostOrder, bool lenient);
    utf32 &assignFromUtf16(const utf16 &units, bool hostOrder, bool lenient);

    // Each byte becomes the code point of the same value (ISO 8859-1).
    utf32 &assignFromEightBit(const unsigned char *data, size_t length);
    utf32 &assignFromEightBit(const unsigned char *text);
    utf32 &assignFromEightBit(const std::string &text);
    utf32 &appendEightBit(const char *text);

    // Code points that UTF-8 cannot carry (surrogates, above U+10FFFF) are
    // written as U+FFFD so the output always decodes again.
    utf8 toUtf8(bool withBom = false) const;
    void toUtf8(std::string &out, bool withBom = false) const;
    // hostOrder false swaps the two bytes of every unit, the mark included.
    // U+FFFE, which a reader takes for a swapped mark, is written as U+FFFD.
    utf16 toUtf16(bool withBom = false, bool hostOrder = true) const;
};

// The one UTF-8 and the one UTF-16 decoder behind every source form above.
utf32 decodeUtf8(const unsigned char *data, size_t length, bool lenient);
utf32 decodeUtf16(const unsigned short *units, size_t count, bool hostOrder, bool lenient);

// Appends the UTF-8 form of one code point (U+FFFD for one UTF-8 cannot
// carry).
void appendUtf8(uint32_t codePoint, utf8 &out);
void appendUtf8(uint32_t codePoint, std::string &out);

// Throws exactly what decoding the text would throw; stores nothing.
void checkUtf8(const utf8 &text, bool lenient = false);

// UTF-8 to 8-bit text for the administration pages. keepHigh keeps every
// character cut to its low 8 bits; without it only ASCII survives. Text that
// is not valid UTF-8 is taken byte by byte instead. Never throws on input.
std::string toEightBit(const utf8 &text, bool keepHigh);

// ISO 8859-1 bytes to UTF-8.
utf8 latin1ToUtf8(const std::string &text);

// Valid UTF-8 sequences unchanged, every other byte taken as ISO 8859-1:
// texts from players and encoders that may be either, made fit for a
// document that declares UTF-8. Never throws.
utf8 repairUtf8(const utf8 &text);

// repairUtf8, then without the characters an XML 1.0 document cannot carry
// or should not: control characters other than tab, LF and CR, U+FFFE,
// U+FFFF and the other noncharacters (U+FDD0 to U+FDEF, the last two of
// every plane). For texts from outside on their way into a page. Never
// throws.
utf8 repairForXml(const utf8 &text);

} // namespace uniString

// The text followed by one byte.
uniString::utf8 appendChar(const uniString::utf8 &text, unsigned char byte);
