/*
 * Compiles a filename pattern into a list of elements and matches a name against it from the end
 * towards the start. setPattern has to run first: it passes the pattern through patternCompiler
 * and keeps the elements, which parse walks from last to first. An index marks where the unmatched
 * data ends, and each match has to end exactly there before it is captured. When the data is used
 * up, the elements write their values into a new token map.
 */
#include "metadata/filenameMetadata_impl.h"

#include <stdexcept>
#include <string>

#include "metadata/filenameMetadata_parseState.h"
#include "metadata/id3v2FrameIds.h"
#include "runtime/stringUtil.h"

namespace {

typedef filenameMetadata::impl impl;

// Frame id of a %-symbol that stands for named free text; null for others.
const uniString::utf8 *namedSymbol(uint32_t symbol)
{
    switch (symbol) {
    case 'N':
        return &ID3V2::frameTIT2();
    case 'R':
        return &ID3V2::frameTPE1();
    case 'A':
        return &ID3V2::frameTALB();
    case 'G':
        return &ID3V2::frameTCON();
    default:
        return nullptr;
    }
}

std::string unknownSymbolText(uint32_t symbol)
{
    std::string text("Unknown symbol %");
    // Characters outside '0' to 'z' are reported by number, so "%!" gives "Unknown symbol %33".
    if (symbol >= '0' && symbol <= 'z')
        text.push_back(static_cast<char>(symbol));
    else
        text += stringUtil::tos(symbol);
    return text;
}

// Compiles the pattern into elements; deletes whatever it built when it
// fails part-way.
class patternCompiler {
public:
    ~patternCompiler()
    {
        // A successful compile has swapped the elements out of m_main, so there is something to
        // delete only after a throw.
        impl::deleteStates(m_main);
        delete m_open;
    }

    impl::stateList_t compile(const uniString::utf32 &pattern)
    {
        for (size_t i = 0; i < pattern.size(); ++i) {
            const uint32_t c = pattern[i];
            if (c == ']') {
                // Flushed while m_open is still set, so the literal before the bracket lands
                // inside the optional sequence.
                flush();
                if (!m_open)
                    throw std::runtime_error("Unmatched ']' in pattern");
                // m_open is reset only after the push, so a push that throws leaves the sequence
                // to the destructor.
                m_main.push_back(m_open);
                m_open = nullptr;
            } else if (c == '[') {
                flush();
                if (m_open)
                    throw std::runtime_error("Optional sequences cannot be nested in pattern");
                m_open = new impl::parseState_optional;
            } else if (c == '%') {
                if (++i == pattern.size())
                    throw std::runtime_error("Bad pattern. Trailing %");
                symbol(pattern[i]);
            } else if (c == '*') {
                flush();
                append(new impl::parseState_stringSymbol(uniString::utf8()));
            } else {
                m_literal.push_back(c);
            }
        }
        if (m_open)
            throw std::runtime_error("Unterminated optional sequence in pattern");
        flush();
        impl::stateList_t result;
        result.swap(m_main);
        return result;
    }

private:
    void symbol(uint32_t s)
    {
        if (s == '%') {
            m_literal.push_back('%');
            return;
        }
        impl::parseState *element = nullptr;
        if (const uniString::utf8 *frameId = namedSymbol(s))
            element = new impl::parseState_stringSymbol(*frameId);
        else if (s == 'Y')
            element = new impl::parseState_year;
        else if (s == '#')
            element = new impl::parseState_digits;
        else
            throw std::runtime_error(unknownSymbolText(s));
        flush();
        append(element);
    }

    void flush()
    {
        // Two neighbouring symbols have no literal between them; returning here keeps
        // parseState_fixed from getting an empty text.
        if (m_literal.empty())
            return;
        append(new impl::parseState_fixed(m_literal));
        m_literal.clear();
    }

    // Takes the element over, also when storing it fails.
    void append(impl::parseState *element)
    {
        try {
            if (m_open)
                m_open->add(element);
            else
                m_main.push_back(element);
        } catch (...) {
            delete element;
            throw;
        }
    }

