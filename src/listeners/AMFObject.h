#pragma once
// The properties of an AMF0 object (marker 3): name/value pairs closed by
// the end marker 00 00 09. Owns its values (see AMFPropertyMap).

#include "listeners/AMFPropertyMap.h"

class AMFObject : public AMFPropertyMap {
public:
    // Decodes an object body (after the marker); depth is the nesting level
    // of the value holding it.
    void loadFromBitstream(const uint8_t *&cursor, size_t &count, const uniString::utf8 &prefix, int depth = 0);
    void serialize(std::vector<uint8_t> &out, int encoding, const uniString::utf8 &prefix) const;
    uniString::utf8 prettyPrint(int encoding, const uniString::utf8 &indent) const;
};
