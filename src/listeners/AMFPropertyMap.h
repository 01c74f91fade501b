#pragma once
// The shape shared by the two AMF property containers (AMFObject and
// AMFEcmaArray): an ordered map from property name, compared byte by byte,
// to a heap-allocated value the container owns. Properties are therefore
// always visited, printed and encoded in ascending byte order of their names.
//
// Copying copies every value deeply; clearing or destroying deletes them.
// Not thread-safe: a container belongs to whoever holds the value.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "runtime/uniString.h"

class AMFVal;

class AMFPropertyMap {
public:
    typedef std::map<uniString::utf8, std::unique_ptr<AMFVal>> properties_t;

    AMFPropertyMap();
    AMFPropertyMap(const AMFPropertyMap &other);
    AMFPropertyMap &operator=(const AMFPropertyMap &other);
    virtual ~AMFPropertyMap();

    // Takes ownership of value, also when it throws.
    void addProperty(const uniString::utf8 &name, AMFVal *value);
    AMFVal *getProperty(const uniString::utf8 &name);
    const AMFVal *getProperty(const uniString::utf8 &name) const;

    const properties_t &properties() const { return m_properties; }
    size_t size() const { return m_properties.size(); }
    void clear();

    // The error texts of one container kind.
    struct bodyTexts_t {
        const char *insufficientMarker; // two bytes or fewer left
        const char *insufficientEntry;  // three bytes or fewer left
        const char *insufficientKey;    // name longer than the rest
        const char *nullKey;            // 00 00 without the 09
    };

protected:

    // Decodes properties up to the end marker 00 00 09; replaces what the
    // container held only when the whole body decoded.
    void loadBody(const uint8_t *&cursor, size_t &count, const uniString::utf8 &prefix, int depth,
                  const bodyTexts_t &texts);
    // Every property in name order, then the end marker.
    void serializeBody(std::vector<uint8_t> &out, int encoding, const uniString::utf8 &prefix) const;
    // "{", one line per property, "}" for the given indent.
    uniString::utf8 prettyPrintBody(int encoding, const uniString::utf8 &indent) const;

private:
    properties_t m_properties;
};
