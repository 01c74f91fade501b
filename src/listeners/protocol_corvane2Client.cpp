#include "listeners/protocol_corvane2Client.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "core/serverGlobals.h"
#include "core/streamData.h"
#include "metadata/metadata.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"

namespace {

// A reply template with each printf conversion replaced, in order, by the
// next ready-made text. Numbers are formatted by the caller, so no value
// ever meets a conversion of another width or sign.
uniString::utf8 fillTemplate(const char *tmpl, const std::vector<uniString::utf8> &args)
{
    uniString::utf8 out;
    size_t next = 0;
    for (const char *p = tmpl; *p; ++p) {
        if (*p != '%') {
            out.push_back(static_cast<unsigned char>(*p));
            continue;
        }
        ++p;
        if (*p == '\0') break;
        if (*p == '%') {
            out.push_back('%');
            continue;
        }
        while (*p && !std::isalpha(static_cast<unsigned char>(*p))) ++p; // flags and width
        if (*p == '\0') break;
        if (next < args.size()) out += args[next++];
    }
    return out;
}

uniString::utf8 upperHex(int value)
{
    std::ostringstream s;
    s << std::uppercase << std::hex << static_cast<unsigned>(value);
    return s.str();
}

// A framed metadata message: 6 header bytes, then a fragment header of 6
// bytes (id, count, index) before the content.
constexpr size_t kFrameHeader = 6;
constexpr size_t kFragmentHeader = 6;

} // namespace

// ---------------------------------------------------------------- fixed texts

uniString::utf8 protocol_corvane2Client::responseHeader(bool protocol20, const headerFields &f)
{
    using safeText::withoutControlBytes;
    const uniString::utf8 pub = f.m_public ? "1" : "0";
    if (protocol20)
        return fillTemplate(gProtocolResponses[kRespQuav20Header].m_text,
                            {pub, stringUtil::tos(f.m_maxPayload), stringUtil::tos(f.m_streamId),
                             stringUtil::tos(f.m_avgBitrate), stringUtil::tos(f.m_maxBitrate)});
    return fillTemplate(gProtocolResponses[kRespQuav21Header].m_text,
                        {pub, stringUtil::tos(f.m_streamId), stringUtil::tos(f.m_avgBitrate),
                         withoutControlBytes(f.m_name), withoutControlBytes(f.m_genre), withoutControlBytes(f.m_url),
                         stringUtil::tos(f.m_maxPayload), upperHex(f.m_classType)});
}

uniString::utf8 protocol_corvane2Client::titleOfMetadata(const std::vector<uint8_t> &messages, bool protocol20)
{
    uniString::utf8 text;
    size_t at = 0;
    while (messages.size() - at > kFrameHeader + kFragmentHeader) {
        const size_t length = (static_cast<size_t>(messages[at + 4]) << 8) | messages[at + 5];
        if (length + 7 > messages.size() - at) break;
        if (length > kFragmentHeader)
            text.append(messages.begin() + at + kFrameHeader + kFragmentHeader,
                        messages.begin() + at + kFrameHeader + length);
        at += length + 7;
    }
    if (text.empty()) return text;
    // The XML comes from the source: a broken document costs the title of
    // one log line, never the listener.
    try {
        return protocol20 ? metadata::frameXmlToArtistTitle(metadata::songXmlToFrameXml(text))
                          : metadata::frameXmlToArtistTitle(text);
    } catch (const std::exception &) {
        return uniString::utf8();
    }
}

// ---------------------------------------------------------------- life

protocol_corvane2Client::protocol_corvane2Client(connection &&conn, const httpRequestInfo &request, bool protocol20)
    : listenerBase(std::move(conn), request,
                   protocol20 ? form{" Quavera", ring::quav20, "  "} : form{" Corvane 2", ring::quav21, "  "}),
      m_protocol20(protocol20)
{
    pvt_debug("protocol_corvane2Client");
}

protocol_corvane2Client::~protocol_corvane2Client() { pvt_leave("~protocol_corvane2Client"); }

bool protocol_corvane2Client::pvt_debugOn() const { return gOptions.corvane2ClientDebug(); }

uniString::utf8 protocol_corvane2Client::pvt_unavailableAnswer() const
{
    return gProtocolResponses[kRespHttpNotFound].m_text;
}

uniString::utf8 protocol_corvane2Client::pvt_fullAnswer() const
{
    return gProtocolResponses[kRespHttpLimitReached].m_text;
}

// ---------------------------------------------------------------- states

