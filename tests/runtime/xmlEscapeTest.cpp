/*
 * Checks XML escaping in several text types and Base64 encoding in both of its forms. The five
 * markup characters are replaced alike everywhere, but other characters depend on the form:
 * Unicode text keeps them, the byte string form writes numeric references, and escapeXMLText also
 * repairs invalid UTF-8 and drops characters XML should not carry. The Base64 tests compare known
 * results first and then decode every byte value with a small decoder of their own.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "runtime/base64.h"
#include "runtime/xmlEscape.h"

namespace {

using uniString::utf8;

TEST(xmlEscape, fiveCharactersInEveryTextType) {
    const utf8 in("a<b>c&d'e\"f");
    const char *expected = "a&lt;b&gt;c&amp;d&apos;e&quot;f";
    EXPECT_EQ(uniString::escapeXML(in), expected);
    EXPECT_EQ(stringUtil::escapeXML(in), expected);
    EXPECT_EQ(stringUtil::escapeXML(in.toStdString()), expected);

    const uniString::utf32 wide(in);
    EXPECT_EQ(uniString::escapeXML(wide).toUtf8(), expected);
    EXPECT_EQ(uniString::escapeXML(wide.toUtf16()), uniString::utf32(utf8(expected)).toUtf16());

    // Five entries and no more: another entry in the table would mean a further character being
    // replaced.
    ASSERT_EQ(xmlEntityTable.size(), 5u);
    EXPECT_EQ(xmlEntityTable.at('&'), "&amp;");
}

// Text that is already escaped is not recognised, so "&amp;" becomes "&amp;amp;" and a caller must
// escape just once. The sample holds characters of two, three and four bytes.
TEST(xmlEscape, otherTextUnchangedAndEntitiesEscapedAgain) {
    const utf8 plain("Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5 ok");
    EXPECT_EQ(uniString::escapeXML(plain), plain);
    EXPECT_EQ(stringUtil::escapeXML(plain), plain);
    const uniString::utf32 wide(plain);
    EXPECT_EQ(uniString::escapeXML(wide), wide);
    EXPECT_EQ(uniString::escapeXML(utf8("&amp;")), "&amp;amp;");
    EXPECT_EQ(uniString::escapeXML(utf8()), "");
}

// Here each byte stands for one character: E9 is written as its decimal value, "&#233;", as are
// the control characters other than those copied below. UTF-8 text passed in this form would
// therefore be split into one reference per byte.
TEST(xmlEscape, byteStringFormWritesCharacterReferences) {
    EXPECT_EQ(stringUtil::escapeXML(std::string("A\x01\xE9\n")), "A&#1;&#233;\n");
    // NUL, tab, LF and CR are copied; DEL is below 0x80 and copied too.
    const std::string kept("\0\t\n\r\x7F", 5);
    EXPECT_EQ(stringUtil::escapeXML(kept), kept);
    EXPECT_EQ(stringUtil::escapeXML(std::string("\x08\x0B\x0C\x0E\x1F\xFF")),
              "&#8;&#11;&#12;&#14;&#31;&#255;");
}

TEST(xmlEscape, outsideTextBecomesValidUtf8WithoutForbiddenControls) {
    // Bytes that do not form valid UTF-8 are read one by one as ISO 8859-1, so E9 becomes C3 A9
    // and the overlong pair C0 AF becomes two characters. Some literals are split before "b"
    // because b is a hex digit and would otherwise join the preceding escape.
    struct row {
        std::string in;
        std::string out;
    } rows[] = {
        {"Caf\xC3\xA9 \xF0\x9F\x8E\xB5", "Caf\xC3\xA9 \xF0\x9F\x8E\xB5"}, // valid UTF-8 stays
        {"Caf\xE9", "Caf\xC3\xA9"},                                 // ISO 8859-1
        {"Agent\xFF\xFE", "Agent\xC3\xBF\xC3\xBE"},
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                           // overlong form
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},               // surrogate
        {"\xE2\x82", "\xC3\xA2\xC2\x82"},                           // cut short
        {std::string("a\0b\x01\x1F\tc\r\n", 9), "ab\tc\r\n"},          // controls XML cannot carry
        {"<&>", "&lt;&amp;&gt;"},
        // Noncharacters XML cannot carry or should not.
        {"a\xEF\xBF\xBE\xEF\xBF\xBF" "b", "ab"},                        // U+FFFE, U+FFFF
        {"a\xEF\xB7\x90\xEF\xB7\xAF" "b", "ab"},                        // U+FDD0, U+FDEF
        {"a\xF0\x9F\xBF\xBE\xF4\x8F\xBF\xBF" "b", "ab"},              // U+1FFFE, U+10FFFF
        {"\xEF\xB7\x8F\xEF\xB7\xB0\xEF\xBF\xBD", "\xEF\xB7\x8F\xEF\xB7\xB0\xEF\xBF\xBD"}, // U+FDCF, U+FDF0, U+FFFD stay
        {"\xC2\x85\x7F", "\xC2\x85\x7F"},                                 // C1 and DEL are XML characters
    };
    for (const row &r : rows) {
        const utf8 out = stringUtil::escapeXMLText(utf8(r.in));
        EXPECT_EQ(out.toStdString(), r.out) << r.in;
        // checkUtf8 throws on malformed text, so this confirms the result independently of the
        // expected column.
        EXPECT_NO_THROW(uniString::checkUtf8(out)) << r.in;
    }
    // The repair alone leaves markup as it is; escaping is a separate step.
    EXPECT_EQ(uniString::repairUtf8(utf8("Caf\xE9 <b>")), utf8("Caf\xC3\xA9 <b>"));
}

// Both forms must agree with RFC 4648 for every input.
std::string encodeRaw(const std::string &in) {
    // Every started group of three bytes takes four characters, plus one for the terminator: 4
    // bytes need (4 + 2) / 3 * 4 + 1 = 9. The filler X shows whether the last place was really
    // written.
    std::vector<char> out((in.size() + 2) / 3 * 4 + 1, 'X');
    base64::encode(in.c_str(), out.data());
    EXPECT_EQ(out.back(), '\0') << "output not terminated exactly at the computed size";
    return out.data();
}

TEST(base64, rfc4648Vectors) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFF\xFF", "////"},
        {"admin:changeme", "YWRtaW46Y2hhbmdlbWU="}, {"\xFB\xEF\xBE", "++++"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encodeRaw(c.in), c.out);
        EXPECT_EQ(base64::encode(utf8(c.in)), c.out);
    }
    // An embedded NUL can be tested in the utf8 form alone, since the raw form takes a C string
    // without a length. The bits 00000000 11111111 split into 0, 15 and 60, giving "AP8" and one
    // padding sign.
    EXPECT_EQ(base64::encode(utf8(std::string("\0\xFF", 2))), "AP8=");
}

TEST(base64, everyByteValueInEveryPosition) {
    // Reference decoder: the encoding must carry each byte back unchanged.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Shifting by 0, 1 and 2 puts every byte value in each place of a three-byte group. The
    // lengths 256, 257 and 258 also cover all three kinds of padding.
    for (size_t shift = 0; shift < 3; ++shift) {
        std::string in(shift, 'x');
        for (int b = 0; b < 256; ++b) in.push_back(static_cast<char>(b));
        const utf8 encoded = base64::encode(utf8(in));
        ASSERT_EQ(encoded.size() % 4, 0u);
        std::string decoded;
        unsigned int acc = 0;
        int bits = 0;
        for (unsigned char c : encoded) {
            if (c == '=') break;
            const size_t v = alphabet.find(static_cast<char>(c));
            ASSERT_NE(v, std::string::npos);
            // Each character adds six bits, and a byte is taken from the top once eight are
            // waiting. For "AP8=" the first two give 12 bits, which yield 00 and leave four; the
            // third makes ten, which yield FF. The mask drops bits already used.
            acc = ((acc << 6) | static_cast<unsigned int>(v)) & 0xFFFFFF;
            bits += 6;
            if (bits >= 8) {
                decoded.push_back(static_cast<char>((acc >> (bits - 8)) & 0xFF));
                bits -= 8;
            }
        }
        EXPECT_EQ(decoded, in);
    }
}

// A null input produces an empty, terminated string, and a null output makes the call return
// without writing.
TEST(base64, nullArgumentsAreHarmless) {
    char out[4] = {'X', 'X', 'X', 'X'};
    base64::encode(nullptr, out);
    EXPECT_EQ(out[0], '\0');
    base64::encode("abc", nullptr);
}

} // namespace
