#pragma once
// An ordered list of AMF values in one encoding (0 for AMF0, 3 for AMF3):
// the body of one RTMP command or data message, decoded or to be encoded.
//
// Holds its values by value. Not thread-safe: it belongs to its holder.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "listeners/AMFVal.h"
#include "runtime/uniString.h"

class AMFEncoding {
public:
    explicit AMFEncoding(int encoding);

    // Decodes values until the bytes are used up; the new list replaces the
    // old one only when every value decoded.
    void loadFromBitstream(const uint8_t *data, size_t count, const uniString::utf8 &prefix);
    // Throws "AMFEncoding::getValue(<index>) out of range" past the end.
    const AMFVal &getValue(size_t index) const;
    void appendValue(const AMFVal &value);
    void serialize(std::vector<uint8_t> &out, const uniString::utf8 &prefix) const;
    uniString::utf8 prettyPrint() const;

    size_t size() const { return m_values.size(); }
    int encoding() const { return m_encoding; }

private:
    std::vector<AMFVal> m_values;
    int m_encoding;
};
