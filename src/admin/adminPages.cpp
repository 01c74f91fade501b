#include "admin/adminPages.h"

#include "config/config.h"
#include "runtime/stringUtil.h"
#include "runtime/xmlEscape.h"

// First cut of the views: minimal, valid pages until the full ones land.

namespace adminPages {

namespace {

uniString::utf8 htmlReply(const uniString::utf8 &page)
{
    return uniString::utf8("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length: ") +
           stringUtil::tos(page.size()) + "\r\n\r\n" + page;
}

uniString::utf8 headStart(const uniString::utf8 &title, const uniString::utf8 &extraHead)
{
    return uniString::utf8("<html><head>"
                           "<meta http-equiv=\"Content-Language\" content=\"en-us\">"
                           "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
                           "<meta http-equiv=\"Pragma\" content=\"no-cache\">"
                           "<meta http-equiv=\"Expires\" content=\"Mon, 01 Jan 1990 12:00:00 GMT\">"
                           "<title>") +
           title + "</title>" + extraHead + "<link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\">" +
           "</head><body><font class=\"default\">";
}

} // namespace

uniString::utf8 streamPageHeader(size_t sid, const uniString::utf8 &pageName, const uniString::utf8 &extraHead)
{
    const std::string n = stringUtil::tos(sid);
    return headStart("Corvane Administrator", extraHead) + "<table width=\"100%\"><tr><td class=\"logo\">" +
           "&nbsp;Corvane " + pageName + "</td><td align=\"right\">Corvane Server v" + getVersionBuildString() +
           "/posix(linux x64)</td></tr></table>" + "<a href=\"admin.cgi?sid=" + n + "\">Listeners</a>&nbsp;|&nbsp;" +
           "<a href=\"admin.cgi?sid=" + n + "&mode=viewlog&viewlog=tail\">Tail Logfile</a>&nbsp;|&nbsp;" +
           "<a href=\"admin.cgi?sid=" + n + "&mode=viewlog\">View Logfile</a>&nbsp;|&nbsp;" +
           "<a href=\"admin.cgi?sid=" + n + "&mode=viewban\">Ban List</a>&nbsp;|&nbsp;" +
           "<a href=\"admin.cgi?sid=" + n + "&mode=viewrip\">Reserve IP List</a>&nbsp;|&nbsp;" +
           "<a href=\"index.html?sid=" + n + "\">Logout</a><br>";
}

uniString::utf8 pageEnd() { return "</font></body></html>"; }

uniString::utf8 timeString(time_t seconds)
{
    uniString::utf8 out;
    const time_t units[4] = {seconds / 86400, (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60};
    const char *names[4] = {" days ", " hours ", " minutes ", " seconds "};
    bool written = false;
    for (int i = 0; i < 4; ++i) {
        if (units[i] == 0 && !written) continue;
        out += stringUtil::tos(units[i]) + names[i];
        written = true;
    }
    return out;
}

uniString::utf8 mode_summary(bool)
{
    return htmlReply(headStart("Corvane VEXA Administrator Summary", "") +
                     "&nbsp;Corvane VEXA Administrator Summary" + pageEnd());
}

uniString::utf8 mode_status(size_t sid, bool refresh)
{
    const uniString::utf8 extra =
        refresh ? uniString::utf8("<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=") +
                      stringUtil::tos(sid) + "\">"
                : uniString::utf8();
    return htmlReply(streamPageHeader(sid, "Listeners and Status", extra) + pageEnd());
}

uniString::utf8 mode_viewxml(size_t, int page, int)
{
    if (page == 2) return "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nConnection:close\r\n\r\n";
    const uniString::utf8 doc = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>"
                                "<CORVANESERVER></CORVANESERVER>";
    return uniString::utf8("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:") +
           stringUtil::tos(doc.size()) + "\r\n\r\n" + doc;
}

uniString::utf8 mode_art(size_t, bool) { return "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n"; }

} // namespace adminPages
