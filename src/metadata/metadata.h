#pragma once
// Title metadata of a stream.
//
// The static operations convert between the three forms a title travels in:
// the song XML form (Quavera class 0x3901), the frame XML form (class 0x3902,
// one element per ID3v2 frame id) and the ICY title "StreamTitle='...';".
// They keep no state, so any thread may call them at any time.
//
// An object is a container of typed values keyed by ID3v2 frame id. It owns
// its values (deletes them when they are erased, replaced or the container
// goes) and copies by cloning. Not thread-safe: one thread uses a container
// at a time.

#include <map>
#include <string>
#include <vector>

#include "runtime/uniString.h"

class metadata {
public:
    // One value of the container. Implementations render themselves and
    // are expected not to throw.
    class metaValue_base {
    public:
        virtual ~metaValue_base();
        // A new copy, owned by the caller.
        virtual metaValue_base *clone() const = 0;
        // True when the value holds nothing worth rendering.
        virtual bool isEmpty() const = 0;
        // One element of the frame XML form, named by the frame id.
        virtual uniString::utf8 frameXml(const uniString::utf8 &frameId) const = 0;
        // One element of the song XML form, under the given element name.
        virtual uniString::utf8 songXml(const uniString::utf8 &elementName) const = 0;
        virtual uniString::utf8 text() const = 0;
    };

    // A value holding one ID3V2 record (see metadata_metaValue.h).
    template <typename T>
    class metaValue;

    // Frame id to value; several values may share an id, in insertion order.
    typedef std::multimap<std::string, metaValue_base *> valueMap_t;

    // --- conversions ---------------------------------------------------
    //
    // The readers parse their argument whole and pass the XML parser's
    // std::runtime_error ("XML parser error: ...") on; a well-formed document
    // lacking the elements reads as empty values.

    // The song and frame XML of a title text matched against a filename
    // pattern. Never throw: a failed match is logged and the title falls
    // back to the file name part of the text.
    static uniString::utf8 songXmlFromFilename(const uniString::utf8 &data, const uniString::utf8 &pattern) noexcept;
    static uniString::utf8 frameXmlFromFilename(const uniString::utf8 &data, const uniString::utf8 &pattern) noexcept;

    static uniString::utf8 songXmlToFrameXml(const uniString::utf8 &songXml);
    static uniString::utf8 frameXmlToSongXml(const uniString::utf8 &frameXml);
    // "StreamTitle='artist - album - name';", the text not escaped.
    static uniString::utf8 songXmlToIcyTitle(const uniString::utf8 &songXml);
    // "StreamTitle='artist - title';", the text not escaped.
    static uniString::utf8 frameXmlToIcyTitle(const uniString::utf8 &frameXml);
    // "artist - title" of the non-empty ones, for the song history.
    static uniString::utf8 frameXmlToArtistTitle(const uniString::utf8 &frameXml);
    // The texts of the extension's title elements with seq 2 and up.
    static std::vector<uniString::utf8> getNextSongs(const uniString::utf8 &frameXml);
    static uniString::utf8 getEncoder(const uniString::utf8 &frameXml);
    static uniString::utf8 getComingSoon(const uniString::utf8 &frameXml);

    // --- container -----------------------------------------------------

    metadata() noexcept {}
    metadata(const metadata &other) noexcept;
    metadata &operator=(const metadata &other) noexcept;
    ~metadata() noexcept;

    // Takes the value over; a null value is stored as it is.
    void add(const std::string &frameId, metaValue_base *value) noexcept;
    // The first value under the id, or null.
    const metaValue_base *getValue(const std::string &frameId) const noexcept;
    bool hasKey(const std::string &frameId) const noexcept;
    bool titleMissing() const noexcept;
    // Deletes every value under the id.
    void erase(const std::string &frameId) noexcept;
    void clear() noexcept;
    // Replaces the contents with clones of the other's non-null values. On
    // failure (memory) the contents stay as they were.
    void assign(const metadata &other) noexcept;

    // Song XML without declaration; one line per field, empty ones too.
    uniString::utf8 toSongXml() const noexcept;
    // Frame XML with declaration; one line per stored value.
    uniString::utf8 toFrameXml() const noexcept;

    // The track gain of the first TXXX user text described
    // "replaygain_track_gain" or "REPLAYGAIN_TRACK_GAIN"; gain is left
    // alone when there is none.
    bool getReplayGain(double &gain) const noexcept;
    bool hasReplayGain() const noexcept;

    uniString::utf8 textOf(const std::string &frameId) const noexcept;

    // The value's rendering, or the empty text for a null value.
    static uniString::utf8 valueText(const metaValue_base *value) noexcept;
    static uniString::utf8 valueFrameXml(const std::string &frameId, const metaValue_base *value) noexcept;
    static uniString::utf8 valueSongXml(const uniString::utf8 &elementName, const metaValue_base *value) noexcept;

    const valueMap_t &values() const noexcept { return m_values; }

private:
    valueMap_t m_values;
};
