/*
 * Runs a relay's turns and gives back what it holds when one fails. Each turn first asks whether
 * the stream has died, then runs the derived class's state. An exception from there releases the
 * stream, closes the connection, schedules a new relay and travels on to the caller. Both ways of
 * creating a stream end in the same check.
 */
#include "sources/relayConnection.h"

#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/streamData.h"
#include "runtime/serverClock.h"
#include "runtime/stringUtil.h"
#include "sources/protocol_relay.h"

using stringUtil::tos;

// Record and headers are copied, so the relay keeps its own for as long as it lives.
relayConnection::relayConnection(connection &&conn, const config::streamConfig &streamConfig,
                                 const uniString::utf8 &path, const headerMap_t &headers, const char *disconnected)
    : m_conn(std::move(conn)), m_config(streamConfig), m_headers(headers), m_connectedAt(serverClock::steadyMs()),
      m_disconnected(disconnected)
{
    m_conn.setLogPrefix("[RELAY " + m_conn.host().text() + ":" + tos(m_conn.port()) + path +
                        " sid=" + tos(streamConfig.m_streamID) + "]");
    m_conn.touch();
}

relayConnection::~relayConnection() { pvt_giveBack(); }

void relayConnection::pvt_giveBack()
{
    // Empty when the failure came before a stream was created; then only the connection is closed.
    if (m_stream) {
        serverLog::info(m_conn.logPrefix() + m_disconnected);
        m_stream.release();
    }
    m_conn.close();
}

runnable::timeSliceResult relayConnection::timeSlice()
{
    // A stream stopped from elsewhere ends the relay here without a reconnect.
    if (m_stream.isDead()) return timeSliceResult::done();
    try {
        return pvt_runState();
    } catch (...) {
        // Must come before the reconnect: the new relay cannot create its stream while this one
        // still is the source.
        pvt_giveBack();
        protocol_relay::scheduleReconnect(m_config, m_connectedAt, m_conn.logPrefix());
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
    // Read from the live configuration, not from the copy in m_config.
    return gOptions.getStreamConfigs()[m_config.m_streamID].m_authHash;
}

urlInfo relayConnection::pvt_publicUrl() const { return urlInfo("", tos(gPublicPort), m_config.m_urlPath); }

void relayConnection::pvt_created(streamData *stream)
{
    m_stream.take(stream);
    if (!m_stream) pvt_fail(" Could not create stream, a source is probably already connected.");
}

runnable::timeSliceResult relayConnection::pvt_waitReadable(int limit) const
{
    return m_conn.waitForInput(m_conn.idleDeadline(limit));
}
