/*
 * Checks how a filename pattern turns a name into tag tokens, by setting a pattern, parsing a text
 * and comparing the resulting token map. Two tables cover matching and error texts through
 * parseError, which builds a new parser for each row. The remaining tests keep one object across
 * several calls, because there the subject is what survives between them: tokens after a failed
 * parse, after a new pattern and after lookups.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "metadata/filenameMetadata.h"
#include "runtime/uniString.h"

namespace {

typedef std::map<std::string, std::string> tokens_t;

tokens_t tokensOf(const filenameMetadata &fm)
{
    // Copying into a std::map lets a test compare all tokens at once, so an unexpected extra token
    // fails as surely as a missing one.
    tokens_t out;
    for (const auto &t : fm.getTokens())
        out[t.first.toStdString()] = t.second.toStdString();
    return out;
}

// The runtime error text of a parse, or "" when it succeeded.
std::string parseError(const std::string &pattern, const std::string &data, tokens_t *tokens = nullptr)
{
    // Pattern and data errors share one path here, since setPattern and parse both sit inside the
    // try. On failure *tokens is left untouched.
    filenameMetadata fm;
    try {
        fm.setPattern(pattern);
        fm.parse(data);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    if (tokens)
        *tokens = tokensOf(fm);
    return "";
}

struct matchCase {
    const char *pattern;
    const char *data;
    tokens_t expected;
};

TEST(filenameMetadata, matchesPatternsIntoTokens)
{
    // Where a split is ambiguous, the later field takes as little as it can: "One - Two - Three"
    // splits at the last " - ", and "Abc" under %R%N gives "Ab" and "c". %Y takes exactly four
    // digits, so "123456" leaves "12" with the title. A field that is blank after trimming, or an
    // optional part that is absent, makes no token at all.
    const matchCase cases[] = {
        {"%N", "  Some Title \t", {{"TIT2", "Some Title"}}},
        {"%N", "   ", {}},
        {"%R - %N", "Artist - Title", {{"TPE1", "Artist"}, {"TIT2", "Title"}}},
        {"%R - %N", "One - Two - Three", {{"TPE1", "One - Two"}, {"TIT2", "Three"}}},
        {"[%R - ]%N", "Title", {{"TIT2", "Title"}}},
        {"[%R - ]%N", "Artist - Title", {{"TPE1", "Artist"}, {"TIT2", "Title"}}},
        {"%N (%Y)", "Song (1999)", {{"TIT2", "Song"}, {"TYER", "1999"}}},
        {"%N%Y", "Song 123456", {{"TIT2", "Song 12"}, {"TYER", "3456"}}},
        {"%#. %N", "01. Song", {{"TIT2", "Song"}}},
        {"%%N", "%N", {}},
        {"%R%N", "Abc", {{"TPE1", "Ab"}, {"TIT2", "c"}}},
        {"* - %N", "junk - Title", {{"TIT2", "Title"}}},
        {"%A/%R - %N.mp3", "Album/Art - Song.mp3", {{"TALB", "Album"}, {"TPE1", "Art"}, {"TIT2", "Song"}}},
        {"%G: %N", "Rock: X", {{"TCON", "Rock"}, {"TIT2", "X"}}},
        {"%N", "Caf\xc3\xa9 \xe2\x82\xac", {{"TIT2", "Caf\xc3\xa9 \xe2\x82\xac"}}},
        {"", "", {}},
    };
    for (const matchCase &c : cases) {
        tokens_t got;
        EXPECT_EQ("", parseError(c.pattern, c.data, &got)) << c.pattern << " / " << c.data;
        EXPECT_EQ(c.expected, got) << c.pattern << " / " << c.data;
    }
}

struct errorCase {
    const char *pattern;
    const char *data;
    const char *error;
};

TEST(filenameMetadata, reportsPatternAndMatchingErrors)
{
    // Data left over is reported from its front: "Song" against "My Song" leaves "My ". The
    // messages print fields by their long names, so %Y shows as %YEAR although its token is TYER.
    // An unknown symbol that is no letter is shown by its character code, 33 for '!'.
    const errorCase cases[] = {
        {"%N", "", "Premature end of data (%TIT2)"},
        {"%R - %N", "Title", "Premature end of data (%TPE1 - )"},
        {"%N (%Y)", "Song (99)", "Parse error, symbol not found (%TIT2 (%YEAR) (Song (99)"},
        {"Song", "My Song", "Data extends beyond pattern (My )"},
        {"%N.mp3", "song.mp3.bak", "Parse error, data skipped to find symbol (%TIT2.mp3) (song.mp3.bak)"},
        {"%N.mp3", "song.ogg", "Parse error, symbol not found (%TIT2.mp3) (song.ogg)"},
        {"%%N", "xN", "Parse error, symbol not found (%N) (xN)"},
        {"", "abc", "Data extends beyond pattern (abc)"},
        {"%x", "a", "Unknown symbol %x"},
        {"%!", "a", "Unknown symbol %33"},
        {"abc%", "a", "Bad pattern. Trailing %"},
        {"[[", "a", "Optional sequences cannot be nested in pattern"},
        {"a]", "a", "Unmatched ']' in pattern"},
        {"[%R", "a", "Unterminated optional sequence in pattern"},
    };
    for (const errorCase &c : cases)
        EXPECT_EQ(c.error, parseError(c.pattern, c.data)) << c.pattern << " / " << c.data;
}

TEST(filenameMetadata, failedParseKeepsEarlierTokensAndRepeatsWork)
{
    filenameMetadata fm;
    fm.setPattern("%R - %N");
    fm.parse("A - B");
    EXPECT_THROW(fm.parse("nothing"), std::runtime_error);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((tokens_t{{"TPE1", "A"}, {"TIT2", "B"}}), tokensOf(fm));

    // A new pattern replaces the elements, not the tokens.
    fm.setPattern("%N");
    EXPECT_EQ(2u, fm.countTokens());
    fm.parse("C");
    // TPE1 from the first parse is gone: a successful parse replaces the whole token set instead
    // of merging into it.
    EXPECT_EQ((tokens_t{{"TIT2", "C"}}), tokensOf(fm));
}

TEST(filenameMetadata, tokenAccessors)
{
    filenameMetadata unset;
    // Without setPattern the object acts as if its pattern were empty, so only empty data matches.
    unset.parse("");
    EXPECT_EQ(0u, unset.countTokens());
    try {
        unset.parse("abc");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("Data extends beyond pattern (abc)", e.what());
    }

    filenameMetadata fm;
    fm.setPattern("%N");
    fm.parse("x");
    EXPECT_EQ(1u, fm.countTokens());
    // Looking up a missing token inserts an empty one, which is why the count below rises from 1
    // to 2.
    EXPECT_TRUE(fm["TPE1"].empty());
    EXPECT_EQ(2u, fm.countTokens());
    EXPECT_EQ("x", fm["TIT2"]);
    fm.deleteToken("TIT2");
    // Deleting an absent key changes nothing; the one token left is the empty TPE1 made by the
    // lookup.
    fm.deleteToken("absent");
    EXPECT_EQ(1u, fm.countTokens());
}

TEST(filenameMetadata, invalidUtf8IsBadUnicodeData)
{
    filenameMetadata fm;
    EXPECT_THROW(fm.setPattern("%N\xff"), uniString::badUnicodeData);
    fm.setPattern("%N");
    // The byte E9 opens a three-byte UTF-8 sequence, and here the text ends right after it.
    EXPECT_THROW(fm.parse("Caf\xe9"), uniString::badUnicodeData);
}

} // namespace
