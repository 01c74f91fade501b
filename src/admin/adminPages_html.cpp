// The two HTML views: the summary of all streams and the listeners-and-status
// page of one stream.

#include "admin/adminPages.h"

#include <string>

#include "core/streamData.h"
#include "listeners/publicPages.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"
#include "runtime/urlUtils.h"
#include "runtime/xmlEscape.h"

namespace adminPages {

namespace {

// Turns copied stream data into the two HTML views. The mode_ functions collect the data and hand
// it to summaryPage or statusPage, which put the page together from small row and link helpers and
// finish with htmlReply. Those helpers insert their arguments as markup, so outside text is
// escaped by the code that calls them. With the refresh flag set, both views skip the data and
// show a five-second wait instead, during which a meta refresh and a script run side by side
// before the browser loads the normal view.
typedef uniString::utf8 text;

const char kFullWidthTable[] = "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">";
const char kSpacedBar[] = "&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;";

text esc(const text &value) { return stringUtil::escapeXMLText(value); }

// The prefix must be given in lower case, since only the value is lowered. A value shorter than
// the prefix is compared whole and does not match.
bool beginsWithNoCase(const text &value, const char *prefix)
{
    return stringUtil::toLower(value.substr(0, std::char_traits<char>::length(prefix))) == prefix;
}

// A station's address becomes a link only when it is a web address, so that
// no other scheme (javascript:, data:) is ever made clickable.
text webLink(const text &url)
{
    // The address is escaped in each place it lands, in the attribute as well as in the visible
    // label.
    if (!beginsWithNoCase(url, "http://") && !beginsWithNoCase(url, "https://")) return esc(url);
    return "<a href=\"" + esc(url) + "\" target=\"_blank\">" + esc(url) + "</a>";
}

text refreshMeta(size_t sid)
{
    // The target carries no refresh flag, so the wait page leads to the normal view and not to
    // itself. The 5 has to agree with the waitingText(5, ...) calls and with the script's starting
    // value.
    return "<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=" + stringUtil::tos(sid) + "\">";
}

text waitingText(int seconds, size_t sid)
{
    // countDownScript puts this text inside a single-quoted script string, so it must stay free of
    // apostrophes and line breaks. Its opening words are also replaced there by length.
    return "Waiting " + stringUtil::tos(seconds) +
           " seconds for any configuration changes to take effect.<br>If not automatically redirected or do not "
           "want to wait, <a href=\"admin.cgi?sid=" +
           stringUtil::tos(sid) + "\">click here.</a>";
}

// Counts the "counter" cell down once a second until the refresh fires.
text countDownScript(size_t sid)
{
    // The first 17 characters, "Waiting 5 seconds", give way to a piece that closes the script
    // string, adds i and opens the string again. Rewording the start of waitingText means changing
    // this as well.
    std::string shown = waitingText(5, sid).toStdString();
    const std::string five = "Waiting 5 seconds";
    shown.replace(0, five.size(), "Waiting '+i+' seconds");
    // The first call comes after one second and lowers i from 5 to 4 before showing it. The cell
    // then runs through 3, 2, 1 and 0, and at 0 no further timer is set, about when the meta
    // refresh is due.
    return "<script type=\"text/javascript\">var i=5;function countDown(){if(i>0)i--;"
           "document.getElementById('counter').innerHTML='" +
           shown + "';if(i>0)setTimeout(countDown,1000);}setTimeout(countDown,1000);</script>";
}

text sectionHeading(const text &heading)
{
    return text(kFullWidthTable) + "<tr><td class=\"tsp\" height=\"1\"></td></tr><tr><td><font class=\"st\">" +
           heading + "</font></td></tr></table><br>";
}

text infoRow(const char *label, const text &value)
{
    // The value goes in as markup because several rows pass links or line breaks; plain outside
    // text must come in already escaped.
    return text("<tr><td width=\"150\" valign=\"top\">") + label + "</td><td><b>" + value + "</b></td></tr>";
}

text link(const std::string &target, const text &label)
{
    // Nothing is escaped here: callers percent-encode outside values in the target and escape the
    // label.
    return "<a href=\"" + target + "\">" + label + "</a>";
}

size_t effectiveMaximum(const streamDetails &details, const config &options)
{
    return publicPages::maxListeners(details, options);
}

// "from source", "empty" or the file name, for the intro or backup line.
text specialFileText(bool active, bool fromSource, const text &fileName)
{
    // A file delivered by the source hides the configured name, but only while the stream is
    // active; otherwise the line falls back to the configuration.
    if (active && fromSource) return "from source";
    if (fileName.empty()) return "empty";
    return esc(fileName);
}

text artworkLine(const char *label, bool available, const std::string &target)
{
    // The view link is offered only when there is an image, since the art reply would otherwise be
    // empty.
    if (!available) return text("&nbsp;") + label + " <b>not available</b>";
    return text("&nbsp;") + label + " <b>available</b> (<a href=\"" + target + "\" target=\"_blank\">view</a>)";
}

text listenerTable(size_t sid, const streamView &stream, time_t now)
{
    const std::string n = stringUtil::tos(sid);
    text rows;
    for (const stats::clientData &c : stream.m_clients) {
        // The same id text goes into the kick link and both ban links, so each of them names this
        // one connection and not just its address.
        const std::string id = kickIdText(c.kickId()).toStdString();
        // Percent-encoded because the address becomes a query value; a character such as & or a
        // colon could otherwise disturb the link.
        const std::string host = urlUtils::escapeUnreserved(c.m_ipAddress);
        // Shared start of both ban links. The one under "Ban IP" adds mask 255 and the one under
        // "Ban Subnet" adds mask 0, and both also pass the listener's id as kickdst.
        const std::string ban = "/admin.cgi?mode=bandst&sid=" + n + "&bandst=" + host;
        // Connect time is the span up to now: with now at 1000 and a connect at 940 the cell shows
        // 60 seconds. A listener who connected in this very second gets an empty cell.
        rows += "<tr><td>" + esc(c.hostName()) + "</td><td>" + esc(c.m_userAgent) + "</td><td>" +
                esc(timeString(now - c.m_connectTime)) + "</td><td>" +
                link("/admin.cgi?mode=kickdst&sid=" + n + "&kickdst=" + id, "Kick") + "</td><td>" +
                link(ban + "&banmsk=255&kickdst=" + id, "Ban") + "</td><td>" +
                link(ban + "&banmsk=0&kickdst=" + id, "Ban ") + "</td><td>" +
                link("/admin.cgi?mode=ripdst&sid=" + n + "&ripdst=" + host, "Reserve") + "</td></tr>";
    }
    return sectionHeading("Listener List") +
           "<table class=\"ll\" border=\"1\" cellpadding=\"2\" cellspacing=\"0\"><tr><th>Address</th>"
           "<th>User Agent</th><th>Connect Time</th><th>Kick IP</th><th>Ban IP</th><th>Ban Subnet</th>"
           "<th>Reserve IP</th></tr>" +
           rows + "</table><br>";
}

text streamInformation(size_t sid, const streamView &stream, const config &options)
{
    const std::string n = stringUtil::tos(sid);
    // The test is whether the stream has its own setting, not whether that setting holds text. A
    // stream whose own intro file is set to nothing therefore shows "empty" instead of the
    // server-wide file, and the backup file follows the same rule.
    const text intro = options.streamIntroFileIsSet(sid) ? options.streamIntroFile(sid) : options.introFile();
    const text backup = options.streamBackupFileIsSet(sid) ? options.streamBackupFile(sid) : options.backupFile();
    text box = "&nbsp;Log file: <b>" + esc(options.logFile()) + "</b><br>&nbsp;Configuration file: <b>" +
               esc(options.confFile()) + "</b><br>&nbsp;Intro file is <b>" +
               specialFileText(stream.m_active, stream.m_introFromSource, intro) +
               "</b><br>&nbsp;Backup file is <b>" +
               specialFileText(stream.m_active, stream.m_backupFromSource, backup) +
               "</b><br>&nbsp;Source idle timeouts are <b>" + stringUtil::tos(options.stream_autoDumpSourceTime(sid)) +
               "s</b>";
    // The source line needs a connected source, while the artwork lines below need only an active
    // stream, so a stream without a source can still show its artwork.
    if (stream.m_sourceConnected)
        box += "<br>&nbsp;Source connected from <b>" + esc(stream.m_details.m_sourceHost) + "</b>";
    if (stream.m_active) {
        // Two breaks set the artwork apart from the source line; without that line one break is
        // enough.
        box += text(stream.m_sourceConnected ? "<br><br>" : "<br>") +
               artworkLine("Stream artwork", stream.m_streamArt, "/admin.cgi?mode=art&sid=" + n) + "<br>" +
               artworkLine("Playing artwork", stream.m_playingArt, "/admin.cgi?mode=art&art=playing&sid=" + n);
    }
    return sectionHeading("Current Stream Information") + kFullWidthTable + "<tr><td class=\"tbc\">" + box +
           "</td></tr></table><br>";
}

text serverStatus(const streamView &stream)
{
    const streamDetails &d = stream.m_details;
    text status = "Server is currently up and ";
    // A private stream returns first, so the directory wording below appears for public streams
    // only.
    if (!d.m_public) return status + "private";
    status += "public";
    if (stream.m_listed) return status + " (YP connected)";
    // Reached only for a public stream that is not listed; the missing authhash is named here as
    // what a listing still needs.
    if (d.m_authHash.empty())
        return status + " (no YP connection)<br>No authhash set which is needed for a public listing.";
    return status + " (no YP connection)";
}

text sourceRows(size_t sid, const streamView &stream, const config &options)
{
    const std::string n = stringUtil::tos(sid);
    const streamDetails &d = stream.m_details;
    // Without a source the remaining rows would have nothing to describe, so this branch returns
    // the status row and, if a relay address is configured, a link to start it.
    if (!stream.m_sourceConnected) {
        text rows = infoRow("Server Status: ",
                            "Server is currently down.<br>There is no source connected or no stream is configured "
                            "for stream #" + n);
        const text relayUrl = options.streamRelayUrlText(sid);
        if (!relayUrl.empty())
            rows += infoRow("Start Relay Source:",
                            esc(relayUrl) + " " + link("/admin.cgi?mode=startrelay&sid=" + n, "start relay"));
        return rows;
    }
    text rows = infoRow("Server Status: ", serverStatus(stream));
    // The maximum comes from the same function the public pages use, so both show one limit. A row
    // might read "128 kbps with 10 of 50 listeners (8 unique)".
    rows += infoRow("Stream Status: ", "Stream is up at " + stringUtil::tos(d.m_bitrate) + " kbps with " +
                                           stringUtil::tos(stream.m_current) + " of " +
                                           stringUtil::tos(effectiveMaximum(d, options)) + " listeners (" +
                                           stringUtil::tos(stream.m_unique) + " unique)");
    rows += infoRow("Listener Peak: ", stringUtil::tos(stream.m_peak));
    const text average = timeString(static_cast<time_t>(stream.m_averageTime));
    // An average of 0 formats to the empty text, and the row is left out instead of showing a
    // blank value.
    if (!average.empty()) rows += infoRow("Average Listen Time: ", average);
    // Control bytes are taken out before escaping; the genre below is treated the same way.
    rows += infoRow("Stream Name: ", esc(safeText::withoutControlBytes(d.m_name)));
    rows += infoRow("Content Type: ", d.m_contentType.empty() ? text("unknown") : esc(d.m_contentType));
    rows += infoRow("Stream Genre: ", esc(safeText::withoutControlBytes(d.m_genre)));
    rows += infoRow("Stream URL: ", webLink(d.m_url));
    // "0" counts as not set, just like the empty text; the next two fields use "N/A" for that.
    if (!d.m_kwep.empty() && d.m_kwep != "0")
        rows += infoRow("Stream KWEP: ",
                        link(publicPages::kKwepContactPage + urlUtils::escapeUnreserved(d.m_kwep), esc(d.m_kwep)));
    if (!d.m_plix.empty() && d.m_plix != "N/A")
        rows += infoRow("Stream PLIX: ",
                        link("plix:goim?screenname=" + urlUtils::escapeUnreserved(d.m_plix), esc(d.m_plix)));
    if (!d.m_irc.empty() && d.m_irc != "N/A") {
        // Only an irc:// address becomes a link; anything else is shown.
        if (beginsWithNoCase(d.m_irc, "irc://"))
            rows += infoRow("Stream IRC: ", "<a href=\"" + esc(d.m_irc) + "\">" + esc(d.m_irc.substr(6)) + "</a>");
        else
            rows += infoRow("Stream IRC: ", esc(d.m_irc));
    }
    // The front of the history is taken as the current song; the test is required because an empty
    // history has no front element.
    if (!d.m_songHistory.empty())
        rows += infoRow("Current Song: ", link("currentsong?sid=" + n, esc(d.m_songHistory.front().m_title)));
    if (!d.m_comingSoon.empty()) rows += infoRow("Next Song: ", link("nextsong?sid=" + n, esc(d.m_comingSoon)));
    // The relaying mark stands between the source address and the kick link and vanishes for a
    // source that connected by itself.
    rows += infoRow("Source: ", esc(d.m_sourceHost) + " " + (stream.m_relaying ? "(relaying) " : "") +
                                    link("/admin.cgi?mode=kicksrc&sid=" + n, "kick"));
    return rows;
}

} // namespace

uniString::utf8 mode_summary(bool refresh)
{
    std::vector<summaryEntry> streams;
    // A refresh page shows only the wait, so the streams are not read for it and the list stays
    // empty.
    if (!refresh && streamData::totalStreams() != 0) {
        for (size_t i = 0;; ++i) {
            const size_t id = streamData::getStreamIdFromIndex(i);
            // An id of 0 marks the end of the index, which is the loop's only way out; the earlier
            // total is not used as a bound.
            if (id == 0) break;
            bool connected = false, listed = false;
            streamDetails details;
            streamData::getStreamInfo(id, connected, listed, details);
            // Streams without a source are left out, which is why an empty list can be reported as
            // no connected sources.
            if (!connected) continue;
            summaryEntry e;
            e.m_id = id;
            e.m_authHash = details.m_authHash;
            // getStats wants a place for each figure; the summary keeps only the current and
            // unique counts.
            size_t average = 0, over300 = 0, newListeners = 0, peak = 0, connects = 0;
            stats::getStats(id, e.m_current, average, over300, newListeners, peak, e.m_unique, connects, false);
            streams.push_back(e);
        }
    }
    return summaryPage(refresh, streams, gOptions);
}

uniString::utf8 summaryPage(bool refresh, const std::vector<summaryEntry> &streams, const config &options)
{
    // Totals are added up while the rows are built, so they cover exactly the streams shown.
    // Entries with 10 listeners (8 unique) and 5 (5 unique) give 15 and 13; the unique total is a
    // plain sum over streams.
    size_t totalCurrent = 0, totalUnique = 0;
    text rows;
    if (refresh) {
        // The cell id must stay "counter", because the countdown script looks the cell up by that
        // name. Id 0 makes the link lead back to the summary.
        rows = "<tr><td id=\"counter\" align=\"center\">" + waitingText(5, 0) + "</td></tr>";
    } else if (streams.empty()) {
        rows = "<tr><td align=\"center\">No stream sources are currently connected.<br>To find newly connected "
               "sources, <a href=\"admin.cgi?sid=0\">click here.</a></td></tr>";
    } else {
        for (size_t i = 0; i < streams.size(); ++i) {
            const summaryEntry &e = streams[i];
            const std::string id = stringUtil::tos(e.m_id);
            const std::string admin = "admin.cgi?sid=" + id;
            totalCurrent += e.m_current;
            totalUnique += e.m_unique;
            // The thin spacer row goes between entries, so the first one has none above it.
            if (i != 0) rows += "<tr><td class=\"tsp\" height=\"1\"></td></tr>";
            rows += "<tr><td>" + link("index.html?sid=" + id, "Stream #" + id) + " " + link(admin, "(Admin Login)") +
                    "</td></tr>";
            // The authhash links depend on the yp2 option: a stream without a hash is offered
            // creation, one with a hash update and removal.
            if (options.yp2()) {
                if (e.m_authHash.empty())
                    rows += "<tr><td>" + link(admin + "&mode=register", "Create Authhash") + "</td></tr>";
                else
                    rows += "<tr><td>" + link(admin + "&mode=register&register=update", "Update Authhash") +
                            "&nbsp;|&nbsp;" + link(admin + "&mode=register&register=remove", "Remove Authhash") +
                            "</td></tr>";
            }
            rows += "<tr><td>Stream Listeners: " + stringUtil::tos(e.m_current) + " (" +
                    stringUtil::tos(e.m_unique) + " unique)&nbsp;&nbsp;" +
                    link(admin + "&mode=viewxml", "Summary") + "&nbsp;|&nbsp;" +
                    link(admin + "&mode=viewxml&page=3", "Listeners") + "&nbsp;|&nbsp;" +
                    link(admin + "&mode=viewxml&page=4", "Song History") + "&nbsp;|&nbsp;" +
                    link(admin + "&mode=viewxml&page=5", "Stream Metadata") + "</td></tr>";
        }
    }
    // The wait page reports 0 streams even if a caller passes some, in line with the totals, which
    // were not counted either.
    const size_t shown = refresh ? 0 : streams.size();

    text page = pageHead("Corvane VEXA Administrator Summary", "&nbsp;Corvane VEXA Administrator Summary",
                         refresh ? refreshMeta(0) : text()) +
                kFullWidthTable + "<tr><td class=\"thr\" align=\"right\">" +
                link("index.html", "Administrator Logout&nbsp;") + "</td></tr></table><br>";
    // The light bar: the page's grey text cannot be read on the dark one.
    page += text(kFullWidthTable) + "<tr><td class=\"thr\" align=\"center\">Available Streams: " +
            stringUtil::tos(shown) + kSpacedBar + "Server Listeners: " + stringUtil::tos(totalCurrent) + kSpacedBar +
            "Unique Listeners: " + stringUtil::tos(totalUnique) + "</td></tr></table><br>";
    page += "<table align=\"center\" border=\"0\" cellpadding=\"2\" cellspacing=\"0\"><tr><td class=\"tbc\">"
            "Rotate Log File(s): " +
            link("admin.cgi?mode=rotate", "[All]") + " " + link("admin.cgi?mode=rotate&files=log", "[Log]") + " " +
            link("admin.cgi?mode=rotate&files=w3c", "[W3C]") + "<br>View Stream Configuration(s): " +
            link("admin.cgi?sid=1&mode=viewxml&page=6", "[Yes]") + "<br>Reload All Stream Configuration(s): " +
            link("/admin.cgi?mode=reload", "[Update]") + " " + link("/admin.cgi?mode=reload&force=1", "[Forced]") +
            "</td></tr></table><br>";
    // The rows are complete by now, so the totals could be printed above them.
    page += "<table align=\"center\" border=\"0\" cellpadding=\"2\" cellspacing=\"0\">" + rows + "</table><br>" +
            pageEnd();
    // Added before htmlReply so that the announced length covers the script too.
    if (refresh) page += countDownScript(0);
    return htmlReply(page);
}

uniString::utf8 mode_status(size_t sid, bool refresh)
{
    // A wait page gets a default view, which saves copying the listener list. The clock is read
    // once, so all connect times on the page are measured from the same moment.
    return statusPage(sid, refresh, refresh ? streamView() : gatherStream(sid), gOptions, ::time(nullptr));
}

uniString::utf8 statusPage(size_t sid, bool refresh, const streamView &stream, const config &options, time_t now)
{
    text page = streamPageHeader(sid, "Listeners and Status", refresh ? refreshMeta(sid) : text());
    // This branch does not touch the stream, the options or the time, so default values are fine
    // for them when refresh is set.
    if (refresh) {
        page += "<table align=\"center\" border=\"0\" cellpadding=\"2\" cellspacing=\"0\"><tr><td id=\"counter\" "
                "align=\"center\">" +
                waitingText(5, sid) + "</td></tr></table><br>" + pageEnd() + countDownScript(sid);
        return htmlReply(page);
    }
    // The source rows come as bare table rows, so their table is opened and closed here; the two
    // parts before them bring their own tables.
    page += listenerTable(sid, stream, now) + streamInformation(sid, stream, options) +
            "<table cellpadding=\"2\" cellspacing=\"0\" border=\"0\">" + sourceRows(sid, stream, options) +
            "</table><br>" + pageEnd();
    return htmlReply(page);
}

} // namespace adminPages
