// What the admin views share: gathering one stream's copies, the page head
// and end, the duration text, listener ids, and the album-art reply.

#include "admin/adminPages.h"

#include <cstdio>
#include <memory>
#include <string>

#include "core/streamData.h"
#include "listeners/publicPages.h"
#include "runtime/stringUtil.h"
#include "runtime/xmlNode.h"

namespace adminPages {

namespace {

// Copies one stream's state into a plain view and builds the text that goes back to the browser:
// page frame, navigation row, art reply and HTML reply. gatherStream asks the info and stats
// services by id first, then holds a stream reference for what only the stream object can give.
// That object's framed messages pass through songMetadataFromMessages before they reach the view.
// A stream page starts with streamPageHeader, which wraps pageHead, and must end with pageEnd,
// because the body and font elements stay open in between. htmlReply comes last, since it measures
// the finished page.
typedef uniString::utf8 text;

// Gives a stream reference back on every path out of a view.
class streamReference {
public:
    // The access may yield null, so users of get() test it first; the destructor then has nothing
    // to release.
    explicit streamReference(size_t sid) : m_stream(streamData::accessStream(sid)) {}
    ~streamReference()
    {
        if (m_stream) streamData::releaseStream(m_stream);
    }
    // A copy would release the same stream a second time, so copying is ruled out.
    streamReference(const streamReference &) = delete;
    streamReference &operator=(const streamReference &) = delete;
    streamData *get() const { return m_stream; }

private:
    streamData *m_stream;
};

const char kMetaBlock[] = "<meta http-equiv=\"Content-Language\" content=\"en-us\">"
                          "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
                          "<meta http-equiv=\"Pragma\" content=\"no-cache\">"
                          "<meta http-equiv=\"Expires\" content=\"Mon, 01 Jan 1990 12:00:00 GMT\">";
const char kFullWidthTable[] = "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">";

// Target and label go in as markup; the callers here pass fixed text and a decimal id only.
text navLink(const std::string &target, const char *label)
{
    return "<a class=\"tnl\" href=\"" + target + "\">" + label + "</a>";
}

} // namespace

streamView gatherStream(size_t sid)
{
    streamView v;
    // Id 0 gets the default view without any service being asked.
    if (sid == 0) return v;
    streamData::getStreamInfo(sid, v.m_sourceConnected, v.m_listed, v.m_details);
    // getStats fills these two by reference, but the view has no field for them, so they are
    // dropped.
    size_t over300 = 0, newListeners = 0;
    stats::getStats(sid, v.m_current, v.m_averageTime, over300, newListeners, v.m_peak, v.m_unique, v.m_connects,
                    false);
    stats::getClientData(sid, v.m_clients);
    v.m_relaying = streamData::isRelaying(sid);

    // Declared before the early return, so the reference is given back whether or not the rest is
    // read.
    streamReference ref(sid);
    streamData *s = ref.get();
    if (!s) return v;
    v.m_active = true;
    v.m_introFromSource = s->getIntroFile().hasData();
    v.m_backupFromSource = s->getBackupFile().hasData();
    v.m_streamArt = !s->getStreamAlbumArt().empty();
    v.m_playingArt = !s->getPlayingAlbumArt().empty();
    // Without a source the song text stays empty, even if the stream object still exists.
    if (v.m_sourceConnected)
        v.m_songMetadata = songMetadataFromMessages(s->getQuav3902Metadata(s->quav21RingInfo().m_writePosition));
    return v;
}

uniString::utf8 mode_art(size_t sid, bool playing)
{
    streamReference ref(sid);
    streamData *s = ref.get();
    // An empty image makes artReply return before it looks at the index, so the 0 here does not
    // announce a JPEG.
    if (!s) return artReply(std::vector<uint8_t>(), 0);
    if (playing) return artReply(s->getPlayingAlbumArt(), s->getPlayingAlbumArtMimeType());
    return artReply(s->getStreamAlbumArt(), s->getStreamAlbumArtMimeType());
}

uniString::utf8 artReply(const std::vector<uint8_t> &image, int typeIndex)
{
    if (image.empty()) return "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n";
    // The type comes from this table only, never from what the source sent.
    static const char *const kImageTypes[] = {"image/jpeg", "image/png", "image/bmp", "image/gif"};
    text reply = "HTTP/1.1 200 OK\r\n";
    // The range test must come before the table lookup; an index such as 4 or -1 just leaves the
    // type line out.
    if (typeIndex >= 0 && typeIndex < 4) reply += text("Content-Type:") + kImageTypes[typeIndex] + "\r\n";
    reply += "Content-Length:" + stringUtil::tos(image.size()) + "\r\n\r\n";
    // Appended as a range, so zero bytes inside the image do not cut the reply short of the
    // announced length.
    reply.append(image.begin(), image.end());
    return reply;
}

uniString::utf8 songMetadataFromMessages(const std::vector<uint8_t> &framedMessages)
{
    // Join the parts' contents first: a document longer than one message
    // is cut into parts, each behind its own frame and part header.
    std::string content;
    size_t p = 0;
    // p never passes the end, because a frame is skipped only after it is known to fit; the
    // unsigned subtraction therefore cannot wrap.
    while (framedMessages.size() - p >= 7 && framedMessages[p] == 0x5A) {
        // The length is big-endian and leaves out 7 bytes of framing: 0x00 0x1A gives n = 26 and a
        // frame of 33 bytes.
        const size_t n = (static_cast<size_t>(framedMessages[p + 4]) << 8) | framedMessages[p + 5];
        // A cut-off last frame ends the walk; content joined from earlier frames is still used.
        if (framedMessages.size() - p < n + 7) break;
        // Six frame bytes and six part-header bytes come before the content, so n = 26 yields the
        // 20 bytes from p + 12 up to p + 32. With n of 6 or less there is no content, and the
        // range would be empty or reversed.
        if (n > 6) content.append(framedMessages.begin() + p + 12, framedMessages.begin() + p + 6 + n);
        p += n + 7;
    }
    const size_t open = content.find("<metadata>");
    if (open == std::string::npos) return text();
    // Ten is the length of the opening tag, so the copy begins just behind it.
    const size_t start = open + 10;
    const size_t close = content.find("</metadata>", start);
    if (close == std::string::npos) return text();
    // The text goes into the view unescaped, so it must be XML that stays
    // inside its element; characters XML cannot carry are dropped first.
    const std::string inner =
        uniString::repairForXml(stringUtil::stripWhitespace(content.substr(start, close - start))).toStdString();
    try {
        // The tree itself is not used; parsing only decides whether the text may be returned. The
        // element is put back around it so that plain text or several child elements still form
        // one document.
        std::unique_ptr<xmlNode> tree(xmlNode::parse("<metadata>" + inner + "</metadata>"));
    } catch (const std::exception &) {
        return text();
    }
    return inner;
}

uniString::utf8 kickIdText(uintptr_t id)
{
    // A 64-bit id needs at most 18 characters and the terminator; 255 becomes "0xff".
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "0x%llx", static_cast<unsigned long long>(id));
    return buffer;
}

