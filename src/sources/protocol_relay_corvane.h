#pragma once
// The connected half of a relay whose far end sends an ICY stream: creates
// the local stream from the response headers, copies the audio into it and
// takes the in-band title blocks (one length byte N, then 16 * N bytes such
// as "StreamTitle='...';") out every icy-metaint bytes, making each title the
// stream's current title.
//
// The far end's record, the stream, the limit and what is given back on a
// failure are relayConnection's, as are its thread rules.

#include <cstddef>
#include <string>

#include "config/config.h"
#include "core/connection.h"
#include "runtime/linePace.h"
#include "runtime/uniString.h"
#include "sources/relayConnection.h"

class protocol_relay_corvane : public relayConnection {
public:
    // Largest metadata interval taken from a far end; beyond it a title block
    // would never come in time to matter and the counts stay far from
    // overflow.
    static constexpr int kMaxMetaInterval = 16 * 1024 * 1024;
    // Most bytes one turn on the network thread takes from the far end; the
    // rest waits until the thread's other connections had theirs.
    static constexpr size_t kMaxBytesPerTurn = 65536;

    // conn and path: the far end actually connected (after any redirect).
    protocol_relay_corvane(connection &&conn, const config::streamConfig &streamConfig, const uniString::utf8 &path,
                           const headerMap_t &headers);
    ~protocol_relay_corvane() override;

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

    timeSliceResult pvt_runState() override;
    void pvt_titleBlockComplete();
    // The turn's bytes are taken: the other connections of the thread go
    // first. Bytes held from the response head were taken at the start of
    // the first turn, far below the cap, so waiting on the socket leaves
    // none behind.
    timeSliceResult pvt_endTurn(int limit) const { return m_conn.waitReadable(m_conn.idleDeadline(limit)); }

    int m_metaInterval = 0;
    int m_audioCount = 0;
    int m_metaRemaining = -1;
    uniString::utf8 m_metaText;
    linePace m_badTitleLines; // a far end may send a bad block every few bytes
    // Bytes taken since the thread last waited for this relay; the states
    // hand over to each other by running again, which does not end a turn.
    size_t m_turnBytes = 0;
    bool m_turnContinues = false;

    state_t m_state;
};
