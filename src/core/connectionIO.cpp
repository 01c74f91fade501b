#include "core/connectionIO.h"

#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/types.h>

#include "config/config.h"
#include "runtime/stringUtil.h"

namespace {

[[noreturn]] void fail(const uniString::utf8 &prefix, const std::string &text)
{
    throw std::runtime_error(prefix.toStdString() + text);
}

// The inactivity rule shared by every step. A clock that went back restarts
// the measurement rather than counting negative time.
void checkTimeout(time_t &lastActivity, int limit, const char *what, const uniString::utf8 &prefix)
{
    const time_t now = ::time(nullptr);
    if (now < lastActivity) lastActivity = now;
    if (limit > 0 && now - lastActivity >= limit)
        fail(prefix, std::string(what) + stringUtil::tos(now) + " " + stringUtil::tos(lastActivity) + "[" +
                         stringUtil::tos(now - lastActivity) + "] )");
}

int waitResult(time_t lastActivity, int limit)
{
    if (limit <= 0) return -1;
    const time_t left = lastActivity + limit - ::time(nullptr);
    return left > 0 ? static_cast<int>(left) : 1;
}

int readLimit() { return gOptions.stream_autoDumpSourceTime(1); }

const char kReadTimeout[] = " Timeout waiting for data (";

// One recv(): the byte count, or 0 when it would block. A close or any
// other failure throws.
size_t receive(socketOps::tSOCKET s, uint8_t *into, size_t count, const uniString::utf8 &prefix)
{
    for (;;) {
        const ssize_t n = ::recv(s, into, count, 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) fail(prefix, " Remote socket closed while waiting for data");
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return 0;
        fail(prefix, " Socket error while waiting for data. " + socketErrorString(err));
    }
}

template <typename Line>
int readLine(socketOps::tSOCKET s, Line &line, time_t &lastActivity, const uniString::utf8 &prefix)
{
    const int limit = readLimit();
    checkTimeout(lastActivity, limit, kReadTimeout, prefix);
    const size_t maxLine = gOptions.maxHeaderLineSize();
    for (;;) {
        uint8_t byte = 0;
        if (receive(s, &byte, 1, prefix) == 0) return waitResult(lastActivity, limit);
        lastActivity = ::time(nullptr);
        line.push_back(byte);
        if (line.size() > maxLine) fail(prefix, " protocol header line is too large");
        if (byte == '\n') return 0;
    }
}

} // namespace

uniString::utf8 addressPortString(const uniString::utf8 &address, int port)
{
    return address + ":" + stringUtil::tos(port);
}

uniString::utf8 srcLogString(const uniString::utf8 &address, int port)
{
    return "[SRC " + addressPortString(address, port) + "]";
}

uniString::utf8 srcLogStringWithSid(const uniString::utf8 &address, int port, size_t streamId)
{
    return "[SRC " + addressPortString(address, port) + " sid=" + stringUtil::tos(streamId) + "]";
}

uniString::utf8 dstLogString(const uniString::utf8 &address, int port)
{
    return "[DST " + addressPortString(address, port) + "]";
}

uniString::utf8 dstLogStringWithSid(const uniString::utf8 &address, int port, size_t streamId)
{
    return "[DST " + addressPortString(address, port) + " sid=" + stringUtil::tos(streamId) + "]";
}

std::string socketErrorString(int errorNumber)
{
    return "err=" + socketOps::errMsg(errorNumber) + "(" + stringUtil::tos(errorNumber) + ")";
}

int sendDataBuffer(socketOps::tSOCKET s, const uint8_t *&data, size_t &bytesLeft, time_t &lastActivity,
                   const uniString::utf8 &prefix)
{
    const int limit = gOptions.autoDumpSourceTime();
    checkTimeout(lastActivity, limit, " Timeout waiting to send data (", prefix);
    while (bytesLeft > 0) {
        // SIGPIPE is blocked in the server; MSG_NOSIGNAL keeps a closed peer
        // a plain send error in any other host program as well.
        const ssize_t n = ::send(s, data, bytesLeft, MSG_NOSIGNAL);
        if (n == 0) fail(prefix, " Remote socket closed while sending data");
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return waitResult(lastActivity, limit);
            fail(prefix, " Socket error while waiting to send data. " + socketErrorString(err));
        }
        if (static_cast<size_t>(n) > bytesLeft) fail(prefix, " Impossible socket error. Sent more than requested.");
        data += n;
        bytesLeft -= static_cast<size_t>(n);
        lastActivity = ::time(nullptr);
    }
    return 0;
}

