/*
 * Compares the results of the stringUtil helpers, two uniFile suffix functions, bytesToString and
 * throwEx with fixed literals. The tests share no state: each builds its own input, mostly as a
 * table of rows, and streams the input text so that a failure names its row. Where a helper takes
 * both uniString::utf8 and std::string, the tables often push the same row through both overloads,
 * so that they cannot drift apart unnoticed. Much of the input sits on an edge: empty text, bytes
 * above 0x7F, embedded zero bytes and values one past a numeric limit.
 */
#include "runtime/stringUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using uniString::utf8;

namespace {

enum sampleKind { kindZero, kindOne, kindTwo };

} // namespace

TEST(StringUtilNumbers, TextForms)
{
    EXPECT_EQ(stringUtil::tos<int>(-5), "-5");
    // An enumerator is written as its number; kindTwo is the third one counting from zero, hence
    // "2".
    EXPECT_EQ(stringUtil::tos(kindTwo), "2");
    EXPECT_EQ(stringUtil::tos<unsigned int>(4000000000u), "4000000000");
    EXPECT_EQ(stringUtil::tos<unsigned short>(65535), "65535");
    EXPECT_EQ(stringUtil::tos<long>(-9000000000L), "-9000000000");
    // This is 2^64 - 1, so the row needs a 64-bit size_t, just as the long above needs more than
    // 32 bits.
    EXPECT_EQ(stringUtil::tos<size_t>(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(stringUtil::tos<unsigned long long>(12345678901234ull), "12345678901234");
    // Doubles carry six significant digits. 3.14159265 is cut to 3.14159, while 1234567.0 has
    // seven digits before the point and so turns into the rounded exponent form 1.23457e+06.
    EXPECT_EQ(stringUtil::tos<double>(3.14159265), "3.14159");
    EXPECT_EQ(stringUtil::tos<double>(1234567.0), "1.23457e+06");
    EXPECT_EQ(stringUtil::tos<double>(0.5), "0.5");
    EXPECT_EQ(stringUtil::tos<bool>(true), "1");
    EXPECT_EQ(stringUtil::tos<bool>(false), "0");
    // A null pointer has no 0x prefix, unlike the address on the next line.
    EXPECT_EQ(stringUtil::tos<const void *>(nullptr), "0");
    EXPECT_EQ(stringUtil::tos<const void *>(reinterpret_cast<const void *>(0xabc0)), "0xabc0");
    // 4105 is 4096 + 9, which is 1009 in hexadecimal: inner zeros stay, and neither a prefix nor
    // padding is added.
    EXPECT_EQ(stringUtil::toHex<unsigned short>(4105), "1009");
    EXPECT_EQ(stringUtil::toHex<unsigned short>(0xBEEF), "beef");
    EXPECT_EQ(stringUtil::toHex<unsigned short>(0), "0");
    EXPECT_TRUE(stringUtil::tosUtf8<int>(3) == "3");
    EXPECT_EQ(stringUtil::eol(), "\n");
}

TEST(StringUtilNumbers, AtoiFollowsAtoiRulesAndClampsOverflow)
{
    // Parsing skips leading blanks, takes one sign and needs a digit right after it, so "- 5"
    // gives 0. The byte 0xA0 is not skipped as white space; its literal is split because the 5
    // would otherwise be read as part of the hex escape.
    struct Case {
        const char *text;
        int expected;
    } cases[] = {
        {"12abc", 12},     {"abc", 0},           {"", 0},
        {"  \t-42", -42},  {"+7", 7},            {"- 5", 0},
        {"\xA0" "5", 0},   {"0012", 12},         {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},                {"2147483648", INT_MAX},
        {"-2147483649", INT_MIN},                {"99999999999999999999999", INT_MAX},
        {"-99999999999999999999999", INT_MIN},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stringUtil::atoi(c.text), c.expected) << c.text;
        EXPECT_EQ(stringUtil::atoi(utf8(c.text)), c.expected) << c.text;
        EXPECT_EQ(stringUtil::atoi(std::string(c.text)), c.expected) << c.text;
    }
    // Digits stop at a zero byte inside a text.
    EXPECT_EQ(stringUtil::atoi(utf8(std::string("12\0" "3", 4))), 12);
}

TEST(StringUtilNumbers, Atoi64ClampsAtTheSixtyFourBitRange)
{
    // 2147483648 comes through unchanged here, though the int version clamps it. For nineteen
    // nines, the first eighteen digits already exceed INT64_MAX / 10, which is 922337203685477580,
    // so the next multiplication by ten would overflow.
    struct Case {
        const char *text;
        int64_t expected;
    } cases[] = {
        {" -42x", -42},
        {"2147483648", 2147483648LL},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", INT64_MAX},
        {"-9223372036854775809", INT64_MIN},
        // nineteen digits: one step past the last safe multiplication
        {"9999999999999999999", INT64_MAX},
        {"99999999999999999999999", INT64_MAX},
        {"-99999999999999999999999", INT64_MIN},
    };
    for (const auto &c : cases) EXPECT_EQ(stringUtil::atoi64(utf8(c.text)), c.expected) << c.text;
}

TEST(StringUtilNumbers, StringToBoolLooksAtTheFirstByteOnly)
{
    // The first byte alone makes these false: "00" is false because of its first zero, and empty
    // text is false as well.
    for (const char *text : {"no", "NO", "false", "0", "00", "", "f", "N"})
        EXPECT_FALSE(stringUtil::stringToBool(utf8(text))) << text;
    // "off" is true because it starts with neither n, f nor 0. A blank is also true, so leading
    // white space is not skipped.
    for (const char *text : {"yes", "1", "true", "off", " ", "2"})
        EXPECT_TRUE(stringUtil::stringToBool(utf8(text))) << text;
    EXPECT_FALSE(stringUtil::stringToBool(std::string("no")));
    EXPECT_TRUE(stringUtil::stringToBool("yes"));
}

TEST(StringUtilMaps, LookupsWithDefaults)
{
    const stringUtil::textMap map{{"name", "radio"}, {"count", "abc"}, {"limit", "12"}, {"flag", ""}, {"on", "yes"}};
    EXPECT_TRUE(stringUtil::mapGet(map, "name", utf8("x")) == "radio");
    EXPECT_TRUE(stringUtil::mapGet(map, "missing", utf8("x")) == "x");
    EXPECT_TRUE(stringUtil::mapGet(map, "missing", "dflt") == "dflt");
    EXPECT_EQ(stringUtil::mapGet(map, "name", std::string("x")), "radio");
    EXPECT_EQ(stringUtil::mapGet(map, "missing", std::string("x")), "x");
    // The default stands in for a missing key only. "count" is present but holds no digits, so the
    // result is the parsed 0 and not 9.
    EXPECT_EQ(stringUtil::mapGetInt(map, "count", 9), 0);
    EXPECT_EQ(stringUtil::mapGetInt(map, "limit", 9), 12);
    EXPECT_EQ(stringUtil::mapGetInt(map, "missing", 9), 9);
    // The key exists with empty text, which reads as false and wins over the default of true.
    EXPECT_FALSE(stringUtil::mapGetBool(map, "flag", true));
    EXPECT_TRUE(stringUtil::mapGetBool(map, "on", false));
    EXPECT_TRUE(stringUtil::mapGetBool(map, "missing", true));
    // Keys match exactly, case included.
    EXPECT_EQ(stringUtil::mapGetInt(map, "LIMIT", 9), 9);
    EXPECT_EQ(map.size(), 5u);
}

TEST(StringUtilText, WhiteSpaceAndStrip)
{
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) {
        const bool expected = b == ' ' || (b >= 0x09 && b <= 0x0D);
        EXPECT_EQ(stringUtil::isSpace(static_cast<unsigned char>(b)), expected) << b;
    }
    EXPECT_TRUE(stringUtil::stripWhitespace(utf8(" \t\r\n\v\f")).empty());
    // The byte 0xA0 is not white space, so it stays and also shields the blank behind it. On its
    // own it is not valid UTF-8 either, which shows that stripping works on bytes and does not
    // decode.
    EXPECT_TRUE(stringUtil::stripWhitespace(utf8("\xA0 a b \n")) == "\xA0 a b");
    EXPECT_TRUE(stringUtil::stripWhitespace(utf8("")).empty());
    EXPECT_TRUE(stringUtil::stripWhitespace(utf8("x")) == "x");
    EXPECT_EQ(stringUtil::stripWhitespace(std::string("  keep me\t")), "keep me");
    EXPECT_TRUE(stringUtil::stripWhitespace("  c ") == "c");

    // The predicate sees one byte at a time, and the two flags choose the ends to strip. The x
    // between a and b must survive each combination.
    const auto isX = [](unsigned char b) { return b == 'x'; };
    struct Case {
        const char *text;
        bool leading, trailing;
        const char *expected;
    } cases[] = {
        {"xxaxbxx", true, false, "axbxx"}, {"xxaxbxx", false, true, "xxaxb"},
        {"xxaxbxx", true, true, "axb"},    {"xxaxbxx", false, false, "xxaxbxx"},
        {"xxx", true, false, ""},          {"xxx", false, true, ""},
        {"a", true, true, "a"},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(stringUtil::strip(utf8(c.text), isX, c.leading, c.trailing) == c.expected) << c.text;
        EXPECT_EQ(stringUtil::strip(std::string(c.text), isX, c.leading, c.trailing), c.expected) << c.text;
    }
}

