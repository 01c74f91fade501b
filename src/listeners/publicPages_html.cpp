// The HTML pages (status, summary, song history) and the home redirect.

#include "listeners/publicPages.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "core/streamData.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"
#include "runtime/urlUtils.h"
#include "runtime/xmlEscape.h"

namespace {

typedef uniString::utf8 text;

// Leaves the head element open for pageHead to add the title and style sheet link. The no-cache
// and past Expires entries ask browsers to fetch the page again, as its figures change constantly.
const char kPageStart[] =
    "<html><head><meta http-equiv=\"Content-Language\" content=\"en-us\">"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
    "<meta http-equiv=\"Pragma\" content=\"no-cache\">"
    "<meta http-equiv=\"Expires\" content=\"Mon, 01 Jan 1990 12:00:00 GMT\">";
// Closes the font and body elements that pageHead opens, so a page needs both, in that order.
const char kPageEnd[] = "</font></body></html>";
const char kFullWidthTable[] = "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">";

text esc(const text &value) { return stringUtil::escapeXMLText(value); }

bool beginsWithNoCase(const text &value, const char *prefix)
{
    const text start = stringUtil::toLower(value.substr(0, std::char_traits<char>::length(prefix)));
    return start == prefix;
}

bool isWebAddress(const text &url) { return beginsWithNoCase(url, "http://") || beginsWithNoCase(url, "https://"); }

// A station's address as a link when it is a web address, else as text, so
// that no other scheme (javascript:, data:) ever becomes clickable.
text webLink(const text &url)
{
    if (!isWebAddress(url)) return esc(url);
    return "<a href=\"" + esc(url) + "\" target=\"_blank\">" + esc(url) + "</a>";
}

// The length is taken from the body as passed, so the body has to be finished, with its escaping
// done, before this call.
text htmlAnswer(const text &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:" + stringUtil::tos(body.size()) +
           "\r\n\r\n" + body;
}

// Title, heading, version link and the navigation bar's cell (with its
// alignment and links).
text pageHead(const char *title, const char *heading, const text &navigation)
{
    // The navigation text has to open its own table row and leave it open, because the closing row
    // tag is added here right after it.
    text head = text(kPageStart) + "<title>" + title +
                "</title><link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\"></head>"
                "<body topmargin=\"0\" leftmargin=\"0\" marginheight=\"0\" marginwidth=\"0\">"
                "<font class=\"default\">" +
                kFullWidthTable + "<tr><td><font class=\"logo\">" + heading +
                "</font></td><td align=\"right\" valign=\"bottom\"><a class=\"ltv\" href=\"" +
                publicPages::kProductSite +
                "\" target=\"_blank\">Corvane Server v^/posix(linux x64)</a>&nbsp;</td></tr></table>" +
                kFullWidthTable + navigation + "</tr></table><br>";
    // The caret in the version link is a placeholder for the build string. Only the first one is
    // replaced, so title and heading, which come earlier in the text, must not contain a caret.
    const size_t caret = head.find('^');
    if (caret != text::npos) head.replace(caret, 1, getVersionBuildString());
    return head;
}

// Target and label go into the markup unescaped; callers pass fixed text, at most with a numeric
// stream id appended.
text navLink(const std::string &target, const char *label, bool newWindow = false)
{
    return "<a class=\"tnl\" href=\"" + target + "\"" + (newWindow ? " target=\"_blank\"" : "") + ">" + label +
           "</a>";
}

text streamPageHead(int sid)
{
    const std::string id = stringUtil::tos(sid);
    // The separator uses non-breaking spaces, so the bar does not wrap next to it.
    const char *bar = "&nbsp;|&nbsp;";
    const text links = navLink("index.html?sid=" + id, "Status") + bar +
                       navLink("played.html?sid=" + id, "Song History") + bar +
                       navLink("listen.pls?sid=" + id, "Listen") + bar +
                       navLink("home.html?sid=" + id, "Stream URL", true) + bar +
                       navLink("admin.cgi?sid=" + id, "Admin Login");
    return pageHead("Corvane Administrator", "&nbsp;Corvane VEXA Status",
                    "<tr><td class=\"thr\" align=\"center\">" + links + "</td>");
}

text sectionHeading(const text &heading)
{
    return text(kFullWidthTable) + "<tr><td class=\"tsp\" height=\"1\"></td></tr><tr><td><font class=\"st\">" +
           heading + "</font></td></tr></table><br>";
}

// The value is inserted as markup, which lets rows carry links and line breaks. Text that comes
// from a source therefore has to be escaped by the caller first.
text infoRow(const char *label, const text &value)
{
    return text("<tr><td width=\"150\" valign=\"top\">") + label + "</td><td><b>" + value + "</b></td></tr>";
}

text clockTime(time_t when)
{
    // localtime_r writes into this local struct, whereas localtime shares one static buffer
    // between the network threads. The result is the server's local time without a date, such as
    // 13:05:09.
    struct tm local;
    localtime_r(&when, &local);
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return buffer;
}

// A URL that may go into a Location header and an href as it is: a web
// address without blanks, control bytes or quotes.
bool isSafeRedirect(const text &url) { return isWebAddress(url) && safeText::isPlainUrl(url); }

} // namespace

