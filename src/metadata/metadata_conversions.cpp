// The static conversions of the metadata class between title text, song
// XML, frame XML and ICY titles.

#include "metadata/metadata.h"

#include <exception>
#include <memory>
#include <string>

#include "metadata/filenameMetadata.h"
#include "metadata/id3v2FrameIds.h"
#include "runtime/logger.h"
#include "runtime/stringUtil.h"
#include "runtime/xmlEscape.h"
#include "runtime/xmlNode.h"

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

typedef std::unique_ptr<xmlNode> document_t;

// The pointer owns the whole tree and frees it however the caller leaves, also when reading a path
// throws.
document_t parseDocument(const uniString::utf8 &text)
{
    return document_t(xmlNode::parse(text));
}

// An absent element and an empty one look the same to the caller: both read as an empty text.
uniString::utf8 readPath(const document_t &doc, const std::string &path)
{
    return xmlGetString(doc.get(), path, uniString::utf8());
}

uniString::utf8 readFrame(const document_t &doc, const uniString::utf8 &frameId)
{
    return readPath(doc, "/metadata/" + frameId.toStdString());
}

// Joins the non-empty parts by " - ".
uniString::utf8 joinParts(std::initializer_list<const uniString::utf8 *> parts)
{
    // The separator is added only when something precedes it, so "A", "" and "B" give "A - B",
    // with no doubled or leading dash.
    uniString::utf8 out;
    for (const uniString::utf8 *part : parts) {
        if (part->empty())
            continue;
        if (!out.empty())
            out += " - ";
        out += *part;
    }
    return out;
}

// An empty text still gives a complete title, "StreamTitle='';".
uniString::utf8 icyTitle(const uniString::utf8 &text)
{
    return uniString::utf8("StreamTitle='") + text + "';";
}

// "<name>escaped value</name>"
uniString::utf8 xmlElement(const char *name, const uniString::utf8 &value)
{
    return uniString::utf8("<") + name + ">" + uniString::escapeXML(value) + "</" + name + ">";
}

// Titles from legacy encoders and title updates are often Latin-1. Such a
// text is taken as 8-bit text so that it still matches the pattern, rather
// than failing as bad UTF-8 and ending up cut down to a file name.
uniString::utf8 asUtf8(const uniString::utf8 &data)
{
    try {
        // Only the exception for bad UTF-8 leads to the conversion; others, such as lack of
        // memory, pass to the caller. In Latin-1 each byte is a character of its own, so the byte
        // E9 becomes the two bytes C3 A9.
        uniString::checkUtf8(data);
        return data;
    } catch (const uniString::badUnicodeData &) {
        return uniString::latin1ToUtf8(data.toStdString());
    }
}

// The file name of the data without directory and extension; the
// extension goes first, so a dot in a directory name cuts there.
uniString::utf8 fallbackName(const uniString::utf8 &data)
{
    // For "/music/a.b/song" the suffix cut leaves "/music/a" and the result is "a". The separators
    // cover slash and backslash paths as well as a bare drive prefix.
    uniString::utf8 name = uniFile::stripSuffix(data);
    name = stringUtil::afterLastOf(name, uniString::utf8("/"));
    name = stringUtil::afterLastOf(name, uniString::utf8("\\"));
    name = stringUtil::afterLastOf(name, uniString::utf8(":"));
    return name;
}

// Runs while extract is handling a failure, so it swallows its own errors; otherwise a logging
// problem would end the program instead of leading to the fallback title.
void logFailure(const char *what) noexcept
{
    try {
        if (Zorvek_logger::g_logger)
            Zorvek_logger::g_logger->log(Zorvek_logger::errorMessage(
                uniString::utf8("Failure converting filename to metadata ") + (what ? what : "")));
    } catch (...) {
    }
}

