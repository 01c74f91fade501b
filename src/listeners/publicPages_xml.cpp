// The machine-read answers: current and next title, next-songs and stats XML.

#include "listeners/publicPages.h"

#include <string>

#include "runtime/safeText.h"
#include "runtime/stringUtil.h"
#include "runtime/xmlEscape.h"

namespace {

typedef uniString::utf8 text;

const char kXmlStart[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><CORVANESERVER>";

// Station texts come from encoders, which often send ISO 8859-1: the answer
// must still parse as the UTF-8 it declares.
text esc(const text &value) { return stringUtil::escapeXMLText(value); }

// Content-Length is taken from the body as it stands here, so the body must be finished, closing
// tag included, before this call.
text xmlAnswer(const text &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" + stringUtil::tos(body.size()) +
           "\r\n\r\n" + body;
}

// The value goes in as it is, so texts must have passed through esc first, while numbers can go in
// directly. For example, BITRATE with 128 gives <BITRATE>128</BITRATE>.
text element(const char *name, const text &value)
{
    return text("<") + name + ">" + value + "</" + name + ">";
}

// The front of the history is the current title. The empty check is needed because front() on an
// empty container is undefined.
text currentTitle(const streamDetails &details)
{
    return details.m_songHistory.empty() ? text() : details.m_songHistory.front().m_title;
}

} // namespace

uniString::utf8 publicPages::page_currentsong(int sid, int mode) { return page_currentsong(snapshot(sid), mode); }

// Mode 0 gives the current title, any other value the coming one. The answer is plain text, so the
// title is not escaped. It carries no Content-Length: the closing of the connection marks its end.
// Without a source only the headers go out, which a client reads as an empty title.
uniString::utf8 publicPages::page_currentsong(const streamSnapshot &stream, int mode)
{
    text answer = "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n";
    if (!stream.m_sourceConnected) return answer;
    return answer + (mode == 0 ? currentTitle(stream.m_details) : stream.m_details.m_comingSoon);
}

uniString::utf8 publicPages::page_nextsongs(int sid) { return page_nextsongs(snapshot(sid)); }

uniString::utf8 publicPages::page_nextsongs(const streamSnapshot &stream)
{
    text body = text(kXmlStart) + "<NEXTSONGS>";
    // Without a source the NEXTSONGS element is still sent, only empty, so the document keeps its
    // shape.
    if (stream.m_sourceConnected) {
        // Incremented before use, so the first title gets seq 1.
        size_t n = 0;
        for (const auto &title : stream.m_details.m_nextSongs)
            body += "<TITLE seq=\"" + stringUtil::tos(++n) + "\">" + esc(title) + "</TITLE>";
    }
    body += "</NEXTSONGS></CORVANESERVER>";
    return xmlAnswer(body);
}

uniString::utf8 publicPages::page_stats(int sid, const uniString::utf8 &streamPath)
{
    return page_stats(snapshot(sid), streamPath, gOptions);
}

// Unlike the two pages above, this one does not stop at a missing source: titles and counts go out
// as the snapshot holds them, and a STREAMSTATUS of 0 is what tells the reader.
uniString::utf8 publicPages::page_stats(const streamSnapshot &stream, const uniString::utf8 &streamPath,
                                        const config &options)
{
    const streamDetails &d = stream.m_details;
    text body = text(kXmlStart) + element("CURRENTLISTENERS", stringUtil::tos(stream.m_current)) +
                element("PEAKLISTENERS", stringUtil::tos(stream.m_peak)) +
                element("MAXLISTENERS", stringUtil::tos(maxListeners(d, options))) +
                element("UNIQUELISTENERS", stringUtil::tos(stream.m_unique)) +
                element("AVERAGETIME", stringUtil::tos(stream.m_averageTime)) +
                element("SERVERGENRE", esc(safeText::withoutControlBytes(d.m_genre))) +
                element("SERVERURL", esc(d.m_url)) + element("SERVERTITLE", esc(safeText::withoutControlBytes(d.m_name))) +
                element("SONGTITLE", esc(currentTitle(d))) +
                element("NEXTTITLE", esc(d.m_comingSoon));
    // An optional field is left out altogether when it is empty or holds its "not set" text, which
    // is "N/A" for IRC and PLIX but "0" for KWEP.
    if (!d.m_irc.empty() && d.m_irc != "N/A") body += element("IRC", esc(d.m_irc));
    if (!d.m_kwep.empty() && d.m_kwep != "0") body += element("KWEP", esc(d.m_kwep));
    if (!d.m_plix.empty() && d.m_plix != "N/A") body += element("PLIX", esc(d.m_plix));
    body += element("STREAMHITS", stringUtil::tos(stream.m_connects)) +
            element("STREAMSTATUS", stream.m_sourceConnected ? "1" : "0") +
            element("STREAMPATH", esc(streamPath)) + element("BITRATE", stringUtil::tos(d.m_bitrate)) +
            element("CONTENT", esc(d.m_contentType)) +
            element("VERSION", esc(getVersionBuildString()) + " (posix(linux x64))") + "</CORVANESERVER>";
    return xmlAnswer(body);
}
