/*
 * Converts a single AMF value between its bytes, its typed fields and readable text. A marker byte
 * selects the type: loading checks the remaining length before each read and stores the marker
 * after the payload, and serialize and prettyPrint branch on the stored marker. AMF0 and AMF3
 * markers are kept in separate fields, and the encoding given to those calls decides which one
 * counts. Objects and ECMA arrays are passed to their containers, which call back here for each
 * property.
 */
#include "listeners/AMFVal.h"

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "core/serverLog.h"

namespace {

// Markers up to kAmf0LastKnown without a case in the decoder are reported as unsupported, higher
// ones as unknown.
enum amf0Marker {
    kAmf0Number = 0,
    kAmf0Boolean = 1,
    kAmf0String = 2,
    kAmf0Object = 3,
    kAmf0Null = 5,
    kAmf0Undefined = 6,
    kAmf0EcmaArray = 8,
    kAmf0LastKnown = 17,
};

enum amf3Marker {
    kAmf3False = 2,
    kAmf3True = 3,
    kAmf3Integer = 4,
    kAmf3Double = 5,
    kAmf3String = 6,
    kAmf3Object = 10,
    kAmf3LastKnown = 12,
};

const int kAmf3Encoding = 3;

[[noreturn]] void fail(const uniString::utf8 &prefix, const std::string &text)
{
    throw std::runtime_error(prefix.toStdString() + text);
}

// A stream prints six significant digits by default, so 1234567 comes out as 1.23457e+06; this
// text is for reading, not for encoding.
std::string numberText(double value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// AMF sends doubles high byte first. Shifting builds the bit pattern independently of the host's
// byte order, and memcpy reinterprets it without breaking aliasing rules: 40 00 followed by six
// zero bytes gives 2.
double readDouble(const uint8_t *p)
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Inverse of readDouble: shift 56 yields the top byte first, shift 0 the lowest last.
void writeDouble(std::vector<uint8_t> &out, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
}

[[noreturn]] void typeError(const char *wanted, int type)
{
    throw std::runtime_error(std::string("AMFVal type error. Wanted ") + wanted + " but type is " +
                             std::to_string(type));
}

} // namespace

// A new value is AMF0 null, from the member initialisers, until something is loaded.
AMFVal::AMFVal() {}

AMFVal::AMFVal(const uniString::utf8 &text) : m_amf0Type(kAmf0String), m_string(text) {}

AMFVal::AMFVal(const char *text) : m_amf0Type(kAmf0String), m_string(text) {}

AMFVal::AMFVal(double number) : m_amf0Type(kAmf0Number), m_number(number) {}

AMFVal::AMFVal(const AMFEcmaArray &array) : m_amf0Type(kAmf0EcmaArray), m_ecmaArray(array) {}

AMFVal::AMFVal(const AMFObject &object) : m_amf0Type(kAmf0Object), m_object(object) {}

void AMFVal::loadFromBitstream(const uint8_t *&cursor, size_t &count, int encoding, const uniString::utf8 &prefix,
                               int depth)
{
    if (count == 0) fail(prefix, " AMF bitstream is empty");
    const uint8_t *p = cursor;
    size_t left = count;
    // The signed cast turns bytes from 0x80 up into negative numbers, so 0xFF is reported as
    // marker -1 and fails the range checks below.
    const int marker = static_cast<int8_t>(*p);
    ++p;
    --left;

    if (encoding == kAmf3Encoding) {
        if (marker != kAmf3Double) {
            if (marker >= 0 && marker <= kAmf3LastKnown)
                fail(prefix, " Unsupported AMF3 marker " + std::to_string(marker));
            fail(prefix, " Unknown AMF3 marker " + std::to_string(marker));
        }
        if (left < 8) fail(prefix, " Insufficient data for AMF3 double marker.");
        m_number = readDouble(p);
        // m_amf0Type is left as it was, null for a new value, which is why getNumber accepts a
        // match in either type field.
        m_amf3Type = marker;
        cursor = p + 8;
        count = left - 8;
        return;
    }

    if (marker < 0 || marker > kAmf0LastKnown) fail(prefix, " Unknown AMF0 marker " + std::to_string(marker));
    switch (marker) {
    case kAmf0Number:
        if (left < 8) fail(prefix, " Insufficient data for AMF0 number marker.");
        m_number = readDouble(p);
        p += 8;
        left -= 8;
        break;
    case kAmf0Boolean:
        if (left < 1) fail(prefix, " Insufficient data for AMF0 boolean marker.");
        m_boolean = *p != 0;
        ++p;
        --left;
        break;
    case kAmf0String: {
        if (left < 2) fail(prefix, " Insufficient data for AMF0 string marker.");
        const size_t length = (static_cast<size_t>(p[0]) << 8) | p[1];
        // left is at least 2 here, so the subtraction cannot wrap. With left 5 and length 4, 3 < 4
        // makes it fail.
        if (left - 2 < length) fail(prefix, " Insufficient data for AMF0 string marker.");
        m_string = uniString::utf8(p + 2, length);
        p += 2 + length;
        left -= 2 + length;
        break;
    }
    case kAmf0Object:
    case kAmf0EcmaArray:
        // Checked before the container recurses: with an outermost depth of 0, containers at
        // depths 0 to 63 are decoded and one at 64 is refused.
        if (depth >= kMaxNestingDepth)
            fail(prefix, " AMF0 values nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
        if (marker == kAmf0Object)
            m_object.loadFromBitstream(p, left, prefix, depth);
        else
            m_ecmaArray.loadFromBitstream(p, left, prefix, depth);
        break;
    case kAmf0Null:
        break;
    case kAmf0Undefined:
        if (gOptions.rtmpClientDebug())
            serverLog::debug(prefix + "Warning -  Undefined AMF0 marker " + std::to_string(marker));
        break;
    default:
        fail(prefix, " Unsupported AMF0 marker " + std::to_string(marker));
    }
    // Set only after the payload was read, so a throw above leaves the type, cursor and count as
    // they were.
    m_amf0Type = marker;
    cursor = p;
    count = left;
}

void AMFVal::serialize(std::vector<uint8_t> &out, int encoding, const uniString::utf8 &prefix) const
{
    if (encoding == kAmf3Encoding) {
        // The marker goes out before the type is checked, so a failing call has already added one
        // byte.
        out.push_back(static_cast<uint8_t>(m_amf3Type));
        if (m_amf3Type != kAmf3Double) fail(prefix, "serialize unsupported type " + std::to_string(m_amf3Type));
        writeDouble(out, m_number);
        return;
    }
    out.push_back(static_cast<uint8_t>(m_amf0Type));
    switch (m_amf0Type) {
    case kAmf0Number:
        writeDouble(out, m_number);
        break;
    case kAmf0Boolean:
        out.push_back(m_boolean ? 1 : 0);
        break;
    case kAmf0String:
        // A longer text has no AMF0 string form; cutting it would corrupt
        // everything that follows it.
        if (m_string.size() > 0xFFFF) fail(prefix, "serialize string longer than 65535 bytes");
        out.push_back(static_cast<uint8_t>(m_string.size() >> 8));
        out.push_back(static_cast<uint8_t>(m_string.size() & 0xFF));
        out.insert(out.end(), m_string.begin(), m_string.end());
        break;
    case kAmf0Object:
        m_object.serialize(out, encoding, prefix);
        break;
    case kAmf0Null:
        break;
    case kAmf0EcmaArray:
        m_ecmaArray.serialize(out, encoding, prefix);
        break;
    default:
        // Types without a case end here, among them undefined (6), which can be decoded but not
        // encoded.
        fail(prefix, "serialize unsupported type " + std::to_string(m_amf0Type));
    }
}

uniString::utf8 AMFVal::prettyPrint(int encoding, const uniString::utf8 &indent) const
{
    if (encoding == kAmf3Encoding) {
        if (m_amf3Type == kAmf3Integer) return indent + std::to_string(m_integer);
        if (m_amf3Type == kAmf3Double) return indent + numberText(m_number);
        return uniString::utf8();
    }
    switch (m_amf0Type) {
    case kAmf0Number:
        return indent + numberText(m_number);
    case kAmf0Boolean:
        return indent + (m_boolean ? "true" : "false");
    case kAmf0String:
        return indent + m_string;
    case kAmf0Object:
        return m_object.prettyPrint(encoding, indent);
    case kAmf0EcmaArray:
        return m_ecmaArray.prettyPrint(encoding, indent);
    default:
        // Null and undefined give an empty text, without even the indent.
        return uniString::utf8();
    }
}

double AMFVal::getNumber() const
{
    if (m_amf3Type == kAmf3Double || m_amf0Type == kAmf0Number) return m_number;
    typeError("number", m_amf0Type);
}

const uniString::utf8 &AMFVal::getString() const
{
    if (m_amf3Type == kAmf3String || m_amf0Type == kAmf0String) return m_string;
    typeError("string", m_amf0Type);
}

const AMFObject &AMFVal::getObject() const
{
    if (m_amf3Type == kAmf3Object || m_amf0Type == kAmf0Object) return m_object;
    typeError("object", m_amf0Type);
}

AMFObject &AMFVal::getObject()
{
    if (m_amf3Type == kAmf3Object || m_amf0Type == kAmf0Object) return m_object;
    typeError("object", m_amf0Type);
}

bool AMFVal::getBool() const
{
    if (m_amf3Type == kAmf3True) return true;
    if (m_amf3Type == kAmf3False) return false;
    if (m_amf0Type == kAmf0Boolean) return m_boolean;
    typeError("boolean", m_amf0Type);
}

// Looks at the AMF3 type alone: an AMF0 number throws here, and the message carries the AMF3 type.
int AMFVal::getInteger() const
{
    if (m_amf3Type == kAmf3Integer) return m_integer;
    typeError("integer", m_amf3Type);
}
