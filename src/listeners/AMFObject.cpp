/*
 * Decodes, encodes and prints an AMF0 object by passing each call to the shared property code of
 * AMFPropertyMap; an object has no bytes of its own before the first property.
 */
#include "listeners/AMFObject.h"

namespace {

// The first two texts are equal, so running out before an end marker or before an entry reads the
// same.
const AMFPropertyMap::bodyTexts_t kObjectTexts = {
    " Insufficient data for AMF0 object marker.",
    " Insufficient data for AMF0 object marker.",
    " Insufficient data for AMF0 object property key.",
    " AMF0 object has null string keyed property",
};

} // namespace

void AMFObject::loadFromBitstream(const uint8_t *&cursor, size_t &count, const uniString::utf8 &prefix, int depth)
{
    loadBody(cursor, count, prefix, depth, kObjectTexts);
}

void AMFObject::serialize(std::vector<uint8_t> &out, int encoding, const uniString::utf8 &prefix) const
{
    serializeBody(out, encoding, prefix);
}

uniString::utf8 AMFObject::prettyPrint(int encoding, const uniString::utf8 &indent) const
{
    return prettyPrintBody(encoding, indent);
}
