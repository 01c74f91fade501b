#pragma once
// The read-only views of the administration interface: the summary of all
// streams, the listeners-and-status page of one stream, the XML views, the
// album-art reply, and the page parts that the stream pages share (the ban
// list, reserved list and log pages of the admin handler use them too).
//
// Each view returns the complete response text (status line, headers and
// body); the admin handler sends it and closes the connection. They are
// called on the handler's network thread and read shared data only through
// the services, which copy it under their own locks; any stream reference a
// view takes is released before it returns.
//
// Every view comes in two forms: the mode_* form gathers its data and calls
// the formatting form, which only formats the copies it is given (and can be
// checked without a running stream). Every text that a source, a listener or
// the directory supplied is escaped where it lands, and becomes a link only
// when it is an http:// or https:// address (irc:// for the IRC field).

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "config/config.h"
#include "core/stats.h"
#include "core/streamDetails.h"
#include "runtime/uniString.h"

namespace adminPages {

// What the stream views read of one stream, copied at one moment.
struct streamView {
    bool m_active = false; // the registry holds the stream
    bool m_sourceConnected = false;
    bool m_listed = false; // listed with the directory
    streamDetails m_details;
    size_t m_current = 0;
    size_t m_averageTime = 0; // seconds
    size_t m_peak = 0;
    size_t m_unique = 0;
    size_t m_connects = 0;
    std::vector<stats::clientData> m_clients;
    bool m_introFromSource = false;
    bool m_backupFromSource = false;
    bool m_streamArt = false;  // stream artwork present
    bool m_playingArt = false; // now-playing artwork present
    bool m_relaying = false;
    // The checked inside of the current 0x3902 <metadata> element; empty
    // when there is none.
    uniString::utf8 m_songMetadata;
};
// Zeros, empty texts and no source for an id without an active stream.
streamView gatherStream(size_t sid);

// One line of the summary page.
struct summaryEntry {
    size_t m_id = 0;
    size_t m_current = 0;
    size_t m_unique = 0;
    uniString::utf8 m_authHash;
};

// Summary of all streams (no-stream request).
uniString::utf8 mode_summary(bool refresh);
uniString::utf8 summaryPage(bool refresh, const std::vector<summaryEntry> &streams, const config &options);

// Listeners and status of stream `sid`.
uniString::utf8 mode_status(size_t sid, bool refresh);
uniString::utf8 statusPage(size_t sid, bool refresh, const streamView &stream, const config &options, time_t now);

// The XML view of every stream's configuration record.
const int kStreamConfigsPage = 6;

// XML views; `page` is taken as sent (clamped by the view). The options are
// not const because the configuration view reads the stream records under
// the configuration lock.
uniString::utf8 mode_viewxml(size_t sid, int page, int iponly);
uniString::utf8 viewXml(size_t sid, int page, int iponly, const streamView &stream, config &options, time_t now);

// The stream artwork, or with `playing` the now-playing artwork.
uniString::utf8 mode_art(size_t sid, bool playing);
// The reply for image bytes with their type index (0 jpeg, 1 png, 2 bmp,
// 3 gif; any other index sends no type line); empty bytes give the empty
// reply.
uniString::utf8 artReply(const std::vector<uint8_t> &image, int typeIndex);

// The inside of the first <metadata> element of framed 0x3902 messages,
// trimmed; empty when there is none or it is no well-formed XML (so it can
// go into another document unescaped).
uniString::utf8 songMetadataFromMessages(const std::vector<uint8_t> &framedMessages);

// The listener id as the pages show it and the kick action reads it back:
// "0x" and lower-case hexadecimal digits.
uniString::utf8 kickIdText(uintptr_t id);

// "<html><head>" with the meta block, `title` and `extraHead` (a refresh
// meta, say), the style sheet link, the body start and the header table with
// `logo` and the version line.
uniString::utf8 pageHead(const uniString::utf8 &title, const uniString::utf8 &logo,
                         const uniString::utf8 &extraHead = uniString::utf8());
// "<html><head>" up to and including the navigation row of a stream page
// (status, ban list, reserved list, log view) titled with `pageName`.
// `extraHead` goes into the head element (for example a refresh meta).
uniString::utf8 streamPageHeader(size_t sid, const uniString::utf8 &pageName,
                                 const uniString::utf8 &extraHead = uniString::utf8());
// What closes every page: "</font></body></html>".
uniString::utf8 pageEnd();
// "HTTP/1.1 200 OK" with the HTML type and length, then the page.
uniString::utf8 htmlReply(const uniString::utf8 &page);
// Days, hours, minutes and seconds, each with a blank after it; the empty
// text for 0 (and for a negative span).
uniString::utf8 timeString(time_t seconds);

} // namespace adminPages
