/*
 * Tests conversion between the utf8, utf16 and utf32 text types, with utf32 as the hub: decoding
 * builds a utf32 from bytes or units, and encoding starts from one. Decoders take flags for the
 * assumed byte order and for leniency, and they throw badUnicodeData with the offending value and
 * its position. Malformed input is refused when decoding, whereas code points with no valid form
 * are written as U+FFFD when encoding. A round trip over the scalar values ties both directions
 * together, and the last test covers eight-bit text.
 */
#include "runtime/uniString.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using uniString::badUnicodeData;
using uniString::utf16;
using uniString::utf32;
using uniString::utf8;

namespace {

// Takes ints because values such as 0xC3 do not fit a signed char and would not compile in a
// braced list of char.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// The cast drops the bits shifted beyond sixteen: 0xD83D becomes 0x3DD8.
unsigned short swap16(unsigned short u) { return static_cast<unsigned short>((u << 8) | (u >> 8)); }

// The message of the badUnicodeData that decoding throws, or "" when it
// decodes.
std::string utf8Error(const std::string &input, bool lenient = false)
{
    try {
        utf32 decoded(input, lenient);
    } catch (const badUnicodeData &e) {
        return e.what();
    }
    return "";
}

// As utf8Error, but for units. By default they are read in host order and strictly.
std::string utf16Error(const utf16 &input, bool hostOrder = true, bool lenient = false)
{
    try {
        utf32 decoded(input, hostOrder, lenient);
    } catch (const badUnicodeData &e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(Utf8Text, ConstructionConcatenationAndEquality)
{
    const utf8 fromChars("ab");
    const utf8 fromStd(std::string("cd"));
    EXPECT_EQ(fromChars.toStdString(), "ab");
    EXPECT_TRUE(fromChars + fromStd == "abcd");
    EXPECT_TRUE(fromChars + "x" == "abx");
    EXPECT_TRUE(fromChars + std::string("y") == "aby");
    EXPECT_TRUE("x" + fromChars == "xab");
    EXPECT_TRUE(std::string("y") + fromChars == "yab");
    // Appends the single byte 0xE9, not the two-byte form of that character. The result is not
    // valid UTF-8, so the utf8 type itself does not check its contents.
    EXPECT_TRUE(appendChar(fromChars, 0xE9) == bytes({'a', 'b', 0xE9}));
    // A null pointer gives empty text. The cast selects the const char * constructor.
    EXPECT_TRUE(utf8(static_cast<const char *>(nullptr)).empty());

    utf8 grown("a");
    (grown += "b") += std::string("c");
    EXPECT_TRUE(grown == "abc");
    EXPECT_TRUE(grown.substr(1) == "bc");

    // Lengths count: a zero byte makes the texts differ.
    utf8 withZero("ab");
    withZero.push_back(0);
    EXPECT_FALSE(withZero == "ab");
    EXPECT_TRUE(withZero != "ab");
    EXPECT_EQ(withZero.toStdString(), std::string("ab\0", 3));
}

TEST(Utf8Text, OrdersByUnsignedByteValue)
{
    // Inserted out of order on purpose. Compared as signed char, 0xC3 would be negative and sort
    // before 'A', giving 2, 0, 1.
    std::map<utf8, int> ordered{{utf8(bytes({0xC3, 0xA9})), 2}, {utf8("z"), 1}, {utf8("A"), 0}};
    std::vector<int> order;
    for (const auto &entry : ordered)
        order.push_back(entry.second);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Utf8Decode, WellFormedSequences)
{
    // The lead byte and its followers each give their low bits: E2 82 AC holds 2, 02 and 2C, which
    // join to 0x20AC. F4 8F BF BF is the highest code point there is.
    struct Case {
        std::string input;
        utf32::base expected;
    } cases[] = {
        {bytes({0xC3, 0xA9}), {0xE9}},
        {bytes({0xE2, 0x82, 0xAC}), {0x20AC}},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), {0x1F600}},
        {bytes({0xF4, 0x8F, 0xBF, 0xBF}), {0x10FFFF}},
        {bytes({0xEF, 0xBB, 0xBF, 0x78}), {0x78}},              // leading mark dropped
        {bytes({0x61, 0xEF, 0xBB, 0xBF, 0x62}), {0x61, 0x62}}, // and one in the middle
        {bytes({0xEE, 0x80, 0x80}), {0xE000}},                 // right after the surrogates
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(utf32(c.input), c.expected) << testing::PrintToString(c.input);
}

TEST(Utf8Decode, MalformedInputNamesByteAndPosition)
{
    // The byte named is the first one that cannot continue the sequence, not its lead. In E2 82 C3
    // A9 that is C3 at position 2. Some leads narrow the range of their second byte: after E0 it
    // must be at least A0, after ED at most 9F, after F0 at least 90 and after F4 at most 8F.
    // Overlong forms, surrogates and values that are too large therefore fail at position 1.
    struct Case {
        std::string input;
        std::string message;
    } cases[] = {
        {bytes({0x80}), "Bad UTF-8 code (80) at position 0"},
        {bytes({0x41, 0xFF}), "Bad UTF-8 code (ff) at position 1"},
        {bytes({0xC3, 0x41}), "Bad UTF-8 code (41) at position 1"},
        {bytes({0xE2, 0x82, 0xC3, 0xA9}), "Bad UTF-8 code (c3) at position 2"},
        // Overlong forms.
        {bytes({0xC0, 0x80}), "Bad UTF-8 code (c0) at position 0"},
        {bytes({0xC1, 0xBF}), "Bad UTF-8 code (c1) at position 0"},
        {bytes({0xE0, 0x80, 0xAF}), "Bad UTF-8 code (80) at position 1"},
        {bytes({0xF0, 0x8F, 0xBF, 0xBF}), "Bad UTF-8 code (8f) at position 1"},
        // Encoded surrogates.
        {bytes({0xED, 0xA0, 0x80}), "Bad UTF-8 code (a0) at position 1"},
        {bytes({0xED, 0xBF, 0xBF}), "Bad UTF-8 code (bf) at position 1"},
        // Beyond U+10FFFF, and the old five- and six-byte leads.
        {bytes({0xF4, 0x90, 0x80, 0x80}), "Bad UTF-8 code (90) at position 1"},
        {bytes({0xF5, 0x80, 0x80, 0x80}), "Bad UTF-8 code (f5) at position 0"},
        {bytes({0xFC, 0x80, 0x80, 0x80, 0x80, 0x80}), "Bad UTF-8 code (fc) at position 0"},
        {bytes({0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), "Bad UTF-8 code (fe) at position 0"},
        // Truncated last sequence.
        {bytes({0xE2, 0x82}), "Bad UTF-8 data. Ending sequence is incomplete"},
        {bytes({0x41, 0xF0}), "Bad UTF-8 data. Ending sequence is incomplete"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(utf8Error(c.input), c.message) << testing::PrintToString(c.input);

    // Positions are hexadecimal: the 37th byte is position 24.
    EXPECT_EQ(utf8Error(std::string(36, 'a') + bytes({0x80})), "Bad UTF-8 code (80) at position 24");

    // checkUtf8 reports by throwing. The optional second argument is the lenient flag, which lets
    // the lone lead byte C3 pass.
    EXPECT_THROW(uniString::checkUtf8(utf8(bytes({0x41, 0x80}))), badUnicodeData);
    EXPECT_NO_THROW(uniString::checkUtf8(utf8(bytes({0xC3, 0xA9}))));
    EXPECT_THROW(uniString::checkUtf8(utf8(bytes({0xC3}))), badUnicodeData);
    EXPECT_NO_THROW(uniString::checkUtf8(utf8(bytes({0xC3})), true));
}

TEST(Utf8Decode, LenientAcceptsOnlyATruncatedLastSequence)
{
    // The unfinished character is left out, never guessed.
    EXPECT_EQ(utf32(bytes({0x41, 0xE2, 0x82}), true), utf32({0x41}));
    // Three of four bytes are present, and still nothing of the character is kept.
    EXPECT_EQ(utf32(bytes({0x41, 0xF0, 0x9F, 0x98}), true), utf32({0x41}));
    // Anything else is still an error, even at the very end.
    EXPECT_EQ(utf8Error(bytes({0x41, 0x80}), true), "Bad UTF-8 code (80) at position 1");
    EXPECT_EQ(utf8Error(bytes({0xE2, 0x41}), true), "Bad UTF-8 code (41) at position 1");
    // This sequence is also cut short, but 80 can never follow E0, so the bad byte is reported and
    // leniency does not apply.
    EXPECT_EQ(utf8Error(bytes({0xE0, 0x80}), true), "Bad UTF-8 code (80) at position 1");
    EXPECT_EQ(utf8Error(bytes({0xED, 0xA0}), true), "Bad UTF-8 code (a0) at position 1");
    // C0 cannot begin any valid sequence, so it is an error rather than an unfinished character.
    EXPECT_EQ(utf8Error(bytes({0xC0}), true), "Bad UTF-8 code (c0) at position 0");
}

TEST(Utf8Decode, AllSourceFormsAgreeAndFailedAssignmentKeepsContents)
{
    // The euro sign and an exclamation mark. The same four bytes go through each source form:
    // pointer with length, zero-ended pointer, utf8 and std::string.
    const std::string euro = bytes({0xE2, 0x82, 0xAC, 0x21});
    const utf32 expected{0x20AC, 0x21};
    EXPECT_EQ(utf32(euro.data(), euro.size()), expected);
    EXPECT_EQ(utf32(euro.c_str()), expected);
    EXPECT_EQ(utf32(utf8(euro)), expected);
    EXPECT_EQ(utf32(euro), expected);

    utf32 target{0x31, 0x32};
    // The 0x41 decodes well before the unfinished C3 is met, so decoding straight into target
    // would leave it changed. After the four failures it must still hold 31 32.
    const std::string bad = bytes({0x41, 0xC3});
    EXPECT_THROW(target.assignFromUtf8(bad), badUnicodeData);
    EXPECT_THROW(target.assignFromUtf8(bad.c_str()), badUnicodeData);
    EXPECT_THROW(target.assignFromUtf8(bad.data(), bad.size()), badUnicodeData);
    EXPECT_THROW(target.assignFromUtf8(utf8(bad)), badUnicodeData);
    EXPECT_EQ(target, utf32({0x31, 0x32}));
    target.assignFromUtf8(utf8(euro));
    EXPECT_EQ(target, expected);
}

TEST(Utf8Encode, LengthBoundaries)
{
    // Rows come in pairs around each change of length: 7F is the last one-byte value and 80 the
    // first of two bytes, then 7FF and 800, and FFFF and 10000.
    struct Case {
        uint32_t codePoint;
        std::string expected;
    } cases[] = {
        {0x00, bytes({0x00})},
        {0x7F, bytes({0x7F})},
        {0x80, bytes({0xC2, 0x80})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
        {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        // No valid form: written as U+FFFD so the output always decodes.
        {0xD800, bytes({0xEF, 0xBF, 0xBD})},
        {0xDFFF, bytes({0xEF, 0xBF, 0xBD})},
        {0x110000, bytes({0xEF, 0xBF, 0xBD})},
        {0xFFFFFFFF, bytes({0xEF, 0xBF, 0xBD})},
    };
    for (const auto &c : cases) {
        // Filled beforehand because toUtf8 must replace the contents, while appendUtf8 below must
        // keep the "x" it finds.
        std::string asStd = "junk";
        utf32({c.codePoint}).toUtf8(asStd);
        EXPECT_EQ(asStd, c.expected) << std::hex << c.codePoint;
        utf8 asUtf8("x");
        uniString::appendUtf8(c.codePoint, asUtf8);
        EXPECT_TRUE(asUtf8 == "x" + c.expected) << std::hex << c.codePoint;
    }
    // The argument asks for a leading byte-order mark, EF BB BF.
    EXPECT_TRUE(utf32({0x41}).toUtf8(true) == bytes({0xEF, 0xBB, 0xBF, 0x41}));
}

TEST(UnicodeRoundTrip, EveryScalarValueThroughUtf8AndUtf16)
{
    // Every code point except the surrogates (which no encoding carries) and
    // U+FEFF (read as a byte-order mark and dropped). In UTF-16, U+FFFE reads
    // as a swapped mark as well, so it is left out there.
    utf32 all;
    // Leaves out 2048 surrogates and the mark, so 1114112 code points become 1112063.
    for (uint32_t c = 0; c <= 0x10FFFF; ++c)
        if ((c < 0xD800 || c > 0xDFFF) && c != 0xFEFF)
            all.push_back(c);
    utf32 allButSwappedMark(all);
    allButSwappedMark.erase(allButSwappedMark.find(0xFFFE), 1);

    // Compared inside EXPECT_TRUE so that a failure does not print more than a million values.
    EXPECT_TRUE(utf32(all.toUtf8()) == all);
    EXPECT_TRUE(utf32(allButSwappedMark.toUtf16(), true, false) == allButSwappedMark);

    // Marks and byte orders on a sample that keeps every length boundary.
    utf32 sample{0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
    // Every 251st value adds about 4400 samples, few enough to repeat the conversions for each
    // combination of mark and byte order.
    for (size_t i = 0; i < allButSwappedMark.size(); i += 251)
        sample.push_back(allButSwappedMark[i]);
    EXPECT_TRUE(utf32(sample.toUtf8(true)) == sample);
    for (bool bom : {false, true}) {
        for (bool hostOrder : {true, false}) {
            // Without a mark the reader has to be told the order used for writing; with one it is
            // told the opposite, so only the mark can put it right.
            const utf16 units = sample.toUtf16(bom, hostOrder);
            // With a mark the reader's own guess does not matter.
            const utf32 decoded(units, bom ? !hostOrder : hostOrder, false);
            EXPECT_TRUE(decoded == sample) << "bom " << bom << " hostOrder " << hostOrder;
            // UTF-16 to UTF-8 and back to UTF-16 gives the same units.
            EXPECT_TRUE(utf32(decoded.toUtf8(bom)).toUtf16(bom, hostOrder) == units)
                << "bom " << bom << " hostOrder " << hostOrder;
        }
    }
}

TEST(Utf16, EncodeSurrogatePairsAndMarks)
{
    // Subtracting 0x10000 leaves 0xF600. Its upper ten bits, 0x3D, are added to D800 and its lower
    // ten, 0x200, to DC00.
    EXPECT_EQ(utf32({0x1F600}).toUtf16(), utf16({0xD83D, 0xDE00}));
    EXPECT_EQ(utf32({0x10FFFF}).toUtf16(), utf16({0xDBFF, 0xDFFF}));
    EXPECT_EQ(utf32({0x41}).toUtf16(true, true), utf16({0xFEFF, 0x41}));
    // In swapped order the mark is swapped like the text, so FEFF comes out as FFFE and 0041 as
    // 4100.
    EXPECT_EQ(utf32({0x41}).toUtf16(true, false), utf16({0xFFFE, 0x4100}));
    // The bytes are swapped within each unit, but the high surrogate still comes first.
    EXPECT_EQ(utf32({0x1F600}).toUtf16(false, false), utf16({swap16(0xD83D), swap16(0xDE00)}));
    // No valid form: U+FFFD rather than a lone surrogate or a cut value.
    EXPECT_EQ(utf32({0xD800, 0x110000}).toUtf16(), utf16({0xFFFD, 0xFFFD}));
    // U+FFFE would turn the byte order of whatever follows when read back.
    EXPECT_EQ(utf32({0xFFFE, 0x41}).toUtf16(), utf16({0xFFFD, 0x41}));
}

TEST(Utf16, DecodeFollowsByteOrderMarks)
{
    EXPECT_EQ(utf32(utf16({0xD83D, 0xDE00}), true, false), utf32({0x1F600}));
    // FFFE read in host order is a swapped mark: it turns the order, so 4100 reads as 41, and it
    // is dropped from the result.
    EXPECT_EQ(utf32(utf16({0xFFFE, 0x4100}), true, false), utf32({0x41}));
    // Here the caller claims swapped order, in which the stored FEFF reads as FFFE. That turns the
    // order back to host order, and the text reads correctly.
    EXPECT_EQ(utf32(utf16({0xFEFF, 0x0041}), false, false), utf32({0x41}));
    // A mark in the middle switches the order from there on.
    EXPECT_EQ(utf32(utf16({0x0041, 0xFFFE, 0x4200}), true, false), utf32({0x41, 0x42}));
    // There is no mark, so the caller's flag alone makes 3DD8 00DE read as the pair D83D DE00.
    EXPECT_EQ(utf32(utf16({0x3DD8, 0x00DE}), false, false), utf32({0x1F600}));

    const unsigned short zeroEnded[] = {0x48, 0x49, 0, 0x4A};
    // The form without a length stops at the zero unit; the one with a length decodes it as a
    // character and goes on.
    EXPECT_EQ(utf32(zeroEnded, true, false), utf32({0x48, 0x49}));
    EXPECT_EQ(utf32(zeroEnded, 4, true, false), utf32({0x48, 0x49, 0, 0x4A}));
}

TEST(Utf16, MalformedInput)
{
    EXPECT_EQ(utf16Error(utf16({0xDC00})), "Bad UTF-16 code (dc00) at position 0");
    // A high surrogate must be followed by a low one. The unit that breaks the pair is named, not
    // the surrogate before it.
    EXPECT_EQ(utf16Error(utf16({0xD800, 0x0041})), "Bad UTF-16 code (41) at position 1");
    EXPECT_EQ(utf16Error(utf16({0xD800, 0xD800})), "Bad UTF-16 code (d800) at position 1");
    // Units are named as read, after the byte order is applied; positions
    // count the marks.
    EXPECT_EQ(utf16Error(utf16({0xFFFE, 0x00DC})), "Bad UTF-16 code (dc00) at position 1");
    EXPECT_EQ(utf16Error(utf16({0xD800})), "Bad UTF-16 data. Ending sequence is incomplete");
    // Leniency forgives only a high surrogate left open at the end. A low one without its partner
    // is an error even as the last unit.
    EXPECT_EQ(utf16Error(utf16({0x41, 0xDC00}), true, true), "Bad UTF-16 code (dc00) at position 1");
    EXPECT_EQ(utf32(utf16({0x0041, 0xD800}), true, true), utf32({0x41}));

    utf32 target{0x31};
    EXPECT_THROW(target.assignFromUtf16(utf16({0x41, 0xDC00}), true, false), badUnicodeData);
    // The closing zero serves the pointer form; the call with length 1 does not read it.
    const unsigned short lone[] = {0xDC00, 0};
    EXPECT_THROW(target.assignFromUtf16(lone, true, false), badUnicodeData);
    EXPECT_THROW(target.assignFromUtf16(lone, 1, true, false), badUnicodeData);
    EXPECT_EQ(target, utf32({0x31}));
}

TEST(EightBit, WideningAndNarrowing)
{
    const std::string latin = bytes({0x41, 0xE9, 0xFF});
    EXPECT_TRUE(uniString::latin1ToUtf8(latin) == bytes({0x41, 0xC3, 0xA9, 0xC3, 0xBF}));
    // The lead byte changes between BF and C0: values up to BF keep their own number behind C2,
    // while from C0 on they lie behind C3, with 0x40 taken off.
    EXPECT_TRUE(uniString::latin1ToUtf8(bytes({0x80, 0xBF, 0xC0})) == bytes({0xC2, 0x80, 0xC2, 0xBF, 0xC3, 0x80}));

    const utf8 aUmlautB(bytes({0xC3, 0xA4, 0x62}));
    // With true, characters above 7F come out as one byte, so C3 A4 becomes E4; with false they
    // are dropped.
    EXPECT_EQ(uniString::toEightBit(aUmlautB, true), bytes({0xE4, 0x62}));
    EXPECT_EQ(uniString::toEightBit(aUmlautB, false), "b");
    // Text that does not decode must not throw here: it is handled byte by byte, and the 80 is
    // kept or dropped according to the flag.
    const utf8 invalid(bytes({0x41, 0x80}));
    EXPECT_EQ(uniString::toEightBit(invalid, true), bytes({0x41, 0x80}));
    EXPECT_EQ(uniString::toEightBit(invalid, false), "A");
    // Keeping high characters cuts them to their low byte.
    EXPECT_EQ(uniString::toEightBit(utf32({0x20AC}).toUtf8(), true), bytes({0xAC}));

    // These bytes are also passed as const char *, where 0xE9 can be negative. It must widen to
    // 0xE9 and not to a sign-extended value such as 0xFFFFFFE9.
    const unsigned char raw[] = {0x61, 0xE9, 0};
    // The first character shows the difference between the calls: appending keeps 7A, and
    // assigning replaces it.
    utf32 text{0x7A};
    text.appendEightBit(reinterpret_cast<const char *>(raw));
    EXPECT_EQ(text, utf32({0x7A, 0x61, 0xE9}));
    // Works on a temporary copy, so text stays the same for the lines that follow. The length 2
    // leaves out the closing zero, where the next form stops by itself.
    EXPECT_EQ(utf32(text).assignFromEightBit(raw, 2), utf32({0x61, 0xE9}));
    EXPECT_EQ(utf32(text).assignFromEightBit(raw), utf32({0x61, 0xE9}));
    EXPECT_EQ(utf32(text).assignFromEightBit(bytes({0xE9})), utf32({0xE9}));
}
