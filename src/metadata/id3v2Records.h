#pragma once
// Typed values of ID3v2 frames, filled from the text list that
// ID3V2::decodeFramePayload produced and rendered as one element of the
// frame XML form: "<T attributes>text</T>", values XML-escaped, attributes
// only when not empty, no indentation and no line end. Which frame uses
// which record is the caller's choice.
//
// Plain records copied by value; no shared state.

#include "metadata/id3v2Payload.h"
#include "runtime/uniString.h"

namespace ID3V2 {

// Rendering pieces shared by every record.
namespace render {
// " name=\"value\"" with the value escaped, or nothing for an empty value.
uniString::utf8 attribute(const char *name, const uniString::utf8 &value);
// "<tag" attributes ">" escaped text "</tag>".
uniString::utf8 element(const uniString::utf8 &tag, const uniString::utf8 &attributes, const uniString::utf8 &text);
} // namespace render

struct text_t {
    uniString::utf8 text;

    void fromStringList(const stringList_t &list);
    uniString::utf8 toXml(const uniString::utf8 &tag) const;
    uniString::utf8 principal() const { return text; }
};

struct textList_t {
    stringList_t texts;

    void fromStringList(const stringList_t &list) { texts = list; }
    uniString::utf8 toXml(const uniString::utf8 &tag) const;
    uniString::utf8 principal() const;
};

// TXXX.
struct userText_t {
    uniString::utf8 description;
    uniString::utf8 text;

    void fromStringList(const stringList_t &list);
    uniString::utf8 toXml(const uniString::utf8 &tag) const;
    uniString::utf8 principal() const { return text; }
};

// WXXX and the like: the same shape as a user text.
struct describedText_t : userText_t {};

// TRCK, TPOS: "3/12".
struct numberTotal_t {
    uniString::utf8 number;
    uniString::utf8 total;

    void fromStringList(const stringList_t &list);
    uniString::utf8 toXml(const uniString::utf8 &tag) const;
    uniString::utf8 principal() const { return number; }
};

// COMM.
struct comment_t {
    uniString::utf8 language;
    uniString::utf8 description;
    uniString::utf8 text;

    void fromStringList(const stringList_t &list);
    uniString::utf8 toXml(const uniString::utf8 &tag) const;
    uniString::utf8 principal() const { return text; }
};

// USLT: the same shape as a comment.
struct unsyncLyrics_t : comment_t {};

// APIC.
struct picture_t {
    uniString::utf8 mime;
    uniString::utf8 type;
    uniString::utf8 description;
    uniString::utf8 data;

    void fromStringList(const stringList_t &list);
    uniString::utf8 toXml(const uniString::utf8 &tag) const;
    uniString::utf8 principal() const { return data; }
};

// GEOB.
struct object_t {
    uniString::utf8 mime;
    uniString::utf8 filename;
    uniString::utf8 description;
    uniString::utf8 data;

    void fromStringList(const stringList_t &list);
    uniString::utf8 toXml(const uniString::utf8 &tag) const;
    uniString::utf8 principal() const { return data; }
};

// POPM.
struct popularimeter_t {
    uniString::utf8 email;
    uniString::utf8 rating;
    uniString::utf8 counter;

    void fromStringList(const stringList_t &list);
    uniString::utf8 toXml(const uniString::utf8 &tag) const;
    uniString::utf8 principal() const { return rating; }
};

// PRIV: owner id and data.
struct ownerData_t {
    uniString::utf8 id;
    uniString::utf8 value;

    void fromStringList(const stringList_t &list);
    uniString::utf8 toXml(const uniString::utf8 &tag) const;
    uniString::utf8 principal() const { return value; }
};

// UFID: the same shape as owner data.
struct uniqueFileId_t : ownerData_t {};

} // namespace ID3V2
