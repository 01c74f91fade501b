#include "server/programAssembly.h"

#include "core/protocolHandlers.h"
#include "listeners/protocol_HTTPStyle.h"
#include "listeners/protocol_RTMPClient.h"
#include "sources/protocol_corvaneSource.h"
#include "sources/protocol_quav2Source.h"

namespace {

class serverHandlers : public protocolHandlers {
public:
    runnable *newRTMPClient(socketOps::tSOCKET s, const peerName &host, const std::string &address, int port,
                            uint8_t firstByte) override
    {
        return new protocol_RTMPClient(s, host.text().toStdString(), address, port, firstByte);
    }
    runnable *newQuav2Source(socketOps::tSOCKET s, const peerName &host, const std::string &address, int port,
                             const uint8_t *message, size_t length, bool legacy) override
    {
        return new protocol_quav2Source(s, host.text().toStdString(), address, port, message, length, legacy);
    }
    runnable *newHTTPStyle(socketOps::tSOCKET s, const peerName &host, const std::string &address, int port,
                           const std::string &line, int protocolMask, bool isPost) override
    {
        return new protocol_HTTPStyle(s, host, address, port, line, protocolMask, isPost);
    }
    runnable *newCorvaneSource(socketOps::tSOCKET s, const peerName &host, const std::string &address, int port,
                               const std::string &line) override
    {
        return new protocol_corvaneSource(s, host.text().toStdString(), address, port, line);
    }
};

} // namespace

namespace programAssembly {

void install()
{
    static serverHandlers handlers;
    protocolHandlers::install(&handlers);
}

} // namespace programAssembly
