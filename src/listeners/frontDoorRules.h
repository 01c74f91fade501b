#pragma once
// The decisions of the HTTP front door as plain functions, so that they can
// be reasoned about (and tested) without a socket: how one header line
// changes the request, which stream a request names, whether the client may
// be served, and which answer or handler the request gets.
//
// No state of their own. The access lists and the configuration lock
// themselves; any thread may call these functions.

#include <cstddef>
#include <string>

#include "config/banList.h"
#include "config/config.h"
#include "config/ripList.h"
#include "listeners/httpRequestInfo.h"
#include "runtime/uniString.h"

namespace frontDoorRules {

// ---- reading the header lines

// Where the reading of a request stands: a GET, the headers of a POST, or
// a POST whose one body line is due next.
enum postState { kGet = 0, kPostHeaders = 1, kPostBody = 2 };

enum class headerStep {
    readMore, // read another line
    complete  // the request is read; decide what to do with it
};

// Applies one line as read (line end included) to the request. Throws
// std::runtime_error, prefixed, for a header line without a name (or,
// outside a POST, without a colon) and once `maxHeaderCount` distinct names
// are held and yet another line arrives.
headerStep takeHeaderLine(const uniString::utf8 &line, int &state, httpRequestInfo &request, size_t maxHeaderCount,
                          const uniString::utf8 &prefix);

// A header line or name as a log may quote it: an Authorization one (its
// text begins with "authorization", in any letter case, and carries a
// login) as "authorization (hidden)", any other with the values of its
// "pass" parameters hidden (urlUtils::hidePasswords).
bool isAuthorizationText(const uniString::utf8 &text);
uniString::utf8 headerLineForLog(const uniString::utf8 &line);

// The size of a POST body announced by a "content-length" header of
// digits only, or -1 when there is none. A form post carries no line end
// after its body, so a body of known size is read by its size rather than
// up to a line end that never comes.
long long announcedBodyLength(const httpRequestInfo &request);

// ---- streams

// The stream a request's `sid` parameter names, as the pages and the access
// rules see it.
struct streamChoice {
    int m_streamId = 1;           // `sid`, or 1 when it is absent or 0
    bool m_noSid = true;          // `sid` was absent, 0 or negative
    uniString::utf8 m_streamPath; // "/stream/<id>/" or the stream's `streampath`
};
streamChoice chooseStream(const httpRequestInfo &request, const config::streamConfigs_t &configs);

// The stream a listener plays for this URL: the number after the first
// "/stream/" (1 when there is none), unless a configured `streampath` equals
// the URL or begins it followed by ";" or "/". May be 0 or negative (no such
// stream). Listeners choose their stream with this function too.
int listenerStreamId(const uniString::utf8 &url, const config::streamConfigs_t &configs);

// ---- routing

enum class page {
    robots, icon, styleSheet, index, summary, crossDomain, played, home,
    currentSong, nextSong, nextSongs, stats, pls, m3u
};

enum class action {
    refuse,       // the 403 answer, after logging m_logLine
    sendPage,     // a public page (m_page)
    admin,        // hand-over to the administration handler
    redirect,     // redirectResponse(m_redirectUrl)
    streamRequest // hand-over to m_listener, or closed without an answer
};

enum class listenerKind { none, icy, quavera };

struct route {
    action m_action = action::streamRequest;
    page m_page = page::index;
    uniString::utf8 m_redirectUrl;
};

// The path table and the redirects; `agentLower` is the lower-cased user
// agent. Pages apply only on a socket with the pages bit.
route routeFor(const uniString::utf8 &url, const uniString::utf8 &agentLower, int protocolMask, bool noSid,
               bool hideStats);

// Which listener serves a stream request on a socket with this mask.
listenerKind chooseListener(const uniString::utf8 &agentLower, int protocolMask);

// ---- access

struct accessVerdict {
    bool m_allowed = true;
    bool m_ripOnly = false; // the refusal came from a reserved-only rule
};

// The ban and reserved-address rule. The `sid` stream's lists (the global
// ones without a `sid`) are checked, and always the global ban list. For a
// stream request the stream the listener will play (`playedStream`, 0 or
// less when it names none) is held to its own lists and the global ban
// list as well, whatever `sid` says, so no query parameter reaches a stream
// past that stream's rules. An address reserved for a stream passes that
// stream's rules and the global ban list; one in the global reserved list
// passes the rules of the stream that plays as well.
accessVerdict checkAccess(const uniString::utf8 &address, const streamChoice &choice, int playedStream,
                          const config &options, banList &bans, ripList &reserved);

// Whether relays may take this stream (`streamallowrelay`, else
// `allowrelay`).
bool relayAllowed(int streamId, const config &options);

// ---- the whole decision

struct decision {
    action m_action = action::streamRequest;
    page m_page = page::index;
    uniString::utf8 m_redirectUrl;
    listenerKind m_listener = listenerKind::none;
    uniString::utf8 m_logLine;   // information line of a refusal
    streamChoice m_stream;
    int m_playedStream = 0;      // for stream requests: the listener's stream
    uniString::utf8 m_host;      // "host" header without its port
};

// Everything the front door does with a request whose headers are read.
decision decide(const httpRequestInfo &request, const uniString::utf8 &clientAddress, int protocolMask,
                const uniString::utf8 &logPrefix, config &options, banList &bans, ripList &reserved);

// ---- fixed answers

extern const char kForbiddenResponse[];
uniString::utf8 redirectResponse(const uniString::utf8 &url);

} // namespace frontDoorRules
