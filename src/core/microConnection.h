#pragma once
// A freshly accepted connection whose protocol is not known yet. It reads the
// first bytes one at a time (so none that belongs to the handler is taken)
// until they show the protocol, then builds that protocol's handler, hands it
// the socket and schedules it. A protocol the listening socket does not
// accept ends the connection without a reply.
//
// Lives on one network thread. Owns the socket until a handler exists; its
// destructor closes a socket it still holds.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/peerName.h"
#include "core/runnable.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

class microConnection : public runnable {
public:
    microConnection(socketOps::tSOCKET s, const peerName &hostName, const std::string &address, int port,
                    int protocolMask);
    ~microConnection() override;
    microConnection(const microConnection &) = delete;
    microConnection &operator=(const microConnection &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "microConnection"; }

protected:
    // The handlers of the four protocols, each taking over the socket, made
    // by the installed set (core/protocolHandlers.h). A throwing maker leaves
    // the socket with this connection; a null result ends the connection.
    virtual runnable *newRTMPClient(socketOps::tSOCKET s, uint8_t firstByte);
    virtual runnable *newQuav2Source(socketOps::tSOCKET s, const uint8_t *message, size_t length, bool legacy);
    virtual runnable *newHTTPStyle(socketOps::tSOCKET s, const std::string &line, bool isPost);
    virtual runnable *newCorvaneSource(socketOps::tSOCKET s, const std::string &line);

    const peerName &hostName() const { return m_hostName; }
    const std::string &address() const { return m_address; }
    int port() const { return m_port; }
    int protocolMask() const { return m_protocolMask; }

private:
    // True when the first bytes are settled (handed over or dropped).
    bool detect(timeSliceResult &result);
    // Schedules a handler that owns the socket now; one that no runner
    // takes is discarded, which closes the connection.
    void handOver(runnable *handler);

    peerName m_hostName;
    std::string m_address;
    int m_port;
    socketOps::tSOCKET m_socket;
    uniString::utf8 m_firstBytes;
    // The first line must be complete within the limit of the connection's
    // arrival: a byte now and then must not keep it open.
    time_t m_arrived;
    uniString::utf8 m_logPrefix;
    int m_protocolMask;
};
