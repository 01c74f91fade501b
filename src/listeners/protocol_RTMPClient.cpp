#include "listeners/protocol_RTMPClient.h"

#include "core/connectionIO.h"
#include "core/serverLog.h"

protocol_RTMPClient::protocol_RTMPClient(socketOps::tSOCKET s, const std::string &hostName,
                                         const std::string &address, int port, uint8_t firstByte)
    : m_socket(s), m_hostName(hostName), m_address(address), m_port(port), m_firstByte(firstByte),
      m_logPrefix(dstLogString(hostName, port))
{
}

protocol_RTMPClient::~protocol_RTMPClient() { socketOps::closeAndResetSocket(m_socket); }

runnable::timeSliceResult protocol_RTMPClient::timeSlice()
{
    // RTMP is not served yet: the connection is closed.
    serverLog::info(m_logPrefix + " protocol_RTMPClient closing connection");
    timeSliceResult result;
    result.m_done = true;
    return result;
}
