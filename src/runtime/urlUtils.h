#pragma once
// Percent-encoding and decoding for URLs, log lines and query strings, query
// string parsing, and the text forms of a URL's parts.
//
// Encoding works on bytes: a byte is either kept or written as "%XX" with
// upper-case hexadecimal digits; bytes of 0x80 and up are treated like any
// other byte outside the kept set. The character classes are fixed tables
// built on first use, so any thread may call any of these functions.

#include <string>
#include <utility>
#include <vector>

#include "runtime/uniString.h"
#include "runtime/urlInfo.h"

namespace urlUtils {

// Query parameters as (name, value) pairs in the order they appear; the
// same list a URL record holds.
typedef urlInfo::queryParameters parameterList;

// Keeps A-Z, a-z, 0-9, "-", "_", ".", "~"; encodes every other byte.
std::string escapeUnreserved(const uniString::utf8 &text);

// Encodes only the unsafe and reserved characters of RFC 2396
// (" <>#%\"{}|\\^[]`" and ";/?:@&=+$,"); every other byte stays as it is.
std::string escapeUnsafeAndReserved(const std::string &text);

// Lenient decoding: "%" and two hexadecimal digits become that byte; a
// malformed or unfinished escape is copied unchanged; "+" stays "+".
uniString::utf8 unescape(const std::string &text);

// Strict decoding with "+" as a space; a malformed escape throws
// std::runtime_error naming the position.
std::string unescapeStrict(const std::string &text);

// The text, for quoting in a log, with the value of every "pass" parameter
// replaced by "(hidden)": a name (decoded with unescape, in any letter case)
// at the start of the text or after "?", "&", ";" or white space, then "=",
// and the value up to the next "&" or white space. A piece of the text that
// only shows such a parameter once decoded ("%3Fpass=") is hidden whole.
// Works on any text: a request line, a URL, a header line.
std::string hidePasswords(const std::string &text);

// Empties the list, then appends one (name, value) pair per "&"-separated
// part, both decoded with unescape.
void parseQuery(const std::string &query, parameterList &parameters);
void parseQuery(parameterList &parameters, const std::string &query);
parameterList parseQuery(const std::string &query);

// The path encoded except for the RFC 2396 unreserved characters and
// "/;:@&=+$,", then, when there is a query, "?" and its name[=value] pairs
// (unsafe and reserved characters encoded, "=value" left out for an empty
// value) joined by "&".
std::string pathAndQueryToString(const urlInfo &url);

// [user info "@"] host [":" port]; the user info is encoded, the host is not.
std::string authorityToString(const urlInfo::location &where);

// scheme "://" authority path-and-query
std::string urlToString(const urlInfo &url);

} // namespace urlUtils