uniString::utf8 publicPages::page_index(int sid) { return page_index(sid, snapshot(sid), gOptions); }

uniString::utf8 publicPages::page_index(int sid, const streamSnapshot &stream, const config &options)
{
    const streamDetails &d = stream.m_details;
    const std::string id = stringUtil::tos(sid);
    text rows;
    // Without a source the snapshot's other fields are not looked at: the page keeps its head and
    // navigation bar but shows this single row.
    if (!stream.m_sourceConnected) {
        rows = infoRow("Server Status: ",
                       "Server is currently down.<br>There is no source connected or no stream is configured for "
                       "stream #" + id);
    } else {
        text status = "Server is currently up and ";
        // The directory state is mentioned only for a public stream; for a private one m_listed is
        // ignored.
        if (d.m_public)
            status += text("public") + (stream.m_listed ? " (YP connected)" : " (no YP connection)");
        else
            status += "private";
        rows += infoRow("Server Status: ", status);
        // The limit shown comes from maxListeners, so a stream without its own limit displays the
        // server's.
        rows += infoRow("Stream Status: ", "Stream is up at " + stringUtil::tos(d.m_bitrate) + " kbps with " +
                                               stringUtil::tos(stream.m_current) + " of " +
                                               stringUtil::tos(maxListeners(d, options)) + " listeners (" +
                                               stringUtil::tos(stream.m_unique) + " unique)");
        rows += infoRow("Listener Peak: ", stringUtil::tos(stream.m_peak));
        // An average of 0 seconds gives an empty text, and the row is left out rather than shown
        // blank.
        const text average = timeString(stream.m_averageTime);
        if (!average.empty()) rows += infoRow("Average Listen Time: ", average);
        // Control bytes are removed before escaping, since XML escaping deals with markup
        // characters and the name is free text.
        rows += infoRow("Stream Name: ", esc(safeText::withoutControlBytes(d.m_name)));
        rows += infoRow("Content Type: ", d.m_contentType.empty() ? text("unknown") : esc(d.m_contentType));
        rows += infoRow("Stream Genre: ", esc(safeText::withoutControlBytes(d.m_genre)));
        rows += infoRow("Stream URL: ", webLink(d.m_url));
        // Both an empty text and 0 count as not set. The value is encoded twice in different ways:
        // percent-escaped where it is part of the address, XML-escaped where it is shown.
        if (!d.m_kwep.empty() && d.m_kwep != "0")
            rows += infoRow("Stream KWEP: ", text("<a href=\"") + kKwepContactPage +
                                                 urlUtils::escapeUnreserved(d.m_kwep) + "\">" + esc(d.m_kwep) +
                                                 "</a>");
        if (!d.m_plix.empty() && d.m_plix != "N/A")
            rows += infoRow("Stream PLIX: ", "<a href=\"plix:goim?screenname=" +
                                                 urlUtils::escapeUnreserved(d.m_plix) + "\">" + esc(d.m_plix) +
                                                 "</a>");
        if (!d.m_irc.empty() && d.m_irc != "N/A") {
            if (beginsWithNoCase(d.m_irc, "irc://"))
                rows += infoRow("Stream IRC: ", "<a href=\"" + esc(d.m_irc) + "\">" +
                                                    esc(d.m_irc.substr(6)) + "</a>");
            else
                rows += infoRow("Stream IRC: ", esc(d.m_irc));
        }
        // The front entry is the current song, the same order page_played relies on. The test is
        // needed because front() on an empty history is undefined.
        if (!d.m_songHistory.empty())
            rows += infoRow("Current Song: ", "<a href=\"currentsong?sid=" + id + "\">" +
                                                  esc(d.m_songHistory.front().m_title) + "</a>");
        if (!d.m_comingSoon.empty())
            rows += infoRow("Next Song: ",
                            "<a href=\"nextsong?sid=" + id + "\">" + esc(d.m_comingSoon) + "</a>");
    }
    const text body = streamPageHead(sid) + sectionHeading("Current Stream Information") +
                      "<table cellpadding=\"2\" cellspacing=\"0\" border=\"0\">" + rows + "</table><br>" + kPageEnd;
    return htmlAnswer(body);
}

