/*
 * Feeds raw frame payloads and layout strings to the ID3v2 decoder and compares the list of UTF-8
 * texts that comes back. The layout is read code by code, each taking its bytes from where the
 * previous one stopped, so a row's expected texts stand in layout order. Decoding failures surface
 * as exceptions, whose text errorOf returns. The base64 and bounded length helpers are also tested
 * directly.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "metadata/id3v2Payload.h"
#include "runtime/uniString.h"

namespace {

typedef std::vector<std::string> texts_t;

texts_t decode(const std::string &payload, const std::string &layout)
{
    // The size is passed along with the pointer because payloads contain zero bytes, as
    // terminators and as halves of UTF-16 units.
    const ID3V2::stringList_t list = ID3V2::decodeFramePayload(
        reinterpret_cast<const unsigned char *>(payload.data()), payload.size(), layout);
    texts_t out;
    for (const uniString::utf8 &t : list)
        out.push_back(t.toStdString());
    return out;
}

std::string errorOf(const std::string &payload, const std::string &layout)
{
    try {
        decode(payload, layout);
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// A zero byte as a std::string: adding it keeps the byte, whereas a zero written inside a plain
// literal would end the text when converted.
const std::string Z(1, '\0');

TEST(id3v2Payload, decodesLayouts)
{
    // Literals such as "\xfe" "a" are split because a hex escape would otherwise swallow the
    // following a as another digit. Numbers are big-endian, so 01 00 under y is 256, and nine
    // bytes keep only the low 64 bits: FF eight times and then 01 gives 2^64 - 255. A + repeats
    // just the code before it: in "c?+" that is the unknown ?, so c runs once and gives 97.
    const struct {
        std::string payload;
        const char *layout;
        texts_t expected;
    } cases[] = {
        {Z + "abc" + Z, "es", {"abc"}},
        {Z + "abc", "es", {"abc"}}, // no terminator: up to the end
        {"\x01\xff\xfe" "a" + Z + "b" + Z + Z + Z, "es", {"ab"}},      // UTF-16 LE with mark
        {"\x01\xfe\xff" + Z + "a" + Z + "b", "es", {"ab"}},            // UTF-16 BE with mark
        {"\x02" + Z + "a" + Z + "\xe9" + Z + Z + "x", "esu", {"a\xc3\xa9", "x"}}, // UTF-16BE
        {"\x02\xff\xfe" "a" + Z, "es", {"a"}},                          // a mark overrides BE
        {"\x03" "Caf\xc3\xa9" + Z + "x", "esu", {"Caf\xc3\xa9", "x"}},  // UTF-8
        {Z + "Caf\xe9" + Z, "es", {"Caf\xc3\xa9"}},                     // ISO-8859-1
        {"\x01" "\xe9" + Z, "eu", {"\xc3\xa9"}},                        // u ignores the encoding
        {Z + "a" + Z + "b" + Z, "es+", {"a", "b"}},
        {Z + "a" + Z + "b" + Z + Z, "es +", {"a", "b"}},                // trailing empty dropped
        {Z + "a" + Z + "b" + Z + "c", "e s++", {"a", "b", "c"}},
        {"eng", "l", {"eng"}},
        {std::string("e\0g", 3) + "x", "lu", {"", "x"}},
        {std::string("e\0g", 3), "l", {}},
        {"\x01" + Z, "y", {"256"}},
        {"\xff", "c", {"255"}},
        {"\xff\xff\xff\xff\xff\xff\xff\xff\x01", "y", {"18446744073709551361"}},
        {"Man", "b", {"TWFu"}},
        {"ab", "cb", {"97", "Yg=="}},
        {"abc", "", {}},
        {"", "es", {}},
        {"abc", "x+", {}},   // a code that consumes nothing is not repeated for ever
        {"abc", "+c", {"97"}},
        {"abc", "c?+", {"97"}},
    };
    // The payload's size is printed instead of its bytes, which may be zero or unprintable.
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, decode(c.payload, c.layout)) << c.layout << " / " << c.payload.size();
}

TEST(id3v2Payload, reportsBadPayloads)
{
    // The code l needs three bytes and gets two.
    EXPECT_EQ("not enough data", errorOf("en", "l"));
    EXPECT_EQ("unknown encoding 7", errorOf("\x07" "abc", "es"));
    EXPECT_THROW(decode("\x03\xff" "a", "es"), uniString::badUnicodeData);
    // An odd byte where a UTF-16 text runs to the end of the payload.
    EXPECT_THROW(decode("\x01\xff\xfe" "a" + Z + "b", "es"), uniString::badUnicodeData);
    // A lone surrogate.
    EXPECT_THROW(decode("\x02\xd8" + Z, "es"), uniString::badUnicodeData);
    // A null payload gives an empty list even with a nonzero size, so the pointer must be tested
    // before any byte is read.
    EXPECT_TRUE(ID3V2::decodeFramePayload(nullptr, 5, "es").empty());
}

TEST(id3v2Payload, base64AndBoundedLengths)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        // The target starts with text of its own to show that base64Encode appends and does not
        // overwrite.
        uniString::utf8 target("x:");
        ID3V2::base64Encode(reinterpret_cast<const unsigned char *>(c.in), std::string(c.in).size(), target);
        EXPECT_EQ(std::string("x:") + c.out, target.toStdString());
    }

    // The length is that of the text before the first zero, or the bound when no zero comes
    // sooner: 2 within four bytes, 1 within one.
    const unsigned char bytes[] = {'a', 'b', 0, 'c'};
    EXPECT_EQ(2u, ID3V2::boundedLength8(bytes, 4));
    EXPECT_EQ(1u, ID3V2::boundedLength8(bytes, 1));
    EXPECT_EQ(0u, ID3V2::boundedLength8(nullptr, 4));
    EXPECT_EQ(0u, ID3V2::boundedLength8(bytes + 2, 2));
    // Bound and result count 16-bit units, not bytes, so the two units before the zero give 2.
    const uint16_t units[] = {1, 2, 0, 3};
    EXPECT_EQ(2u, ID3V2::boundedLength16(units, 4));
    EXPECT_EQ(0u, ID3V2::boundedLength16(units, 0));
    EXPECT_EQ(0u, ID3V2::boundedLength16(nullptr, 4));
}

} // namespace
