// The stream's metadata: every title or metadata message is turned into all
// three forms (ICY title, framed 0x3901, framed 0x3902 messages) and entered
// in the table of each form at the current write position of its ring, so
// each listener gets what belongs to the audio it is about to send. Also the
// song history, the next-song information and the album art.

#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/quavMessage.h"
#include "core/serverLog.h"
#include "core/streamData.h"
#include "metadata/metadata.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"

namespace {

constexpr uint16_t kSongXmlType = 0x3901;
constexpr uint16_t kFrameXmlType = 0x3902;
// Album art types carry three things: 0x4102 has this bit, the 0x100 bit for the playing picture,
// and 2 in the low byte as picture type.
constexpr uint16_t kAlbumArtBit = 0x4000;
// Meaningful only once kAlbumArtBit has been found, since 0x3901 has this bit set as well.
constexpr uint16_t kPlayingAlbumArtBit = 0x100;
// The id in the part header of the messages this server frames itself.
constexpr uint16_t kMetadataId = 1;

// T is deduced from the table alone, because value_t is a dependent type; the value argument may
// therefore be any pointer that converts to it.
template <typename T>
void insertAt(const streamData::ringBuffer &ring, metadataTable<T> &table, typename metadataTable<T>::value_t value)
{
    table.insert(ring.m_writePosition, ring.m_bufferSize, std::move(value));
}

// Turns a null pointer, meaning nothing stored, into an empty value. Otherwise the caller gets its
// own copy and may change it freely.
template <typename T>
T valueOrEmpty(const std::shared_ptr<const T> &value)
{
    return value ? *value : T();
}

// The framed messages of one metadata form; empty (after an error line
// holding only the exception's text) when they cannot be formed.
std::shared_ptr<const std::vector<uint8_t>> frameMetadata(const uniString::utf8 &data, uint16_t type,
                                                          uint64_t maxPayload)
{
    std::vector<uint8_t> messages;
    try {
        formMetadataMessages(data.data(), data.size(), type, static_cast<size_t>(maxPayload), messages,
                             kMetadataId);
    } catch (const std::exception &e) {
        serverLog::error(e.what());
        return nullptr;
    }
    // No messages and a framing error both end as null, so callers have a single case to test.
    if (messages.empty()) return nullptr;
    return std::make_shared<const std::vector<uint8_t>>(std::move(messages));
}

// "\t" and the stripped inner text of the extension block; empty when the
// document has none.
bool extensionText(const uniString::utf8 &frameXml, uniString::utf8 &text)
{
    static const std::string kOpen = "<extension>";
    static const std::string kClose = "</extension>";
    const std::string xml = frameXml.toStdString();
    const size_t open = xml.find(kOpen);
    if (open == std::string::npos) return false;
    // The closing tag is searched from here on, so one standing before the opening tag is ignored.
    // The opening tag must match literally, without attributes.
    const size_t start = open + kOpen.size();
    const size_t close = xml.find(kClose, start);
    if (close == std::string::npos) return false;
    // "<extension> <a/> </extension>" gives a tab and "<a/>". An empty block still counts as
    // present and gives a lone tab.
    text = uniString::utf8("\t") + stringUtil::stripWhitespace(uniString::utf8(xml.substr(start, close - start)));
    return true;
}

} // namespace

// ---------------------------------------------------------------- history

size_t streamData::_songHistoryLimit() const
{
    // A limit set for the stream wins over the server's, even when it is 0. Zero and negative
    // values both mean that no history is kept.
    const int limit =
        gOptions.streamSongHistoryIsSet(m_ID) ? gOptions.streamSongHistory(m_ID) : gOptions.songHistory();
    return limit > 0 ? static_cast<size_t>(limit) : 0;
}

// The newest entry is at the front and the oldest are dropped from the back: with a limit of 2,
// adding C to B, A leaves C, B. With a limit of 0 the new entry is removed again at once. The
// limit is read before the lock is taken.
void streamData::_addSongHistoryEntry(const uniString::utf8 &title)
{
    const size_t limit = _songHistoryLimit();
    streamDetails::historyEntry entry;
    entry.m_title = title;
    entry.m_when = ::time(nullptr);
    stackLock sl(m_streamLock);
    std::deque<streamDetails::historyEntry> &history = m_details.m_songHistory;
    history.push_front(entry);
    while (history.size() > limit) history.pop_back();
}