TEST(StringUtilText, CaseTouchesAsciiLettersOnly)
{
    // A, capital E with acute in UTF-8, Z.
    EXPECT_TRUE(stringUtil::toLower(utf8("A\xC3\x89Z[@")) == "a\xC3\x89z[@");
    EXPECT_EQ(stringUtil::toLower(std::string("MiXeD 09")), "mixed 09");
    EXPECT_TRUE(stringUtil::equalsIgnoreCase(utf8("Icy-MetaData"), utf8("icy-metadata")));
    // These are the capital and small form of the same accented letter, yet they count as
    // different because only ASCII letters are folded.
    EXPECT_FALSE(stringUtil::equalsIgnoreCase(utf8("\xC3\x89"), utf8("\xC3\xA9")));
    EXPECT_FALSE(stringUtil::equalsIgnoreCase(utf8("ab"), utf8("abc")));
}

TEST(StringUtilText, TokenizeDropsEmptyPieces)
{
    const auto pieces = stringUtil::tokenize(utf8("a,,b,"), ',');
    // An assertion that stops the test, since the indexing below would run past the end of a
    // shorter list.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_TRUE(pieces[0] == "a");
    EXPECT_TRUE(pieces[1] == "b");
    EXPECT_TRUE(stringUtil::tokenize(utf8(""), ',').empty());
    EXPECT_TRUE(stringUtil::tokenize(utf8(",,,"), ',').empty());

    EXPECT_EQ(stringUtil::tokenize(std::string("/a/b//c/"), '/'), (std::vector<std::string>{"a", "b", "c"}));
    // Separators above 0x7F work byte by byte as well.
    EXPECT_EQ(stringUtil::tokenize(std::string("x\xFFy"), '\xFF'), (std::vector<std::string>{"x", "y"}));

    const std::vector<unsigned char> bytes{1, 0, 0, 2, 3, 0};
    // The byte version splits at zero bytes; the pair in the middle and the one at the end leave
    // no empty pieces.
    EXPECT_EQ(stringUtil::tokenize(bytes, 0), (std::vector<std::vector<unsigned char>>{{1}, {2, 3}}));
}

