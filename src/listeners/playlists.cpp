// The PLS and M3U playlists of a stream.

#include "listeners/publicPages.h"

#include "core/serverGlobals.h"
#include "core/streamData.h"
#include "runtime/stringUtil.h"

namespace {

typedef uniString::utf8 text;

// Both formats are line based: a line break (or any other control byte) in
// a station name or host must not start an entry of its own.
text playlistText(const text &value)
{
    text clean = value;
    // Each control byte becomes a blank, so "A\nB" turns into "A B" and the words stay apart.
    for (auto &c : clean)
        if (c < 0x20 || c == 0x7F) c = ' ';
    return clean;
}

text streamAddress(const publicPages::playlistEntry &entry)
{
    return "http://" + playlistText(entry.m_host) + ":" + stringUtil::tos(entry.m_port) +
           playlistText(entry.m_streamPath);
}

} // namespace

uniString::utf8 publicPages::playlistHost(const uniString::utf8 &publicHost, const uniString::utf8 &requestHost)
{
    // These addresses mean nothing to a player on another machine, so the host it used for its
    // request takes their place. Without a request host the configured one stays.
    const bool localOnly = publicHost == "0.0.0.0" || publicHost == "127.0.0.1" || publicHost == "127.0.1.1";
    return localOnly && !requestHost.empty() ? requestHost : publicHost;
}

publicPages::playlistEntry publicPages::playlistEntryFor(int sid, const uniString::utf8 &streamPath,
                                                         const uniString::utf8 &requestHost)
{
    playlistEntry entry;
    entry.m_host = playlistHost(gPublicHost, requestHost);
    entry.m_port = gPublicPort;
    entry.m_streamPath = streamPath;
    // Zero or a negative id names no stream, so name and content type keep their defaults. The
    // test also has to precede the cast, which would turn -1 into a huge id.
    if (sid > 0) {
        const size_t id = static_cast<size_t>(sid);
        bool sourceConnected = false, listed = false;
        streamDetails details;
        // The two flags are filled but not looked at: the entry is built whether or not a source
        // is connected.
        streamData::getStreamInfo(id, sourceConnected, listed, details);
        entry.m_name = details.m_name;
        entry.m_contentType = streamData::getContentType(id);
    }
    return entry;
}

uniString::utf8 publicPages::playlist_pls(const playlistEntry &entry)
{
    text answer = "HTTP/1.1 200 OK\r\nContent-Type:audio/x-scpls\r\nConnection:close\r\n\r\n"
                  "[playlist]\nNumberOfEntries=1\nFile1=" +
                  streamAddress(entry);
    // The suffix goes straight onto the File1 address, before its line break, and this form ends
    // there without title, length or version.
    if (entry.m_contentType == "video/pkf") return answer + ";stream.pkf\n";
    return answer + "\nTitle1=" + playlistText(entry.m_name) + "\nLength1=-1\nVersion=2\n";
}

uniString::utf8 publicPages::playlist_m3u(const playlistEntry &entry)
{
    // The -1 stands for an unknown duration, since a live stream has no end. With no
    // Content-Length, the close of the connection marks the end of the body.
    return "HTTP/1.1 200 OK\r\nContent-Type:audio/x-mpegurl\r\nConnection:close\r\n\r\n#EXTM3U\n#EXTINF:-1," +
           playlistText(entry.m_name) + "\n" + streamAddress(entry) + "\n";
}
