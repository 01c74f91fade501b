#pragma once
// A freshly accepted connection whose protocol is not known yet. It reads
// the first bytes until they show the protocol, then builds that protocol's
// handler, hands it the connection (with whatever was read past the first
// line or message) and schedules it. A protocol the listening socket does
// not accept ends the connection without a reply.
//
// Lives on one network thread. Owns the connection until a handler exists;
// one it still holds closes with it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/connection.h"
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
    // The handlers of the four protocols, each taking over the connection,
    // made by the installed set (core/protocolHandlers.h). A throwing maker
    // leaves the connection with the detector; a null result ends it.
    virtual runnable *newRTMPClient(connection &&conn, uint8_t firstByte);
    virtual runnable *newQuav2Source(connection &&conn, const uint8_t *message, size_t length, bool legacy);
    virtual runnable *newHTTPStyle(connection &&conn, const std::string &line, bool isPost);
    virtual runnable *newCorvaneSource(connection &&conn, const std::string &line);

    int protocolMask() const { return m_protocolMask; }

private:
    // True when the first bytes are settled (handed over or dropped).
    bool detect(timeSliceResult &result);
    // What the first `count` pending bytes settle, if anything; true when
    // they do (and the connection went to a handler or is to be dropped).
    bool settle(size_t count);
    // Schedules a handler that owns the connection now; one that no runner
    // takes is discarded, which closes the connection.
    void handOver(runnable *handler);

    connection m_conn;
    // Pending bytes already looked at.
    size_t m_examined = 0;
    int m_protocolMask;
};
