/*
 * Checks percent-encoding and decoding, query parsing, URL assembly and password masking against
 * tables of input and expected text. The lenient decoder keeps malformed escapes as text, while
 * the strict one throws, so thrownText turns that exception into a string a table row can compare.
 * Round trips over all 256 byte values tie encoders and decoders together. The tests share no
 * state, and failures in the table loops print the input or expected text of the row.
 */
#include "runtime/urlUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

std::string bytesOf(const uniString::utf8 &t) { return t.toStdString(); }

// Returns the message of a std::runtime_error thrown by f. If nothing is thrown, the marker text
// comes back and shows up as a plain mismatch. Other exception types pass through to the test
// framework.
std::string thrownText(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<nothing thrown>";
}

} // namespace

TEST(urlUtils, escapeUnreserved) {
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"a b/c~d", "a%20b%2Fc~d"},
                 {"\xc3\xa9", "%C3%A9"},
                 {"AZaz09-_.~", "AZaz09-_.~"},
                 {"!*'();:@&=+$,/?#[]%", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D%25"},
                 {"", ""}};
    for (const auto &c : cases) EXPECT_EQ(c.out, urlUtils::escapeUnreserved(c.in)) << c.in;
    // The length 3 is given because the data starts with NUL, which would otherwise end the string
    // at once.
    EXPECT_EQ("%00%0A%FF", urlUtils::escapeUnreserved(uniString::utf8(std::string("\0\n\xff", 3))));
}

// Keeps more than escapeUnreserved does: "!*'()", control characters and bytes above 0x7F pass
// through unchanged, so the two bytes C3 A9 stay raw instead of becoming "%C3%A9".
TEST(urlUtils, escapeUnsafeAndReserved) {
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"a b/c~d\xc3\xa9", "a%20b%2Fc~d\xc3\xa9"},
                 {" <>#%\"{}|\\^[]`", "%20%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60"},
                 {";/?:@&=+$,", "%3B%2F%3F%3A%40%26%3D%2B%24%2C"},
                 {"-_.!~*'()\t\x01", "-_.!~*'()\t\x01"}};
    for (const auto &c : cases) EXPECT_EQ(c.out, urlUtils::escapeUnsafeAndReserved(c.in)) << c.in;
}

// A percent sign without two hex digits after it stays as text, and an escape overlapping it is
// not decoded: "%%41" stays whole rather than becoming "%A". A plus sign is not turned into a
// space here.
TEST(urlUtils, unescapeIsLenientAndNeverReadsPastTheEnd) {
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"%41%4", "A%4"},  {"%zz", "%zz"}, {"a+b", "a+b"},  {"%%41", "%%41"}, {"%", "%"},
                 {"%4", "%4"},      {"abc%", "abc%"}, {"%4%41", "%4%41"}, {"%4g", "%4g"}, {"%c3%A9", "\xc3\xa9"},
                 {"%2F%2f", "//"},  {"", ""}};
    for (const auto &c : cases) EXPECT_EQ(c.out, bytesOf(urlUtils::unescape(c.in))) << c.in;
    EXPECT_EQ(std::string("a\0b", 3), bytesOf(urlUtils::unescape("a%00b")));
}

TEST(urlUtils, escapeThenUnescapeGivesBackEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(all, bytesOf(urlUtils::unescape(urlUtils::escapeUnreserved(all))));
    // This works with the raw bytes left in because the percent sign itself is encoded, so a
    // literal "%" cannot be taken for an escape.
    EXPECT_EQ(all, bytesOf(urlUtils::unescape(urlUtils::escapeUnsafeAndReserved(all))));
    // The strict decoder reads "+" as a space, so the round trip depends on the encoder writing a
    // real plus as "%2B".
    EXPECT_EQ(all, urlUtils::unescapeStrict(urlUtils::escapeUnreserved(all)));
}

TEST(urlUtils, unescapeStrict) {
    EXPECT_EQ("a b", urlUtils::unescapeStrict("a+b"));
    EXPECT_EQ("A+ z", urlUtils::unescapeStrict("%41%2B+z"));

    // For a bad digit the position is its zero-based index: in "x%G1" the G is at 2. For an escape
    // cut short it is the length of the text: "abc%4" gives 5.
    struct {
        const char *in;
        const char *error;
    } bad[] = {{"%4G", "Bad data encoding. Expected hex digit at position 2"},
               {"x%G1", "Bad data encoding. Expected hex digit at position 2"},
               {"abc%4", "Bad data encoding. Incomplete escape sequence at position 5"},
               {"%", "Bad data encoding. Incomplete escape sequence at position 1"},
               {"ab%", "Bad data encoding. Incomplete escape sequence at position 3"}};
    for (const auto &c : bad) EXPECT_EQ(c.error, thrownText([&] { urlUtils::unescapeStrict(c.in); })) << c.in;
}

