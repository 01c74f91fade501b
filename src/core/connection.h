#pragma once
// One TCP connection as every socket handler holds it: the socket, the peer
// at the other end, the prefix of its log lines, the bytes received and not
// yet taken, the send step, the moment of its last activity and the deadline
// of the unit being read (a first line, a header line, a response head).
// A handler composes one and keeps only its protocol's states; when it hands
// the connection on (the protocol detector to the handler of the protocol,
// the front door to a listener, the relay connector to the relay), the next
// handler gets everything, bytes already received included, so reads may
// take whole blocks: nothing that belongs to the next handler is lost.
//
// Every step does what the socket allows now and never blocks. A read or
// send that cannot go on says so (false, or 0 bytes); the handler then waits
// for its descriptor with the deadlines that apply. A failure throws a
// std::runtime_error whose text begins with the log prefix. All times are
// steady-clock milliseconds (serverClock); the wall clock appears only in
// the texts of the timeouts.
//
// Not thread-safe: the network thread that runs the handler owns the
// connection. It owns its socket and closes it when destroyed or closed; a
// moved-from connection holds none.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "core/peerName.h"
#include "core/runnable.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

class connection {
public:
    typedef runnable::timeSliceResult timeSliceResult;

    // What the failure texts of the read steps say is awaited:
    // " Remote socket closed while waiting for " + it, and so on.
    static const char *const kData;       // "data"
    static const char *const kStreamData; // "stream data"

    connection();
    // Takes over the socket (connected, or -1 for one to be opened by
    // connectTo); the activity clock starts now.
    connection(socketOps::tSOCKET s, const peerName &host, const uniString::utf8 &address, int port);
    ~connection();
    connection(connection &&other) noexcept;
    connection &operator=(connection &&other) noexcept;
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    socketOps::tSOCKET fd() const { return m_socket; }
    bool isOpen() const { return m_socket != -1; }
    // Closes the socket and drops what was received and not taken.
    void close();
    // Ends our side's sending (the peer sees the end of the stream) while
    // reading goes on.
    void shutdownSending();

    const peerName &host() const { return m_host; }
    const uniString::utf8 &address() const { return m_address; }
    int port() const { return m_port; }
    const uniString::utf8 &logPrefix() const { return m_logPrefix; }
    void setLogPrefix(const uniString::utf8 &prefix) { m_logPrefix = prefix; }
    // Throws std::runtime_error(log prefix + text).
    [[noreturn]] void fail(const std::string &text) const;

    // ---- connecting out
    // A new non-blocking socket to address:port, the connect begun; one
    // refused at once throws the system's text (after the prefix). Any
    // socket held before is closed first.
    void connectTo(const std::string &address, int port);
    // True once the connect finished; false while it is in progress.
    // Throws the system's text when it failed.
    bool connectFinished();

    // ---- time
    int64_t lastActivity() const { return m_lastActivity; }
    // Counts now as activity.
    void touch();
    // When `seconds` (0 or less: no limit) of no activity end; 0 for none.
    int64_t idleDeadline(int seconds) const;
    // Throws text + " (" + now + " " + last activity + "[" + seconds
    // between + "] )", in wall-clock seconds, once the idle limit is up.
    void checkIdle(int seconds, const char *text) const;
    // A unit (a line, a request, a response head) that must be whole within
    // `seconds` (0 or less: no limit) of now, however its bytes trickle in.
    void startUnit(int seconds);
    int64_t unitDeadline() const { return m_unitDeadline; }
    // Throws " Timeout waiting for data (...)" once the unit's time is up.
    void checkUnit() const;

