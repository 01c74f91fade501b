/*
 * Turns a byte buffer into a list of AMF values and back by calling AMFVal once per value, with
 * the encoding fixed at construction applied to each top-level value.
 */
#include "listeners/AMFEncoding.h"

#include <stdexcept>
#include <string>

AMFEncoding::AMFEncoding(int encoding) : m_encoding(encoding) {}

void AMFEncoding::loadFromBitstream(const uint8_t *data, size_t count, const uniString::utf8 &prefix)
{
    std::vector<AMFVal> values;
    const uint8_t *cursor = data;
    while (count > 0) {
        AMFVal value;
        // Each decoded value uses up at least its marker byte, so count falls on every pass and
        // the loop ends; bytes left after a value must start another one or the load throws.
        value.loadFromBitstream(cursor, count, m_encoding, prefix);
        values.push_back(std::move(value));
    }
    m_values.swap(values);
}

const AMFVal &AMFEncoding::getValue(size_t index) const
{
    if (index >= m_values.size())
        throw std::runtime_error("AMFEncoding::getValue(" + std::to_string(index) + ") out of range");
    return m_values[index];
}

void AMFEncoding::appendValue(const AMFVal &value) { m_values.push_back(value); }

void AMFEncoding::serialize(std::vector<uint8_t> &out, const uniString::utf8 &prefix) const
{
    for (const AMFVal &value : m_values) value.serialize(out, m_encoding, prefix);
}

uniString::utf8 AMFEncoding::prettyPrint() const
{
    uniString::utf8 text = "INVOKE(\n";
    for (const AMFVal &value : m_values) text += value.prettyPrint(m_encoding, "\t") + "\n";
    text += ")";
    return text;
}
