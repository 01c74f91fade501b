/*
 * Dispatches a routed page request to the function that builds its complete HTTP answer, and holds
 * helpers the page builders share. Pages about one stream take its id from the request and read
 * its state through snapshot, while robots, icon and style sheet go to the process-wide cache with
 * the global options. The cross-domain policy bypasses that cache and reads its file per request.
 */
#include "listeners/publicPages.h"

#include <string>

#include "core/stats.h"
#include "core/streamData.h"
#include "listeners/publicPageCache.h"
#include "runtime/stringUtil.h"

const char publicPages::kProductSite[] = "http://www.corvaneradio.com/";
const char publicPages::kKwepContactPage[] = "http://www.kwep.com/people/contact.html?uin=";

publicPages::streamSnapshot publicPages::snapshot(int sid)
{
    streamSnapshot s;
    // Checked before the cast, since a negative id would turn into a huge unsigned one.
    if (sid <= 0) return s;
    const size_t id = static_cast<size_t>(sid);
    streamData::getStreamInfo(id, s.m_sourceConnected, s.m_listed, s.m_details);
    // getStats fills these two as well, but the pages do not show them, so they are dropped.
    size_t over300 = 0, newListeners = 0;
    stats::getStats(id, s.m_current, s.m_averageTime, over300, newListeners, s.m_peak, s.m_unique, s.m_connects,
                    false);
    return s;
}

uniString::utf8 publicPages::answer(const frontDoorRoutes::pageRequest &request)
{
    using frontDoorRules::page;
    const int sid = request.m_streamId;
    switch (request.m_page) {
    case page::robots: return robots();
    case page::icon: return icon();
    case page::styleSheet: return styleSheet();
    case page::index: return page_index(sid);
    case page::summary: return page_summary();
    case page::crossDomain: return page_crossdomain(sid);
    case page::played: return page_played(sid);
    case page::home: return page_home(sid);
    case page::currentSong: return page_currentsong(sid, 0);
    case page::nextSong: return page_currentsong(sid, 1);
    case page::nextSongs: return page_nextsongs(sid);
    case page::stats: return page_stats(sid, request.m_streamPath);
    case page::pls: return playlist_pls(playlistEntryFor(sid, request.m_streamPath, request.m_host));
    case page::m3u: return playlist_m3u(playlistEntryFor(sid, request.m_streamPath, request.m_host));
    }
    // Reached only when m_page matches no case. The switch has no default, which lets a compiler
    // warn when a new page value is left out.
    return page_summary();
}

uniString::utf8 publicPages::robots() { return publicPageCache::process().robots(gOptions); }

uniString::utf8 publicPages::icon() { return publicPageCache::process().icon(gOptions); }

uniString::utf8 publicPages::styleSheet() { return publicPageCache::process().styleSheet(gOptions); }

uniString::utf8 publicPages::page_crossdomain(int) { return page_crossdomain(gOptions); }

uniString::utf8 publicPages::page_crossdomain(const config &options)
{
    const std::string policy = publicPageCache::readPageFile(options.flashPolicyFile(), true);
    // Missing, empty and unreadable files look the same here and all give a 404 without a body.
    if (policy.empty()) return "HTTP/1.1 404 Not Found\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" + stringUtil::tos(policy.size()) +
           "\r\n\r\n" + policy;
}

uniString::utf8 publicPages::timeString(size_t seconds)
{
    // These are running totals, not remainders, so each step subtracts the larger unit: 90061
    // seconds give d=1, h=25, m=1501 and thus 1 days 1 hours 1 minutes 1 seconds. Once a unit is
    // written, the smaller ones follow even when zero, so 3600 gives 1 hours 0 minutes 0 seconds.
    const size_t d = seconds / 86400, h = seconds / 3600, m = seconds / 60;
    std::string out;
    if (d != 0) out += stringUtil::tos(d) + " days ";
    if (h - 24 * d != 0 || !out.empty()) out += stringUtil::tos(h - 24 * d) + " hours ";
    if (m - 60 * h != 0 || !out.empty()) out += stringUtil::tos(m - 60 * h) + " minutes ";
    if (seconds - 60 * m != 0 || !out.empty()) out += stringUtil::tos(seconds - 60 * m) + " seconds ";
    return out;
}

size_t publicPages::maxListeners(const streamDetails &details, const config &options)
{
    const size_t serverLimit = options.maxUser();
    // 0 means the stream sets no limit. With a server limit of 100, a stream limit of 50 gives 50
    // and one of 200 gives 100.
    if (details.m_maxUsers != 0 && details.m_maxUsers < serverLimit) return static_cast<size_t>(details.m_maxUsers);
    return serverLimit;
}
