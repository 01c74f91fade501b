// The AMF0/AMF3 codec: byte layouts both ways, refusals with their texts,
// and the bounds that keep hostile input harmless.

#include <gtest/gtest.h>

#include <functional>

#include <stdexcept>
#include <string>
#include <vector>

#include "listeners/AMFEncoding.h"
#include "listeners/AMFVal.h"

namespace {

typedef std::vector<uint8_t> bytes_t;

// Passed to each load and serialize call so the expected texts show where it lands: decode errors
// put a space after it, serialize errors do not.
const uniString::utf8 kPrefix = "[T]";

// Returns the text of the decode error, or a marker string when decoding succeeds, so a missing
// refusal shows up as a plain mismatch. Only std::runtime_error is caught; another exception type
// escapes and fails the test.
std::string decodeError(const bytes_t &data, int encoding)
{
    AMFEncoding list(encoding);
    try {
        list.loadFromBitstream(data.data(), data.size(), kPrefix);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

// Lets a decode error escape, so a test that expects good input fails by itself when the bytes are
// refused.
AMFEncoding decode(const bytes_t &data, int encoding = 0)
{
    AMFEncoding list(encoding);
    list.loadFromBitstream(data.data(), data.size(), kPrefix);
    return list;
}

bytes_t encode(const AMFVal &value, int encoding = 0)
{
    bytes_t out;
    value.serialize(out, encoding, kPrefix);
    return out;
}

// The encoding counterpart of decodeError; bytes written to the buffer before a failure are
// dropped, so nothing here checks them.
std::string encodeError(const AMFVal &value, int encoding)
{
    bytes_t out;
    try {
        value.serialize(out, encoding, kPrefix);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

// AMF0 number: marker 0x00, then the double 1.0 as eight big-endian bytes (3F F0 and six zeros).
const bytes_t kNumberOne = {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};

} // namespace

TEST(amfDecode, scalarValues)
{
    // Six values back to back: 02 with length 3 and "abc"; 01 00 (false); 01 07 (true, since a
    // non-zero byte counts); 05; 06; and 00 followed by the eight bytes of pi.
    AMFEncoding list = decode({0x02, 0x00, 0x03, 'a', 'b', 'c', 0x01, 0x00, 0x01, 0x07, 0x05, 0x06, 0x00, 0x40, 0x09,
                               0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18});
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list.getValue(0).getString(), "abc");
    EXPECT_FALSE(list.getValue(1).getBool());
    EXPECT_TRUE(list.getValue(2).getBool());
    EXPECT_EQ(list.getValue(3).amf0Type(), 5);
    EXPECT_EQ(list.getValue(4).amf0Type(), 6);
    EXPECT_DOUBLE_EQ(list.getValue(5).getNumber(), 3.141592653589793);
    // Read as 07 but written as 01: encoding normalises a boolean instead of keeping its source
    // byte.
    EXPECT_EQ(encode(list.getValue(2)), (bytes_t{0x01, 0x01}));
    EXPECT_EQ(encode(list.getValue(3)), (bytes_t{0x05}));
    EXPECT_EQ(encode(list.getValue(5)), (bytes_t{0x00, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}));
    // Decoding is wider than encoding here: type 6 can be read but has no written form.
    EXPECT_EQ(encodeError(list.getValue(4), 0), "[T]serialize unsupported type 6");
}

TEST(amfDecode, refusalsCarryTheirTexts)
{
    struct caseRow {
        bytes_t data;
        int encoding;
        const char *error;
    };
    // Markers are printed as signed bytes, so 0xFF appears as -1 and 0x80 as -128. The encoding
    // column matters as much as the data: 0x06 is a value in AMF0 but an unsupported marker in
    // AMF3.
    const caseRow cases[] = {
        {{0x02, 0x00, 0x05, 'a', 'b', 'c'}, 0, "[T] Insufficient data for AMF0 string marker."},
        {{0x02, 0x00}, 0, "[T] Insufficient data for AMF0 string marker."},
        {{0x00, 1, 2, 3}, 0, "[T] Insufficient data for AMF0 number marker."},
        {{0x01}, 0, "[T] Insufficient data for AMF0 boolean marker."},
        {{0x0A}, 0, "[T] Unsupported AMF0 marker 10"},
        {{0x04}, 0, "[T] Unsupported AMF0 marker 4"},
        {{0x11}, 0, "[T] Unsupported AMF0 marker 17"},
        {{0x12}, 0, "[T] Unknown AMF0 marker 18"},
        {{0xFF}, 0, "[T] Unknown AMF0 marker -1"},
        {{0x06}, 3, "[T] Unsupported AMF3 marker 6"},
        {{0x00}, 3, "[T] Unsupported AMF3 marker 0"},
        {{0x0D}, 3, "[T] Unknown AMF3 marker 13"},
        {{0x80}, 3, "[T] Unknown AMF3 marker -128"},
        {{0x05, 1, 2}, 3, "[T] Insufficient data for AMF3 double marker."},
        // Objects: the end marker needs its 09, an empty name is refused,
        // and every length must fit in what is left.
        {{0x03, 0x00, 0x01, 'a', 0x05, 0x00, 0x00}, 0, "[T] Insufficient data for AMF0 object marker."},
        {{0x03, 0x00, 0x01, 'a', 0x05, 0x00, 0x00, 0x08}, 0, "[T] AMF0 object has null string keyed property"},
        {{0x03, 0x00, 0x00, 0x05}, 0, "[T] AMF0 object has null string keyed property"},
        {{0x03, 0x00, 0x01, 'a'}, 0, "[T] Insufficient data for AMF0 object marker."},
        {{0x03, 0xFF, 0xFF, 'a', 'b'}, 0, "[T] Insufficient data for AMF0 object property key."},
        {{0x03, 0x00, 0x02, 'a', 'b'}, 0, "[T] AMF bitstream is empty"},
        {{0x08, 0, 0, 0, 1, 0x00}, 0, "[T] Insufficient data for AMF0 ECMA array type."},
        {{0x08, 0, 0, 0, 1, 0x00, 0x01, 'a', 0x05}, 0, "[T] Insufficient data for ECMA array type."},
        {{0x08, 0, 0, 0, 1, 0x00, 0x01, 'a'}, 0, "[T] Insufficient data for AMF0 ECMA array type."},
        {{0x08, 0, 0, 0, 1, 0x00, 0x09, 'a', 'b'}, 0, "[T] Insufficient data for AMF0 ECMA array type property key."},
        {{0x08, 0, 0, 0, 0, 0x00, 0x00, 0x07}, 0, "[T] AMF0 ECMA array type has null string keyed property"},
    };
    for (const caseRow &row : cases) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(decodeError(row.data, row.encoding), row.error);
    }
}

TEST(amfDecode, emptyInput)
{
    EXPECT_EQ(decode({}).size(), 0u);
    AMFVal value;
    // With no bytes left the cursor may be null, so the count has to be checked before the marker
    // is read. A list treats the same empty input as zero values, while a single value must refuse
    // it.
    const uint8_t *cursor = nullptr;
    size_t count = 0;
    try {
        value.loadFromBitstream(cursor, count, 0, kPrefix);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "[T] AMF bitstream is empty");
    }
}

TEST(amfDecode, objectAndEcmaArray)
{
    // Marker 03, then a two-byte name length and the name; the value follows, and 00 00 09 (an
    // empty name plus the end byte) closes the object.
    bytes_t object = {0x03, 0x00, 0x01, 'x'};
    object.insert(object.end(), kNumberOne.begin(), kNumberOne.end());
    object.insert(object.end(), {0x00, 0x00, 0x09});
    AMFEncoding list = decode(object);
    ASSERT_EQ(list.size(), 1u);
    const AMFObject &props = list.getValue(0).getObject();
    ASSERT_EQ(props.size(), 1u);
    EXPECT_DOUBLE_EQ(props.getProperty("x")->getNumber(), 1.0);
    // An absent name gives a null pointer, not an exception, so callers must test the result
    // before using it.
    EXPECT_EQ(props.getProperty("y"), nullptr);

    // The count says 5; the two properties present decide.
    const bytes_t array = {0x08, 0, 0, 0, 5, 0x00, 0x01, 'b', 0x05, 0x00, 0x01, 'a', 0x01, 0x01, 0x00, 0x00, 0x09};
    AMFEncoding arrayList = decode(array);
    const AMFEcmaArray &entries = arrayList.getValue(0).getEcmaArray();
    // Trusting the declared count would make the decoder look for three more entries after the end
    // marker.
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries.getProperty("a")->getBool());
    // Re-encoded: count zero, names in order.
    EXPECT_EQ(encode(arrayList.getValue(0)),
              (bytes_t{0x08, 0, 0, 0, 0, 0x00, 0x01, 'a', 0x01, 0x01, 0x00, 0x01, 'b', 0x05, 0x00, 0x00, 0x09}));
}

