#pragma once
// One player (or relaying server) of one stream as framed Quavera messages
// over HTTP: the "HTTP/1.1 200 OK" header with the stream's Quavera-*
// properties, then the cached metadata in force at the start position, the
// cached album art (2.1 form), the intro once, and the stream's Quavera ring
// from the start position on, with the backup in a loop while the stream has
// no source. The 2.1 form reads the 2.1 ring (0x3902 metadata); the 2.0 form
// the 2.0 ring (0x3901 metadata, no album art).
//
// Runs on one network thread, which owns and deletes it. Shared with other
// threads: m_signal (the stream's writer signals it through the waiter set
// of the ring this form reads; its own mutex guards it), the kicked flag
// of clientProtocol (set by the statistics) and m_clientHost (a peerName,
// which guards itself). Ring messages go out one whole,
// checked frame at a time through m_cursor; the intro and backup are shared
// snapshots.
//
// Releases: the socket is closed by the destructor; the stream reference
// taken in state_AttachToStream is given back by the destructor on every
// path (after leaving the statistics and the waiter set); the intro and
// backup snapshots are let go before the stream reference.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "core/peerName.h"
#include "core/runnable.h"
#include "listeners/clientProtocol.h"
#include "listeners/httpRequestInfo.h"
#include "listeners/listenerCommon.h"
#include "listeners/quavRingCursor.h"
#include "runtime/mutex.h"
#include "runtime/pipeDrivenSignal.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

class streamData;

class protocol_corvane2Client : public runnable, public clientProtocol {
public:
    // Takes over the connected socket; performs no I/O. protocol20 selects
    // the 2.0 form, which nothing in the server asks for today.
    protocol_corvane2Client(socketOps::tSOCKET s, const peerName &clientHost,
                            const uniString::utf8 &clientAddr, int clientPort, const httpRequestInfo &request,
                            bool protocol20 = false);
    ~protocol_corvane2Client() override;
    protocol_corvane2Client(const protocol_corvane2Client &) = delete;
    protocol_corvane2Client &operator=(const protocol_corvane2Client &) = delete;

    timeSliceResult timeSlice() override;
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
    typedef timeSliceResult (protocol_corvane2Client::*state_t)();

    // In wire order.
    timeSliceResult state_AttachToStream();
    timeSliceResult state_Send();
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendCachedMetadata();
    timeSliceResult state_SendCachedStreamAlbumArt();
    timeSliceResult state_SendCachedPlayingAlbumArt();
    timeSliceResult state_SendIntroData();
    timeSliceResult state_SendStreamData();
    timeSliceResult state_SendBackupData();
    timeSliceResult state_Close();

    // Shared steps.
    const char *pvt_formWord() const { return m_protocol20 ? " Quavera" : " Corvane 2"; }
    timeSliceResult pvt_sendThenClose(const uniString::utf8 &text);
    // Sends what is left of m_sendData; true once all of it went.
    bool pvt_sendCached(timeSliceResult &result);
    // After the cached data: the intro when there is one, else the ring.
    timeSliceResult pvt_startIntroOrStream();
    // One send from the listener's own copy (intro or backup), up to end.
    timeSliceResult pvt_sendFromCopy(const std::vector<uint8_t> &copy, size_t &offset, size_t end);
    void pvt_countSent(size_t sent);
    uint64_t pvt_resetReadPtr();
    streamData::ringBuffer pvt_ringInfo() const;
    std::vector<uint8_t> pvt_cachedMetadata(uint64_t position) const;
    void pvt_waitForData(uint64_t position);
    void pvt_logW3CEntry();
    uint64_t pvt_listenerTimeLimit() const;
    int pvt_sendTimeLimit() const;
    // Wait for the socket to become writable, until the inactivity limit.
    timeSliceResult pvt_waitWritable() const;
    void pvt_debug(const uniString::utf8 &text) const;

    pipeDrivenSignal<Zorvek_namespace::mutex> m_signal;
    socketOps::tSOCKET m_socket;
    peerName m_clientHost;
    uniString::utf8 m_clientAddr;
    int m_clientPort;
    uniString::utf8 m_logPrefix;
    const uint8_t *m_sendPointer = nullptr;
    size_t m_bytesLeft = 0;
    // Only this listener's thread touches it; the const getters fill it.
    mutable listenerCommon::timeLimits m_limits;
    time_t m_lastActivity;
    time_t m_connectTime;
    time_t m_intervalStart;
    uint64_t m_intervalBytes = 0;
    uint64_t m_totalBytes = 0;
    std::vector<uint8_t> m_songMetadata;
    uniString::utf8 m_redirectText;
    bool m_protocol20;
    httpRequestInfo m_request;
    uniString::utf8 m_userAgent;
    uniString::utf8 m_outBuffer;
    std::vector<uint8_t> m_sendData;
    size_t m_streamId = 1;
    quavRingCursor m_cursor; // m_readPos lives here, with the frame in progress
    uint64_t m_lagCount = 0; // times the ring overtook this listener
    bool m_inStats = false;
    listenerCommon::snapshot_t m_introData;
    size_t m_introOffset = 0;
    listenerCommon::snapshot_t m_backupData;
    size_t m_backupOffset = 0;
    state_t m_state;
    state_t m_nextState;
    streamData *m_stream = nullptr;
};
