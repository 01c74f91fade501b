// The XML views of one stream: the stream block, listeners, song history,
// the current stream metadata and the stream configurations.

#include "admin/adminPages.h"

#include <string>

#include "listeners/publicPages.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"
#include "runtime/xmlEscape.h"

namespace adminPages {

namespace {

typedef uniString::utf8 text;

// So that a listener's user agent cannot make the document unreadable.
text xmlText(const text &value) { return stringUtil::escapeXMLText(value); }

// Inserts the value as given and does no escaping, which is left to the caller. An empty value
// still yields an opening and a closing tag, so the element stays in the document.
text element(const char *name, const text &value)
{
    // The first piece has to be a text: two plain character pointers cannot be added.
    return text("<") + name + ">" + value + "</" + name + ">";
}

text number(size_t value) { return stringUtil::tos(value); }

// The path of a stream that names none of its own; stream 3 gives /stream/3/.
text defaultStreamPath(size_t sid) { return "/stream/" + stringUtil::tos(sid) + "/"; }

// Builds the elements that describe the stream itself. They have no enclosing element of their
// own, so they end up directly under the document root.
text streamBlock(size_t sid, const streamView &stream, const config &options,
                 const config::streamConfigs_t &configs)
{
    const streamDetails &d = stream.m_details;
    text path = defaultStreamPath(sid);
    const auto record = configs.find(sid);
    // A stream without a configuration record, or with a record whose path is empty, keeps the
    // default path. streamConfigs applies the same rule, so both views show the same path.
    if (record != configs.end() && !record->second.m_urlPath.empty()) path = record->second.m_urlPath;

    // Control bytes are taken out of the genre and the name before the escaping. The current title
    // is the front of the song history, and the empty check must come first because front() on an
    // empty container is undefined.
    text block = element("CURRENTLISTENERS", number(stream.m_current)) +
                 element("PEAKLISTENERS", number(stream.m_peak)) +
                 element("MAXLISTENERS", number(publicPages::maxListeners(d, options))) +
                 element("UNIQUELISTENERS", number(stream.m_unique)) +
                 element("AVERAGETIME", number(stream.m_averageTime)) + element("SERVERGENRE", xmlText(safeText::withoutControlBytes(d.m_genre))) +
                 element("SERVERURL", xmlText(d.m_url)) +
                 element("SERVERTITLE", xmlText(safeText::withoutControlBytes(d.m_name))) +
                 element("SONGTITLE",
                         d.m_songHistory.empty() ? text() : xmlText(d.m_songHistory.front().m_title)) +
                 element("NEXTTITLE", xmlText(d.m_comingSoon));
    // These three are left out altogether when empty or holding their placeholder, so a reader of
    // the document must cope with their absence.
    if (!d.m_irc.empty() && d.m_irc != "N/A") block += element("IRC", xmlText(d.m_irc));
    if (!d.m_kwep.empty() && d.m_kwep != "0") block += element("KWEP", xmlText(d.m_kwep));
    if (!d.m_plix.empty() && d.m_plix != "N/A") block += element("PLIX", xmlText(d.m_plix));
    block += element("STREAMHITS", number(stream.m_connects)) +
             element("STREAMSTATUS", stream.m_sourceConnected ? "1" : "0") + element("STREAMPATH", xmlText(path)) +
             element("BITRATE", stringUtil::tos(d.m_bitrate)) + element("CONTENT", xmlText(d.m_contentType)) +
             element("VERSION", xmlText(getVersionBuildString()) + " (posix(linux x64))");
    return block;
}

// One LISTENER per client. Any iponly value other than 0 reduces each entry to its host name.
text listeners(const streamView &stream, int iponly, time_t now)
{
    text block = "<LISTENERS>";
    for (const stats::clientData &c : stream.m_clients) {
        block += "<LISTENER>" + element("HOSTNAME", xmlText(c.hostName()));
        if (iponly == 0) {
            // Connected at 40 and viewed at 100 gives 60 seconds. A connect time later than now,
            // as after a clock step, gives 0 and not a negative duration.
            const time_t connected = now > c.m_connectTime ? now - c.m_connectTime : 0;
            block += element("USERAGENT", xmlText(c.m_userAgent)) +
                     element("CONNECTTIME", stringUtil::tos(connected)) + element("UID", kickIdText(c.kickId()));
        }
        block += "</LISTENER>";
    }
    return block + "</LISTENERS>";
}

text songHistory(const streamView &stream)
{
    text block = "<SONGHISTORY>";
    // Keeps the order of the stored history, so the first SONG is the one streamBlock shows as
    // SONGTITLE.
    for (const streamDetails::historyEntry &e : stream.m_details.m_songHistory)
        block += "<SONG>" + element("PLAYEDAT", stringUtil::tos(e.m_when)) + element("TITLE", xmlText(e.m_title)) +
                 "</SONG>";
    return block + "</SONGHISTORY>";
}

text streamConfigs(const config &options, const config::streamConfigs_t &configs)
{
    // Read once, so that every record below is compared with the same limit.
    const size_t serverMax = options.maxUser();
    text block = "<STREAMCONFIGS>" + element("REQUIRECONFIGS", options.requireStreamConfigs() ? "1" : "0") +
                 element("SERVERMAXLISTENERS", number(serverMax)) + element("TOTALCONFIGS", number(configs.size()));
    for (const auto &entry : configs) {
        const config::streamConfig &r = entry.second;
        const text path = r.m_urlPath.empty() ? defaultStreamPath(entry.first) : r.m_urlPath;
        // A stream's own limit is shown only where it is the tighter one. With a server limit of
        // 100, a record with 50 shows 50, while 0, 100 or 200 show the literal word
        // SERVERMAXLISTENERS, which refers the reader to the element above.
        const text max = (r.m_maxStreamUser != 0 && r.m_maxStreamUser < serverMax) ? number(r.m_maxStreamUser)
                                                                                   : text("SERVERMAXLISTENERS");
        block += "<STREAMCONFIG id=\"" + stringUtil::tos(entry.first) + "\">" +
                 element("STREAMAUTHHASH", xmlText(r.m_authHash)) + element("STREAMPATH", xmlText(path)) +
                 element("STREAMRELAYURL", xmlText(r.m_relayUrl.m_url)) + element("STREAMMAXLISTENERS", max) +
                 element("STREAMPUBLIC", xmlText(r.m_publicServer)) +
                 element("STREAMALLOWRELAY", r.m_allowRelay ? "1" : "0") +
                 element("STREAMPUBLICRELAY", r.m_allowPublicRelay ? "1" : "0") + "</STREAMCONFIG>";
    }
    return block + "</STREAMCONFIGS>";
}

} // namespace

uniString::utf8 mode_viewxml(size_t sid, int page, int iponly)
{
    // Page 2 has no body, so neither the stream's data nor the clock is read for it.
    if (page == 2) return viewXml(sid, page, iponly, streamView(), gOptions, 0);
    return viewXml(sid, page, iponly, gatherStream(sid), gOptions, ::time(nullptr));
}

// Works on the view and the time it is handed and gathers no stream data itself. Page 0 joins the
// stream block, the listeners and the song history in that order; the other pages carry one part
// each.
uniString::utf8 viewXml(size_t sid, int page, int iponly, const streamView &stream, config &options, time_t now)
{
    // There is no Content-Length here, so the closing of the connection marks the end of the
    // reply.
    if (page == 2) return "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nConnection:close\r\n\r\n";
    // Unknown page numbers get the full view: -1 and 7 both become 0.
    if (page < 0 || page > 6) page = 0;

    text body;
    if (page == 0 || page == 1 || page == 6) {
        const config::streamConfigs_t configs = options.getStreamConfigs();
        if (page == 6)
            body = streamConfigs(options, configs);
        else
            body = streamBlock(sid, stream, options, configs);
    }
    if (page == 0 || page == 3) body += listeners(stream, iponly, now);
    if (page == 0 || page == 4) body += songHistory(stream);
    if (page == 5) body += element("SONGMETADATA", stream.m_songMetadata);

    const text doc = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><CORVANESERVER>" + body +
                     "</CORVANESERVER>";
    // The length covers the declaration and the root element too, so it can be taken only once the
    // document is complete.
    return "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" + stringUtil::tos(doc.size()) +
           "\r\n\r\n" + doc;
}

} // namespace adminPages