TEST(amfDecode, failureKeepsTheOldList)
{
    AMFEncoding list = decode({0x05});
    // The string "a" decodes, then the object's property k claims a one-byte string with no byte
    // left. The failure therefore comes after one good value, which must not reach the list.
    const bytes_t bad = {0x02, 0x00, 0x01, 'a', 0x03, 0x00, 0x01, 'k', 0x02, 0x00, 0x01};
    EXPECT_THROW(list.loadFromBitstream(bad.data(), bad.size(), kPrefix), std::runtime_error);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.getValue(0).amf0Type(), 5);
}

TEST(amfDecode, nestingIsBounded)
{
    // Objects nested 64 deep decode; one more level is refused, long before
    // the decoder's recursion could exhaust the stack.
    auto nested = [](int levels) {
        // Each level adds a four-byte opener and a three-byte end around a single 05, so the bytes
        // are well formed at any depth and only the depth can cause a refusal.
        bytes_t data;
        for (int i = 0; i < levels; ++i) data.insert(data.end(), {0x03, 0x00, 0x01, 'o'});
        data.push_back(0x05);
        for (int i = 0; i < levels; ++i) data.insert(data.end(), {0x00, 0x00, 0x09});
        return data;
    };
    EXPECT_EQ(decode(nested(AMFVal::kMaxNestingDepth)).size(), 1u);
    // The texts here spell out 64, so changing kMaxNestingDepth means changing them as well.
    EXPECT_EQ(decodeError(nested(AMFVal::kMaxNestingDepth + 1), 0), "[T] AMF0 values nested deeper than 64 levels");
    // A megabyte of object openers fails the same way, quickly.
    bytes_t hostile;
    // These are ECMA array openers, so the limit is seen to cover both containers. None is closed:
    // getting the depth error instead of one about insufficient data shows that decoding stopped
    // at the limit and did not run to the end.
    for (int i = 0; i < 250000; ++i) hostile.insert(hostile.end(), {0x08, 0, 0, 0, 0, 0x00, 0x01, 'o'});
    EXPECT_EQ(decodeError(hostile, 0), "[T] AMF0 values nested deeper than 64 levels");
}

