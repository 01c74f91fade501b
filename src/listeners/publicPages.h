#pragma once
// The public pages the HTTP front door answers itself: robots text, icon,
// style sheet, the HTML status, summary and song-history pages, the current
// and next title, the next-songs and stats XML documents, the cross-domain
// policy file, the home redirect and the PLS and M3U playlists. Each
// operation returns the complete answer (header and body) for the front
// door to send and close.
//
// No state of its own apart from the file cache (publicPageCache). The
// operations taking a stream id read the stream registry and the
// statistics, which lock themselves; the forms taking a streamSnapshot and
// a config only format, so they can be checked without a running stream.
// Any network thread may call any of them.
//
// Every text a source or the directory supplied is XML-escaped where it
// lands in HTML or XML, and becomes a link only when it is an http:// or
// https:// address (irc:// for the IRC field).

#include <cstddef>
#include <vector>

#include "config/config.h"
#include "core/streamDetails.h"
#include "listeners/frontDoorRoutes.h"
#include "runtime/uniString.h"

class publicPages {
public:
    // What the pages read of one stream, taken at one moment.
    struct streamSnapshot {
        bool m_sourceConnected = false;
        bool m_listed = false; // listed with the directory
        streamDetails m_details;
        size_t m_current = 0;
        size_t m_averageTime = 0; // seconds
        size_t m_peak = 0;
        size_t m_unique = 0;
        size_t m_connects = 0;
    };
    // Zeros, empty texts and no source for an id without an active stream
    // (0 or negative ids included).
    static streamSnapshot snapshot(int sid);

    // One playlist entry: where the stream is and what it is called.
    struct playlistEntry {
        uniString::utf8 m_host;
        int m_port = 0;
        uniString::utf8 m_streamPath;
        uniString::utf8 m_name;
        uniString::utf8 m_contentType;
    };

    // The answer for a page the front door routed.
    static uniString::utf8 answer(const frontDoorRoutes::pageRequest &request);

    static uniString::utf8 robots();
    static uniString::utf8 icon();
    static uniString::utf8 styleSheet();
    // The `flashpolicyfile` file, read afresh for every request.
    static uniString::utf8 page_crossdomain(int sid);
    static uniString::utf8 page_crossdomain(const config &options);

    static uniString::utf8 page_index(int sid);
    static uniString::utf8 page_index(int sid, const streamSnapshot &stream, const config &options);
    // Every active stream that has a source, in the registry's order.
    static uniString::utf8 page_summary();
    static uniString::utf8 page_summary(const std::vector<size_t> &streamIds);
    static uniString::utf8 page_played(int sid);
    static uniString::utf8 page_played(int sid, const streamSnapshot &stream);
    // 302 to the stream's URL; to the product's site when the stream has
    // none, or one that is not a plain http:// or https:// address.
    static uniString::utf8 page_home(int sid);
    static uniString::utf8 page_home(const streamSnapshot &stream);

    // mode 0: current title; mode 1: next title.
    static uniString::utf8 page_currentsong(int sid, int mode);
    static uniString::utf8 page_currentsong(const streamSnapshot &stream, int mode);
    static uniString::utf8 page_nextsongs(int sid);
    static uniString::utf8 page_nextsongs(const streamSnapshot &stream);
    static uniString::utf8 page_stats(int sid, const uniString::utf8 &streamPath);
    static uniString::utf8 page_stats(const streamSnapshot &stream, const uniString::utf8 &streamPath,
                                      const config &options);

    // requestHost: the request's "host" header without its port.
    static playlistEntry playlistEntryFor(int sid, const uniString::utf8 &streamPath,
                                          const uniString::utf8 &requestHost);
    static uniString::utf8 playlist_pls(const playlistEntry &entry);
    static uniString::utf8 playlist_m3u(const playlistEntry &entry);
    // The public host, or the request's host when the public one is only a
    // local or wildcard address.
    static uniString::utf8 playlistHost(const uniString::utf8 &publicHost, const uniString::utf8 &requestHost);

    // "1 days 0 hours 0 minutes 0 seconds " style; empty for 0.
    static uniString::utf8 timeString(size_t seconds);

    // Listener limit shown on the pages: the stream's own when it has one
    // below `maxuser`, else `maxuser`.
    static size_t maxListeners(const streamDetails &details, const config &options);

    // Addresses of the product's web site and of the messenger's contact
    // page.
    static const char kProductSite[];
    static const char kKwepContactPage[];
};