uniString::utf8 pageHead(const uniString::utf8 &title, const uniString::utf8 &logo, const uniString::utf8 &extraHead)
{
    // All three arguments are inserted as markup, which lets the logo carry "&nbsp;"; a caller
    // with outside text has to escape it first.
    return text("<html><head>") + kMetaBlock + extraHead + "<title>" + title +
           "</title><link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\"></head>"
           "<body topmargin=\"0\" leftmargin=\"0\" marginheight=\"0\" marginwidth=\"0\">"
           "<font class=\"default\">" +
           kFullWidthTable + "<tr><td><font class=\"logo\">" + logo +
           "</font></td><td align=\"right\" valign=\"bottom\"><a class=\"ltv\" href=\"" + publicPages::kProductSite +
           "\" target=\"_blank\">Corvane Server v" + getVersionBuildString() +
           "/posix(linux x64)</a>&nbsp;</td></tr></table>";
}

uniString::utf8 streamPageHeader(size_t sid, const uniString::utf8 &pageName, const uniString::utf8 &extraHead)
{
    const std::string n = stringUtil::tos(sid);
    const char *bar = "&nbsp;|&nbsp;";
    const text links = navLink("admin.cgi?sid=" + n, "Listeners") + bar +
                       navLink("admin.cgi?sid=" + n + "&mode=viewlog&viewlog=tail", "Tail Logfile") + bar +
                       navLink("admin.cgi?sid=" + n + "&mode=viewlog", "View Logfile") + bar +
                       navLink("admin.cgi?sid=" + n + "&mode=viewban", "Ban List") + bar +
                       navLink("admin.cgi?sid=" + n + "&mode=viewrip", "Reserve IP List") + bar +
                       navLink("index.html?sid=" + n, "Logout");
    return pageHead("Corvane Administrator", "&nbsp;Corvane " + pageName, extraHead) + kFullWidthTable +
           "<tr><td class=\"thr\" align=\"center\">" + links + "</td></tr></table><br>";
}

uniString::utf8 pageEnd() { return "</font></body></html>"; }

uniString::utf8 htmlReply(const uniString::utf8 &page)
{
    // The length is taken here, so whatever belongs to the page, scripts included, must be
    // appended before this call.
    return "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length: " + stringUtil::tos(page.size()) +
           "\r\n\r\n" + page;
}

uniString::utf8 timeString(time_t seconds)
{
    // The test also keeps a negative span from turning into a huge unsigned number in the cast.
    if (seconds <= 0) return text();
    return publicPages::timeString(static_cast<size_t>(seconds));
}

} // namespace adminPages
