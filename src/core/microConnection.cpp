#include "core/microConnection.h"

#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>

#include "config/config.h"
#include "core/connectionIO.h"
#include "core/protocolHandlers.h"
#include "core/protocolMask.h"
#include "core/quavMessage.h"
#include "core/serverGlobals.h"
#include "core/threadedRunner.h"
#include "runtime/stringUtil.h"

namespace {

const uint8_t kQuavSync = 0x5A;
const uint8_t kRtmpVersion = 0x03;
const size_t kQuavHeader = 6; // sync, flags, type, length

bool beginsWith(const uniString::utf8 &text, const char *head)
{
    const uniString::utf8 h(head);
    return text.size() >= h.size() && text.compare(0, h.size(), h) == 0;
}

} // namespace

microConnection::microConnection(socketOps::tSOCKET s, const peerName &hostName, const std::string &address,
                                 int port, int protocolMask)
    : m_hostName(hostName), m_address(address), m_port(port), m_socket(s), m_arrived(::time(nullptr)),
      m_logPrefix(srcLogString(address, port)), m_protocolMask(protocolMask)
{
}

microConnection::~microConnection() { socketOps::closeAndResetSocket(m_socket); }

runnable *microConnection::newRTMPClient(socketOps::tSOCKET s, uint8_t firstByte)
{
    protocolHandlers *handlers = protocolHandlers::installed();
    return handlers ? handlers->newRTMPClient(s, m_hostName, m_address, m_port, firstByte) : nullptr;
}

runnable *microConnection::newQuav2Source(socketOps::tSOCKET s, const uint8_t *message, size_t length, bool legacy)
{
    protocolHandlers *handlers = protocolHandlers::installed();
    return handlers ? handlers->newQuav2Source(s, m_hostName, m_address, m_port, message, length, legacy) : nullptr;
}

runnable *microConnection::newHTTPStyle(socketOps::tSOCKET s, const std::string &line, bool isPost)
{
    protocolHandlers *handlers = protocolHandlers::installed();
    return handlers ? handlers->newHTTPStyle(s, m_hostName, m_address, m_port, line, m_protocolMask, isPost)
                    : nullptr;
}

runnable *microConnection::newCorvaneSource(socketOps::tSOCKET s, const std::string &line)
{
    protocolHandlers *handlers = protocolHandlers::installed();
    return handlers ? handlers->newCorvaneSource(s, m_hostName, m_address, m_port, line) : nullptr;
}

void microConnection::handOver(runnable *handler)
{
    // Without a handler the connection ends here; the destructor closes the
    // socket.
    if (!handler) return;
    // The handler owns the socket from its construction on.
    m_socket = -1;
    if (!threadedRunner::scheduleRunnable(handler)) delete handler;
}

runnable::timeSliceResult microConnection::timeSlice()
{
    timeSliceResult result;
    checkReadDeadline(m_arrived, gOptions.stream_autoDumpSourceTime(1), m_logPrefix);
    if (detect(result)) return timeSliceResult::done();
    return result;
}

bool microConnection::detect(timeSliceResult &result)
{
    const int limit = gOptions.stream_autoDumpSourceTime(1);
    const size_t maxLine = gOptions.maxHeaderLineSize();

    for (;;) {
        if (isStopRequested()) return true;

        uint8_t byte = 0;
        const ssize_t n = ::recv(m_socket, &byte, 1, 0);
        if (n == 0) throw std::runtime_error(m_logPrefix.toStdString() + " Remote socket closed while waiting for data");
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                result = timeSliceResult::waitReadable(
                    m_socket, timeSliceResult::secondsLeft(m_arrived, limit, ::time(nullptr)));
                return false;
            }
            throw std::runtime_error(m_logPrefix.toStdString() + " Socket error while waiting for data. " +
                                     socketErrorString(err));
        }

        m_firstBytes.push_back(byte);
        const size_t count = m_firstBytes.size();
        if (count > maxLine) throw std::runtime_error(m_logPrefix.toStdString() + " protocol header line is too large");

        if (count == 1 && byte == kRtmpVersion && (m_protocolMask & protocolMask::kRtmp)) {
            handOver(newRTMPClient(m_socket, byte));
            return true;
        }

        // A sync byte followed by a zero flags byte is a framed message,
        // whose length or payload may hold a line-feed byte: it is judged by
        // its length alone. No text line begins with "Z" and a zero byte.
        const bool framed = count >= 2 && m_firstBytes[0] == kQuavSync && m_firstBytes[1] == 0x00;
        if (count >= kQuavHeader && m_firstBytes[0] == kQuavSync) {
            const size_t payload = (static_cast<size_t>(m_firstBytes[4]) << 8) | m_firstBytes[5];
            if (count == payload + kQuavFrameOverhead) {
                if (m_protocolMask & protocolMask::kQuavSource) {
                    const unsigned type = (static_cast<unsigned>(m_firstBytes[2]) << 8) | m_firstBytes[3];
                    const bool legacy = type != kQuavCipherRequestType;
                    handOver(newQuav2Source(m_socket, m_firstBytes.data(), count, legacy));
                }
                return true;
            }
        }
        if (framed || byte != '\n') continue;

        const std::string line = stringUtil::stripWhitespace(m_firstBytes.toStdString());
        if (beginsWith(m_firstBytes, "GET") || beginsWith(m_firstBytes, "POST")) {
            if (m_protocolMask & protocolMask::kHttpAny)
                handOver(newHTTPStyle(m_socket, line, beginsWith(m_firstBytes, "POST")));
            return true;
        }
        if (m_protocolMask & protocolMask::kLegacySource)
            handOver(newCorvaneSource(m_socket, line));
        return true;
    }
}
