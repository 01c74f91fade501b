#pragma once
// Texts from outside (encoders, players, far ends, the config) checked or
// cleaned before they decide a login or go onto a header line. One copy of
// each rule, so a fix reaches every protocol at once.
//
// Pure functions over values; any thread may call them.

#include "runtime/uniString.h"

#include <cstddef>

namespace safeText {

// How much of an outside text a log line quotes.
constexpr size_t kLogQuoteBytes = 256;

// True when both secrets are the same. Runs over the longer of the two
// whatever they hold, so the time taken tells nothing about how much of a
// guess was right.
bool sameSecret(const uniString::utf8 &given, const uniString::utf8 &expected);

// The text without CR, LF and NUL: what a source announces for its stream
// (station name, genre, URL, content type) is kept that way, so it can never
// end a header line early or add lines of its own; on the way out to players
// and pages withoutControlBytes takes the rest.
uniString::utf8 withoutLineBreaks(const uniString::utf8 &text);

// The text without any control byte (below 0x20, and DEL): for texts a
// source or the station directory chose (station name, genre, URL, content
// type) on their way onto a listener's header lines and into pages, where
// no control byte belongs.
uniString::utf8 withoutControlBytes(const uniString::utf8 &text);

// True for a URL that can go onto a Location line and into a quoted
// attribute as it is: not empty, and no control bytes, blanks or quotes
// that could end either early.
bool isPlainUrl(const uniString::utf8 &url);

// A header value read from an encoder or a far end, on its way into the
// stream's details: without line breaks, then without blanks at either end.
uniString::utf8 headerValue(const uniString::utf8 &raw);

// The config's title or URL format applied to a value an encoder announced:
// the first "%s" of the format becomes the value, a format without one
// replaces the value outright, an empty format leaves the value as it is.
// The result goes onto header lines, so it comes without line breaks.
uniString::utf8 applyFormat(const uniString::utf8 &format, const uniString::utf8 &value);

// Outside text (a title, metadata, a header line) as a log line quotes it:
// at most kLogQuoteBytes of it, not cutting a UTF-8 sequence, with control
// bytes and backslashes escaped (a line feed reads \n, ESC \x1b, a
// backslash \\) so the text can neither flood the log nor forge or break
// its lines; a cut text ends in "... [cut, N bytes]", N its whole length.
uniString::utf8 forLog(const uniString::utf8 &text);

} // namespace safeText