    // ---- reading: every byte received goes through here, so bytes read
    // ahead stay for the next step (or the next handler).
    // Up to `most` bytes, those received earlier first; 0 when nothing is
    // there now. A close or a socket error throws (`what` names what was
    // awaited).
    size_t receive(uint8_t *into, size_t most, const char *what = kData);
    // As receive, but the peer's close ends the data instead of failing (a
    // body read until the server closes): 0 bytes with `closed` true.
    size_t receiveOrClose(uint8_t *into, size_t most, bool &closed, const char *what = kData);
    // Appends to `line` up to and with its line feed; true once the line is
    // whole. A line longer than maxLine bytes throws " protocol header line
    // is too large".
    bool readLine(uniString::utf8 &line, size_t maxLine);
    // Appends to `into` until it holds `size` bytes; true then.
    bool readExact(std::vector<uint8_t> &into, size_t size, const char *what = kData);
    // The bytes received and not taken yet, for a step that must look
    // before it takes (the protocol detector).
    const uint8_t *pending() const { return m_in.data() + m_inStart; }
    size_t pendingSize() const { return m_in.size() - m_inStart; }
    // Receives what the socket has now (at most `most` bytes held in all);
    // false when nothing came.
    bool receiveMore(size_t most);
    // Takes `count` of the pending bytes.
    void take(size_t count);

    // ---- sending
    // Sends until `left` is 0 or the socket takes no more; `data` advances.
    // True when everything went.
    bool send(const uint8_t *&data, size_t &left);
    bool send(const char *&data, size_t &left);
    // One sendmsg of several pieces (at most IOV_MAX); false when the socket
    // took nothing now, else `sent` says how much went.
    bool sendParts(const iovec *parts, size_t count, size_t &sent);
    // Output the connection keeps until it is out: queue, then flush until
    // it returns true.
    void queue(const uint8_t *data, size_t length);
    void queue(const uniString::utf8 &text) { queue(text.data(), text.size()); }
    bool flush();
    bool hasQueued() const { return m_outSent < m_out.size(); }

    // ---- what the peer took (a player's progress)
    // Bytes the peer acknowledged: sent minus what still waits in the
    // socket's send queue. Looks at the queue: a count that grew since the
    // last look is progress made now; an empty queue, progress made with
    // the last send. With a gap, looks only when the last look is at least
    // that old (a look is a system call).
    void lookAtProgress(int64_t gapMs = 0);
    int64_t lastProgress() const { return m_lastProgress; }
    // False once a look found the peer had taken everything sent.
    bool mayHoldBytes() const { return m_delivered < m_sentTotal; }
    // Caps what the kernel queues for the peer (SO_SNDBUF); a player that
    // stops reading then shows it within a few seconds of audio.
    void capSendQueue(int bytes);

    // ---- waits (deadlines in steady milliseconds, 0: none)
    timeSliceResult waitReadable(int64_t deadline) const
    {
        return timeSliceResult::waitReadableUntil(m_socket, deadline);
    }
    timeSliceResult waitWritable(int64_t deadline) const
    {
        return timeSliceResult::waitWritableUntil(m_socket, deadline);
    }
    timeSliceResult waitConnected(int64_t deadline) const
    {
        return timeSliceResult::waitConnectedUntil(m_socket, deadline);
    }
    // For a handler that reads one message at a time: runs again at once
    // while bytes received earlier are held (the next message may be among
    // them, and the socket need not turn readable again for it), else waits
    // for the socket. A read step that returned false holds none.
    timeSliceResult waitForInput(int64_t deadline) const
    {
        return pendingSize() > 0 ? timeSliceResult::runAgain() : waitReadable(deadline);
    }

private:
    // One recv(); 0 when it would block. A failure throws, and so does a
    // close unless `closed` is given to report it.
    size_t receiveFromSocket(uint8_t *into, size_t most, const char *what, bool *closed = nullptr);
    void countSent(size_t n);

    socketOps::tSOCKET m_socket = -1;
    peerName m_host;
    uniString::utf8 m_address;
    int m_port = 0;
    uniString::utf8 m_logPrefix;

    std::vector<uint8_t> m_in;
    size_t m_inStart = 0;
    std::vector<uint8_t> m_out;
    size_t m_outSent = 0;

    int64_t m_lastActivity = 0;
    int64_t m_unitStart = 0;
    int64_t m_unitDeadline = 0;
    uint64_t m_sentTotal = 0;
    uint64_t m_delivered = 0;
    int64_t m_lastSend = 0;
    int64_t m_lastProgress = 0;
    int64_t m_lastLook = 0;
};