    impl::stateList_t m_main;
    impl::parseState_optional *m_open = nullptr;
    uniString::utf32 m_literal;
};

} // namespace

filenameMetadata::impl::~impl()
{
    deleteStates(m_states);
}

void filenameMetadata::impl::deleteStates(stateList_t &states)
{
    for (parseState *state : states)
        delete state;
    states.clear();
}

uniString::utf8 filenameMetadata::impl::patternText(const stateList_t &states, size_t count)
{
    uniString::utf8 text;
    for (size_t i = 0; i < count && i < states.size(); ++i)
        text += states[i]->toString();
    return text;
}

void filenameMetadata::impl::setPattern(const uniString::utf8 &pattern)
{
    // If the new pattern does not compile, the object is left with no elements, though m_pattern
    // already holds the new text.
    deleteStates(m_states);
    m_pattern = uniString::utf32(pattern);
    patternCompiler compiler;
    m_states = compiler.compile(m_pattern);
}

// With "%R - %N" and "Abba - SOS" the title first matches 0 to 10 and is cut to 7 to 10 because "
// - " ends at 7; the literal then takes 4 to 7 and the artist 0 to 4. A parse that throws keeps
// the earlier tokens, but m_data already holds the new data.
void filenameMetadata::impl::parse(const uniString::utf8 &data)
{
    const uniString::utf32 d(data);
    m_data = d;

    const stateList_t &e = m_states;
    // P: the pattern up to element i; D: the data not matched yet.
    auto patternUpTo = [&e](long i) { return patternText(e, static_cast<size_t>(i + 1)).toStdString(); };
    auto dataBefore = [&d](size_t cur) { return uniString::utf32(d.begin(), d.begin() + cur).toUtf8().toStdString(); };

    size_t cur = d.size();
    long i = static_cast<long>(e.size()) - 1;
    while (i >= 0) {
        if (cur == 0)
            throw std::runtime_error("Premature end of data (" + patternUpTo(i) + ")");
        span match;
        if (!e[i]->find(d, cur, 0, match)) {
            if (e[i]->isOptional()) {
                --i;
                continue;
            }
            throw std::runtime_error("Parse error, symbol not found (" + patternUpTo(i) + ") (" + dataBefore(cur) +
                                     ")");
        }
        // find may answer with a match further back, which would leave text between two elements
        // unaccounted for.
        if (match.end != cur)
            throw std::runtime_error("Parse error, data skipped to find symbol (" + patternUpTo(i) + ") (" +
                                     dataBefore(cur) + ")");

        // A free element ends where the element before it stops matching.
        long j = i - 1;
        // Digits count as free here too: "%N%#" on "abc12" first matches 3 to 5, then is cut to 4
        // to 5, so the title becomes "abc1".
        if (!e[i]->isFixed()) {
            while (j >= 0) {
                span before;
                bool found = e[j]->find(d, cur, 0, before);
                // Of two adjacent free texts the later one takes exactly the
                // last code point.
                if (found && before.end == cur && !e[j]->isFixed())
                    found = e[j]->find(d, cur - 1, 0, before);
                if (found && before.end > match.begin) {
                    match.begin = before.end;
                    break;
                }
                // An absent optional sequence cannot bound this match, so the element before it is
                // asked; setting i to j then passes over the sequence for good.
                if (!found && e[j]->isOptional()) {
                    --j;
                    continue;
                }
                break;
            }
        }
        e[i]->capture(d, match);
        cur = match.begin;
        i = j;
    }
    if (cur != 0)
        throw std::runtime_error("Data extends beyond pattern (" + dataBefore(cur) + ")");

    // Values of an earlier parse cannot leak in: by now each element has either captured anew or
    // is an optional sequence whose failed find cleared it. If a frame id occurs twice, the later
    // non-empty value wins.
    tokenMap_t tokens;
    for (const parseState *state : e)
        state->storeToken(tokens);
    m_tokens.swap(tokens);
}