// Applies the current limit without adding an entry, so a lowered setting need not wait for the
// next title.
void streamData::_trimSongHistory()
{
    const size_t limit = _songHistoryLimit();
    stackLock sl(m_streamLock);
    std::deque<streamDetails::historyEntry> &history = m_details.m_songHistory;
    while (history.size() > limit) history.pop_back();
}

// ---------------------------------------------------------------- storing

void streamData::_storeMetadataForms(const uniString::utf8 &songXml, const uniString::utf8 &frameXml,
                                     const uniString::utf8 &icyTitle, const uniString::utf8 &extension)
{
    // Each form is stored independently: one that is empty or could not be framed is skipped, and
    // its table keeps what it had.
    const uint64_t maxPayload = streamMaxPayloadSize();
    const sharedBytes_t songMessages = frameMetadata(songXml, kSongXmlType, maxPayload);
    const sharedBytes_t frameMessages = frameMetadata(frameXml, kFrameXmlType, maxPayload);

    // The extension travels only as the second half of the ICY entry, so without a title it is not
    // stored either.
    if (!icyTitle.empty())
        insertAt(ringInfo(m_icy), m_icyMetadata, std::make_shared<const icyMetadata_t>(icyTitle, extension));
    if (songMessages) insertAt(ringInfo(m_quav20), m_3901Metadata, songMessages);
    if (frameMessages) insertAt(ringInfo(m_quav21), m_3902Metadata, frameMessages);

    // The table and the pending slot share the same immutable bytes. The slot is emptied through
    // _takePending3901 and _takePending3902, independently of any read position.
    if (songMessages) m_3901Metadata.setPending(songMessages);
    if (frameMessages) m_3902Metadata.setPending(frameMessages);
}

// Builds all three forms from a plain title. "A - B" becomes "StreamTitle='A - B';" for ICY, the
// format titleOfIcyMetadata later reads back for the directory. Unlike addQuavMetadata, this
// catches nothing, so an exception from the XML builders reaches the caller.
void streamData::updateSongTitle(const uniString::utf8 &title)
{
    _addSongHistoryEntry(title);
    const uniString::utf8 songXml = metadata::songXmlFromFilename(title, "%N");
    const uniString::utf8 frameXml = metadata::frameXmlFromFilename(title, "%N");
    const uniString::utf8 icyTitle = uniString::utf8("StreamTitle='") + title + "';";
    _storeMetadataForms(songXml, frameXml, icyTitle, uniString::utf8());
}

