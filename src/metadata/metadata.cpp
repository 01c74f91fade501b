/*
 * Keeps owned value pointers in a multimap and renders them as song or frame XML. Copying goes
 * through assign and destruction through clear, so ownership is handled in few places. The members
 * are noexcept, so those that build text catch whatever is thrown and answer with an empty text;
 * an escaping exception would end the program. Frame XML walks all values in key order, while song
 * XML asks for six fixed ids and takes the first value of each.
 */
#include "metadata/metadata.h"

#include <cstdlib>
#include <utility>

#include "metadata/id3v2FrameIds.h"
#include "metadata/id3v2Records.h"
#include "metadata/metadata_metaValue.h"

namespace {

// Returned for null values; built on first use, kept until exit.
const uniString::utf8 &emptyText()
{
    static const uniString::utf8 empty;
    return empty;
}

// Null entries need no check, as deleting null does nothing. The map is cleared afterwards so that
// no dangling pointer stays behind.
void deleteAll(metadata::valueMap_t &values)
{
    for (auto &entry : values)
        delete entry.second;
    values.clear();
}

} // namespace

metadata::metaValue_base::~metaValue_base() {}

metadata::metadata(const metadata &other) noexcept
{
    // The new container starts empty, so if cloning fails the copy stays empty and the caller gets
    // no sign of it.
    assign(other);
}

metadata &metadata::operator=(const metadata &other) noexcept
{
    assign(other);
    return *this;
}

metadata::~metadata() noexcept
{
    clear();
}

void metadata::add(const std::string &frameId, metaValue_base *value) noexcept
{
    try {
        // A multimap puts a new entry after those with an equal key, so adding never replaces a
        // value and getValue keeps answering the oldest one.
        m_values.insert(std::make_pair(frameId, value));
    } catch (...) {
        // The value was handed over: it must not leak.
        delete value;
    }
}

const metadata::metaValue_base *metadata::getValue(const std::string &frameId) const noexcept
{
    // find may answer any of several equal keys; the first one counts.
    const auto it = m_values.lower_bound(frameId);
    // lower_bound may stop at the next greater key when the id is absent, so the key itself has to
    // be compared.
    if (it == m_values.end() || it->first != frameId)
        return nullptr;
    return it->second;
}

bool metadata::hasKey(const std::string &frameId) const noexcept
{
    // An id stored with a null value counts as present, although getValue answers null for it.
    return m_values.find(frameId) != m_values.end();
}

bool metadata::titleMissing() const noexcept
{
    try {
        // Only the presence of the id counts; a stored title with an empty text is not missing.
        return !hasKey(ID3V2::frameTIT2().toStdString());
    } catch (...) {
        return true;
    }
}

void metadata::erase(const std::string &frameId) noexcept
{
    const auto range = m_values.equal_range(frameId);
    for (auto it = range.first; it != range.second; ++it)
        delete it->second;
    m_values.erase(range.first, range.second);
}

void metadata::clear() noexcept
{
    deleteAll(m_values);
}

void metadata::assign(const metadata &other) noexcept
{
    // The clones are made before anything is dropped, so assigning a
    // container to itself, or running out of memory, loses nothing.
    if (&other == this)
        return;
    valueMap_t copies;
    try {
        for (const auto &entry : other.m_values) {
            if (!entry.second)
                continue;
            metaValue_base *copy = entry.second->clone();
            try {
                // The source is walked in key order, so the end is the right hint for each
                // insertion, and values sharing an id keep their order.
                copies.insert(copies.end(), std::make_pair(entry.first, copy));
            } catch (...) {
                // Until the insertion succeeds nothing owns the clone. The rethrow lets the outer
                // handler delete the clones already stored.
                delete copy;
                throw;
            }
        }
    } catch (...) {
        deleteAll(copies);
        return;
    }
    // The swap cannot fail halfway; after it copies holds the former contents, which are then
    // deleted.
    m_values.swap(copies);
    deleteAll(copies);
}

uniString::utf8 metadata::toSongXml() const noexcept
{
    try {
        const std::pair<const uniString::utf8 *, const char *> fields[] = {
            {&ID3V2::frameTIT2(), "name"},    {&ID3V2::frameTPE1(), "artist"}, {&ID3V2::frameTALB(), "album"},
            {&ID3V2::frameCOMM(), "comment"}, {&ID3V2::frameTCON(), "genre"},  {&ID3V2::frameTYER(), "year"}};
        uniString::utf8 out("<metadata>\n\t<length>0</length>\n\t<song>\n");
        // A field without a value still gets its line, holding just the two tabs.
        for (const auto &field : fields)
            out += uniString::utf8("\t\t") + valueSongXml(field.second, getValue(field.first->toStdString())) + "\n";
        out += "\t</song>\n</metadata>\n";
        return out;
    } catch (...) {
        return uniString::utf8();
    }
}

uniString::utf8 metadata::toFrameXml() const noexcept
{
    try {
        uniString::utf8 out("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<metadata>\n");
        for (const auto &entry : m_values)
            out += valueFrameXml(entry.first, entry.second) + "\n";
        out += "</metadata>\n";
        return out;
    } catch (...) {
        return uniString::utf8();
    }
}

bool metadata::getReplayGain(double &gain) const noexcept
{
    typedef metaValue<ID3V2::userText_t> userTextValue;
    try {
        const auto range = m_values.equal_range("TXXX");
        for (auto it = range.first; it != range.second; ++it) {
            // Values under this id may be null or of another type; the cast gives null for both,
            // and they are skipped.
            const userTextValue *value = dynamic_cast<const userTextValue *>(it->second);
            if (!value)
                continue;
            const uniString::utf8 &description = value->value().description;
            if (description == "replaygain_track_gain" || description == "REPLAYGAIN_TRACK_GAIN") {
                // atof reads the leading number, so "-6.50 dB" gives -6.5. A text without a number
                // gives 0 and still counts as found.
                gain = std::atof(value->value().text.toStdString().c_str());
                return true;
            }
        }
    } catch (...) {
    }
    return false;
}

bool metadata::hasReplayGain() const noexcept
{
    double scratch = 0;
    return getReplayGain(scratch);
}

uniString::utf8 metadata::textOf(const std::string &frameId) const noexcept
{
    // An absent id and a null value both end up as an empty text.
    return valueText(getValue(frameId));
}

uniString::utf8 metadata::valueText(const metaValue_base *value) noexcept
{
    try {
        // Null is handled here so that the result of getValue can be passed on unchecked; the
        // three value helpers share this pattern.
        return value ? value->text() : emptyText();
    } catch (...) {
        return uniString::utf8();
    }
}

uniString::utf8 metadata::valueFrameXml(const std::string &frameId, const metaValue_base *value) noexcept
{
    try {
        return value ? value->frameXml(uniString::utf8(frameId)) : emptyText();
    } catch (...) {
        return uniString::utf8();
    }
}

uniString::utf8 metadata::valueSongXml(const uniString::utf8 &elementName, const metaValue_base *value) noexcept
{
    try {
        return value ? value->songXml(elementName) : emptyText();
    } catch (...) {
        return uniString::utf8();
    }
}
