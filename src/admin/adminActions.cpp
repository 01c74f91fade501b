// The actions of the administration interface that change something or
// stream a file: kicks, the ban and reserved-address lists, counter resets,
// log rotation, relay starts, the log view and the title update.

#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>

#include "admin/adminPages.h"
#include "admin/protocol_admincgi.h"
#include "config/banList.h"
#include "config/config.h"
#include "config/ripList.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "runtime/message.h"
#include "runtime/serverClock.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"
#include "runtime/uniFile.h"
#include "runtime/urlUtils.h"
#include "runtime/w3cLog.h"
#include "runtime/xmlEscape.h"
#include "sources/protocol_relay.h"

namespace {

// Carries out administration requests that change server state or send the log. Most methods act
// on a global list, a stream or a counter and answer at once, mainly with a redirect to a page
// that shows the result. Ban and reserved lists are picked by number: the stream's own id, or 0
// for the shared list. The log view alone runs over many turns: mode_viewlog puts head, foot, file
// and tail flag into members, and the state methods then send them piece by piece.
const size_t kLogChunk = 1024;
// How long a tailed log waits at its end before it looks again.
const int64_t kTailWaitMs = 10000;

uniString::utf8 streamPage(size_t sid) { return "/admin.cgi?sid=" + stringUtil::tos(sid); }

// Content-Length is taken from the finished page, so the page must be complete before it is passed
// in.
uniString::utf8 htmlPageReply(const uniString::utf8 &page)
{
    return uniString::utf8("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:") +
           stringUtil::tos(page.size()) + "\r\n\r\n" + page;
}

// The answer to a title update. Encoders read its status line to tell a
// title that was taken from one that was not; the page is for a person.
uniString::utf8 titleReply(const char *status, const char *message)
{
    // The message goes into the page unescaped, so callers must pass fixed text and nothing from
    // the request.
    const uniString::utf8 page =
        uniString::utf8("<html><head><title>Corvane Server</title></head><body><h3>") + message + "</h3>\n</body></html>";
    return uniString::utf8("HTTP/1.0 ") + status + "\r\nContent-Type:text/html\r\nContent-Length:" +
           stringUtil::tos(page.size()) + "\r\n\r\n" + page;
}

} // namespace

// Stream 3 with a reserved file of its own gives 3; with the setting missing or empty it gives 0.
// Adding, removing and viewing all ask here, so they work on the same list.
size_t protocol_admincgi::ownRipList(size_t sid)
{
    return gOptions.streamRipFileIsSet(sid) && !gOptions.streamRipFile(sid).empty() ? sid : 0;
}

// Chooses the list for viewing and removing, so that an unban link acts on the list the page was
// built from.
size_t protocol_admincgi::ownBanList(size_t sid)
{
    return gOptions.streamBanFileIsSet(sid) && !gOptions.streamBanFile(sid).empty() ? sid : 0;
}

// Asks only whether the setting exists, not whether it names a file, so a setting that is present
// but empty gives sid here and 0 in ownBanList.
size_t protocol_admincgi::banListForAdding(size_t sid) { return gOptions.streamBanFileIsSet(sid) ? sid : 0; }

uniString::utf8 protocol_admincgi::titleToUtf8(const uniString::utf8 &song) { return uniString::repairUtf8(song); }

// Works byte by byte and needs no state between calls. A multi-byte character cut by the end of a
// chunk comes together again at the viewer, as bytes without a table entry are copied as they are.
uniString::utf8 protocol_admincgi::escapeLogText(const uint8_t *data, size_t length)
{
    uniString::utf8 out;
    // Only a starting size: entities are longer than the characters they replace, so the result
    // may outgrow it.
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        // Zero bytes are dropped, so even a non-empty input can give an empty result;
        // state_SendLogFile allows for that.
        if (c == 0) continue;
        const auto entity = xmlEntityTable.find(static_cast<char>(c));
        if (entity != xmlEntityTable.end())
            out += entity->second;
        else
            out.push_back(c);
    }
    return out;
}

uniString::utf8 protocol_admincgi::escapeLogText(const uniString::utf8 &text)
{
    return escapeLogText(text.data(), text.size());
}

bool protocol_admincgi::startRelay(const config::streamConfig &record) { return protocol_relay::schedule(record); }