// Runs the pattern extractor over the data; on any failure logs it and
// appends onFailure(fallback name) instead. What fill appended before the
// failure stays.
template <typename Fill, typename OnFailure>
void extract(const uniString::utf8 &data, const uniString::utf8 &pattern, uniString::utf8 &out, Fill fill,
             OnFailure onFailure)
{
    // The pattern is set before parsing, and fill runs inside the same try, so an error while the
    // output is written also leads to the fallback.
    try {
        filenameMetadata extractor;
        extractor.setPattern(pattern);
        extractor.parse(data);
        fill(extractor);
        return;
    } catch (const std::exception &e) {
        logFailure(e.what());
    } catch (...) {
        logFailure("unknown exception");
    }
    // The name is escaped here, so onFailure must insert it as it is, while fill has to escape its
    // own values. This line lies outside the try: an exception from it reaches the caller's
    // handler.
    out += onFailure(uniString::escapeXML(fallbackName(data)));
}

} // namespace

uniString::utf8 metadata::songXmlFromFilename(const uniString::utf8 &data, const uniString::utf8 &pattern) noexcept
{
    static const char kHead[] = "<metadata>\n\t<length>0</length>\n\t<song>\n";
    static const char kTail[] = "\t</song>\n</metadata>\n";
    try {
        const uniString::utf8 text = asUtf8(data);
        uniString::utf8 out(kHead);
        // out is handed over and also captured by the first lambda, so both must mean the same
        // string for the fallback to land after the head.
        extract(
            text, pattern, out,
            [&out](filenameMetadata &extractor) {
                const std::pair<const uniString::utf8 *, const char *> fields[] = {
                    {&ID3V2::frameTIT2(), "name"},
                    {&ID3V2::frameTPE1(), "artist"},
                    {&ID3V2::frameTALB(), "album"},
                    {&ID3V2::frameTCON(), "genre"},
                    {&ID3V2::frameTYER(), "year"}};
                // Empty values are left out, whereas toSongXml writes a line for each field. The
                // order follows the table, not the pattern.
                for (const auto &field : fields) {
                    const uniString::utf8 value = extractor[*field.first];
                    if (!value.empty())
                        out += uniString::utf8("\t\t") + xmlElement(field.second, value) + "\n";
                }
            },
            [](const uniString::utf8 &name) { return uniString::utf8("<name>") + name + "</name>"; });
        // Added after extract has returned, so the document is closed on the fallback path too.
        out += kTail;
        return out;
    } catch (...) {
        // Only memory can run out here; the empty layout is the best left.
        try {
            // Building even this short text can throw, and in a noexcept function that would end
            // the program, hence the second try.
            return uniString::utf8(kHead) + kTail;
        } catch (...) {
            return uniString::utf8();
        }
    }
}

uniString::utf8 metadata::frameXmlFromFilename(const uniString::utf8 &data, const uniString::utf8 &pattern) noexcept
{
    static const char kTail[] = "</metadata>\n";
    try {
        const uniString::utf8 text = asUtf8(data);
        uniString::utf8 out = uniString::utf8(kDeclaration) + "<metadata>\n";
        extract(
            text, pattern, out,
            [&out](filenameMetadata &extractor) {
                // The output follows the tokens of the pattern instead of a fixed table: each
                // token becomes an element named by its key, and empty values are written too.
                for (const auto &token : extractor.getTokens())
                    out += uniString::utf8("<") + token.first + ">" + uniString::escapeXML(token.second) + "</" +
                           token.first + ">\n";
            },
            [](const uniString::utf8 &name) { return uniString::utf8("<TIT2>") + name + "</TIT2>\n"; });
        out += kTail;
        return out;
    } catch (...) {
        try {
            return uniString::utf8(kDeclaration) + "<metadata>\n" + kTail;
        } catch (...) {
            return uniString::utf8();
        }
    }
}

uniString::utf8 metadata::songXmlToFrameXml(const uniString::utf8 &songXml)
{
    // Parsing turns entities back into plain characters, so an artist sent as "A&amp;B" is read as
    // "A&B" and has to be escaped again by xmlElement.
    const document_t doc = parseDocument(songXml);
    const uniString::utf8 artist = readPath(doc, "/metadata/song/artist");
    const uniString::utf8 album = readPath(doc, "/metadata/song/album");
    const uniString::utf8 name = readPath(doc, "/metadata/song/name");

    // Only album, artist and name are carried over, in this order whatever the input order; genre,
    // year and other fields are dropped.
    uniString::utf8 out = uniString::utf8(kDeclaration) + "<metadata>\n";
    if (!album.empty())
        out += uniString::utf8("\t\t") + xmlElement("TALB", album) + "\n";
    if (!artist.empty())
        out += uniString::utf8("\t\t") + xmlElement("TPE1", artist) + "\n";
    if (!name.empty())
        out += uniString::utf8("\t\t") + xmlElement("TIT2", name) + "\n";
    out += "</metadata>\n";
    return out;
}