TEST(amfDecode, amf3Double)
{
    bytes_t data = kNumberOne;
    // An AMF3 double has the same eight bytes as an AMF0 number; only the marker differs, 05 in
    // place of 00.
    data[0] = 0x05;
    AMFEncoding list = decode(data, 3);
    EXPECT_DOUBLE_EQ(list.getValue(0).getNumber(), 1.0);
    EXPECT_EQ(encode(list.getValue(0), 3), data);
    // The number in this text depends on the encoding: a string is type 0 here, but type 2 in the
    // accessor errors further down.
    EXPECT_EQ(encodeError(AMFVal("text"), 3), "[T]serialize unsupported type 0");
}

TEST(amfEncode, objectsInNameOrderAndDeepCopies)
{
    AMFObject object;
    // Added as b, then a, so the expected bytes, with a first, prove that output follows name
    // order and not insertion order.
    object.addProperty("b", new AMFVal(2.0));
    object.addProperty("a", new AMFVal("s"));
    AMFVal value(object);
    object.clear(); // the value holds its own copy
    AMFVal copy = value;
    EXPECT_EQ(encode(copy), (bytes_t{0x03, 0x00, 0x01, 'a', 0x02, 0x00, 0x01, 's', 0x00, 0x01, 'b', 0x00, 0x40, 0x00,
                                     0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x09}));
    // Equal bytes alone would also fit shared properties; different addresses show that copying a
    // value duplicates what it contains.
    EXPECT_NE(copy.getObject().getProperty("a"), value.getObject().getProperty("a"));

    // The string marker has a 16-bit length, so 70000 bytes cannot be described and must be
    // refused, not cut or wrapped.
    EXPECT_EQ(encodeError(AMFVal(std::string(70000, 'x')), 0), "[T]serialize string longer than 65535 bytes");
}

