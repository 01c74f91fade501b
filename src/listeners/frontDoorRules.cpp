/*
 * Decides what happens to an HTTP request, without doing any network work itself. takeHeaderLine
 * is called once per line and fills the request, carrying its progress in the caller's state
 * variable. decide then takes the complete request, finds the stream and the route, and lets the
 * address lists, the relay setting and the user agent turn it down before the route counts.
 * Per-stream relay and rip-only settings override the global ones, and list id 0 stands for the
 * global lists.
 */
#include "listeners/frontDoorRules.h"

#include <stdexcept>

#include "core/protocolMask.h"
#include "core/serverGlobals.h"
#include "runtime/stringUtil.h"
#include "runtime/urlUtils.h"

namespace frontDoorRules {

namespace {

bool contains(const uniString::utf8 &text, const char *part)
{
    return text.find(uniString::utf8(part)) != uniString::utf8::npos;
}

bool beginsWith(const uniString::utf8 &text, const uniString::utf8 &head)
{
    return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

bool isBareLineEnd(const uniString::utf8 &line) { return line == "\n" || line == "\r" || line == "\r\n"; }

[[noreturn]] void badHeader(const uniString::utf8 &prefix, const uniString::utf8 &line)
{
    throw std::runtime_error(
        (prefix + " connection rejected. Bad HTTP header string [" + headerLineForLog(line) + "]").toStdString());
}

// Stream ids below 1 name no stream: their per-stream settings are the
// global ones.
size_t settingsId(int streamId) { return streamId > 0 ? static_cast<size_t>(streamId) : 0; }

// A setting made for the stream wins even when it is false; the global one applies only where the
// stream has none.
bool ripOnlyFor(int streamId, const config &options)
{
    const size_t id = settingsId(streamId);
    if (id != 0 && options.streamRipOnlyIsSet(id)) return options.streamRipOnly(id);
    return options.ripOnly();
}

// The rule of one list: reserved, or neither reserved-only nor banned.
bool listAdmits(bool reservedHere, bool ripOnly, bool bannedHere) { return reservedHere || (!ripOnly && !bannedHere); }

} // namespace

bool isAuthorizationText(const uniString::utf8 &text)
{
    static const uniString::utf8 kName("authorization");
    return beginsWith(stringUtil::toLower(stringUtil::stripWhitespace(text)), kName);
}

uniString::utf8 headerLineForLog(const uniString::utf8 &line)
{
    if (isAuthorizationText(line)) return "authorization (hidden)";
    return urlUtils::hidePasswords(line.toStdString());
}

// In state kGet the empty line completes the request. In kPostHeaders a bare line end only
// switches state to kPostBody, and the line after it is taken as the body and completes the
// request.
headerStep takeHeaderLine(const uniString::utf8 &rawLine, int &state, httpRequestInfo &request, size_t maxHeaderCount,
                          const uniString::utf8 &prefix)
{
    // Counted before the line is looked at, so the line that ends the
    // headers and a POST body line count too.
    if (request.m_headers.size() >= maxHeaderCount)
        throw std::runtime_error((prefix + " Max HTTP header lines exceeded").toStdString());

    uniString::utf8 line = rawLine;
    // In kPostHeaders a bare line end stays unstripped; stripped it would be empty and finish the
    // request before the body was read.
    if (state == kGet || (state == kPostHeaders && !isBareLineEnd(rawLine))) line = stringUtil::stripWhitespace(rawLine);

    if (line.empty()) return headerStep::complete;
    if (state == kPostHeaders && isBareLineEnd(line)) {
        state = kPostBody;
        return headerStep::readMore;
    }

    const uniString::utf8::size_type colon = line.find(':');
    // Only kGet rejects a missing colon; in kPostHeaders such a line is stored below as both name
    // and value.
    if (state == kGet && colon == uniString::utf8::npos) badHeader(prefix, line);

    if (state == kPostBody) {
        // Only the line end goes: blanks inside a form value are data.
        uniString::utf8 body = rawLine;
        while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
        request.m_body = body;
        return headerStep::complete;
    }

    uniString::utf8 name, value;
    if (colon == uniString::utf8::npos) {
        name = line;
        value = line;
    } else {
        name = stringUtil::stripWhitespace(line.substr(0, colon));
        value = stringUtil::stripWhitespace(line.substr(colon + 1));
    }
    if (name.empty()) badHeader(prefix, line);
    // Names are stored in lower case, as the lookups of "host" and "user-agent" in decide expect.
    // A repeated header replaces the earlier one and does not add to the count checked at the top.
    request.m_headers[stringUtil::toLower(name)] = value;
    return headerStep::readMore;
}

long long announcedBodyLength(const httpRequestInfo &request)
{
    const auto it = request.m_headers.find("content-length");
    // At most 18 digits are accepted, so length stays below 10^18 and cannot overflow a long long.
    // Missing, empty and longer values give -1, as does a sign or blank in the loop below.
    if (it == request.m_headers.end() || it->second.empty() || it->second.size() > 18) return -1;
    long long length = 0;
    for (const unsigned char c : it->second) {
        if (c < '0' || c > '9') return -1;
        length = length * 10 + (c - '0');
    }
    return length;
}

streamChoice chooseStream(const httpRequestInfo &request, const config::streamConfigs_t &configs)
{
    streamChoice choice;
    const int sid = stringUtil::atoi(stringUtil::mapGet(request.m_queryParams, "sid", ""));
    // A sid of 0 falls back to stream 1, but m_noSid records that none was chosen. A negative sid
    // keeps its value, also counts as no sid and skips the configuration lookup: -2 gives the path
    // "/stream/-2/".
    choice.m_streamId = sid == 0 ? 1 : sid;
    choice.m_noSid = sid <= 0;
    choice.m_streamPath = "/stream/" + stringUtil::tos(choice.m_streamId) + "/";
    if (choice.m_streamId > 0) {
        const auto it = configs.find(static_cast<size_t>(choice.m_streamId));
        if (it != configs.end() && !it->second.m_urlPath.empty()) {
            choice.m_streamPath = it->second.m_urlPath;
            if (choice.m_streamPath[0] != '/') choice.m_streamPath = "/" + choice.m_streamPath;
        }
    }
    return choice;
}

// Starts from stream 1, takes the number after "/stream/" if that text is there, and lets the
// first configured path that matches override both.
int listenerStreamId(const uniString::utf8 &url, const config::streamConfigs_t &configs)
{
    int streamId = 1;
    const uniString::utf8 marker("/stream/");
    const uniString::utf8::size_type at = url.find(marker);
    if (at != uniString::utf8::npos) streamId = stringUtil::atoi(url.substr(at + marker.size()));

    for (const auto &entry : configs) {
        const uniString::utf8 &path = entry.second.m_urlPath;
        bool matches = path == url;
        // The character after the path must be ';' or '/': with path "/live", "/live;" and
        // "/live/a" match but "/lively" does not. The size test keeps the index in range.
        if (!matches && !path.empty() && url.size() > path.size() && beginsWith(url, path))
            matches = url[path.size()] == ';' || url[path.size()] == '/';
        if (matches) return static_cast<int>(entry.first);
    }
    return streamId;
}

// Tries the fixed pages first, if the mask allows pages, then "/", then stream status links;
// whatever is left is taken as a request for a stream.
route routeFor(const uniString::utf8 &url, const uniString::utf8 &agentLower, int protocolMask, bool noSid,
               bool hideStats)
{
    struct pageEntry {
        const char *path;
        action what;
        page answer;
        bool summaryWithoutSid;
    };
    static const pageEntry table[] = {
        {"/robots.txt", action::sendPage, page::robots, false},
        {"/favicon.ico", action::sendPage, page::icon, false},
        {"/index.css", action::sendPage, page::styleSheet, false},
        {"/index.html", action::sendPage, page::index, true},
        {"/crossdomain.xml", action::sendPage, page::crossDomain, false},
        {"/played.html", action::sendPage, page::played, true},
        {"/played", action::sendPage, page::played, true},
        {"/home.html", action::sendPage, page::home, true},
        {"/home", action::sendPage, page::home, true},
        {"/currentsong", action::sendPage, page::currentSong, true},
        {"/nextsong", action::sendPage, page::nextSong, true},
        {"/nextsongs", action::sendPage, page::nextSongs, true},
        {"/stats", action::sendPage, page::stats, true},
        {"/admin.cgi", action::admin, page::index, false},
        {"/listen.pls", action::sendPage, page::pls, false},
        {"/listen", action::sendPage, page::pls, false},
        {"/listen.m3u", action::sendPage, page::m3u, false},
    };

    route result;
    if (protocolMask & protocolMask::kPages) {
        for (const pageEntry &entry : table) {
            if (url != entry.path) continue;
            result.m_action = entry.what;
            result.m_page = entry.answer;
            // The marked pages give way to the summary when no sid was sent; stats does so even
            // with a sid when hideStats is set.
            const bool toSummary = entry.summaryWithoutSid && (noSid || (entry.answer == page::stats && hideStats));
            if (toSummary) result.m_page = page::summary;
            return result;
        }
    }

    if (url == "/") {
        result.m_action = action::redirect;
        result.m_redirectUrl = "/index.html";
        return result;
    }

    // "/stream/2" is the status page of stream 2; "/stream/2/" plays it.
    if (contains(url, "/stream/")) {
        const uniString::utf8 rest = url.substr(8);
        const int number = stringUtil::atoi(rest);
        // The two metadata pullers are let through to the stream itself, and a number of 0 also
        // ends as a stream request.
        if (rest.find('/') == uniString::utf8::npos && number != 0 && agentLower != "quavera metadata puller" &&
            agentLower != "corvane metadata puller") {
            result.m_action = action::redirect;
            result.m_redirectUrl = "/index.html?sid=" + stringUtil::tos(number);
            return result;
        }
    }

    result.m_action = action::streamRequest;
    return result;
}

// The order matters: "vn_dore2" needs only the Quavera bit, while "quavera/2.1" gets that listener
// only when both bits are set. Without the ICY bit, other agents get none.
listenerKind chooseListener(const uniString::utf8 &agentLower, int protocolMask)
{
    if (contains(agentLower, "vn_dore2") && (protocolMask & protocolMask::kQuavListener)) return listenerKind::quavera;
    if (!(protocolMask & protocolMask::kIcyListener)) return listenerKind::none;
    if (!(protocolMask & protocolMask::kQuavListener)) return listenerKind::icy;
    return contains(agentLower, "quavera/2.1") ? listenerKind::quavera : listenerKind::icy;
}

accessVerdict checkAccess(const uniString::utf8 &address, const streamChoice &choice, int playedStream,
                          const config &options, banList &bans, ripList &reserved)
{
    accessVerdict verdict;
    const bool globallyReserved = reserved.find(address, 0);
    const bool globallyBanned = bans.isBanned(address, 0);

    // The rule of the `sid` stream, or of the global lists without a `sid`.
    const size_t listId = choice.m_noSid ? 0 : settingsId(choice.m_streamId);
    const bool ripOnly = ripOnlyFor(choice.m_streamId, options);
    if (!listAdmits(reserved.find(address, listId), ripOnly, bans.isBanned(address, listId))) {
        verdict.m_allowed = false;
        verdict.m_ripOnly = ripOnly;
        return verdict;
    }

    // The global ban list holds for every stream.
    const auto globalBanPasses = [&](size_t streamList) {
        return !globallyBanned || globallyReserved || reserved.find(address, streamList);
    };
    // List 0 was itself judged just above, so only a stream's own list needs this extra test.
    if (listId != 0 && !globalBanPasses(listId)) {
        verdict.m_allowed = false;
        return verdict;
    }

    // The stream that will actually be played answers to its own lists.
    if (playedStream > 0 && static_cast<size_t>(playedStream) != listId) {
        const size_t played = static_cast<size_t>(playedStream);
        const bool playedRipOnly = ripOnlyFor(playedStream, options);
        // A reservation on list 0 is asked for here as well as one on the played stream's list.
        // Without a sid, list 0 is judged first and then, for a played stream 3, list 3.
        const bool playedReserved = globallyReserved || reserved.find(address, played);
        if (!listAdmits(playedReserved, playedRipOnly, bans.isBanned(address, played))) {
            verdict.m_allowed = false;
            verdict.m_ripOnly = playedRipOnly;
            return verdict;
        }
        if (!globalBanPasses(played)) verdict.m_allowed = false;
    }
    return verdict;
}

bool relayAllowed(int streamId, const config &options)
{
    const size_t id = settingsId(streamId);
    if (id != 0 && options.streamAllowRelayIsSet(id)) return options.streamAllowRelay(id);
    return options.allowRelay();
}

// Refusals come in a fixed order, address lists, relay, user agent, and each returns at once with
// its log line, so the first that applies is the one reported. Page and redirect fields are filled
// only when none applied.
decision decide(const httpRequestInfo &request, const uniString::utf8 &clientAddress, int protocolMask,
                const uniString::utf8 &logPrefix, config &options, banList &bans, ripList &reserved)
{
    decision d;
    const uniString::utf8 host = stringUtil::mapGet(request.m_headers, "host", "");
    // With no colon find gives npos and the whole text is kept; "localhost:8000" becomes
    // "localhost".
    d.m_host = host.substr(0, host.find(':'));

    // One local copy serves both lookups, so the sid stream and the played stream are taken from
    // the same configuration.
    const config::streamConfigs_t configs = options.getStreamConfigs();
    d.m_stream = chooseStream(request, configs);
    const uniString::utf8 agentLower = stringUtil::toLower(stringUtil::mapGet(request.m_headers, "user-agent", ""));
    const route r = routeFor(request.m_url, agentLower, protocolMask, d.m_stream.m_noSid, options.hideStats());
    // Set before the access check, which must know the stream to be played to consult that
    // stream's lists.
    if (r.m_action == action::streamRequest) d.m_playedStream = listenerStreamId(request.m_url, configs);

    const accessVerdict access =
        checkAccess(clientAddress, d.m_stream, d.m_playedStream, options, bans, reserved);
    if (!access.m_allowed) {
        d.m_action = action::refuse;
        d.m_logLine = "[" + clientAddress +
                      (access.m_ripOnly ? "] IP not in rip list. Disconnecting" : "] IP in ban list. Disconnecting");
        return d;
    }

    // A relay is held to the setting of the stream it would take as well
    // as to that of the `sid` stream.
    const bool relayOk = relayAllowed(d.m_stream.m_streamId, options) &&
                         (d.m_playedStream <= 0 || relayAllowed(d.m_playedStream, options));
    if (isRelayUserAgent(agentLower) && !relayOk) {
        d.m_action = action::refuse;
        d.m_logLine = logPrefix + " Relay not allowed";
        return d;
    }

    // The letters may stand anywhere in the agent, and the refusal holds for pages and
    // administration as well as streams.
    if (contains(agentLower, "rip") || contains(agentLower, "copy")) {
        d.m_action = action::refuse;
        d.m_logLine = logPrefix + " Stream savers not allowed";
        return d;
    }

    d.m_action = r.m_action;
    d.m_page = r.m_page;
    d.m_redirectUrl = r.m_redirectUrl;
    if (d.m_action == action::streamRequest) d.m_listener = chooseListener(agentLower, protocolMask);
    return d;
}

const char kForbiddenResponse[] = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";

// No content length is sent, so closing the connection, as announced in the header, marks the end
// of the body.
uniString::utf8 redirectResponse(const uniString::utf8 &url)
{
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:" + url +
           "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + url +
           "\">HERE</a> for redirect.</body></html>";
}

} // namespace frontDoorRules
