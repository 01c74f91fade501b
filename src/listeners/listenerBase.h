#pragma once
// What both HTTP stream listeners share, the ICY one (protocol_corvane1Client)
// and the Quavera one (protocol_corvane2Client): the connection record, the
// attach to the stream with its redirect or limit refusal, the two time
// limits, the access-log accounting, the guard around every time slice, and
// the send and wait steps, gathering at the live edge among them. A listener
// class adds only its wire format: its answers and response header, its
// states after the header, and the title of its access-log lines.
//
// Runs on one network thread, which owns and deletes it. Shared with other
// threads: m_signal (the stream's writer signals it through the waiter set
// of the ring the listener reads; its own mutex guards it), the kicked flag
// of clientProtocol (set by the statistics) and the peer's host name (a
// peerName, which guards itself). Everything else belongs to the listener's
// thread.
//
// Releases: the connection (and its socket) goes with the listener. The stream reference
// taken in state_AttachToStream is given back by pvt_leave, which the
// destructor of the listener class calls on every path (it still knows the
// access-log title then), after leaving the statistics and the waiter set;
// the intro and backup snapshots are let go before the stream reference.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include <sys/uio.h>

#include "core/clientProtocol.h"
#include "core/connection.h"
#include "core/peerName.h"
#include "core/relayLoopGuard.h"
#include "core/runnable.h"
#include "core/specialFileData.h"
#include "core/streamData.h"
#include "listeners/httpRequestInfo.h"
#include "listeners/listenerTimeLimits.h"
#include "runtime/mutex.h"
#include "runtime/pipeDrivenSignal.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

class listenerBase : public runnable, public clientProtocol {
public:
    // Ends the listener when its time is up, it was kicked or its stream
    // died; else runs the state. A kick and the stream's changes wake it
    // (m_signal), whatever it waits for.
    timeSliceResult timeSlice() final;

    // The 302 answer for a backup server URL; empty when the URL cannot be
    // sent safely or the answer would not fit its 1023 bytes.
    static uniString::utf8 redirectText(const uniString::utf8 &url);

protected:
    // The ring of the stream the listener reads and whose waiter set it
    // joins.
    enum class ring { icy, quav20, quav21 };

    // What the shared steps need to know of the protocol.
    struct form {
        const char *m_word; // its name in the log lines: " Corvane 1", " Corvane 2", " Quavera"
        ring m_ring;
        const char *m_closeGap; // what the close line has between ")" and "[Bytes: "
    };

    typedef timeSliceResult (listenerBase::*state_t)();
    // A state of the listener class as m_state holds it; it only ever runs
    // on an object of that class.
    template <typename Listener>
    static state_t stateOf(timeSliceResult (Listener::*state)())
    {
        return static_cast<state_t>(state);
    }

    typedef specialFileData::snapshot_t snapshot_t;

    // A kick wakes the listener through its signal.
    void wakeUp() override { m_signal.signalAlways(); }

    // Takes over the front door's connection; performs no I/O.
    listenerBase(connection &&conn, const httpRequestInfo &request, const form &f);
    ~listenerBase() override;
    listenerBase(const listenerBase &) = delete;
    listenerBase &operator=(const listenerBase &) = delete;

    // ---- what the listener class answers
    virtual bool pvt_debugOn() const = 0;
    // The refusals when the stream cannot be listened to and when it is full
    // (and has no backup server to send the player to).
    virtual uniString::utf8 pvt_unavailableAnswer() const = 0;
    virtual uniString::utf8 pvt_fullAnswer() const = 0;
    // Admitted: the response header goes out (pvt_accept) and the listener's
    // own states follow.
    virtual timeSliceResult pvt_admitted() = 0;
    // The title of the access-log line of the song in progress.
    virtual uniString::utf8 pvt_accessLogTitle() const = 0;

    // ---- the shared states, in wire order
    timeSliceResult state_AttachToStream();
    timeSliceResult state_Send();
    timeSliceResult state_Close();

    // ---- shared steps
    // The response header out, then `next`.
    timeSliceResult pvt_accept(const uniString::utf8 &header, state_t next);
    // state_Send with a copy of these bytes, then `next`.
    timeSliceResult pvt_sendThen(const uint8_t *data, size_t length, state_t next);
    // Sends what was queued with the connection; false with the wait for
    // the socket while some is left.
    bool pvt_flushed(timeSliceResult &wait);
    // One non-blocking send of a piece; false when the socket was not ready.
    bool pvt_sendPiece(const uint8_t *data, size_t length, size_t &sent);
    // The same for several pieces in one call (at most IOV_MAX).
    bool pvt_sendParts(const iovec *parts, size_t count, size_t &sent);
    // One send from a snapshot (intro or backup), from offset up to end.
    timeSliceResult pvt_sendFromCopy(const std::vector<uint8_t> &copy, size_t &offset, size_t end);
    virtual void pvt_countSent(size_t sent);
    // The send limit counts from the player's last progress: the last time
    // the socket's send queue let bytes go to it, not the last time the
    // kernel took more (its queue can hold many seconds of audio).
    void pvt_checkSendTimeout();
    // When the send limit ends if the player takes nothing more; 0: none.
    int64_t pvt_sendDeadline() const;
    // The deadline of a wait while the send limit counts.
    int64_t pvt_sendWaitDeadline() const;
    // Waits for the socket to take more, until the send time limit.
    timeSliceResult pvt_waitWritable();
    // Registers for the next write of the ring after `position` and waits
    // for it.
    timeSliceResult pvt_waitForRing(uint64_t position);

