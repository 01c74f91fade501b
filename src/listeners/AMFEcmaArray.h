#pragma once
// The properties of an AMF0 ECMA array (marker 8): a 32-bit count that is
// never trusted, name/value pairs and the end marker 00 00 09. Owns its
// values (see AMFPropertyMap).

#include "listeners/AMFPropertyMap.h"

class AMFEcmaArray : public AMFPropertyMap {
public:
    // Decodes an ECMA array body (after the marker); depth is the nesting
    // level of the value holding it.
    void loadFromBitstream(const uint8_t *&cursor, size_t &count, const uniString::utf8 &prefix, int depth = 0);
    // Writes the count as zero, whatever the number of properties.
    void serialize(std::vector<uint8_t> &out, int encoding, const uniString::utf8 &prefix) const;
    uniString::utf8 prettyPrint(int encoding, const uniString::utf8 &indent) const;
};
