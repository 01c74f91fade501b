#include "sources/relayConnection.h"

#include <stdexcept>

#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/streamData.h"
#include "runtime/stringUtil.h"
#include "sources/protocol_relay.h"

using stringUtil::tos;

relayConnection::relayConnection(socketOps::tSOCKET s, const config::streamConfig &streamConfig,
                                 const uniString::utf8 &host, const std::string &address, int port,
                                 const uniString::utf8 &path, const headerMap_t &headers, const char *disconnected)
    : m_socket(s), m_config(streamConfig), m_host(host), m_address(address), m_port(port), m_path(path),
      m_headers(headers),
      m_logPrefix("[RELAY " + host + ":" + tos(port) + path + " sid=" + tos(streamConfig.m_streamID) + "]"),
      m_lastActivity(::time(nullptr)), m_connectedAt(m_lastActivity), m_disconnected(disconnected)
{
}

relayConnection::~relayConnection() { pvt_giveBack(); }

void relayConnection::pvt_giveBack()
{
    if (m_stream) {
        serverLog::info(m_logPrefix + m_disconnected);
        streamData::streamSourceLost(m_stream);
        m_stream = nullptr;
    }
    socketOps::closeAndResetSocket(m_socket);
}

runnable::timeSliceResult relayConnection::timeSlice()
{
    if (m_stream && m_stream->isDead()) return timeSliceResult::done();
    try {
        timeSliceResult result = pvt_runState();
        // A kill of the stream (a kick, a reload, shutdown) signals nothing.
        if (m_stream) result.waitAtMost(timeSliceResult::kStreamRecheckSeconds);
        return result;
    } catch (...) {
        pvt_giveBack();
        protocol_relay::scheduleReconnect(m_config, m_connectedAt, m_logPrefix);
        throw;
    }
}

void relayConnection::pvt_createStream(const headerMap_t &icyHeaders)
{
    const config::streamConfig::relayUrl &from = m_config.m_relayUrl;
    pvt_created(streamData::createIcyStream(m_config.m_streamID, pvt_authHash(), icyHeaders, from.m_server, from.m_port,
                                            pvt_publicUrl(), from.m_url, m_config.m_maxStreamUser,
                                            m_config.m_allowPublicRelay));
}

void relayConnection::pvt_createStream(const streamConfiguration &quavConfig)
{
    const config::streamConfig::relayUrl &from = m_config.m_relayUrl;
    pvt_created(streamData::createQuavStream(m_config.m_streamID, pvt_authHash(), quavConfig, from.m_server,
                                             from.m_port, pvt_publicUrl(), from.m_url, m_config.m_maxStreamUser,
                                             m_config.m_allowPublicRelay));
}

uniString::utf8 relayConnection::pvt_authHash() const
{
    return gOptions.getStreamConfigs()[m_config.m_streamID].m_authHash;
}

urlInfo relayConnection::pvt_publicUrl() const { return urlInfo("", tos(gPublicPort), m_config.m_urlPath); }

void relayConnection::pvt_created(streamData *stream)
{
    m_stream = stream;
    if (!m_stream) pvt_fail(" Could not create stream, a source is probably already connected.");
}

void relayConnection::pvt_checkTimeout(int limit, const char *timeout)
{
    const time_t now = ::time(nullptr);
    // A clock set back restarts the measurement instead of counting
    // negative time.
    if (now < m_lastActivity) m_lastActivity = now;
    if (limit > 0 && now - m_lastActivity >= limit)
        pvt_fail(timeout + (" (" + tos(now) + " " + tos(m_lastActivity) + "[" + tos(now - m_lastActivity) + "] )"));
}

runnable::timeSliceResult relayConnection::pvt_waitReadable(int limit) const
{
    return timeSliceResult::waitReadable(m_socket,
                                         timeSliceResult::secondsLeft(m_lastActivity, limit, ::time(nullptr)));
}

void relayConnection::pvt_fail(const std::string &text) const
{
    throw std::runtime_error(m_logPrefix.toStdString() + text);
}