    // Gathering at the live edge. The kernel's cost is per send, and a
    // listener that keeps up would send every write of the source as it
    // comes (ten a second at a 100 ms pace) although players hold seconds
    // of audio. So a listener that has just sent everything up to the write
    // position waits until 8 KiB more are waiting (never more than half of
    // what the ring keeps safe to read, so the writer cannot reach them) or
    // about half a second has passed, whichever comes first: the writes in
    // between do not wake it (the waiter set wakes it only past a position
    // of its own), and the time is a deadline of the runner, on a 20 ms beat
    // that listeners share. A kick or the end of its time is seen when the
    // deadline comes. A new listener's start burst and the first bytes
    // after the source was away go at once: it gathers only after a send,
    // only while the source is connected, and not on the wait after the
    // stream changed under it (its source left or came back; a dead stream
    // ends it).
    // The wait after a send that reached `position`, the write position.
    timeSliceResult pvt_waitCaughtUp(uint64_t position);
    // First thing in a ring state: true, with the wait to go on with, while
    // a gathering listener is run before it is due.
    bool pvt_gathering(timeSliceResult &wait);
    // The source came back while the listener played the backup: the first
    // bytes it sends go out at once, without a gather before them.
    void pvt_sourceReturned() { m_streamChanged = true; }
    // The most a listener that copies what it sends takes for one send:
    // twice what it gathers, so a gathered run goes in one.
    static constexpr size_t kLargestRun = 16384;
    streamData::ringBuffer pvt_ringInfo() const;
    uint64_t pvt_ringStart() const;
    // The stream's intro or backup in this listener's framing; null when
    // there is none. The offset starts again at 0.
    bool pvt_takeIntro();
    bool pvt_takeBackup();
    // How much of the `length` bytes of backup audio waiting may go now: 0,
    // with the wait to go on with, while the backup is ahead of its time.
    // A listener's backup goes at the stream's own rate (an ICY stream's
    // icy-br, a Quavera stream's average rate; 320 kbit/s, the most an MP3
    // stream takes, when the stream names none), a few seconds ahead at
    // most: sent as fast as the player takes it, a player that reads freely
    // would get megabytes a second, and a relay would pass them on to its
    // own listeners, or straight back here when the relay takes a stream of
    // this server.
    size_t pvt_backupRoom(size_t length, timeSliceResult &wait);
    // The ring overtook this listener, before a send (it starts again at a
    // packet start) or during one: counted, and said with the debug option.
    void pvt_fellBehind();
    void pvt_overtaken();
    // Whether the 200 header calls the stream public: not for a relaying
    // server when the stream does not allow public relays.
    bool pvt_listedAsPublic() const;
    // The access-log line of the song that ends here; the next one counts
    // from now.
    void pvt_logAccess();
    // The last steps, for the destructor of the listener class: its debug
    // line, the close line, out of the statistics and the waiter set, the
    // snapshots and the stream let go, the access-log line of the song in
    // progress. Errors are logged; none stops the others.
    void pvt_leave(const char *debugLine);
    uint64_t pvt_listenerTimeLimit() const;
    int pvt_sendTimeLimit() const;
    void pvt_debug(const uniString::utf8 &text) const;

    pipeDrivenSignal<Zorvek_namespace::mutex> m_signal;
    connection m_conn;
    const form m_form;
    // Only this listener's thread touches it; the const getters fill it.
    mutable listenerTimeLimits m_limits;
    // Steady milliseconds: when it came, and when the song of its current
    // access-log line began.
    int64_t m_connectTime;
    int64_t m_intervalStart;
    uint64_t m_intervalBytes = 0;
    uint64_t m_totalBytes = 0;
    // What the player asked for; let go once it is admitted.
    std::unique_ptr<httpRequestInfo> m_request;
    uniString::utf8 m_userAgent;
    size_t m_streamId = 1;
    uint64_t m_lagCount = 0; // times the ring overtook this listener
    bool m_inStats = false;
    snapshot_t m_introData;
    size_t m_introOffset = 0;
    snapshot_t m_backupData;
    size_t m_backupOffset = 0;
    state_t m_state;
    state_t m_nextState;
    streamData *m_stream = nullptr;
    // While this listener plays to a relay of this same server.
    relayLoopGuard::relayedStream m_relayed;

private:
    timeSliceResult pvt_sendThenClose(const uniString::utf8 &text);
    // When the listener's time is up; 0: no limit.
    int64_t pvt_timeUp();
    // Registers for a write of the ring beyond `position`.
    void pvt_registerForRing(uint64_t position);

    // While gathering: when it is due (steady milliseconds; 0 while not
    // gathering) and the position a write must pass to wake it sooner.
    int64_t m_gatherUntil = 0;
    uint64_t m_gatherPosition = 0;
    // Woken by a change of the stream: the next wait is for the next byte.
    bool m_streamChanged = false;
    // Since the backup took over: when (steady clock, nanoseconds) and
    // m_totalBytes then.
    int64_t m_backupSince = 0;
    uint64_t m_bytesBeforeBackup = 0;
};
