#pragma once
// An ID3v2.4 timestamp (TDRC and the like): "yyyy[-MM[-dd[THH[:mm[:ss]]]]]",
// kept as six texts that are empty when absent. A plain record copied by
// value.

#include "metadata/id3v2Payload.h"
#include "runtime/uniString.h"

namespace ID3V2 {

struct timestamp_t {
    uniString::utf8 year;
    uniString::utf8 month;
    uniString::utf8 day;
    uniString::utf8 hour;
    uniString::utf8 minute;
    uniString::utf8 second;

    // Parses the first text of the list; an empty list changes nothing.
    // Throws std::runtime_error on a malformed text; fields stored before
    // the fault stay set.
    void fromStringList(const stringList_t &list);
    // Back to the timestamp text, up to the first empty part.
    uniString::utf8 toString() const;
    // "<tag><year>..</year>...</tag>" of the non-empty parts; empty without
    // a year.
    uniString::utf8 toXml(const uniString::utf8 &tag) const;
    uniString::utf8 principal() const { return toString(); }
};

} // namespace ID3V2
