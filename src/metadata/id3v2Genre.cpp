/*
 * Splits genre texts into entries of reference and text with a small state machine, and turns the
 * entries back into XML or a single reference. fromStringList fills the entries that toXml and
 * principal read.
 */
#include "metadata/id3v2Genre.h"

#include <stdexcept>
#include <string>

#include "metadata/id3v2Records.h"
#include "runtime/stringUtil.h"

namespace ID3V2 {

// "(21)Ska" gives one entry with both parts; "(17)(18)" gives two, as the second "(1" closes the
// first entry. If a text is badly formed, the entries of the texts before it stay in the list.
void genre_t::fromStringList(const stringList_t &list)
{
    enum state_t { stStart, stOpen, stReference, stText };
    entries.clear();
    for (const uniString::utf8 &text : list) {
        state_t state = stStart;
        entry pending;
        auto addPending = [this, &pending]() {
            if (!pending.reference.empty() || !pending.text.empty())
                entries.push_back(pending);
            pending = entry();
        };
        for (unsigned char c : text) {
            switch (state) {
            case stStart:
                // Only white space before an entry's first character is dropped; later spaces
                // belong to the text.
                if (stringUtil::isSpace(c))
                    break;
                if (c == '(') {
                    state = stOpen;
                } else {
                    pending.text.push_back(c);
                    state = stText;
                }
                break;
            case stOpen:
                if (c == '(') {
                    // A doubled parenthesis continues the pending entry, so "Rock((x)" stays one
                    // text, "Rock(x)".
                    pending.text.push_back(c);
                    state = stText;
                } else if (c == ')') {
                    // Empty parentheses end the pending entry and add no reference.
                    addPending();
                    state = stStart;
                } else {
                    addPending();
                    pending.reference.push_back(c);
                    state = stReference;
                }
                break;
            case stReference:
                if (c == ')')
                    state = stText;
                else
                    pending.reference.push_back(c);
                break;
            case stText:
                if (c == '(')
                    state = stOpen;
                else
                    pending.text.push_back(c);
                break;
            }
        }
        if (state == stOpen || state == stReference)
            throw std::runtime_error("fromStringList badly formed TCON data " + text.toStdString());
        // In stStart nothing is pending, so a blank text adds no entry.
        if (state == stText)
            addPending();
    }
}

uniString::utf8 genre_t::toXml(const uniString::utf8 &tag) const
{
    uniString::utf8 out;
    for (const entry &e : entries)
        out += render::element(tag, render::attribute("v1", e.reference), e.text);
    return out;
}

// Entries with text alone are passed over, so a plain "Rock" yields an empty result.
uniString::utf8 genre_t::principal() const
{
    for (const entry &e : entries)
        if (!e.reference.empty())
            return e.reference;
    return uniString::utf8();
}

} // namespace ID3V2