int sendDataBuffer(socketOps::tSOCKET s, const char *&data, size_t &bytesLeft, time_t &lastActivity,
                   const uniString::utf8 &prefix)
{
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data);
    const size_t before = bytesLeft;
    try {
        const int result = sendDataBuffer(s, bytes, bytesLeft, lastActivity, prefix);
        data += before - bytesLeft;
        return result;
    } catch (...) {
        data += before - bytesLeft;
        throw;
    }
}

int sendDataChecked(socketOps::tSOCKET s, const uint8_t *&data, size_t &bytesLeft, time_t &lastActivity,
                    const uniString::utf8 &prefix)
{
    return sendDataBuffer(s, data, bytesLeft, lastActivity, prefix);
}

int sendDataChecked(socketOps::tSOCKET s, const char *&data, size_t &bytesLeft, time_t &lastActivity,
                    const uniString::utf8 &prefix)
{
    return sendDataBuffer(s, data, bytesLeft, lastActivity, prefix);
}

int readHeaderLine(socketOps::tSOCKET s, uniString::utf8 &line, time_t &lastActivity, const uniString::utf8 &prefix)
{
    return readLine(s, line, lastActivity, prefix);
}

int getHeaderLine(socketOps::tSOCKET s, uniString::utf8 &line, time_t &lastActivity, const uniString::utf8 &prefix)
{
    return readHeaderLine(s, line, lastActivity, prefix);
}

int readHeaderLineBytes(socketOps::tSOCKET s, std::vector<uint8_t> &line, time_t &lastActivity,
                        const uniString::utf8 &prefix)
{
    return readLine(s, line, lastActivity, prefix);
}

int getHeaderLineBytes(socketOps::tSOCKET s, std::vector<uint8_t> &line, time_t &lastActivity,
                       const uniString::utf8 &prefix)
{
    return readHeaderLineBytes(s, line, lastActivity, prefix);
}

void checkReadDeadline(time_t &since, int limit, const uniString::utf8 &prefix)
{
    checkTimeout(since, limit, kReadTimeout, prefix);
}

int readExactBytes(socketOps::tSOCKET s, uint8_t *buffer, size_t offset, size_t &bytesLeft, time_t &lastActivity,
                   const uniString::utf8 &prefix)
{
    const int limit = readLimit();
    checkTimeout(lastActivity, limit, kReadTimeout, prefix);
    size_t position = offset;
    while (bytesLeft > 0) {
        const size_t n = receive(s, buffer + position, bytesLeft, prefix);
        if (n == 0) return waitResult(lastActivity, limit);
        position += n;
        bytesLeft -= n;
        lastActivity = ::time(nullptr);
    }
    return 0;
}

int readPacket(socketOps::tSOCKET s, std::vector<uint8_t> &packet, size_t packetSize, time_t &lastActivity,
               const uniString::utf8 &prefix)
{
    const int limit = readLimit();
    checkTimeout(lastActivity, limit, kReadTimeout, prefix);
    uint8_t scratch[2000];
    while (packet.size() < packetSize) {
        const size_t missing = packetSize - packet.size();
        const size_t n = receive(s, scratch, missing < sizeof(scratch) ? missing : sizeof(scratch), prefix);
        if (n == 0) return waitResult(lastActivity, limit);
        packet.insert(packet.end(), scratch, scratch + n);
        lastActivity = ::time(nullptr);
    }
    if (packet.size() > packetSize) fail(prefix, " protocol data packet is too large");
    return 0;
}