TEST(amfContainers, addPropertyRefusals)
{
    AMFEcmaArray array;
    array.addProperty("k", new AMFVal(1.0));
    try {
        array.addProperty("k", new AMFVal(2.0));
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "addProperty property k already exists");
    }
    try {
        array.addProperty("n", nullptr);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "addProperty value is null.");
    }
    // Both refusals leave the container as it was: the duplicate neither replaces the first k nor
    // adds a second entry.
    EXPECT_EQ(array.size(), 1u);
}

TEST(amfAccessors, typeErrors)
{
    struct caseRow {
        std::function<void()> call;
        const char *error;
    };
    const AMFVal text("t");
    const AMFVal number(1.0);
    const caseRow cases[] = {
        {[&] { text.getNumber(); }, "AMFVal type error. Wanted number but type is 2"},
        {[&] { number.getString(); }, "AMFVal type error. Wanted string but type is 0"},
        {[&] { number.getObject(); }, "AMFVal type error. Wanted object but type is 0"},
        {[&] { number.getBool(); }, "AMFVal type error. Wanted boolean but type is 0"},
        {[&] { number.getInteger(); }, "AMFVal type error. Wanted integer but type is 0"},
    };
    for (const caseRow &row : cases) {
        try {
            row.call();
            // ADD_FAILURE lets the remaining rows run, where FAIL would return from the test at
            // the first accessor that does not throw.
            ADD_FAILURE() << "no error for " << row.error;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), row.error);
        }
    }
    AMFEncoding list(0);
    list.appendValue(text);
    list.appendValue(number);
    try {
        // Two values occupy indexes 0 and 1, so 2 is the first index past the end.
        list.getValue(2);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "AMFEncoding::getValue(2) out of range");
    }
}

TEST(amfPrint, commandList)
{
    AMFEncoding list(0);
    list.appendValue(AMFVal("connect"));
    list.appendValue(AMFVal(1.0));
    AMFObject object;
    object.addProperty("app", new AMFVal("live"));
    list.appendValue(AMFVal(object));
    // A default-constructed value prints no text, only its line break, which gives the blank line
    // before the closing parenthesis.
    list.appendValue(AMFVal());
    EXPECT_EQ(list.prettyPrint().toStdString(), "INVOKE(\n\tconnect\n\t1\n\t{\n\t\tapp: \t\tlive\n\t}\n\n)");
    // The sum is stored as roughly 0.30000000000000004; printing rounds to fewer digits, so the
    // text is for reading and not for recovering the exact double.
    EXPECT_EQ(AMFVal(0.1 + 0.2).prettyPrint(0, "").toStdString(), "0.3");
}
