#pragma once
// One player of one stream over the ICY protocol: the "ICY 200 OK" header
// lines, the stream's intro once, then the audio of the stream's ICY ring
// with a title block after every `metainterval` bytes when the player asked
// for titles, and the stream's backup audio in a loop while it has no source.
//
// Runs on one network thread, which owns and deletes it. Shared with other
// threads: m_signal (the stream's writer signals it through the ring's
// waiter set; its own mutex guards it), the kicked flag of clientProtocol
// (set by the statistics) and m_clientHost (a peerName, which guards
// itself). Audio is sent straight out of the ring; the intro and backup are
// shared snapshots; only the title block is our own.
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
#include "runtime/mutex.h"
#include "runtime/pipeDrivenSignal.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

class streamData;

class protocol_corvane1Client : public runnable, public clientProtocol {
public:
    // Takes over the connected socket; performs no I/O.
    protocol_corvane1Client(socketOps::tSOCKET s, const peerName &clientHost,
                            const uniString::utf8 &clientAddr, int clientPort, const httpRequestInfo &request);
    ~protocol_corvane1Client() override;
    protocol_corvane1Client(const protocol_corvane1Client &) = delete;
    protocol_corvane1Client &operator=(const protocol_corvane1Client &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_corvane1Client"; }

    // The refusal texts with the version in place, built once per process.
    static const uniString::utf8 &icyUnavailableText();
    static const uniString::utf8 &icyFullText();
    // The 302 answer for a backup server URL; empty when the URL cannot be
    // sent safely or the answer would not fit its 1023 bytes.
    static uniString::utf8 redirectText(const uniString::utf8 &url);

private:
    typedef timeSliceResult (protocol_corvane1Client::*state_t)();

    // In wire order.
    timeSliceResult state_AttachToStream();
    timeSliceResult state_Send();
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendIntroData();
    timeSliceResult state_SendStreamData();
    timeSliceResult state_SendBackupData();
    timeSliceResult state_Close();

    // Shared steps.
    size_t pvt_chooseStream() const;
    uniString::utf8 pvt_responseHeader();
    timeSliceResult pvt_sendThenClose(const uniString::utf8 &text);
    timeSliceResult pvt_sendTitleBlock(const uniString::utf8 &text, state_t after);
    // The audio that reaches the next title point, then that title, in one
    // send; the title is taken only when all of that audio went out.
    timeSliceResult pvt_sendAudioThenTitle(const uint8_t *audio, size_t length);
    // One non-blocking send of a piece; false when the socket was not ready.
    bool pvt_sendPiece(const uint8_t *data, size_t length, size_t &sent);
    // Audio bytes that may go before the next title point.
    size_t pvt_roomBeforeTitle(size_t length) const;
    void pvt_countSent(size_t sent);
    void pvt_resetReadPosition();
    void pvt_checkSendTimeout() const;
    void pvt_logAccess();
    uint64_t pvt_listenerTimeLimit() const;
    int pvt_sendTimeLimit() const;
    timeSliceResult pvt_waitWritable() const;
    // Registers for the next write of the ICY ring and waits for it.
    timeSliceResult pvt_waitForAudio();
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
    uniString::utf8 m_lastMetadata;
    uniString::utf8 m_redirectText;
    httpRequestInfo m_request;
    uniString::utf8 m_userAgent;
    uniString::utf8 m_outBuffer;
    std::vector<uint8_t> m_metadataBlock;
    size_t m_streamId = 1;
    uint64_t m_readPos = 0;
    uint64_t m_lagCount = 0; // times the ring overtook this listener
    bool m_inStats = false;
    bool m_wantMetadata = false;
    size_t m_metaInterval = 8192;
    size_t m_bytesSinceMetadata = 0;
    listenerCommon::snapshot_t m_introData;
    size_t m_introOffset = 0;
    listenerCommon::snapshot_t m_backupData;
    size_t m_backupOffset = 0;
    state_t m_state;
    state_t m_nextState;
    streamData *m_stream = nullptr;
};
