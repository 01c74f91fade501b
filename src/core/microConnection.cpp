#include "core/microConnection.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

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

bool beginsWith(const uint8_t *bytes, size_t count, const char *head)
{
    const std::string h(head);
    return count >= h.size() && std::equal(h.begin(), h.end(), bytes);
}

} // namespace

microConnection::microConnection(socketOps::tSOCKET s, const peerName &hostName, const std::string &address,
                                 int port, int protocolMask)
    : m_conn(s, hostName, address, port), m_protocolMask(protocolMask)
{
    m_conn.setLogPrefix(srcLogString(address, port));
    // The first line must be complete within the limit of the connection's
    // arrival: a byte now and then must not keep it open.
    m_conn.startUnit(gOptions.stream_autoDumpSourceTime(1));
}

microConnection::~microConnection() {}

runnable *microConnection::newRTMPClient(connection &&conn, uint8_t firstByte)
{
    protocolHandlers *handlers = protocolHandlers::installed();
    return handlers ? handlers->newRTMPClient(std::move(conn), firstByte) : nullptr;
}

runnable *microConnection::newQuav2Source(connection &&conn, const uint8_t *message, size_t length, bool legacy)
{
    protocolHandlers *handlers = protocolHandlers::installed();
    return handlers ? handlers->newQuav2Source(std::move(conn), message, length, legacy) : nullptr;
}

runnable *microConnection::newHTTPStyle(connection &&conn, const std::string &line, bool isPost)
{
    protocolHandlers *handlers = protocolHandlers::installed();
    return handlers ? handlers->newHTTPStyle(std::move(conn), line, m_protocolMask, isPost) : nullptr;
}

runnable *microConnection::newCorvaneSource(connection &&conn, const std::string &line)
{
    protocolHandlers *handlers = protocolHandlers::installed();
    return handlers ? handlers->newCorvaneSource(std::move(conn), line) : nullptr;
}

void microConnection::handOver(runnable *handler)
{
    // Without a handler the connection ends here, with the detector.
    if (!handler) return;
    if (!threadedRunner::scheduleRunnable(handler)) delete handler;
}

runnable::timeSliceResult microConnection::timeSlice()
{
    m_conn.checkUnit();
    timeSliceResult result;
    if (detect(result)) return timeSliceResult::done();
    return result;
}

bool microConnection::detect(timeSliceResult &result)
{
    const size_t maxLine = gOptions.maxHeaderLineSize();
    for (;;) {
        if (isStopRequested()) return true;
        // Byte by byte as they would have come: the first that settles the
        // protocol wins, and nothing past the first maxLine bytes counts.
        while (m_examined < m_conn.pendingSize()) {
            ++m_examined;
            if (m_examined > maxLine) m_conn.fail(" protocol header line is too large");
            if (settle(m_examined)) return true;
        }
        // Whole blocks: what follows the first line or message stays with
        // the connection for the handler.
        if (!m_conn.receiveMore(maxLine + 1)) {
            result = m_conn.waitReadable(m_conn.unitDeadline());
            return false;
        }
    }
}

bool microConnection::settle(size_t count)
{
    const uint8_t *bytes = m_conn.pending();
    const uint8_t last = bytes[count - 1];

    if (count == 1 && last == kRtmpVersion && (m_protocolMask & protocolMask::kRtmp)) {
        m_conn.take(1);
        handOver(newRTMPClient(std::move(m_conn), last));
        return true;
    }

    // A sync byte followed by a zero flags byte is a framed message, whose
    // length or payload may hold a line-feed byte: it is judged by its
    // length alone. No text line begins with "Z" and a zero byte.
    const bool framed = count >= 2 && bytes[0] == kQuavSync && bytes[1] == 0x00;
    if (count >= kQuavHeader && bytes[0] == kQuavSync) {
        const size_t payload = (static_cast<size_t>(bytes[4]) << 8) | bytes[5];
        if (count == payload + kQuavFrameOverhead) {
            if (m_protocolMask & protocolMask::kQuavSource) {
                const unsigned type = (static_cast<unsigned>(bytes[2]) << 8) | bytes[3];
                const bool legacy = type != kQuavCipherRequestType;
                const std::vector<uint8_t> message(bytes, bytes + count);
                m_conn.take(count);
                handOver(newQuav2Source(std::move(m_conn), message.data(), message.size(), legacy));
            }
            return true;
        }
    }
    if (framed || last != '\n') return false;

    const std::string raw(bytes, bytes + count);
    const bool http = beginsWith(bytes, count, "GET") || beginsWith(bytes, count, "POST");
    const bool post = beginsWith(bytes, count, "POST");
    m_conn.take(count);
    const std::string line = stringUtil::stripWhitespace(raw);
    if (http) {
        if (m_protocolMask & protocolMask::kHttpAny) handOver(newHTTPStyle(std::move(m_conn), line, post));
        return true;
    }
    if (m_protocolMask & protocolMask::kLegacySource) handOver(newCorvaneSource(std::move(m_conn), line));
    return true;
}
