#pragma once
// The connected half of a relay whose far end sends an ICY stream: creates
// the local stream from the response headers, copies the audio into it and
// takes the in-band title blocks (one length byte N, then 16 * N bytes such
// as "StreamTitle='...';") out every icy-metaint bytes, making each title the
// stream's current title.
//
// Lives on one network thread, which owns and deletes it; the stream it feeds
// is shared with the listeners and guarded by the stream's own locks. Owns
// the connected socket from construction and the stream's source reference
// once created; the clean-up (failure path and destructor) gives back the
// stream (streamData::streamSourceLost) and closes the socket. A failure
// schedules a fresh protocol_relay for the same record before it propagates.

#include <cstddef>
#include <ctime>
#include <map>
#include <string>

#include "config/config.h"
#include "core/runnable.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

class streamData;

class protocol_relay_corvane : public runnable {
public:
    typedef std::map<uniString::utf8, uniString::utf8> headerMap_t;

    // Largest metadata interval taken from a far end; beyond it a title block
    // would never come in time to matter and the counts stay far from
    // overflow.
    static constexpr int kMaxMetaInterval = 16 * 1024 * 1024;
    // Most bytes one turn on the network thread takes from the far end; the
    // rest waits until the thread's other connections had theirs.
    static constexpr size_t kMaxBytesPerTurn = 65536;

    // host, address, port, path: the far end actually connected (after any
    // redirect), used only in the log prefix.
    protocol_relay_corvane(socketOps::tSOCKET s, const config::streamConfig &streamConfig,
                           const uniString::utf8 &host, const std::string &address, int port,
                           const uniString::utf8 &path, const headerMap_t &headers);
    ~protocol_relay_corvane() override;
    protocol_relay_corvane(const protocol_relay_corvane &) = delete;
    protocol_relay_corvane &operator=(const protocol_relay_corvane &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_relay_corvane"; }

    // The far end's icy-metaint read strictly: decimal digits only; anything
    // else, zero or negative means no title blocks (0); more than
    // kMaxMetaInterval is cut to it.
    static int metaIntervalFrom(const uniString::utf8 &value);

private:
    typedef timeSliceResult (protocol_relay_corvane::*state_t)();

    // In wire order.
    timeSliceResult state_Initial();
    timeSliceResult state_StreamData();
    timeSliceResult state_Metadata();

    void pvt_cleanup();
    void pvt_checkTimeout(int limit);
    void pvt_titleBlockComplete();
    // n <= 0 from recv(): throws for a close or an error; returns the wait
    // result when the socket would block, or a run-again result on EINTR.
    timeSliceResult pvt_receiveProblem(ssize_t n, int limit);
    [[noreturn]] void pvt_fail(const std::string &text) const;
    timeSliceResult waitReadable(int limit) const;

    socketOps::tSOCKET m_socket;
    const config::streamConfig m_config;
    uniString::utf8 m_host;
    std::string m_address;
    int m_port;
    uniString::utf8 m_path;
    headerMap_t m_headers;
    int m_metaInterval = 0;
    int m_audioCount = 0;
    int m_metaRemaining = -1;
    uniString::utf8 m_metaText;
    // Bytes taken since the thread last waited for this relay; the states
    // hand over to each other by running again, which does not end a turn.
    size_t m_turnBytes = 0;
    bool m_turnContinues = false;
    streamData *m_stream = nullptr;
    time_t m_lastActivity;
    const time_t m_connectedAt;
    uniString::utf8 m_logPrefix;

    state_t m_state;
};
