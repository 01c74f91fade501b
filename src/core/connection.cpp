/*
 * Wraps one non-blocking TCP socket with an input buffer, an output buffer and the clocks used for
 * timeouts. Reads hand out buffered bytes before asking the socket, and sends report how far they
 * got, so a caller can return to its event loop and continue later. Having nothing to do yet is an
 * ordinary result, while errors, and a closed peer unless the caller asked to be told, are thrown
 * with the connection's log prefix. Each successful transfer moves the activity time on which the
 * idle timeout rests, and the send totals let the progress check estimate what the peer has taken.
 */
#include "core/connection.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "core/connectionIO.h"
#include "runtime/serverClock.h"
#include "runtime/stringUtil.h"

namespace {

// What one read takes into the buffer: a request head or a few header lines
// at once, and never more than a small page per connection while it is held.
const size_t kReadBlock = 4096;

// An empty buffer gives its memory back: thousands of listeners hold a
// connection whose reading ended with their request.
void dropIfEmpty(std::vector<uint8_t> &buffer, size_t &start)
{
    if (start < buffer.size()) return;
    std::vector<uint8_t>().swap(buffer);
    start = 0;
}

} // namespace

const char *const connection::kData = "data";
const char *const connection::kStreamData = "stream data";

connection::connection()
    : m_lastActivity(serverClock::steadyMs()), m_lastSend(m_lastActivity), m_lastProgress(m_lastActivity)
{
}

connection::connection(socketOps::tSOCKET s, const peerName &host, const uniString::utf8 &address, int port)
    : m_socket(s), m_host(host), m_address(address), m_port(port), m_lastActivity(serverClock::steadyMs()),
      m_lastSend(m_lastActivity), m_lastProgress(m_lastActivity)
{
}

connection::~connection() { socketOps::closeAndResetSocket(m_socket); }

connection::connection(connection &&other) noexcept
    : m_socket(other.m_socket), m_host(std::move(other.m_host)), m_address(std::move(other.m_address)),
      m_port(other.m_port), m_logPrefix(std::move(other.m_logPrefix)), m_in(std::move(other.m_in)),
      m_inStart(other.m_inStart), m_out(std::move(other.m_out)), m_outSent(other.m_outSent),
      m_lastActivity(other.m_lastActivity), m_unitStart(other.m_unitStart), m_unitDeadline(other.m_unitDeadline), m_sentTotal(other.m_sentTotal),
      m_delivered(other.m_delivered), m_lastSend(other.m_lastSend), m_lastProgress(other.m_lastProgress),
      m_lastLook(other.m_lastLook)
{
    // Ownership of the descriptor moves over, so the destructor of other must not close it. The
    // offsets go back to 0 to match buffers that were emptied by the move.
    other.m_socket = -1;
    other.m_inStart = 0;
    other.m_outSent = 0;
}

connection &connection::operator=(connection &&other) noexcept
{
    // Without this test a self-assignment would close the very socket it is meant to keep.
    if (this == &other) return *this;
    socketOps::closeAndResetSocket(m_socket);
    m_socket = other.m_socket;
    other.m_socket = -1;
    m_host = std::move(other.m_host);
    m_address = std::move(other.m_address);
    m_port = other.m_port;
    m_logPrefix = std::move(other.m_logPrefix);
    m_in = std::move(other.m_in);
    m_inStart = other.m_inStart;
    other.m_inStart = 0;
    m_out = std::move(other.m_out);
    m_outSent = other.m_outSent;
    other.m_outSent = 0;
    m_lastActivity = other.m_lastActivity;
    m_unitStart = other.m_unitStart;
    m_unitDeadline = other.m_unitDeadline;
    m_sentTotal = other.m_sentTotal;
    m_delivered = other.m_delivered;
    m_lastSend = other.m_lastSend;
    m_lastLook = other.m_lastLook;
    m_lastProgress = other.m_lastProgress;
    return *this;
}

// Also drops unread input and unsent output, so anything still queued is lost unless flush
// returned true before.
void connection::close()
{
    socketOps::closeAndResetSocket(m_socket);
    std::vector<uint8_t>().swap(m_in);
    m_inStart = 0;
    std::vector<uint8_t>().swap(m_out);
    m_outSent = 0;
}

