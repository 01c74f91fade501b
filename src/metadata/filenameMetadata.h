#pragma once
// Pulls title, artist, album, genre and year out of a text such as a file
// name or a stream title by matching it against a small pattern language:
//   %N title  %R artist  %A album  %G genre  (free text, trimmed)
//   %Y four-digit year  %# a run of digits (kept nowhere)  * free text
//   (kept nowhere)  %% a percent sign  [ ... ] an optional sequence
// Any other character is literal. Matching runs from the end of the text
// backwards, so "%R - %N" splits "One - Two - Three" at the last " - ".
//
// Call setPattern, then parse (as often as wanted), then read the tokens.
// Not thread-safe: one thread uses an extractor at a time; separate
// extractors share nothing. The handle owns its implementation object.

#include <cstddef>
#include <map>

#include "runtime/uniString.h"

class filenameMetadata {
public:
    // Frame id to value; values are never empty after a parse.
    typedef std::map<uniString::utf8, uniString::utf8> tokenMap_t;

    class impl;

    filenameMetadata();
    ~filenameMetadata();
    filenameMetadata(const filenameMetadata &) = delete;
    filenameMetadata &operator=(const filenameMetadata &) = delete;

    // Throws std::runtime_error on a bad pattern, uniString::badUnicodeData
    // when the pattern is not UTF-8. The tokens are left alone.
    void setPattern(const uniString::utf8 &pattern);
    // Replaces the tokens on success; throws std::runtime_error on a
    // mismatch (the tokens stay as they were) and uniString::badUnicodeData
    // when the data is not UTF-8.
    void parse(const uniString::utf8 &data);

    const tokenMap_t &getTokens() const;
    size_t countTokens() const;
    // An absent id is added with an empty value.
    uniString::utf8 &operator[](const uniString::utf8 &frameId);
    void deleteToken(const uniString::utf8 &frameId);

private:
    // Throws std::logic_error "<operation> internal impl object is null".
    impl &checkedImpl(const char *operation) const;

    impl *m_impl;
};
