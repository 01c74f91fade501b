#pragma once
// A container value holding one ID3V2 record of type T (id3v2Records.h,
// id3v2Timestamp.h, id3v2Genre.h). The frame XML element is the record's
// own rendering; the song XML element carries the record's principal value.
// Owned by the container holding it.

#include "metadata/metadata.h"
#include "runtime/xmlEscape.h"

template <typename T>
class metadata::metaValue : public metadata::metaValue_base {
public:
    metaValue() {}
    explicit metaValue(const T &value) : m_value(value) {}

    metaValue_base *clone() const override { return new metaValue<T>(*this); }

    bool isEmpty() const override { return m_value.principal().empty(); }

    uniString::utf8 frameXml(const uniString::utf8 &frameId) const override { return m_value.toXml(frameId); }

    uniString::utf8 songXml(const uniString::utf8 &elementName) const override
    {
        const uniString::utf8 value = m_value.principal();
        if (value.empty())
            return uniString::utf8();
        return uniString::utf8("<") + elementName + ">" + uniString::escapeXML(value) + "</" + elementName + ">";
    }

    uniString::utf8 text() const override { return m_value.principal(); }

    const T &value() const { return m_value; }
    T &value() { return m_value; }

private:
    T m_value;
};