// Lets a ban request also drop the listener it was made for. When kickdst doesn't parse as an id,
// nothing is kicked and the request goes on.
void protocol_admincgi::kickFromQuery(size_t sid) const
{
    uintptr_t clientId = 0;
    if (parseKickId(param("kickdst"), clientId)) stats::kickClient(sid, clientId);
}

// ---- kicks and counters

runnable::timeSliceResult protocol_admincgi::mode_kicksrc(size_t sid)
{
    streamData::killStream(sid);
    return sendMessageAndClose(redirectResponse(streamPage(sid)));
}

runnable::timeSliceResult protocol_admincgi::mode_kickdst(size_t sid, uintptr_t clientId)
{
    // The redirect doesn't depend on the kick, so a listener that has left in the meantime leads
    // to the same page.
    stats::kickClient(sid, clientId);
    return sendMessageAndClose(redirectResponse(streamPage(sid)));
}

runnable::timeSliceResult protocol_admincgi::mode_resetxml(size_t sid)
{
    stats::resetStreamCounters(sid);
    return sendMessageAndClose(redirectResponse(streamPage(sid)));
}

// ---- ban list

runnable::timeSliceResult protocol_admincgi::mode_bandst(size_t sid, const uniString::utf8 &address, int mask)
{
    const size_t list = banListForAdding(sid);
    // The ban list is the normal destination; the catch below swaps it for the stream's page.
    uniString::utf8 target = "/admin.cgi?mode=viewban&sid=" + stringUtil::tos(sid);
    try {
        // Looking first keeps an address and mask from being entered twice, and the list is saved
        // only when it has changed.
        if (!gBanList.find(address, mask, list)) {
            gBanList.add(address, mask, "", list);
            serverLog::info("[" + address + "/" + stringUtil::tos(mask) + " (" + stringUtil::tos(list) +
                            ")] Added to ban list");
            gOptions.saveBanList(list);
        }
    } catch (const std::exception &e) {
        serverLog::error(e.what());
        target = streamPage(sid);
    }
    // Stands outside the try block, so the listener is disconnected even if the ban could not be
    // entered or saved.
    kickFromQuery(sid);
    return sendMessageAndClose(redirectResponse(target));
}

runnable::timeSliceResult protocol_admincgi::mode_unbandst(size_t sid, const uniString::utf8 &address, int mask)
{
    const size_t list = ownBanList(sid);
    try {
        // The list is written again only when remove reports that it took something out.
        if (gBanList.remove(address, mask, list, false)) gOptions.saveBanList(list);
        serverLog::info("[" + address + "/" + stringUtil::tos(mask) + " (" + stringUtil::tos(list) +
                        ")] Removed from ban list");
    } catch (const std::exception &e) {
        serverLog::error(e.what());
        return sendMessageAndClose(redirectResponse(streamPage(sid)));
    }
    return sendMessageAndClose(redirectResponse("/admin.cgi?mode=viewban&sid=" + stringUtil::tos(sid)));
}

