#pragma once
// One player (or relaying server) of one stream as framed Quavera messages
// over HTTP: the "HTTP/1.1 200 OK" header with the stream's Quavera-*
// properties, then the cached metadata in force at the start position, the
// cached album art (2.1 form), the intro once, and the stream's Quavera ring
// from the start position on, with the backup in a loop while the stream has
// no source. The 2.1 form reads the 2.1 ring (0x3902 metadata); the 2.0 form
// the 2.0 ring (0x3901 metadata, no album art).
//
// The attach, the refusals, the limits, the access log and the send steps
// are listenerBase's, as are its thread and lock rules and what it
// releases. Ring messages go out as whole, checked frames through m_cursor,
// as many at a time as gathered; the intro and backup are shared snapshots.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/peerName.h"
#include "listeners/httpRequestInfo.h"
#include "listeners/listenerBase.h"
#include "listeners/quavRingCursor.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

class protocol_corvane2Client final : public listenerBase {
public:
    // Takes over the front door's connection; performs no I/O. protocol20
    // selects the 2.0 form, which nothing in the server asks for today.
    protocol_corvane2Client(connection &&conn, const httpRequestInfo &request, bool protocol20 = false);
    ~protocol_corvane2Client() override;

    uniString::utf8 name() const override { return "protocol_corvane2Client"; }

    // What the 200 header says about the stream.
    struct headerFields {
        bool m_public = false;
        size_t m_streamId = 1;
        int m_avgBitrate = 0; // bit/s
        int m_maxBitrate = 0; // bit/s
        uniString::utf8 m_name;
        uniString::utf8 m_genre;
        uniString::utf8 m_url;
        uint64_t m_maxPayload = 0;
        int m_classType = 0;
    };
    // The 200 header of the form, filled from its template; the texts lose
    // any CR, LF and NUL on the way.
    static uniString::utf8 responseHeader(bool protocol20, const headerFields &fields);
    // The title of the access log for the metadata messages of one song: the
    // payloads past their fragment headers joined and read as XML; empty when
    // there is none or it does not parse.
    static uniString::utf8 titleOfMetadata(const std::vector<uint8_t> &messages, bool protocol20);

private:
    // In wire order, after the shared attach and header send.
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendCachedMetadata();
    timeSliceResult state_SendCachedStreamAlbumArt();
    timeSliceResult state_SendCachedPlayingAlbumArt();
    timeSliceResult state_SendIntroData();
    timeSliceResult state_SendStreamData();
    timeSliceResult state_SendBackupData();

    bool pvt_debugOn() const override;
    uniString::utf8 pvt_unavailableAnswer() const override;
    uniString::utf8 pvt_fullAnswer() const override;
    timeSliceResult pvt_admitted() override;
    uniString::utf8 pvt_accessLogTitle() const override { return titleOfMetadata(m_songMetadata, m_protocol20); }

    // m_sendData is sent next, in `state` (which flushes it first).
    timeSliceResult pvt_sendCachedIn(state_t state);
    // The playing song's album art next when the stream has one.
    timeSliceResult pvt_sendPlayingAlbumArt();
    // The album art in m_sendData next, in `state`.
    timeSliceResult pvt_sendAlbumArt(const char *debugLine, int mimeType, state_t state);
    // After the cached data: the intro when there is one, else the ring.
    timeSliceResult pvt_startIntroOrStream();
    // The song in progress ended with the stream's metadata left behind
    // (for the intro or the backup): its access-log line goes out.
    void pvt_endSong();
    uint64_t pvt_resetReadPtr();
    std::vector<uint8_t> pvt_cachedMetadata(uint64_t position) const;
    // Shortens a piece of several frames to end where another song comes
    // in force.
    void pvt_cutAtSongChange(quavRingCursor::piece &piece);

    std::vector<uint8_t> m_songMetadata;
    bool m_protocol20;
    std::vector<uint8_t> m_sendData;
    quavRingCursor m_cursor; // the read position lives here, with the frame in progress
};
