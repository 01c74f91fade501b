#pragma once
// The working part of a filenameMetadata handle: the decoded pattern, the
// compiled pattern elements (owned here, deleted when the pattern is
// replaced or the object goes), the decoded data of the last parse and the
// tokens. Used by one thread at a time, like its handle.

#include <cstddef>
#include <vector>

#include "metadata/filenameMetadata.h"
#include "runtime/uniString.h"

class filenameMetadata::impl {
public:
    // A run of code points [begin, end) of the data.
    struct span {
        size_t begin = 0;
        size_t end = 0;
    };

    class parseState;
    class parseState_fixed;
    class parseState_digits;
    class parseState_year;
    class parseState_stringSymbol;
    class parseState_optional;

    typedef std::vector<parseState *> stateList_t;

    impl() {}
    ~impl();
    impl(const impl &) = delete;
    impl &operator=(const impl &) = delete;

    void setPattern(const uniString::utf8 &pattern);
    void parse(const uniString::utf8 &data);

    // Deletes every element of the list and empties it.
    static void deleteStates(stateList_t &states);
    // The toString texts of the elements, joined.
    static uniString::utf8 patternText(const stateList_t &states, size_t count);

    uniString::utf32 m_pattern;
    uniString::utf32 m_data;
    filenameMetadata::tokenMap_t m_tokens;
    stateList_t m_states;
};