void connection::shutdownSending()
{
    // Ends only the sending direction: the peer sees the end of the data, while receiving still
    // works.
    if (m_socket != -1) ::shutdown(m_socket, SHUT_WR);
}

void connection::fail(const std::string &text) const { throw std::runtime_error(m_logPrefix.toStdString() + text); }

// ---------------------------------------------------------------- connecting

void connection::connectTo(const std::string &address, int port)
{
    // A reused object must not carry the old socket or its buffered bytes into the new connection;
    // the two counters below restart for the same reason.
    close();
    m_socket = socketOps::createTCPSocketTHROW();
    socketOps::setNonblock(m_socket, true);
    m_sentTotal = 0;
    m_delivered = 0;
    touch();
    // A connect that fails at once (a refused loopback port, a port out of
    // range) leaves no pending error for the status check to find.
    if (socketOps::connectTCP(m_socket, address, port) == -1) {
        // Saved at once, because later calls may overwrite errno. EINPROGRESS is the normal answer
        // of a non-blocking connect, whose outcome connectFinished picks up.
        const int err = errno;
        if (err != EINPROGRESS && err != EINTR && err != EAGAIN && err != EWOULDBLOCK) fail(socketOps::errMsg(err));
    }
}

// To be polled after connectTo: false means still connecting, true means connected, and a failed
// attempt throws. fail does not return, so the last two cases need no return value.
bool connection::connectFinished()
{
    std::string errorText;
    switch (socketOps::nonBlockConnectStatus(m_socket, errorText)) {
    case 1: return false;
    case 2: touch(); return true;
    case 0: fail(errorText);
    default: fail(" Unknown non-blocking connect state.");
    }
}

// ---------------------------------------------------------------- time

void connection::touch()
{
    m_lastActivity = serverClock::steadyMs();
}

int64_t connection::idleDeadline(int seconds) const
{
    // 0 stands for no deadline. With 30 seconds and the last activity at 5000 ms the result is
    // 35000.
    return seconds > 0 ? m_lastActivity + int64_t(seconds) * 1000 : 0;
}

namespace {

std::string timesText(int64_t since)
{
    // The age comes from the steady clock, so a change of the wall clock cannot distort it; wall
    // time only makes it readable. With wall time 1000 and 30 seconds passed the text is " (1000
    // 970[30] )".
    const int64_t now = serverClock::steadyMs();
    const time_t wallNow = serverClock::wallSeconds();
    const int64_t passed = now > since ? (now - since) / 1000 : 0;
    return " (" + stringUtil::tos(wallNow) + " " + stringUtil::tos(wallNow - passed) + "[" + stringUtil::tos(passed) +
           "] )";
}

} // namespace

void connection::checkIdle(int seconds, const char *text) const
{
    if (seconds > 0 && serverClock::steadyMs() >= idleDeadline(seconds)) fail(text + timesText(m_lastActivity));
}

// Sets a fixed deadline for a whole piece of input. Arriving bytes do not extend it, unlike the
// idle limit, so a peer sending one byte at a time still runs out of time in checkUnit.
void connection::startUnit(int seconds)
{
    m_unitStart = serverClock::steadyMs();
    m_unitDeadline = seconds > 0 ? m_unitStart + int64_t(seconds) * 1000 : 0;
}

void connection::checkUnit() const
{
    if (m_unitDeadline > 0 && serverClock::steadyMs() >= m_unitDeadline)
        fail(std::string(" Timeout waiting for data") + timesText(m_unitStart));
}

// ---------------------------------------------------------------- reading

