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

#include <cstddef>
#include <ctime>

#include "runtime/uniString.h"

namespace adminPages {

// Summary of all streams (no-stream request).
uniString::utf8 mode_summary(bool refresh);
// Listeners and status of stream `sid`.
uniString::utf8 mode_status(size_t sid, bool refresh);
// XML views; `page` is taken as sent (clamped by the view).
uniString::utf8 mode_viewxml(size_t sid, int page, int iponly);
// The stream artwork, or with `playing` the now-playing artwork.
uniString::utf8 mode_art(size_t sid, bool playing);

// "<html><head>" up to and including the navigation row of a stream page
// (status, ban list, reserved list, log view) titled with `pageName`.
// `extraHead` goes into the head element (for example a refresh meta).
uniString::utf8 streamPageHeader(size_t sid, const uniString::utf8 &pageName,
                                 const uniString::utf8 &extraHead = uniString::utf8());
// What closes every page: "</font></body></html>".
uniString::utf8 pageEnd();
// Days, hours, minutes and seconds, each with a blank after it; the empty
// text for 0.
uniString::utf8 timeString(time_t seconds);

} // namespace adminPages