runnable::timeSliceResult protocol_corvane2Client::pvt_admitted()
{
    headerFields f;
    f.m_public = pvt_listedAsPublic();
    f.m_streamId = m_streamId;
    f.m_avgBitrate = m_stream->streamAvgBitrate();
    f.m_maxBitrate = m_stream->streamMaxBitrate();
    f.m_name = m_stream->streamName();
    f.m_genre = m_stream->streamGenre();
    f.m_url = m_stream->streamURL();
    f.m_maxPayload = m_stream->streamMaxPayloadSize();
    f.m_classType = m_stream->streamClassType();
    return pvt_accept(responseHeader(m_protocol20, f), stateOf(&protocol_corvane2Client::state_InitiateStream));
}

runnable::timeSliceResult protocol_corvane2Client::state_InitiateStream()
{
    pvt_debug("state_InitiateStream");
    pvt_resetReadPtr();
    m_sendData = pvt_cachedMetadata(m_cursor.position());
    if (m_sendData.empty()) return pvt_startIntroOrStream();
    pvt_debug("state_InitiateStream sending metadata " + uniString::utf8(m_sendData.begin(), m_sendData.end()));
    return pvt_sendCachedIn(stateOf(&protocol_corvane2Client::state_SendCachedMetadata));
}

runnable::timeSliceResult protocol_corvane2Client::state_SendCachedMetadata()
{
    pvt_debug("state_SendCachedMetadata");
    timeSliceResult wait;
    if (!pvt_flushed(wait)) return wait;
    if (m_protocol20) return pvt_startIntroOrStream();

    m_sendData = m_stream->getQuavMetadataTable4(m_cursor.position());
    if (m_sendData.empty()) return pvt_sendPlayingAlbumArt();
    return pvt_sendAlbumArt("state_SendCachedStreamAlbumArt sending stream albumart: ",
                            m_stream->getStreamAlbumArtMimeType(),
                            stateOf(&protocol_corvane2Client::state_SendCachedStreamAlbumArt));
}

runnable::timeSliceResult protocol_corvane2Client::state_SendCachedStreamAlbumArt()
{
    timeSliceResult wait;
    if (!pvt_flushed(wait)) return wait;
    return pvt_sendPlayingAlbumArt();
}

runnable::timeSliceResult protocol_corvane2Client::state_SendCachedPlayingAlbumArt()
{
    timeSliceResult wait;
    if (!pvt_flushed(wait)) return wait;
    return pvt_startIntroOrStream();
}

runnable::timeSliceResult protocol_corvane2Client::state_SendIntroData()
{
    m_signal.clearSignal();
    pvt_checkSendTimeout();
    if (!m_introData || m_introOffset >= m_introData->size()) {
        m_introData.reset();
        m_state = stateOf(&protocol_corvane2Client::state_SendStreamData);
        pvt_resetReadPtr();
        return timeSliceResult::runAgain();
    }
    pvt_endSong();
    return pvt_sendFromCopy(*m_introData, m_introOffset, m_introData->size());
}

runnable::timeSliceResult protocol_corvane2Client::state_SendStreamData()
{
    timeSliceResult wait;
    if (pvt_gathering(wait)) return wait;
    m_signal.clearSignal();

    const quavRingCursor::ringSource_t source = [this]() { return pvt_ringInfo(); };
    quavRingCursor::piece piece;
    uint64_t waitPosition = 0;
    // Frames from the ring rather than the rest of frames in hand.
    const bool fresh = m_cursor.atBoundary();
    quavRingCursor::step step = m_cursor.next(source, piece, waitPosition, kLargestRun);
    if (step == quavRingCursor::step::behind) {
        // The writer may be overwriting what we would read: start again at
        // a packet start, between two frames as the player is.
        pvt_fellBehind();
        pvt_resetReadPtr();
        step = m_cursor.next(source, piece, waitPosition, kLargestRun);
        // A start position that holds no frame: wait for the writer to
        // record a newer one.
        if (step == quavRingCursor::step::behind) step = quavRingCursor::step::wait;
    }

    // As for the ICY listener: a send that cannot go looks at the send
    // limit, and so does finding nothing to send.
    if (step == quavRingCursor::step::send) {
        if (gOptions.w3cEnable()) {
            std::vector<uint8_t> inForce = pvt_cachedMetadata(m_cursor.position());
            if (inForce != m_songMetadata) {
                pvt_logAccess();
                m_songMetadata.swap(inForce);
            }
            if (fresh) pvt_cutAtSongChange(piece);
        }
        size_t sent = 0;
        pvt_sendPiece(piece.m_data, piece.m_length, sent);
        m_cursor.sent(sent);
        pvt_countSent(sent);
        if (sent < piece.m_length) return pvt_waitWritable();
        // Frames beyond the most one send takes, or after a song change.
        if (m_cursor.position() < pvt_ringInfo().m_writePosition) return timeSliceResult::runAgain();
        return pvt_waitCaughtUp(m_cursor.position());
    }
    pvt_checkSendTimeout();

    // Nothing is in hand here, so the backup takes over between two frames.
    if (!streamData::isSourceConnected(m_stream) && pvt_takeBackup()) {
        m_state = stateOf(&protocol_corvane2Client::state_SendBackupData);
        return timeSliceResult::runAgain();
    }
    return pvt_waitForRing(waitPosition);
}