void streamData::addQuavMetadata(uint16_t type, const std::vector<uint8_t> &payload)
{
    // Whatever goes wrong here is this message's fault, not the source's:
    // it is logged and the message dropped, and the audio goes on.
    try {
        // Has to precede the type check below, which would drop album art as unknown.
        if (type & kAlbumArtBit) {
            _addQuavAlbumArt(type, payload);
            return;
        }
        if (type != kSongXmlType && type != kFrameXmlType) {
            // No form of it can be built, so nothing would be stored.
            serverLog::warning(logPrefix() + "addQuavMetadata dropped metadata of unknown type=" +
                               stringUtil::toHex(type) + " [" + stringUtil::tos(payload.size()) + " bytes]");
            return;
        }

        const uniString::utf8 content(payload.begin(), payload.end());
        uniString::utf8 songXml;
        uniString::utf8 frameXml;
        uniString::utf8 icyTitle;
        uniString::utf8 extension;

        if (type == kSongXmlType) {
            songXml = content;
            // Each conversion has its own try block, so a failure leaves just that form empty and
            // the others are still stored. If this one fails, the history entry at the end is
            // skipped too.
            try {
                frameXml = metadata::songXmlToFrameXml(songXml);
            } catch (const std::exception &e) {
                serverLog::error(uniString::utf8("3901 => 3902 metadata conversion error. ") + e.what() +
                                 " 3901=" + "\n" + safeText::forLog(songXml));
            }
            try {
                icyTitle = metadata::songXmlToIcyTitle(songXml);
            } catch (const std::exception &e) {
                serverLog::error(uniString::utf8("3901 => Corvane metadata conversion error. ") + e.what() +
                                 " 3901=" + "\n" + safeText::forLog(songXml));
            }
        } else {
            frameXml = content;
            // All reading first: a document that is not well-formed is
            // dropped before anything of it is stored.
            uniString::utf8 encoder;
            std::vector<uniString::utf8> nextSongs;
            uniString::utf8 comingSoon;
            bool hasExtension = false;
            try {
                encoder = metadata::getEncoder(frameXml);
                nextSongs = metadata::getNextSongs(frameXml);
                hasExtension = extensionText(frameXml, extension);
                // Without an extension block the coming-soon text is not read, and the value
                // stored earlier stays in place.
                if (hasExtension) comingSoon = metadata::getComingSoon(frameXml);
            } catch (const std::exception &e) {
                serverLog::error(logPrefix() + "addQuavMetadata dropped malformed 3902 metadata. " + e.what() +
                                 " 3902=" + "\n" + safeText::forLog(frameXml));
                return;
            }
            {
                // Held only for the assignments, after parsing is finished. The encoder stored
                // here is also what the directory add and update requests send.
                stackLock sl(m_streamLock);
                m_details.m_encoder = encoder;
                m_details.m_nextSongs = nextSongs;
                if (hasExtension) m_details.m_comingSoon = comingSoon;
            }
            try {
                songXml = metadata::frameXmlToSongXml(frameXml);
            } catch (const std::exception &e) {
                serverLog::error(uniString::utf8("3902 => 3901 metadata conversion error. ") + e.what() +
                                 " 3902=" + "\n" + safeText::forLog(frameXml));
            }
            // Tried even if the conversion to song XML has just failed, since it starts from the
            // frame XML.
            try {
                icyTitle = metadata::frameXmlToIcyTitle(frameXml);
            } catch (const std::exception &e) {
                serverLog::error(uniString::utf8("3902 => Corvane metadata conversion error. ") + e.what() +
                                 " 3902=" + "\n" + safeText::forLog(frameXml));
            }
        }

        _storeMetadataForms(songXml, frameXml, icyTitle, extension);

        // Without frame XML (its conversion failed and was logged) there is
        // no title for the history.
        if (!frameXml.empty()) _addSongHistoryEntry(metadata::frameXmlToArtistTitle(frameXml));
    } catch (const std::exception &e) {
        serverLog::error(logPrefix() + "addQuavMetadata dropped metadata type=" + stringUtil::toHex(type) + " " +
                         e.what());
    }
}

// Keeps the picture in two shapes: the raw payload for getStreamAlbumArt and getPlayingAlbumArt,
// and framed messages for the table and the 2.1 ring. An empty payload replaces the picture with
// an empty one and sends nothing. If framing fails, the raw picture is still stored.
void streamData::_addQuavAlbumArt(uint16_t type, const std::vector<uint8_t> &payload)
{
    sharedBytes_t messages;
    if (!payload.empty()) {
        std::vector<uint8_t> framed;
        try {
            formMetadataMessages(payload.data(), payload.size(), type, static_cast<size_t>(streamMaxPayloadSize()),
                                 framed, kMetadataId);
            if (!framed.empty()) messages = std::make_shared<const std::vector<uint8_t>>(std::move(framed));
        } catch (const std::exception &e) {
            serverLog::error(e.what());
        }
    }

    // For 0x4102 this is true and the stored type is 2; 0x4002 would set the stream picture with
    // the same type.
    const bool playing = (type & kPlayingAlbumArtBit) != 0;
    sharedBytes_t picture = std::make_shared<const std::vector<uint8_t>>(payload);
    {
        // Picture and type change under one lock, so no other holder of it sees a new picture with
        // the old type. The swap leaves the previous picture in the local pointer.
        stackLock sl(m_streamLock);
        (playing ? m_playingAlbumArt : m_streamAlbumArt).swap(picture);
        (playing ? m_playingAlbumArtType : m_streamAlbumArtType) = type & 0xFF;
    }
    picture.reset(); // the previous picture, freed outside the lock

    if (messages) {
        // The table entry comes first, at the write position the ring has before the messages
        // themselves are written into it.
        insertAt(ringInfo(m_quav21), playing ? m_playingAlbumArtTable : m_streamAlbumArtTable, messages);
        // The 2.0 ring carries no album art.
        _writeAlbumArtToQuav21Ring(*messages);
    }
}