size_t connection::receiveFromSocket(uint8_t *into, size_t most, const char *what, bool *closed)
{
    for (;;) {
        const ssize_t n = ::recv(m_socket, into, most, 0);
        if (n > 0) {
            touch();
            return static_cast<size_t>(n);
        }
        if (n == 0) {
            // A null closed means that the caller treats the end of the stream as an error.
            // Otherwise the flag is what separates a closed peer from a plain 0, which means no
            // data yet.
            if (!closed) fail(std::string(" Remote socket closed while waiting for ") + what);
            *closed = true;
            return 0;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return 0;
        fail(std::string(" Socket error while waiting for ") + what + ". " + socketErrorString(err));
    }
}

size_t connection::receive(uint8_t *into, size_t most, const char *what)
{
    if (most == 0) return 0;
    // Buffered bytes arrived first and must be handed out first. The call does not top them up
    // from the socket, so 10 held bytes with most at 100 return 10.
    const size_t held = pendingSize();
    if (held == 0) return receiveFromSocket(into, most, what);
    const size_t n = held < most ? held : most;
    std::memcpy(into, pending(), n);
    take(n);
    return n;
}

size_t connection::receiveOrClose(uint8_t *into, size_t most, bool &closed, const char *what)
{
    closed = false;
    if (most == 0) return 0;
    // While bytes are held the socket is not asked, so a close is reported only after everything
    // received before it has been consumed.
    if (pendingSize() > 0) return receive(into, most, what);
    return receiveFromSocket(into, most, what, &closed);
}

// Reads once from the socket into the buffer, which may hold at most `most` unread bytes. False
// means that nothing was added, either because the buffer is full or because no data is waiting.
bool connection::receiveMore(size_t most)
{
    if (m_inStart > 0 && m_inStart == m_in.size()) {
        m_in.clear();
        m_inStart = 0;
    }
    const size_t held = pendingSize();
    if (held >= most) return false;
    size_t room = most - held;
    if (room > kReadBlock) room = kReadBlock;
    if (m_inStart > 0) {
        // Consumed bytes at the front are removed before growing, so the buffer does not swell
        // over a long series of partial reads.
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(m_inStart));
        m_inStart = 0;
    }
    const size_t before = m_in.size();
    m_in.resize(before + room);
    size_t n = 0;
    try {
        n = receiveFromSocket(m_in.data() + before, room, kData);
    } catch (...) {
        // The buffer was enlarged before the read; without this the zero bytes of the unused room
        // would pass for received data.
        m_in.resize(before);
        throw;
    }
    m_in.resize(before + n);
    if (m_in.empty()) std::vector<uint8_t>().swap(m_in);
    return n > 0;
}

void connection::take(size_t count)
{
    const size_t held = pendingSize();
    m_inStart += count < held ? count : held;
    dropIfEmpty(m_in, m_inStart);
}

// Appends to line until a line feed has been copied, which stays part of the line. On false the
// part so far remains in line, and the caller must pass the same string again to continue.
bool connection::readLine(uniString::utf8 &line, size_t maxLine)
{
    for (;;) {
        const uint8_t *data = pending();
        const size_t held = pendingSize();
        const void *lf = held ? std::memchr(data, '\n', held) : nullptr;
        const size_t upTo = lf ? static_cast<size_t>(static_cast<const uint8_t *>(lf) - data) + 1 : held;
        // The limit covers pieces from earlier calls and the line feed itself: with maxLine 10,
        // nine characters and the line feed pass, ten and the line feed fail.
        if (line.size() + upTo > maxLine) fail(" protocol header line is too large");
        line.append(data, upTo);
        take(upTo);
        if (lf) return true;
        // The extra byte lets an overlong line show itself. With 10 of 10 bytes taken and no line
        // feed, one more byte is requested and fails the check above; a room of 0 would return
        // false for ever.
        if (!receiveMore(maxLine - line.size() + 1)) return false;
    }
}

