/*
 * Reads and writes the four count bytes of an ECMA array here and hands the name/value pairs
 * behind them to the shared property code of AMFPropertyMap, together with this kind's error
 * texts.
 */
#include "listeners/AMFEcmaArray.h"

#include <stdexcept>

namespace {

const AMFPropertyMap::bodyTexts_t kEcmaTexts = {
    " Insufficient data for ECMA array type.",
    " Insufficient data for AMF0 ECMA array type.",
    " Insufficient data for AMF0 ECMA array type property key.",
    " AMF0 ECMA array type has null string keyed property",
};

const size_t kCountBytes = 4;

} // namespace

void AMFEcmaArray::loadFromBitstream(const uint8_t *&cursor, size_t &count, const uniString::utf8 &prefix,
                                     int depth)
{
    // The shortest body is 7 bytes, the 4 count bytes and the 3-byte end marker, so 6 or fewer
    // cannot hold one.
    if (count <= 6) throw std::runtime_error((prefix + " Insufficient data for AMF0 ECMA array type.").toStdString());
    // The count is often wrong in the wild: the properties present decide.
    const uint8_t *p = cursor + kCountBytes;
    size_t left = count - kCountBytes;
    loadBody(p, left, prefix, depth, kEcmaTexts);
    // Reached only when loadBody did not throw, so a failed decode leaves the caller's position
    // unchanged.
    cursor = p;
    count = left;
}

void AMFEcmaArray::serialize(std::vector<uint8_t> &out, int encoding, const uniString::utf8 &prefix) const
{
    out.insert(out.end(), kCountBytes, 0);
    serializeBody(out, encoding, prefix);
}

uniString::utf8 AMFEcmaArray::prettyPrint(int encoding, const uniString::utf8 &indent) const
{
    return prettyPrintBody(encoding, indent);
}