uniString::utf8 metadata::frameXmlToSongXml(const uniString::utf8 &frameXml)
{
    const document_t doc = parseDocument(frameXml);
    const uniString::utf8 artist = readFrame(doc, ID3V2::frameTPE1());
    const uniString::utf8 album = readFrame(doc, ID3V2::frameTALB());
    const uniString::utf8 title = readFrame(doc, ID3V2::frameTIT2());

    // The song element is written even when all three texts are empty, so a reader finds the same
    // structure each time. Unlike toSongXml, this form carries the declaration and no length
    // element.
    uniString::utf8 out = uniString::utf8(kDeclaration) + "<metadata>\n<song>\n";
    if (!album.empty())
        out += uniString::utf8("\t\t") + xmlElement("album", album) + "\n";
    if (!artist.empty())
        out += uniString::utf8("\t\t") + xmlElement("artist", artist) + "\n";
    if (!title.empty())
        out += uniString::utf8("\t\t") + xmlElement("name", title) + "\n";
    out += "</song>\n</metadata>\n";
    return out;
}

uniString::utf8 metadata::songXmlToIcyTitle(const uniString::utf8 &songXml)
{
    const document_t doc = parseDocument(songXml);
    const uniString::utf8 artist = readPath(doc, "/metadata/song/artist");
    const uniString::utf8 album = readPath(doc, "/metadata/song/album");
    const uniString::utf8 name = readPath(doc, "/metadata/song/name");
    // The list holds pointers to the locals above, which outlive the call. With artist "A", no
    // album and name "T" the result is "StreamTitle='A - T';".
    return icyTitle(joinParts({&artist, &album, &name}));
}

uniString::utf8 metadata::frameXmlToIcyTitle(const uniString::utf8 &frameXml)
{
    // The album is not part of this title, unlike in songXmlToIcyTitle. A parser exception from
    // the inner call passes through.
    return icyTitle(frameXmlToArtistTitle(frameXml));
}

uniString::utf8 metadata::frameXmlToArtistTitle(const uniString::utf8 &frameXml)
{
    const document_t doc = parseDocument(frameXml);
    const uniString::utf8 artist = readFrame(doc, ID3V2::frameTPE1());
    const uniString::utf8 title = readFrame(doc, ID3V2::frameTIT2());
    // With only one of the two present, the result is that text alone, without a dash.
    return joinParts({&artist, &title});
}

std::vector<uniString::utf8> metadata::getNextSongs(const uniString::utf8 &frameXml)
{
    const document_t doc = parseDocument(frameXml);
    std::vector<uniString::utf8> songs;
    // The nodes belong to doc and are valid only while it lives, so their texts are collected
    // before it goes. The songs are not sorted by seq but keep the order in which findNodes yields
    // them.
    for (const xmlNode *title : xmlNode::findNodes(doc.get(), "/metadata/extension/title")) {
        // seq 1 is the song playing now.
        if (stringUtil::atoi(uniString::utf8(xmlNode::attributeOr(title, "seq", ""))) > 1)
            songs.push_back(title->textUtf8());
    }
    return songs;
}

uniString::utf8 metadata::getEncoder(const uniString::utf8 &frameXml)
{
    const document_t doc = parseDocument(frameXml);
    // An empty result means that the element is absent or has no text; only malformed XML throws.
    return readPath(doc, "/metadata/TENC");
}

uniString::utf8 metadata::getComingSoon(const uniString::utf8 &frameXml)
{
    const document_t doc = parseDocument(frameXml);
    // The element is looked up inside extension, next to the title elements that getNextSongs
    // reads, not among the frame ids directly below the root.
    return readPath(doc, "/metadata/extension/soon");
}