runnable::timeSliceResult protocol_admincgi::mode_viewban(size_t sid)
{
    const std::string n = stringUtil::tos(sid);
    std::vector<banList::banEntry> entries;
    // Filled from the list that mode_unbandst will use, so each link below refers to an entry of
    // that list.
    gBanList.get(entries, ownBanList(sid));

    uniString::utf8 page = adminPages::streamPageHeader(sid, "Ban List");
    page += "<table width=\"100%\" border=\"0\" cellpadding=\"5\" cellspacing=\"0\"><tr><td valign=\"top\">";
    if (entries.empty()) {
        page += "<b>No Ban Entries</b><br>";
    } else {
        page += "<b>Ban Entry List:</b><ol>";
        for (const banList::banEntry &entry : entries) {
            // The address is escaped in two ways: as XML text where it is shown, and for a URL
            // where it is part of the unban link. The comment is only shown.
            page += "<li><b>" + stringUtil::escapeXMLText(entry.m_ip) + "</b> : <b>" +
                    stringUtil::escapeXMLText(entry.m_comment) + "</b> - " +
                    (entry.m_mask == 255 ? "single ip" : "subnet") + " ban - " +
                    "<a href=\"/admin.cgi?mode=unbandst&bandst=" + urlUtils::escapeUnreserved(entry.m_ip) +
                    "&banmsk=" + stringUtil::tos(entry.m_mask) + "&sid=" + n + "\">unban</a></li>";
        }
        page += "</ol>";
    }
    page += "</td><td valign=\"top\">";
    // Sends the address as four separate fields, with the mask fixed at 255.
    page += "<form method=\"url\" action=\"/admin.cgi\">"
            "<input type=\"hidden\" name=\"mode\" value=\"banip\">"
            "<input type=\"hidden\" name=\"sid\" value=\"" + n + "\">"
            "<b>Ban a Single IP</b><br>Type in the IP address: (example 127.0.0.1)<br>"
            "<input type=\"text\" name=\"ip1\" size=\"3\" maxlength=\"3\">."
            "<input type=\"text\" name=\"ip2\" size=\"3\" maxlength=\"3\">."
            "<input type=\"text\" name=\"ip3\" size=\"3\" maxlength=\"3\">."
            "<input type=\"text\" name=\"ip4\" size=\"3\" maxlength=\"3\">"
            "<input type=\"hidden\" name=\"banmsk\" value=\"255\"><br>"
            "<input type=\"submit\" value=\"Ban Single Host\"> <input type=\"reset\" value=\"Clear\">"
            "</form><br>";
    page += "<form method=\"url\" action=\"/admin.cgi\">"
            "<input type=\"hidden\" name=\"mode\" value=\"banip\">"
            "<input type=\"hidden\" name=\"sid\" value=\"" + n + "\">"
            "<b>Ban an Entire Subnet</b><br>Type in the Subnet: (example 255.255.255)<br>"
            "<input type=\"text\" name=\"ip1\" size=\"1\" maxlength=\"3\">."
            "<input type=\"text\" name=\"ip2\" size=\"1\" maxlength=\"3\">."
            "<input type=\"text\" name=\"ip3\" size=\"1\" maxlength=\"3\">.0-255"
            "<input type=\"hidden\" name=\"ip4\" value=\"0\">"
            "<input type=\"hidden\" name=\"banmsk\" value=\"0\"><br>"
            "<input type=\"submit\" value=\"Ban Whole Subnet\"> <input type=\"reset\" value=\"Clear\">"
            "</form>";
    page += "</td></tr></table>" + adminPages::pageEnd();
    return sendMessageAndClose(htmlPageReply(page));
}

// ---- reserved-address list

runnable::timeSliceResult protocol_admincgi::mode_ripdst(size_t sid, const uniString::utf8 &address)
{
    // Unlike a ban, an addition uses the same choice of list as the view, so a new entry shows up
    // on the page the redirect leads to.
    const size_t list = ownRipList(sid);
    try {
        // An address already on the list is neither added nor saved again, and the answer is the
        // same redirect.
        if (!gRipList.find(address, list)) {
            gRipList.add(address, list);
            serverLog::info("[" + address + " (" + stringUtil::tos(list) + ")] Added to rip list");
            gOptions.saveRipList(list);
        }
    } catch (const std::exception &e) {
        serverLog::error(e.what());
        return sendMessageAndClose(redirectResponse(streamPage(sid)));
    }
    return sendMessageAndClose(redirectResponse("/admin.cgi?mode=viewrip&sid=" + stringUtil::tos(sid)));
}

runnable::timeSliceResult protocol_admincgi::mode_unripdst(size_t sid, const uniString::utf8 &address)
{
    const size_t list = ownRipList(sid);
    try {
        // Saves only after a real removal. The page is built anew after the redirect, so it shows
        // the list as it is then.
        if (gRipList.remove(address, list, false)) gOptions.saveRipList(list);
        serverLog::info("[" + address + " (" + stringUtil::tos(list) + ")] Removed from rip list");
    } catch (const std::exception &e) {
        serverLog::error(e.what());
        return sendMessageAndClose(redirectResponse(streamPage(sid)));
    }
    return sendMessageAndClose(redirectResponse("/admin.cgi?mode=viewrip&sid=" + stringUtil::tos(sid)));
}