uniString::utf8 publicPages::page_summary()
{
    std::vector<size_t> ids;
    // The count is read once, while streams may come and go during the loop. An index that yields
    // id 0 is skipped, as 0 is not a valid stream id.
    const size_t total = streamData::totalStreams();
    for (size_t i = 0; i < total; ++i) {
        const size_t id = streamData::getStreamIdFromIndex(i);
        if (id != 0 && streamData::isSourceConnectedById(id)) ids.push_back(id);
    }
    return page_summary(ids);
}

uniString::utf8 publicPages::page_summary(const std::vector<size_t> &streamIds)
{
    text rows;
    // Rows are built from numeric ids alone, so nothing here needs escaping. An empty list still
    // gives a full page, with a count of 0 and no rows.
    for (const size_t sid : streamIds) {
        const std::string id = stringUtil::tos(sid);
        rows += "<tr><td align=\"center\"><a href=\"index.html?sid=" + id + "\">Stream #" + id +
                "</a> <a href=\"admin.cgi?sid=" + id + "\">(Admin Login)</a></td></tr>";
    }
    const text body =
        pageHead("Corvane VEXA Summary", "&nbsp;Corvane VEXA Summary",
                 "<tr><td class=\"thr\" align=\"right\">" + navLink("admin.cgi", "Administrator Login&nbsp;") +
                     "</td>") +
        sectionHeading("Available Streams: " + stringUtil::tos(streamIds.size())) + kFullWidthTable + rows +
        "</table><br>" + kPageEnd;
    return htmlAnswer(body);
}

uniString::utf8 publicPages::page_played(int sid) { return page_played(sid, snapshot(sid)); }

uniString::utf8 publicPages::page_played(int sid, const streamSnapshot &stream)
{
    const auto &history = stream.m_details.m_songHistory;
    text rows = "<tr><td>Played @</td><td><b>Song Title</b></td></tr>";
    if (history.empty()) rows += "<tr><td>No Songs Played</td></tr>";
    // Marks only the first entry as the current song; later rows get no third cell.
    bool first = true;
    for (const auto &entry : history) {
        rows += "<tr><td>" + clockTime(entry.m_when) + "</td><td>" + esc(entry.m_title) + "</td>" +
                (first ? "<td><b>Current Song</b></td>" : "") + "</tr>";
        first = false;
    }
    const text body = streamPageHead(sid) + "<table cellpadding=\"2\" cellspacing=\"0\" border=\"0\">" + rows +
                      "</table><br>" + kPageEnd;
    return htmlAnswer(body);
}

uniString::utf8 publicPages::page_home(int sid) { return page_home(snapshot(sid)); }

uniString::utf8 publicPages::page_home(const streamSnapshot &stream)
{
    // Whatever a source calls its home page goes into a header and a link:
    // only a plain web address is used, anything else sends the listener to
    // the product's site.
    const text &own = stream.m_details.m_url;
    const text url = isSafeRedirect(own) ? own : text(kProductSite);
    // The same address lands in two places: as it is in the Location header, where a line break
    // would end the header early, and XML-escaped in the link. The raw use depends on the
    // isSafeRedirect check above. No Content-Length is sent, so closing the connection marks the
    // end of the body.
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation: " + url +
           "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + esc(url) +
           "\">here</a> for redirect.</body></html>";
}
