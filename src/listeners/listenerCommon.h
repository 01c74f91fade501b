#pragma once
// Small pieces both HTTP listeners need: header values made safe to put on a
// response line, the title-block text cut to what one length byte can say,
// the title extractor of the access log, and the stream's intro and backup
// audio handed out as shared snapshots so that a thousand listeners of one
// stream hold one copy between them.
//
// Any network thread may call these; they lock nothing of their own.
// A snapshot is a shared pointer that outlives a replacement of the audio
// and the stream itself: the listener lets go of it when it is done.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/runnable.h"
#include "core/specialFileData.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

namespace listenerCommon {

// The value without control bytes (CR, LF, NUL and the rest): texts a
// source or the station directory chose (station name, genre, URL, content
// type) must not be able to end a header line early, add lines of their
// own, or carry control bytes into a page.
uniString::utf8 headerValue(const uniString::utf8 &value);

// The longest text a title block can carry: 255 sixteen-byte units, with at
// least one zero byte after the text.
constexpr size_t kMaxTitleBlockText = 255 * 16 - 1;

// The text unchanged when it fits a title block; otherwise cut at a UTF-8
// character boundary so that it does, keeping a closing "';" when the text
// ended with one, so the player still reads a well-formed title.
uniString::utf8 fitTitleText(const uniString::utf8 &text);

// One whole title block for the text: the length byte N, the text and zero
// bytes up to 1 + 16 N bytes; the single byte 0 for an empty text.
std::vector<uint8_t> titleBlock(const uniString::utf8 &text);

// The text between the first "itle='" and the next "';" after it; empty
// when either is missing.
uniString::utf8 extractTitle(const uniString::utf8 &metadata);

// True for a redirect target that can go on a Location line and into an
// attribute as it is: not empty, no control bytes, no quotes, no blanks.
bool isSafeRedirectUrl(const uniString::utf8 &url);

typedef std::shared_ptr<const std::vector<uint8_t>> snapshot_t;

// The holder's audio as a shared, read-only snapshot; null when it is
// empty. Listeners that load it after the source replaced the audio get
// the new bytes.
snapshot_t icySnapshot(specialFileData &holder);
snapshot_t quavSnapshot(specialFileData &holder);

// How long a listener of the stream may stay, in seconds (0: no limit):
// the stream's own setting when it has one, else the global one.
uint64_t listenerTimeLimitSeconds(size_t streamId);

// One listener's two time limits (listenerTimeLimitSeconds and the stream's
// autodumpsourcetime), read from the options at most once a second. The
// options' shared lock would otherwise be taken several times per write by
// every listener of every thread; a reload still reaches each listener
// within a second. Owned and used by one listener, on its thread.
class timeLimits {
public:
    uint64_t listenerSeconds(size_t streamId);
    // 0 or less: no limit.
    int sendSeconds(size_t streamId);

private:
    void refresh(size_t streamId);

    time_t m_readAt = 0;
    size_t m_streamId = 0;
    bool m_read = false;
    uint64_t m_listenerSeconds = 0;
    int m_sendSeconds = 0;
};

// Waits for the socket to take more data, for at most what is left of the
// send time limit (seconds; 0 or less: none) counted from the last data that
// went out.
runnable::timeSliceResult waitWritable(socketOps::tSOCKET socket, time_t lastActivity, int sendLimitSeconds);

} // namespace listenerCommon