TEST(urlUtils, parseQuery) {
    typedef std::vector<std::pair<std::string, std::string>> pairs;
    auto plain = [](const urlUtils::parameterList &list) {
        pairs out;
        for (const auto &p : list) out.emplace_back(p.first.toStdString(), p.second.toStdString());
        return out;
    };
    // Pairs are split at the first "=" and decoded afterwards, so "%3D=%zz" has the name "=". An
    // empty piece between separators yields an empty pair, but a trailing "&" adds nothing after
    // "a=1".
    struct {
        const char *in;
        pairs out;
    } cases[] = {{"sid=1&pass=a%20b", {{"sid", "1"}, {"pass", "a b"}}},
                 {"mode", {{"mode", ""}}},
                 {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
                 {"a=1&", {{"a", "1"}}},
                 {"", {}},
                 {"t=x=y+z&%3D=%zz", {{"t", "x=y+z"}, {"=", "%zz"}}},
                 {"&", {{"", ""}}}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.out, plain(urlUtils::parseQuery(std::string(c.in)))) << c.in;
        // The stale entry proves that the list is replaced, not appended to, in both argument
        // orders.
        urlUtils::parameterList list{{"stale", "entry"}};
        urlUtils::parseQuery(std::string(c.in), list);
        EXPECT_EQ(c.out, plain(list)) << c.in;
        list = {{"stale", "entry"}};
        urlUtils::parseQuery(list, std::string(c.in));
        EXPECT_EQ(c.out, plain(list)) << c.in;
    }
}

TEST(urlUtils, urlText) {
    urlInfo url("127.0.0.1", "8000", "/a b");
    url.m_queryParameters = {{"x", "1"}, {"y", ""}};
    EXPECT_EQ("/a%20b?x=1&y", urlUtils::pathAndQueryToString(url));
    EXPECT_EQ("http://127.0.0.1:8000/a%20b?x=1&y", urlUtils::urlToString(url));

    // In a path the reserved characters stay readable except "?", which would start the query. "%"
    // is encoded so that it does not read as an escape.
    url.setPath("/a/b;c:d@e&f=g+h$i,j~k%?");
    url.m_queryParameters.clear();
    EXPECT_EQ("/a/b;c:d@e&f=g+h$i,j~k%25%3F", urlUtils::pathAndQueryToString(url));

    // query names and values encode only unsafe and reserved characters
    url.setPath("/");
    url.m_queryParameters = {{"a&b", "c=d e"}, {"\xc3\xa9", "?"}};
    EXPECT_EQ("/?a%26b=c%3Dd%20e&\xc3\xa9=%3F", urlUtils::pathAndQueryToString(url));

    // An empty port drops the colon. In the user part ":" is kept, but "/" and "@" are encoded
    // because they would end that part early.
    struct {
        urlInfo::location where;
        const char *text;
    } authorities[] = {{{"example.org", "8000", ""}, "example.org:8000"},
                       {{"example.org", "", ""}, "example.org"},
                       {{"h", "1", "us er:pw"}, "us%20er:pw@h:1"},
                       {{"h", "", "a/b@c"}, "a%2Fb%40c@h"}};
    for (const auto &c : authorities) EXPECT_EQ(c.text, urlUtils::authorityToString(c.where)) << c.text;
}

// The name is compared after decoding and without regard to case, yet the logged text keeps its
// original spelling, as in "p%61ss". If an encoded "?" comes before the name, the whole target is
// replaced.
TEST(urlUtils, hidePasswordsMasksEveryPassValue) {
    const struct {
        const char *text;
        const char *logged;
    } rows[] = {
        {"GET /admin.cgi?pass=secret&mode=viewxml HTTP/1.0 x", "GET /admin.cgi?pass=(hidden)&mode=viewxml HTTP/1.0 x"},
        {"GET /admin.cgi?mode=viewxml&PASS=secret", "GET /admin.cgi?mode=viewxml&PASS=(hidden)"},
        {"/admin.cgi?p%61ss=se%20cret", "/admin.cgi?p%61ss=(hidden)"},
        // The value runs on over "?" and ";", which do not end it for the server.
        {"/a?pass=se?cr;et&sid=1", "/a?pass=(hidden)&sid=1"},
        {"pass=secret", "pass=(hidden)"},
        {"/a?pass=&x=1", "/a?pass=(hidden)&x=1"},
        {"referer http://h/admin.cgi?pass=secret", "referer http://h/admin.cgi?pass=(hidden)"},
        {"GET /none%3Fpass=secret HTTP/1.0", "GET (hidden) HTTP/1.0"},
        // Other names stay as they are.
        {"/a?password=x&passes=y&bypass=z&pass", "/a?password=x&passes=y&bypass=z&pass"},
        {"", ""},
    };
    for (const auto &row : rows) EXPECT_EQ(row.logged, urlUtils::hidePasswords(row.text)) << row.text;
}