runnable::timeSliceResult protocol_admincgi::mode_viewrip(size_t sid)
{
    const std::string n = stringUtil::tos(sid);
    std::vector<ripList::ripEntry> entries;
    gRipList.getEntries(entries, ownRipList(sid));

    uniString::utf8 page = adminPages::streamPageHeader(sid, "Reserved IP List");
    page += "<table width=\"100%\" border=\"0\" cellpadding=\"5\" cellspacing=\"0\"><tr><td valign=\"top\">";
    if (entries.empty()) {
        page += "<b>No Reserved IP Entries</b><br>";
    } else {
        page += "<b>Reserved IP Entry List:</b><ol>";
        for (const ripList::ripEntry &entry : entries) {
            // As on the ban page, the address is escaped once for display and once for the link;
            // there is no mask, as a reservation is for a single address.
            page += "<li><b>" + stringUtil::escapeXMLText(entry.m_ip) + "</b> - <a href=\"/admin.cgi?sid=" + n +
                    "&mode=unripdst&ripdst=" + urlUtils::escapeUnreserved(entry.m_ip) + "\">Clear Entry</a></li>";
        }
        page += "</ol>";
    }
    page += "</td><td valign=\"top\">";
    // Has no mask field, unlike the ban forms: only the four parts of one address are sent.
    page += "<form method=\"url\" action=\"/admin.cgi\">"
            "<input type=\"hidden\" name=\"mode\" value=\"ripip\">"
            "<input type=\"hidden\" name=\"sid\" value=\"" + n + "\">"
            "<b>Reserve Connection Slot for an IP</b><br>Type in the IP address (example 127.0.0.1)<br>"
            "<input type=\"text\" name=\"ip1\" size=\"3\" maxlength=\"3\">."
            "<input type=\"text\" name=\"ip2\" size=\"3\" maxlength=\"3\">."
            "<input type=\"text\" name=\"ip3\" size=\"3\" maxlength=\"3\">."
            "<input type=\"text\" name=\"ip4\" size=\"3\" maxlength=\"3\"><br>"
            "<input type=\"submit\" value=\"Reserve IP\"> <input type=\"reset\" value=\"Clear\">"
            "</form>";
    page += "</td></tr></table>" + adminPages::pageEnd();
    return sendMessageAndClose(htmlPageReply(page));
}

// ---- log rotation and relays

runnable::timeSliceResult protocol_admincgi::mode_rotate(const uniString::utf8 &files)
{
    // An empty choice means both kinds of log; "log" and "w3c" pick one.
    const bool both = files.empty();
    const bool messageLog = both || files == "log";
    const bool accessLogs = both || files == "w3c";
    const char *word = files == "log" ? "" : (files == "w3c" ? "W3C " : "all ");

    serverLog::info(uniString::utf8("[ADMINCGI] Rotating ") + word + "log file(s)");
    // The message log is rotated by a message put through serverLog, the same module that takes
    // the lines around it, while the access logs are rotated by a direct call.
    if (messageLog) serverLog::put(Zorvek_logger::rotateMessage());
    if (accessLogs) w3cLog::rotateAll();
    serverLog::info(uniString::utf8("[ADMINCGI] Rotated ") + word + "log file(s)");
    return sendMessageAndClose(redirectResponse("/admin.cgi"));
}

runnable::timeSliceResult protocol_admincgi::mode_startrelay(size_t sid)
{
    const config::streamConfigs_t configs = gOptions.getStreamConfigs();
    const auto it = configs.find(sid);
    // A stream without a configuration starts nothing and still gets the redirect. The result of
    // startRelay is not looked at, so the page can't tell whether the relay was scheduled.
    if (it != configs.end()) startRelay(it->second);
    return sendMessageAndClose(redirectResponse(streamPage(sid) + "&refresh=1"));
}

// ---- log view

runnable::timeSliceResult protocol_admincgi::mode_viewlog(size_t sid, bool tail)
{
    const uniString::utf8 tailing = tail ? " (Tailing)" : "";
    // Sends no Content-Length, because the length of the log is not known in advance: the closing
    // of the connection marks the end of the body. The pre element opened here is closed by the
    // foot.
    m_logPageHead = "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nConnection:close\r\n\r\n" +
                    adminPages::streamPageHeader(sid, "Log" + tailing) + "<b>Corvane Log" + tailing + "</b><pre>";
    m_logPageFoot = "</pre></font></body></html>";
    // Kept in a member because the file is read in later turns, when the argument is gone.
    m_tailLog = tail;

    // A stream's own administrator may not read the server's log. Stream 0
    // is the request without a stream, which only the server's administrator
    // gets this far with.
    if (sid != 0 && gOptions.streamAdminPasswordIsSet(sid) && !gOptions.streamAdminPassword(sid).empty())
        return sendMessageAndClose(m_logPageHead + "Viewing Not Allowed With Current Permissions" + m_logPageFoot);

    // Only ever the configured log file: nothing from the request names it.
    m_logFile = uniFile::fopen(gOptions.logFile(), "r");
    // Like the refusal above, this answer puts head and foot around one line, so it is a complete
    // page without any of the log states.
    if (!m_logFile) return sendMessageAndClose(m_logPageHead + "Log File Not Found" + m_logPageFoot);

    // From here on each turn runs the method in m_state; the head goes out first, and its send
    // leads on to the file.
    m_state = &protocol_admincgi::state_SendLogHead;
    return timeSliceResult::runAgain();
}