runnable::timeSliceResult protocol_corvane2Client::state_SendBackupData()
{
    m_signal.clearSignal();
    pvt_checkSendTimeout();
    if (streamData::isSourceConnected(m_stream)) {
        // The source is back: finish the frame the player has begun, then
        // the ring.
        const size_t frameEnd =
            m_backupData ? quavRingCursor::frameEndIn(*m_backupData, m_backupOffset) : m_backupOffset;
        if (!m_backupData || m_backupOffset >= frameEnd) {
            m_backupData.reset();
            pvt_sourceReturned();
            pvt_resetReadPtr();
            m_state = stateOf(&protocol_corvane2Client::state_SendStreamData);
            return timeSliceResult::runAgain();
        }
        return pvt_sendFromCopy(*m_backupData, m_backupOffset, frameEnd);
    }
    if (!m_backupData || m_backupOffset >= m_backupData->size()) {
        if (!pvt_takeBackup()) {
            pvt_resetReadPtr();
            m_state = stateOf(&protocol_corvane2Client::state_SendStreamData);
        }
        return timeSliceResult::runAgain();
    }
    timeSliceResult wait;
    const size_t room = pvt_backupRoom(m_backupData->size() - m_backupOffset, wait);
    if (room == 0) return wait;
    pvt_endSong();
    return pvt_sendFromCopy(*m_backupData, m_backupOffset, m_backupOffset + room);
}

// ---------------------------------------------------------------- steps

runnable::timeSliceResult protocol_corvane2Client::pvt_sendCachedIn(state_t state)
{
    m_conn.queue(m_sendData.data(), m_sendData.size());
    m_state = state;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_corvane2Client::pvt_sendPlayingAlbumArt()
{
    m_sendData = m_stream->getQuavMetadataTable5(m_cursor.position());
    if (m_sendData.empty()) return pvt_startIntroOrStream();
    return pvt_sendAlbumArt("state_SendCachedPlayingAlbumArt sending playing albumart: ",
                            m_stream->getPlayingAlbumArtMimeType(),
                            stateOf(&protocol_corvane2Client::state_SendCachedPlayingAlbumArt));
}

runnable::timeSliceResult protocol_corvane2Client::pvt_sendAlbumArt(const char *debugLine, int mimeType, state_t state)
{
    pvt_debug(debugLine + stringUtil::tos(m_sendData.size()) + " bytes, mime type: " + stringUtil::tos(mimeType));
    return pvt_sendCachedIn(state);
}

runnable::timeSliceResult protocol_corvane2Client::pvt_startIntroOrStream()
{
    m_sendData.clear();
    m_state = pvt_takeIntro() ? stateOf(&protocol_corvane2Client::state_SendIntroData)
                              : stateOf(&protocol_corvane2Client::state_SendStreamData);
    return timeSliceResult::runAgain();
}

void protocol_corvane2Client::pvt_endSong()
{
    if (m_songMetadata.empty()) return;
    pvt_logAccess();
    m_songMetadata.clear();
}

uint64_t protocol_corvane2Client::pvt_resetReadPtr()
{
    const uint64_t start = pvt_ringStart();
    m_cursor.restart(start);
    const uint64_t written = pvt_ringInfo().m_writePosition;
    const uint64_t available = written > start ? written - start : 0;
    pvt_debug("resetReadPtr readPtr=" + stringUtil::tos(start) + " amt=" + stringUtil::tos(available));
    return available;
}

// A song's access-log line counts the bytes sent while it was in force: a
// send that holds several frames ends before the first frame of the next
// song, which starts the next send (and line). Most sends hold one song, so
// the frames in between are looked at only when the last one differs.
void protocol_corvane2Client::pvt_cutAtSongChange(quavRingCursor::piece &piece)
{
    const uint64_t start = m_cursor.position();
    const auto frameAfter = [&](size_t at) { return quavRingCursor::frameEndIn(piece.m_data, piece.m_length, at + 1); };
    size_t last = 0;
    for (size_t at = frameAfter(0); at < piece.m_length; at = frameAfter(at)) last = at;
    if (last == 0 || pvt_cachedMetadata(start + last) == m_songMetadata) return;
    for (size_t at = frameAfter(0); at < last; at = frameAfter(at))
        if (pvt_cachedMetadata(start + at) != m_songMetadata) {
            last = at;
            break;
        }
    m_cursor.cut(last);
    piece.m_length = last;
}

std::vector<uint8_t> protocol_corvane2Client::pvt_cachedMetadata(uint64_t position) const
{
    return m_protocol20 ? m_stream->getQuav3901Metadata(position) : m_stream->getQuav3902Metadata(position);
}