// Fills into up to size, counting what it already holds. After false, call again with the same
// vector: its length is the record of how much has arrived, so it is cut back to the real bytes
// after every read, also when one throws.
bool connection::readExact(std::vector<uint8_t> &into, size_t size, const char *what)
{
    while (into.size() < size) {
        const size_t before = into.size();
        into.resize(size);
        size_t n = 0;
        try {
            n = receive(into.data() + before, size - before, what);
        } catch (...) {
            into.resize(before);
            throw;
        }
        into.resize(before + n);
        if (n == 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------- sending

void connection::countSent(size_t n)
{
    m_sentTotal += n;
    touch();
    m_lastSend = m_lastActivity;
}

// Sends until nothing is left or the socket would block. data and left advance with each part, so
// after false the caller can repeat the call with the same variables.
bool connection::send(const uint8_t *&data, size_t &left)
{
    while (left > 0) {
        iovec part;
        part.iov_base = const_cast<uint8_t *>(data);
        part.iov_len = left;
        size_t sent = 0;
        if (!sendParts(&part, 1, sent)) return false;
        if (sent > left) fail(" Impossible socket error. Sent more than requested.");
        data += sent;
        left -= sent;
    }
    return true;
}

bool connection::send(const char *&data, size_t &left)
{
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data);
    const size_t before = left;
    try {
        const bool all = send(bytes, left);
        data += before - left;
        return all;
    } catch (...) {
        // left was already reduced through the reference, so the pointer has to follow even when
        // the send throws. With 100 bytes before and 40 left it moves by 60.
        data += before - left;
        throw;
    }
}

// Makes one gathered send. True does not mean that all parts went out: sent can be less than their
// total, and the caller has to skip that many bytes before going on.
bool connection::sendParts(const iovec *parts, size_t count, size_t &sent)
{
    sent = 0;
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) length += parts[i].iov_len;
    // An empty request must end here, since a send of nothing returns 0, which is treated below as
    // a closed peer.
    if (length == 0) return true;
    msghdr msg{};
    msg.msg_iov = const_cast<iovec *>(parts);
    msg.msg_iovlen = count;
    for (;;) {
        // SIGPIPE is blocked in the server; MSG_NOSIGNAL keeps a closed peer
        // a plain send error in any other host program as well.
        const ssize_t n = ::sendmsg(m_socket, &msg, MSG_NOSIGNAL);
        if (n == 0) fail(" Remote socket closed while sending data");
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return false;
            fail(" Socket error while waiting to send data. " + socketErrorString(err));
        }
        sent = static_cast<size_t>(n);
        countSent(sent);
        return true;
    }
}

void connection::queue(const uint8_t *data, size_t length)
{
    if (m_outSent > 0 && m_outSent == m_out.size()) {
        m_out.clear();
        m_outSent = 0;
    }
    m_out.insert(m_out.end(), data, data + length);
}

// Sends what queue collected and returns true once all of it is handed to the kernel, at once if
// nothing was queued. After false the offset marks where the next call resumes.
bool connection::flush()
{
    const uint8_t *data = m_out.data() + m_outSent;
    size_t left = m_out.size() - m_outSent;
    const bool all = send(data, left);
    m_outSent = m_out.size() - left;
    // Nothing reads an answer again once it is out.
    if (all) {
        std::vector<uint8_t>().swap(m_out);
        m_outSent = 0;
    }
    return all;
}

// ---------------------------------------------------------------- progress

void connection::lookAtProgress(int64_t gapMs)
{
    const int64_t now = serverClock::steadyMs();
    // Spaces out the system calls: a look within gapMs of the previous one changes nothing. A gap
    // of 0 looks every time.
    if (gapMs > 0 && now - m_lastLook < gapMs) return;
    m_lastLook = now;
    int queued = 0;
    if (::ioctl(m_socket, SIOCOUTQ, &queued) != 0 || queued < 0) {
        // Nothing to learn from the kernel: what it took counts.
        m_delivered = m_sentTotal;
        m_lastProgress = m_lastSend;
        return;
    }
    if (queued == 0) {
        // Everything went: when the queue ran empty is not known, but a peer
        // that keeps up takes a send as it goes out.
        if (m_delivered < m_sentTotal && m_lastSend > m_lastProgress) m_lastProgress = m_lastSend;
        m_delivered = m_sentTotal;
        return;
    }
    // Some went since the last look: it went by now, and no earlier than
    // the last look can tell.
    const uint64_t delivered = m_sentTotal > uint64_t(queued) ? m_sentTotal - uint64_t(queued) : 0;
    // Bytes handed over minus bytes still queued have reached the peer: 10000 sent with 3000
    // queued gives 7000. Against an earlier 5000 that is progress, while an unchanged figure
    // leaves the old time, so a stalled peer shows by its age.
    if (delivered > m_delivered) {
        m_delivered = delivered;
        m_lastProgress = now;
    }
}

void connection::capSendQueue(int bytes)
{
    // A fixed size also stops the kernel from growing this buffer by itself, which bounds what can
    // pile up for a slow peer.
    if (m_socket != -1) ::setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}