// Finds out by reading: a closed or failed connection makes receive throw, which counts as gone,
// while 0 only means that nothing is waiting.
bool protocol_admincgi::viewerHasGone()
{
    // Whatever a viewer sends after its request means nothing here; a
    // viewer that keeps sending is looked at again on the next turn.
    try {
        // The limit keeps a talkative viewer from holding the thread: one call reads at most 64 x
        // 512 = 32768 bytes.
        for (int reads = 0; reads < 64; ++reads) {
            uint8_t scratch[512];
            if (m_conn.receive(scratch, sizeof(scratch)) == 0) return false;
        }
    } catch (const std::exception &) {
        return true; // closed, or gone with an error
    }
    return false;
}

runnable::timeSliceResult protocol_admincgi::state_SendLogHead()
{
    // sendBuffer is given the state that follows, so the file is started only after the head has
    // been sent.
    return sendBuffer(m_logPageHead, &protocol_admincgi::state_SendLogFile);
}

runnable::timeSliceResult protocol_admincgi::state_SendLogFile()
{
    // One byte more than is read, so the last byte stays zero even after a full chunk of 1024.
    m_readBuffer.assign(kLogChunk + 1, 0);
    // In tail mode the end of the file is only where it stood last time.
    if (m_tailLog) ::clearerr(m_logFile);
    // Each call goes on where the last one stopped; the file's own position is the only record of
    // how far the viewer has got.
    const size_t count = ::fread(m_readBuffer.data(), 1, kLogChunk, m_logFile);
    if (count > 0) {
        const uniString::utf8 chunk = escapeLogText(m_readBuffer.data(), count);
        // A chunk made up of zero bytes alone escapes to nothing. It is skipped and the next one
        // is read in another turn, so no empty buffer is sent.
        if (!chunk.empty()) return sendBuffer(chunk, &protocol_admincgi::state_SendLogFile);
        return timeSliceResult::runAgain();
    }
    if (!::ferror(m_logFile) && (!::feof(m_logFile) || m_tailLog)) {
        // A tail may wait long for the next line (forever once the log has
        // been rotated away): a viewer that hung up ends it meanwhile.
        if (viewerHasGone()) return state_Close();
        return m_conn.waitReadable(serverClock::steadyMs() + kTailWaitMs);
    }
    m_state = &protocol_admincgi::state_SendLogFoot;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_admincgi::state_SendLogFoot()
{
    return sendBuffer(m_logPageFoot, &protocol_admincgi::state_Close);
}

// ---- title update

runnable::timeSliceResult protocol_admincgi::state_UpdateTitle()
{
    // The bytes are repaired to valid UTF-8 before anything else uses them, so the log line and
    // the stream get the same title; the log line is passed through safeText as well.
    const uniString::utf8 title = titleToUtf8(param("song"));
    serverLog::info("[ADMINCGI] Title update [" + safeText::forLog(title) + "]");
    // An empty title leaves the stream's current one in place and still reports 200 OK.
    if (title.empty()) return sendMessageAndClose(titleReply("200 OK", "No title given"));
    // The id is signed, and cast to size_t a negative one would become a huge number. Zero and
    // below therefore count as no stream and end in the 404 answer.
    streamData *stream =
        m_titleStreamId > 0 ? streamData::accessStream(static_cast<size_t>(m_titleStreamId)) : nullptr;
    if (!stream) {
        serverLog::error("[ADMINCGI] title rejected. Stream does not exist");
        return sendMessageAndClose(titleReply("404 Not Found", "Stream does not exist"));
    }
    try {
        // accessStream has to be matched by one releaseStream on every path. The catch releases
        // the stream and passes the error on; the normal path releases it below, before the answer
        // is sent.
        stream->updateSongTitle(title);
    } catch (...) {
        streamData::releaseStream(stream);
        throw;
    }
    streamData::releaseStream(stream);
    return sendMessageAndClose(titleReply("200 OK", "Title updated"));
}
