/*
 * Parses a timestamp one character at a time by stepping through a table of six fields, and writes
 * it back as text or XML by walking the same table. The fields are reached through member
 * pointers, so kSteps, kNames and the lead characters in toString must keep the same order and
 * length. Only digit counts are checked, not ranges: a month of "99" is accepted.
 */
#include "metadata/id3v2Timestamp.h"

#include <stdexcept>
#include <string>

#include "runtime/xmlEscape.h"

namespace {

// One step of the timestamp: its field, the separator that ends it (0 for
// the last), the most digits it takes and its error texts.
struct fieldStep {
    uniString::utf8 ID3V2::timestamp_t::*field;
    unsigned char separator;
    size_t maxDigits;
    const char *tooMany;
    const char *noDigits;
    const char *unexpected;
};

// The zero separator of the last row keeps the parser from stepping past it, so state never
// exceeds 5 and stays a valid index.
const fieldStep kSteps[] = {
    {&ID3V2::timestamp_t::year, '-', 4, "Year has too many digits", "Year has the wrong digit count",
     "Unexpected character while processing year"},
    {&ID3V2::timestamp_t::month, '-', 2, "Month has too many digits", "No digits for month",
     "Unexpected character while processing month"},
    {&ID3V2::timestamp_t::day, 'T', 2, "Day has too many digits", "No digits for day",
     "Unexpected character while processing day"},
    {&ID3V2::timestamp_t::hour, ':', 2, "Hour has too many digits", "No digits for hour",
     "Unexpected character while processing hour"},
    {&ID3V2::timestamp_t::minute, ':', 2, "Minute has too many digits", "No digits for minute",
     "Unexpected character while processing minute"},
    {&ID3V2::timestamp_t::second, 0, 2, "Second has too many digits", "No digits for second",
     "Unexpected character while processing second"},
};
const size_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

const char *const kNames[] = {"year", "month", "day", "hour", "minute", "second"};

} // namespace

namespace ID3V2 {

void timestamp_t::fromStringList(const stringList_t &list)
{
    if (list.empty())
        return;
    const uniString::utf8 &text = list[0];
    // For "2024-05" the '-' stores "2024" as year and moves state to 1; the "05" is still in
    // digits when the loop ends and is stored as month after it.
    size_t state = 0;
    uniString::utf8 digits;
    for (unsigned char c : text) {
        const fieldStep &step = kSteps[state];
        if (c >= '0' && c <= '9') {
            // Checked before the digit is added, so the fifth digit of a year throws instead of
            // being stored.
            if (digits.size() == step.maxDigits)
                throw std::runtime_error(step.tooMany);
            digits.push_back(c);
        } else if (step.separator != 0 && c == step.separator) {
            // The year must be whole before its separator.
            if (digits.empty() || (state == 0 && digits.size() != 4))
                throw std::runtime_error(step.noDigits);
            this->*step.field = digits;
            digits.clear();
            ++state;
        } else {
            throw std::runtime_error(step.unexpected);
        }
    }
    // Reached with an empty text or after a trailing separator, so "2024-" is accepted and reads
    // like "2024".
    if (digits.empty())
        return;
    // A year that ends the text meets no separator, so its length is checked again here; "202"
    // throws.
    if (state == 0 && digits.size() != 4)
        throw std::runtime_error("Wrong digit count for year");
    this->*kSteps[state].field = digits;
}

uniString::utf8 timestamp_t::toString() const
{
    // These are the characters before each part, while kSteps holds those after it, hence the
    // shift by one and the 0 for the year.
    static const char kLead[] = {0, '-', '-', 'T', ':', ':'};
    uniString::utf8 out;
    for (size_t i = 0; i < kStepCount; ++i) {
        const uniString::utf8 &part = this->*kSteps[i].field;
        // Stopping at the first gap keeps a day without a month from being written in the month's
        // place.
        if (part.empty())
            break;
        if (kLead[i])
            out.push_back(static_cast<unsigned char>(kLead[i]));
        out += part;
    }
    return out;
}

uniString::utf8 timestamp_t::toXml(const uniString::utf8 &tag) const
{
    if (year.empty())
        return uniString::utf8();
    uniString::utf8 out = uniString::utf8("<") + tag + ">";
    // Gaps are skipped rather than ending the output, since each part carries its own element
    // name.
    for (size_t i = 0; i < kStepCount; ++i) {
        const uniString::utf8 &part = this->*kSteps[i].field;
        if (!part.empty())
            out += uniString::utf8("<") + kNames[i] + ">" + uniString::escapeXML(part) + "</" + kNames[i] + ">";
    }
    return out + "</" + tag + ">";
}

} // namespace ID3V2