// Empties the five tables and both pictures, after which the picture getters return empty vectors
// and the type getters 0. The song history, next songs and encoder in m_details are left alone.
void streamData::clearCachedMetadata()
{
    m_icyMetadata.clear();
    m_3901Metadata.clear();
    m_3902Metadata.clear();
    m_streamAlbumArtTable.clear();
    m_playingAlbumArtTable.clear();
    // Declared outside the locked block so that the swapped-out pictures are released after the
    // lock is.
    sharedBytes_t streamArt;
    sharedBytes_t playingArt;
    {
        stackLock sl(m_streamLock);
        streamArt.swap(m_streamAlbumArt);
        playingArt.swap(m_playingAlbumArt);
        m_streamAlbumArtType = 0;
        m_playingAlbumArtType = 0;
    }
}

// ---------------------------------------------------------------- lookups

streamData::icyMetadata_t streamData::getIcyMetadata(uint64_t readPos)
{
    // The pair holds the ICY title text and the extension; both are empty if the table has no
    // entry for the position. _ypReport uses this with the client start position to learn the
    // current title.
    return valueOrEmpty(m_icyMetadata.lookup(readPos));
}

// Returns messages already framed by frameMetadata, not bare XML.
std::vector<uint8_t> streamData::getQuav3901Metadata(uint64_t readPos)
{
    return valueOrEmpty(m_3901Metadata.lookup(readPos));
}

std::vector<uint8_t> streamData::getQuav3902Metadata(uint64_t readPos)
{
    return valueOrEmpty(m_3902Metadata.lookup(readPos));
}

// Returns the stream picture as framed messages for a listener at readPos; getStreamAlbumArt gives
// the raw bytes instead.
std::vector<uint8_t> streamData::getQuavMetadataTable4(uint64_t readPos)
{
    return valueOrEmpty(m_streamAlbumArtTable.lookup(readPos));
}

// The same for the playing picture, which _addQuavAlbumArt keeps in a table of its own.
std::vector<uint8_t> streamData::getQuavMetadataTable5(uint64_t readPos)
{
    return valueOrEmpty(m_playingAlbumArtTable.lookup(readPos));
}

// The pictures are immutable once stored, so the copy is made after the
// stream lock is released.
std::vector<uint8_t> streamData::getStreamAlbumArt()
{
    sharedBytes_t picture;
    {
        stackLock sl(m_streamLock);
        // Copies only the pointer. A replacement arriving meanwhile swaps the member, while this
        // reference keeps the old picture alive until it has been copied.
        picture = m_streamAlbumArt;
    }
    return valueOrEmpty(picture);
}

std::vector<uint8_t> streamData::getPlayingAlbumArt()
{
    sharedBytes_t picture;
    {
        stackLock sl(m_streamLock);
        picture = m_playingAlbumArt;
    }
    return valueOrEmpty(picture);
}

// The low byte of the last stream art message type, or 0 once clearCachedMetadata has run.
int streamData::getStreamAlbumArtMimeType()
{
    stackLock sl(m_streamLock);
    return m_streamAlbumArtType;
}

int streamData::getPlayingAlbumArtMimeType()
{
    stackLock sl(m_streamLock);
    return m_playingAlbumArtType;
}

// Gives the messages _storeMetadataForms last left pending, or an empty vector when there are
// none.
std::vector<uint8_t> streamData::_takePending3901() { return valueOrEmpty(m_3901Metadata.takePending()); }

std::vector<uint8_t> streamData::_takePending3902() { return valueOrEmpty(m_3902Metadata.takePending()); }
