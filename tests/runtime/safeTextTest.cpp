/*
 * Checks the helpers that compare secrets and make untrusted text fit for header lines, URLs and
 * logs. Each test runs a table of inputs with their expected results through one function and
 * names the failing row in its message. The tables share no state, so rows and tests can be added
 * in any order. Inputs with a NUL inside go through a small helper that takes the length
 * explicitly.
 */
#include "runtime/safeText.h"

#include <gtest/gtest.h>

#include <string>

using uniString::utf8;

namespace {

// A plain literal would end at its first NUL, so the length is given by hand and must be counted
// again when the text changes.
utf8 bytes(const char *text, size_t length) { return utf8(std::string(text, length)); }

} // namespace

// Length counts as well as content: "secret" with a NUL behind it is 7 bytes and does not match
// the 6 of "secret". Two empty values do match, so a caller for whom an empty secret means "none
// set" has to check that first.
TEST(safeText, sameSecretOnlyForTheSameBytes)
{
    struct row {
        utf8 given;
        utf8 expected;
        bool same;
    } rows[] = {
        {"secret", "secret", true},
        {"", "", true},
        {"secret", "Secret", false},
        {"secre", "secret", false},  // a prefix is no match
        {"secret", "secre", false},
        {bytes("secret\0", 7), "secret", false}, // the same as far as the shorter goes
        {"", "secret", false},
        {"secret", "", false},
        {"\xFF\xFE", "\xFF\xFE", true},
    };
    for (const row &r : rows)
        EXPECT_EQ(safeText::sameSecret(r.given, r.expected), r.same)
            << r.given.toStdString() << " / " << r.expected.toStdString();
}

// Bytes are removed, not replaced by blanks, so the text on both sides closes up. Tabs and UTF-8
// stay. The length of 19 takes in the literal's closing NUL, so a NUL at the very end is covered
// too.
TEST(safeText, withoutLineBreaksDropsCrLfAndNulOnly)
{
    struct row {
        utf8 in;
        const char *out;
    } rows[] = {
        {"Radio One", "Radio One"},
        {"", ""},
        {"A\r\nSet-Cookie: x", "ASet-Cookie: x"},
        {bytes("A\r\nSet-Cookie: x\0y", 19), "ASet-Cookie: xy"},
        {bytes("a\0b\rc\nd", 7), "abcd"},
        {"\r\n\r\n", ""},
        {"tab\tand \xC3\xA9 stay", "tab\tand \xC3\xA9 stay"},
    };
    for (const row &r : rows) EXPECT_EQ(safeText::withoutLineBreaks(r.in), utf8(r.out)) << r.out;
}

// Stricter than withoutLineBreaks: tab, escape and 0x7F go as well. Bytes from 0x80 up must stay,
// or the two bytes of an accented letter would be lost.
TEST(safeText, withoutControlBytesKeepsPrintableTextAndUtf8)
{
    struct row {
        utf8 in;
        const char *out;
    } rows[] = {
        {"Radio One", "Radio One"},
        {bytes("A\r\nSet-Cookie: x\0y", 19), "ASet-Cookie: xy"},
        {"Morning\tShow\x1b\x7f \xC3\xA9", "MorningShow \xC3\xA9"},
        {"\x01\x1f", ""},
        {"", ""},
    };
    for (const row &r : rows) EXPECT_EQ(safeText::withoutControlBytes(r.in), utf8(r.out)) << r.out;
}

// The URL is judged as written, without decoding, so %22 passes where a bare double quote does
// not. An empty URL is not plain.
TEST(safeText, plainUrlHasNothingThatEndsALineOrAnAttribute)
{
    struct row {
        utf8 url;
        bool plain;
    } rows[] = {
        {"http://127.0.0.1:9000/backup?a=1&b=2", true},
        {"https://example.org/%22x%22", true},
        {"", false},
        {"http://x/\r\nSet-Cookie: a", false},
        {"http://x/\"><script>", false},
        {"http://x/'a", false},
        {"http://x/ a", false},
        {"http://x/\ta", false},
        {"http://x/\x7F", false},
        {bytes("http://x/\0", 10), false},
    };
    for (const row &r : rows) EXPECT_EQ(safeText::isPlainUrl(r.url), r.plain) << r.url.toStdString();
}

// The order matters. Trimming " NUL blank x" first would stop at the NUL, and removing that
// afterwards would leave a leading blank.
TEST(safeText, headerValueIsTrimmedAfterTheLineBreaksGo)
{
    struct row {
        utf8 in;
        const char *out;
    } rows[] = {
        {" Radio One ", "Radio One"},
        {"\tA\r\nB \r\n", "AB"},
        {bytes(" \0 x", 4), "x"}, // the blank left after the NUL goes too
        {"", ""},
    };
    for (const row &r : rows) EXPECT_EQ(safeText::headerValue(r.in), utf8(r.out)) << r.out;
}

// The value is cleaned on both paths, with a format and without one. An empty value still leaves
// the fixed part of the format standing.
TEST(safeText, applyFormatPlacesTheValueAndKeepsLinesWhole)
{
    struct row {
        const char *format;
        utf8 value;
        const char *out;
    } rows[] = {
        {"", "Station", "Station"},               // no format: the value as it is
        {"Radio: %s", "Station", "Radio: Station"},
        {"%s (HQ)", "Station", "Station (HQ)"},
        {"%s and %s", "A", "A and %s"},           // only the first is replaced
        {"Fixed name", "Station", "Fixed name"},  // no "%s": the format replaces it
        {"Radio: %s", "", "Radio: "},
        {"Radio: %s", "Evil\r\nSet-Cookie: x", "Radio: EvilSet-Cookie: x"},
        {"", bytes("Evil\r\n\0x", 8), "Evilx"},
    };
    for (const row &r : rows) EXPECT_EQ(safeText::applyFormat(r.format, r.value), utf8(r.out)) << r.format;
}

TEST(safeText, forLogQuotesAFewHundredBytesOnOneLine)
{
    // The note gives the full length, so both long inputs are built to 1000 bytes. The second has
    // a two-byte letter across the limit: kLogQuoteBytes - 1 bytes, then 2, then the rest. Half a
    // letter may not be kept, so one byte less than the limit remains.
    const std::string cutNote = "... [cut, 1000 bytes]";
    // A backslash in the input is doubled, so that an escape written by forLog can be told from
    // the same characters in the text itself.
    struct row {
        utf8 in;
        std::string out;
    } rows[] = {
        {"Morning Show", "Morning Show"},
        {"", ""},
        {"a\r\nb\tc\\d", "a\\r\\nb\\tc\\\\d"},
        {bytes("x\0\x1b[2J\x7f", 7), "x\\x00\\x1b[2J\\x7f"},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {utf8(std::string(1000, 'y')), std::string(safeText::kLogQuoteBytes, 'y') + cutNote},
        // The cut backs off to the start of a UTF-8 sequence.
        {utf8(std::string(safeText::kLogQuoteBytes - 1, 'y') + "\xC3\xA9" +
              std::string(1000 - safeText::kLogQuoteBytes - 1, 'y')),
         std::string(safeText::kLogQuoteBytes - 1, 'y') + cutNote},
    };
    for (const row &r : rows) EXPECT_EQ(safeText::forLog(r.in).toStdString(), r.out) << r.out;
}