TEST(StringUtilText, SplittingAtTheLastSeparator)
{
    // The last dot decides, wherever it stands. In "./logs/w3c" that is the leading dot, so the
    // stripped name is empty and the suffix is "/logs/w3c". Without a dot the whole name is kept
    // and the suffix is empty.
    struct Case {
        const char *name;
        const char *stripped;
        const char *suffix;
    } cases[] = {
        {"vn_w3c.log", "vn_w3c", "log"},
        {"noext", "noext", ""},
        {"archive.tar.gz", "archive.tar", "gz"},
        {"./logs/w3c", "", "/logs/w3c"},
        {"trailing.", "trailing", ""},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(uniFile::stripSuffix(utf8(c.name)) == c.stripped) << c.name;
        EXPECT_TRUE(uniFile::fileSuffix(utf8(c.name)) == c.suffix) << c.name;
    }
    EXPECT_EQ(stringUtil::beforeLast(std::string("a:b:c"), std::string(":")), "a:b");
    EXPECT_EQ(stringUtil::afterLast(std::string("a:b:c"), std::string(":")), "c");
    EXPECT_TRUE(stringUtil::afterLast("a::b", "::") == "b");

    // Without a separator afterLastOf returns the whole text, whereas fileSuffix returns nothing
    // for a name without a dot.
    EXPECT_TRUE(stringUtil::afterLastOf(utf8("a/b/c"), utf8("/")) == "c");
    EXPECT_TRUE(stringUtil::afterLastOf(utf8("abc"), utf8("/")) == "abc");
    EXPECT_TRUE(stringUtil::afterLastOf(utf8("abc/"), utf8("/")) == "");
    // The second argument is a set of characters, not one separator: the last slash or backslash
    // wins. The sequence "/\" does not occur in this input at all.
    EXPECT_EQ(stringUtil::afterLastOf(std::string("c:\\dir/x\\file"), std::string("/\\")), "file");
}

TEST(StringUtilMisc, BytesAndExceptions)
{
    // The length 3 is needed to keep the zero byte and what follows it in the expected text.
    EXPECT_TRUE(bytesToString({0x41, 0x00, 0xE9}) == std::string("A\0\xE9", 3));
    EXPECT_TRUE(bytesToString({}).empty());

    try {
        throwEx<tagged_error>(utf8("list write failed"));
        FAIL();
    } catch (const tagged_error &e) {
        EXPECT_STREQ(e.what(), "list write failed");
    }
    EXPECT_THROW(throwEx<std::runtime_error>("plain"), std::runtime_error);
    EXPECT_THROW(throwEx<std::runtime_error>(std::string("plain")), std::runtime_error);
    // Catching by the base type holds only because tagged_error derives from std::runtime_error.
    EXPECT_THROW(throwEx<tagged_error>("t"), std::runtime_error);
    EXPECT_THROW(throwEx<tagged_error>(std::string("t")), tagged_error);
}
