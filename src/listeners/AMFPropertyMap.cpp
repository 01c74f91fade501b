/*
 * Keeps named values in a sorted map and moves them to and from the AMF0 property list format.
 * Decoding reads a two-byte name length, the name and then a value through AMFVal, which may call
 * back into loadBody for a nested container, with depth growing by one per level. Encoding and
 * printing walk the map in the same recursive way. Loading and assignment build the new contents
 * aside and swap them in, so a throw leaves the old ones in place.
 */
#include "listeners/AMFPropertyMap.h"

#include <stdexcept>

#include "listeners/AMFVal.h"

namespace {

const uint8_t kEndMarkerType = 9;

[[noreturn]] void fail(const uniString::utf8 &prefix, const char *text)
{
    throw std::runtime_error((prefix + text).toStdString());
}

} // namespace

AMFPropertyMap::AMFPropertyMap() {}

AMFPropertyMap::AMFPropertyMap(const AMFPropertyMap &other)
{
    // AMFVal holds its containers by value, so copying one comes back here for its own properties,
    // and the two maps share nothing.
    for (const auto &entry : other.m_properties)
        m_properties[entry.first].reset(new AMFVal(*entry.second));
}

AMFPropertyMap &AMFPropertyMap::operator=(const AMFPropertyMap &other)
{
    if (this != &other) {
        AMFPropertyMap copy(other);
        m_properties.swap(copy.m_properties);
    }
    return *this;
}

AMFPropertyMap::~AMFPropertyMap() {}

void AMFPropertyMap::addProperty(const uniString::utf8 &name, AMFVal *value)
{
    // Owned before the checks, so a throw for a duplicate name deletes the value.
    std::unique_ptr<AMFVal> owned(value);
    if (m_properties.count(name))
        throw std::runtime_error(
            ("addProperty" + uniString::utf8(" property ") + name + " already exists").toStdString());
    if (!owned) throw std::runtime_error("addProperty value is null.");
    m_properties[name] = std::move(owned);
}

AMFVal *AMFPropertyMap::getProperty(const uniString::utf8 &name)
{
    auto it = m_properties.find(name);
    return it == m_properties.end() ? nullptr : it->second.get();
}

const AMFVal *AMFPropertyMap::getProperty(const uniString::utf8 &name) const
{
    auto it = m_properties.find(name);
    return it == m_properties.end() ? nullptr : it->second.get();
}

void AMFPropertyMap::clear() { m_properties.clear(); }

void AMFPropertyMap::loadBody(const uint8_t *&cursor, size_t &count, const uniString::utf8 &prefix, int depth,
                              const bodyTexts_t &texts)
{
    const uint8_t *p = cursor;
    size_t left = count;
    properties_t collected;
    for (;;) {
        // The end marker is the shortest thing that can follow, so at least three bytes must be
        // left on every pass.
        if (left <= 2) fail(prefix, texts.insufficientMarker);
        // A name length of 0 is accepted only as the start of the end marker, so a decoded
        // property never has an empty name.
        if (p[0] == 0 && p[1] == 0) {
            if (p[2] != kEndMarkerType) fail(prefix, texts.nullKey);
            p += 3;
            left -= 3;
            break;
        }
        if (left <= 3) fail(prefix, texts.insufficientEntry);
        // High byte first: 01 02 gives 1 * 256 + 2 = 258 name bytes.
        const size_t nameLength = (static_cast<size_t>(p[0]) << 8) | p[1];
        p += 2;
        left -= 2;
        if (left < nameLength) fail(prefix, texts.insufficientKey);
        uniString::utf8 name(p, nameLength);
        p += nameLength;
        left -= nameLength;
        std::unique_ptr<AMFVal> value(new AMFVal());
        // Property values are AMF0 whatever the outer encoding.
        value->loadFromBitstream(p, left, 0, prefix, depth + 1);
        // A name that occurs twice keeps its last value, where addProperty would throw.
        collected[name] = std::move(value);
    }
    m_properties.swap(collected);
    cursor = p;
    count = left;
}

void AMFPropertyMap::serializeBody(std::vector<uint8_t> &out, int encoding, const uniString::utf8 &prefix) const
{
    for (const auto &entry : m_properties) {
        const uniString::utf8 &name = entry.first;
        if (name.size() > 0xFFFF) fail(prefix, "serialize property name longer than 65535 bytes");
        out.push_back(static_cast<uint8_t>(name.size() >> 8));
        out.push_back(static_cast<uint8_t>(name.size() & 0xFF));
        out.insert(out.end(), name.begin(), name.end());
        entry.second->serialize(out, encoding, prefix);
    }
    out.push_back(0);
    out.push_back(0);
    out.push_back(kEndMarkerType);
}

uniString::utf8 AMFPropertyMap::prettyPrintBody(int encoding, const uniString::utf8 &indent) const
{
    const uniString::utf8 inner = indent + "\t";
    uniString::utf8 text = indent + "{\n";
    for (const auto &entry : m_properties)
        text += inner + entry.first + ": " + entry.second->prettyPrint(encoding, inner) + "\n";
    text += indent + "}";
    return text;
}
