/*
 * Implements the backward searches of the pattern elements and the values they keep. The parser
 * calls find to locate a match, may raise its begin to make room for the element before, and then
 * passes the final span to capture; storeToken runs last and writes only non-empty values. An
 * optional sequence drives its own elements through the same steps, but captures while it is still
 * searching, so its find changes state and has to clear it again on failure.
 */
#include "metadata/filenameMetadata_parseState.h"

#include "metadata/id3v2FrameIds.h"

namespace {

typedef filenameMetadata::impl::span span;

bool isDigit(uint32_t c)
{
    return c >= '0' && c <= '9';
}

// The space class of the C locale; nothing above ASCII is white space.
bool isWhite(uint32_t c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

uniString::utf32 spanText(const uniString::utf32 &data, const span &matched)
{
    return uniString::utf32(data.begin() + matched.begin, data.begin() + matched.end);
}

// Text that is white space throughout comes out empty, because the second loop stops at first.
uniString::utf32 trimmed(const uniString::utf32 &text)
{
    size_t first = 0;
    size_t last = text.size();
    while (first < last && isWhite(text[first]))
        ++first;
    while (last > first && isWhite(text[last - 1]))
        --last;
    return uniString::utf32(text.begin() + first, text.begin() + last);
}

} // namespace

// --- base ---------------------------------------------------------------

filenameMetadata::impl::parseState::~parseState() {}

// Free text has nothing to search for, so this succeeds even with an empty span when from equals
// limit. parseState_stringSymbol uses it unchanged and relies on the caller to raise begin.
bool filenameMetadata::impl::parseState::find(const uniString::utf32 &, size_t from, size_t limit, span &found)
{
    found.begin = limit;
    found.end = from;
    return true;
}

// Literals and digit runs keep nothing, so these empty defaults serve them.
void filenameMetadata::impl::parseState::capture(const uniString::utf32 &, const span &) {}

void filenameMetadata::impl::parseState::storeToken(tokenMap_t &) const {}

void filenameMetadata::impl::parseState::clear() {}

bool filenameMetadata::impl::parseState::isOptional() const
{
    return false;
}

bool filenameMetadata::impl::parseState::isFixed() const
{
    return false;
}

// --- literal text -------------------------------------------------------

bool filenameMetadata::impl::parseState_fixed::find(const uniString::utf32 &data, size_t from, size_t limit,
                                                    span &found)
{
    const size_t length = m_text.size();
    // from is compared with limit before the subtraction, which is unsigned and would wrap.
    // Because length is at least 1 past this point, the loop's end cannot drop below zero either.
    if (length == 0 || from < limit || from - limit < length)
        return false;
    for (size_t end = from; end >= limit + length; --end) {
        if (data.compare(end - length, length, m_text) == 0) {
            found.begin = end - length;
            found.end = end;
            return true;
        }
    }
    return false;
}

uniString::utf8 filenameMetadata::impl::parseState_fixed::toString() const
{
    return m_text.toUtf8();
}

// --- %# -------------------------------------------------------------------

bool filenameMetadata::impl::parseState_digits::find(const uniString::utf32 &data, size_t from, size_t limit,
                                                     span &found)
{
    // In "ab12cd" searched from 6, this stops at end 4, and the second loop moves begin back to 2,
    // giving the span 2 to 4. The text after the digits is skipped here; it is the caller that
    // checks where the match ends.
    size_t end = from;
    while (end > limit && !isDigit(data[end - 1]))
        --end;
    if (end == limit)
        return false;
    size_t begin = end - 1;
    while (begin > limit && isDigit(data[begin - 1]))
        --begin;
    found.begin = begin;
    found.end = end;
    return true;
}

uniString::utf8 filenameMetadata::impl::parseState_digits::toString() const
{
    return uniString::utf8("%#");
}

// --- %Y -------------------------------------------------------------------

bool filenameMetadata::impl::parseState_year::find(const uniString::utf32 &data, size_t from, size_t limit,
                                                   span &found)
{
    // Counting backwards makes a longer run yield its last four digits: "20101" searched from 5
    // gives 1 to 5, "0101". What stands before those four is not looked at.
    int run = 0;
    for (size_t k = from; k > limit; --k) {
        const size_t at = k - 1;
        if (!isDigit(data[at])) {
            run = 0;
            continue;
        }
        if (++run == 4) {
            found.begin = at;
            found.end = at + 4;
            return true;
        }
    }
    return false;
}

void filenameMetadata::impl::parseState_year::capture(const uniString::utf32 &data, const span &matched)
{
    m_value = spanText(data, matched);
}

void filenameMetadata::impl::parseState_year::storeToken(tokenMap_t &tokens) const
{
    if (!m_value.empty())
        tokens[ID3V2::frameTYER()] = m_value.toUtf8();
}

uniString::utf8 filenameMetadata::impl::parseState_year::toString() const
{
    return uniString::utf8("%YEAR");
}

// --- free text ------------------------------------------------------------

void filenameMetadata::impl::parseState_stringSymbol::capture(const uniString::utf32 &data, const span &matched)
{
    // The wildcard returns with m_value still empty, so it has no text to store.
    if (m_frameId.empty())
        return;
    m_value = trimmed(spanText(data, matched));
}

void filenameMetadata::impl::parseState_stringSymbol::storeToken(tokenMap_t &tokens) const
{
    if (!m_frameId.empty() && !m_value.empty())
        tokens[m_frameId] = m_value.toUtf8();
}

// Gives the frame id, as in "%TIT2", not the letter used in the pattern; parse shows this form in
// its error messages.
uniString::utf8 filenameMetadata::impl::parseState_stringSymbol::toString() const
{
    if (m_frameId.empty())
        return uniString::utf8("*");
    return uniString::utf8("%") + m_frameId;
}

// --- [ ... ] --------------------------------------------------------------

filenameMetadata::impl::parseState_optional::~parseState_optional()
{
    deleteStates(m_elements);
}

// Matches the elements from the last to the first, each ending where the
// one after it begins. When an element does not end right there, the whole
// sequence is tried again one position further back.
bool filenameMetadata::impl::parseState_optional::find(const uniString::utf32 &data, size_t from, size_t limit,
                                                       span &found)
{
    // Values captured by an earlier search have to go first, or a sequence that fails now would
    // still store them.
    clear();
    if (m_elements.empty())
        return false;

    const long last = static_cast<long>(m_elements.size()) - 1;
    long k = last;
    size_t pos = from;
    size_t start = from;
    size_t end = from;
    bool first = true;
    for (;;) {
        // Every element has matched. pos is the begin of the first one, and end was set by the
        // last one.
        if (k < 0) {
            found.begin = pos;
            found.end = end;
            return true;
        }
        // An element is left but no data for it. This also ends the retries, since start moves
        // back until it reaches limit.
        if (pos == limit) {
            clear();
            return false;
        }
        parseState *element = m_elements[k];
        span match;
        if (!element->find(data, pos, limit, match)) {
            clear();
            return false;
        }
        // Only the last element may end before pos; where it ends becomes the end of the whole
        // sequence.
        if (first) {
            end = match.end;
        } else if (match.end != pos) {
            // For "[ (%Y)]" on "Hit (1999) (x)", the ")" at 13 has no year right before it, so
            // start goes from 14 to 13. The next round takes the ")" at 9, the year at 5 to 9 and
            // " (" at 3, and finds 3 to 10. start cannot pass limit, as pos was above it.
            clear();
            first = true;
            k = last;
            --start;
            pos = start;
            continue;
        }
        // A free match reaches back to limit at first. In "[ - %N]" on "Abba - SOS" it is 0 to 10,
        // and the literal ending at 7 cuts it to 7 to 10.
        if (!element->isFixed() && match.end - match.begin != 1 && k > 0) {
            span before;
            if (m_elements[k - 1]->find(data, match.end, limit, before) && before.end > match.begin)
                match.begin = before.end;
        }
        element->capture(data, match);
        pos = match.begin;
        --k;
        first = false;
    }
}

// The search is run again because the parser may have raised the begin since find, or searched
// from another position in between, so the values held may not belong to this span.
void filenameMetadata::impl::parseState_optional::capture(const uniString::utf32 &data, const span &matched)
{
    span again;
    find(data, matched.end, matched.begin, again);
}

void filenameMetadata::impl::parseState_optional::storeToken(tokenMap_t &tokens) const
{
    for (const parseState *element : m_elements)
        element->storeToken(tokens);
}

uniString::utf8 filenameMetadata::impl::parseState_optional::toString() const
{
    return uniString::utf8("[") + patternText(m_elements, m_elements.size()) + "]";
}

void filenameMetadata::impl::parseState_optional::clear()
{
    for (parseState *element : m_elements)
        element->clear();
}

// A single free element makes the whole sequence one that can be shortened. An empty sequence
// counts as fixed, but its find fails anyway.
bool filenameMetadata::impl::parseState_optional::isFixed() const
{
    for (const parseState *element : m_elements)
        if (!element->isFixed())
            return false;
    return true;
}
