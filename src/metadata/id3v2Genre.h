#pragma once
// The genre list of a TCON frame: entries of an ID3v1 genre number and/or a
// text, written in the frame as "(21)Ska", "(17)(18)" or "Rock", with "(("
// standing for a literal parenthesis. A plain record copied by value.

#include <vector>

#include "metadata/id3v2Payload.h"
#include "runtime/uniString.h"

namespace ID3V2 {

struct genre_t {
    struct entry {
        uniString::utf8 reference; // the ID3v1 genre number, as text
        uniString::utf8 text;
    };

    std::vector<entry> entries;

    // Replaces the entries with those of every text of the list. Throws
    // std::runtime_error "fromStringList badly formed TCON data <text>"
    // for a text that ends inside parentheses.
    void fromStringList(const stringList_t &list);
    // "<tag v1=\"ref\">text</tag>" for each entry.
    uniString::utf8 toXml(const uniString::utf8 &tag) const;
    // The first non-empty reference.
    uniString::utf8 principal() const;
};

} // namespace ID3V2
