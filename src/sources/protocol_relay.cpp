#include "sources/protocol_relay.h"

#include "core/serverLog.h"
#include "runtime/stringUtil.h"

protocol_relay::protocol_relay(const config::streamConfig &streamConfig) : m_streamConfig(streamConfig) {}

protocol_relay::~protocol_relay() { socketOps::closeAndResetSocket(m_socket); }

runnable::timeSliceResult protocol_relay::timeSlice()
{
    // Relaying is not served yet: the connector ends at once.
    serverLog::info("[RELAY] protocol_relay for stream " + stringUtil::tos(m_streamConfig.m_streamID) +
                    " not started");
    timeSliceResult result;
    result.m_done = true;
    return result;
}
