#pragma once
// One Action Message Format value as the RTMP listener exchanges it: AMF0
// numbers, booleans, strings, objects, null, undefined and ECMA arrays, and
// of AMF3 only the double. Only the field the type names is meaningful.
//
// A value owns its two containers and, through them, every nested value;
// copies are deep. Not thread-safe: a value belongs to its holder.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "listeners/AMFEcmaArray.h"
#include "listeners/AMFObject.h"
#include "runtime/uniString.h"

class AMFVal {
public:
    // Containers nested deeper than this are refused while decoding, so a
    // hostile peer cannot drive the decoder's recursion without bound.
    static const int kMaxNestingDepth = 64;

    AMFVal();
    explicit AMFVal(const uniString::utf8 &text);
    explicit AMFVal(const char *text);
    explicit AMFVal(double number);
    explicit AMFVal(const AMFEcmaArray &array);
    explicit AMFVal(const AMFObject &object);

    // Decodes one value at cursor (encoding 3 for AMF3, else AMF0); cursor
    // and count move past it only when it decoded. Errors begin with prefix.
    void loadFromBitstream(const uint8_t *&cursor, size_t &count, int encoding, const uniString::utf8 &prefix,
                           int depth = 0);
    // Appends the value's bytes; what was appended before a failure stays.
    void serialize(std::vector<uint8_t> &out, int encoding, const uniString::utf8 &prefix) const;
    uniString::utf8 prettyPrint(int encoding, const uniString::utf8 &indent) const;

    // Each throws a std::runtime_error naming the type when the value is of
    // another type.
    double getNumber() const;
    const uniString::utf8 &getString() const;
    const AMFObject &getObject() const;
    AMFObject &getObject();
    bool getBool() const;
    int getInteger() const;

    int amf0Type() const { return m_amf0Type; }
    int amf3Type() const { return m_amf3Type; }
    const AMFEcmaArray &getEcmaArray() const { return m_ecmaArray; }

private:
    int m_amf0Type = 5;
    int m_amf3Type = 0;
    int m_integer = 0;
    double m_number = 0;
    bool m_boolean = false;
    uniString::utf8 m_string;
    AMFObject m_object;
    AMFEcmaArray m_ecmaArray;
};
