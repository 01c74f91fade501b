/*
 * Feeds one ICY player as a chain of states. pvt_admitted() fixes the title interval and answers
 * with the header, state_InitiateStream() picks the intro or the ring, and the ring and backup
 * states then hand over to each other as the source goes and returns. Ring audio leaves through
 * pvt_sendRun(), intro and backup audio through pvt_sendFromSnapshot(). Both paths share
 * m_bytesSinceMetadata and m_lastMetadata, so title blocks keep their spacing across every change
 * of state. The player finds the blocks purely by counting audio bytes, so that count must match
 * what was really sent.
 */
#include "listeners/protocol_corvane1Client.h"

#include <algorithm>
#include <sys/uio.h>

#include "config/config.h"
#include "core/serverGlobals.h"
#include "core/streamData.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"

namespace {

// A reply template with the version text in place of its first "^".
uniString::utf8 versioned(const char *text)
{
    // A template without a "^" comes back unchanged.
    uniString::utf8 out(text);
    const size_t at = out.find(static_cast<unsigned char>('^'));
    if (at != uniString::utf8::npos) out.replace(at, 1, getVersionBuildString());
    return out;
}

const char *const kCrlf = "\r\n";
// 15 bytes of text, so its block is one unit: 17 bytes with the length byte.
const char *const kEmptyTitle = "StreamTitle='';";

// The largest cut no longer than `limit` that does not split a UTF-8
// sequence: back off while the first byte left out is a continuation byte.
size_t utf8Cut(const uniString::utf8 &text, size_t limit)
{
    // Also keeps text[cut] below inside the text.
    if (limit >= text.size()) return text.size();
    // With "é" (C3 A9) and a limit of 1, the first byte left out is A9, so the cut moves back to 0
    // and the character is dropped whole.
    size_t cut = limit;
    while (cut > 0 && (text[cut] & 0xC0) == 0x80) --cut;
    return cut;
}

} // namespace

// ---------------------------------------------------------------- fixed texts

const uniString::utf8 &protocol_corvane1Client::icyUnavailableText()
{
    // Built on the first call, and the reference stays good for later callers.
    static const uniString::utf8 text = versioned(gProtocolResponses[kRespIcyUnavailable].m_text);
    return text;
}

const uniString::utf8 &protocol_corvane1Client::icyFullText()
{
    static const uniString::utf8 text = versioned(gProtocolResponses[kRespIcyFull].m_text);
    return text;
}

uniString::utf8 protocol_corvane1Client::fitTitleText(const uniString::utf8 &text)
{
    if (text.size() <= kMaxTitleBlockText) return text;
    static const uniString::utf8 closing("';");
    const bool closed = text.size() >= 2 && text.compare(text.size() - 2, 2, closing) == 0;
    if (!closed) return text.substr(0, utf8Cut(text, kMaxTitleBlockText));
    // Room for the closing two bytes is set aside first: the cut is at most 4077, so the result is
    // at most 4079.
    uniString::utf8 out = text.substr(0, utf8Cut(text, kMaxTitleBlockText - closing.size()));
    out += closing;
    return out;
}

std::vector<uint8_t> protocol_corvane1Client::titleBlock(const uniString::utf8 &text)
{
    const uniString::utf8 fitted = fitTitleText(text);
    // Adding 16 rather than 15 leaves at least one zero byte after the text: 15 bytes take 1 unit,
    // 16 take 2, and the longest fitted text, 4079, takes 255. One byte more would need 256, which
    // the length byte cannot hold.
    const size_t units = fitted.empty() ? 0 : (fitted.size() + 16) / 16;
    std::vector<uint8_t> block(1 + 16 * units, 0);
    block[0] = static_cast<uint8_t>(units);
    for (size_t i = 0; i < fitted.size(); ++i) block[1 + i] = fitted[i];
    return block;
}

uniString::utf8 protocol_corvane1Client::extractTitle(const uniString::utf8 &metadata)
{
    // Leaving out the first letter lets both "StreamTitle='" and "Streamtitle='" match. In
    // "StreamTitle='A';" the match is at 7, the title starts at 13 and ends at 14.
    static const uniString::utf8 open("itle='");
    static const uniString::utf8 close("';");
    const size_t start = metadata.find(open);
    if (start == uniString::utf8::npos) return uniString::utf8();
    const size_t from = start + open.size();
    const size_t end = metadata.find(close, from);
    if (end == uniString::utf8::npos) return uniString::utf8();
    return metadata.substr(from, end - from);
}

// ---------------------------------------------------------------- life

protocol_corvane1Client::protocol_corvane1Client(connection &&conn, const httpRequestInfo &request)
    : listenerBase(std::move(conn), request, form{" Corvane 1", ring::icy, " "})
{
    pvt_debug("protocol_corvane1Client");
}

protocol_corvane1Client::~protocol_corvane1Client() { pvt_leave("~protocol_corvane1Client"); }

bool protocol_corvane1Client::pvt_debugOn() const { return gOptions.corvane1ClientDebug(); }

// ---------------------------------------------------------------- states

runnable::timeSliceResult protocol_corvane1Client::pvt_admitted()
{
    m_wantMetadata = stringUtil::mapGetBool(m_request->m_headers, "icy-metadata", false);
    const int interval = gOptions.metaInterval();
    // Settled before the header is built, which announces it. A setting of 255 or less, zero and
    // negative ones included, becomes 256; the test comes before the cast, so a negative number
    // cannot turn into a huge interval.
    m_metaInterval = interval > 255 ? static_cast<size_t>(interval) : 256;
    return pvt_accept(pvt_responseHeader(), stateOf(&protocol_corvane1Client::state_InitiateStream));
}

runnable::timeSliceResult protocol_corvane1Client::state_InitiateStream()
{
    pvt_debug("state_InitiateStream");
    // The player counts from the first byte after the header, so intro bytes count towards the
    // first title block too.
    m_bytesSinceMetadata = 0;
    pvt_resetReadPosition();
    m_state = pvt_takeIntro() ? stateOf(&protocol_corvane1Client::state_SendIntroData)
                              : stateOf(&protocol_corvane1Client::state_SendStreamData);
    m_intervalStart = serverClock::steadyMs();
    m_intervalBytes = 0;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_corvane1Client::state_SendIntroData()
{
    if (!m_introData || m_introOffset >= m_introData->size()) {
        m_introData.reset();
        m_state = stateOf(&protocol_corvane1Client::state_SendStreamData);
        // The position chosen before the intro may be far behind the writer by now, so a new start
        // is taken.
        pvt_resetReadPosition();
        return timeSliceResult::runAgain();
    }
    return pvt_sendFromSnapshot(*m_introData, m_introOffset, m_introData->size(),
                                stateOf(&protocol_corvane1Client::state_SendIntroData));
}

runnable::timeSliceResult protocol_corvane1Client::state_SendStreamData()
{
    timeSliceResult wait;
    if (pvt_gathering(wait)) return wait;
    // Cleared before the ring is looked at; clearing afterwards could wipe out a signal for audio
    // that arrived in between.
    m_signal.clearSignal();

    streamData::ringBuffer ring = pvt_ringInfo();
    if (!ring.isSafeToRead(m_readPos)) {
        // The writer may be overwriting what we would read: skip ahead to a
        // packet start again rather than send damaged audio.
        pvt_fellBehind();
        pvt_resetReadPosition();
        ring = pvt_ringInfo();
        // Still no readable start: standing at the write position leaves nothing to send, so the
        // code below goes on to wait for new audio.
        if (!ring.isSafeToRead(m_readPos)) m_readPos = ring.m_writePosition;
    }

    // Waiting audio goes out: a send that cannot go looks at the send
    // limit, and so does finding nothing to send.
    if (m_readPos < ring.m_writePosition) return pvt_sendRun(ring);
    pvt_checkSendTimeout();

    // Reached only with the ring drained, so the last audio of a lost source goes out before the
    // backup starts.
    if (!streamData::isSourceConnected(m_stream) && pvt_takeBackup()) {
        m_state = stateOf(&protocol_corvane1Client::state_SendBackupData);
        return timeSliceResult::runAgain();
    }
    return pvt_waitForRing(m_readPos);
}

runnable::timeSliceResult protocol_corvane1Client::state_SendBackupData()
{
    // Looked at on each pass, so the backup is left at whatever byte it has reached, not at its
    // end.
    if (streamData::isSourceConnected(m_stream)) {
        m_backupData.reset();
        pvt_resetReadPosition();
        pvt_sourceReturned();
        m_state = stateOf(&protocol_corvane1Client::state_SendStreamData);
        return timeSliceResult::runAgain();
    }
    if (!m_backupData || m_backupOffset >= m_backupData->size()) {
        // Taking the backup again at its end is what makes it loop. When there is none to take,
        // the ring state does the waiting.
        if (!pvt_takeBackup()) {
            pvt_resetReadPosition();
            m_state = stateOf(&protocol_corvane1Client::state_SendStreamData);
        }
        return timeSliceResult::runAgain();
    }
    timeSliceResult wait;
    const size_t room = pvt_backupRoom(m_backupData->size() - m_backupOffset, wait);
    if (room == 0) return wait;
    return pvt_sendFromSnapshot(*m_backupData, m_backupOffset, m_backupOffset + room,
                                stateOf(&protocol_corvane1Client::state_SendBackupData));
}

// ---------------------------------------------------------------- steps

uniString::utf8 protocol_corvane1Client::pvt_responseHeader()
{
    using safeText::withoutControlBytes;
    uniString::utf8 h = versioned(gProtocolResponses[kRespIcyOk].m_text);
    // A line break inside a stream's text would end this line early and begin a header line of its
    // own.
    h += "icy-name:" + withoutControlBytes(m_stream->streamName()) + kCrlf;
    h += "icy-genre:" + withoutControlBytes(m_stream->streamGenre()) + kCrlf;
    h += "icy-url:" + withoutControlBytes(m_stream->streamURL()) + kCrlf;
    h += "content-type:" + withoutControlBytes(m_stream->streamContentType()) + kCrlf;
    h += uniString::utf8("icy-pub:") + (pvt_listedAsPublic() ? "1" : "0") + kCrlf;
    // Sent only when title blocks will follow, and with the very interval the send steps use; a
    // player told another number would take audio for a block.
    if (m_wantMetadata) h += "icy-metaint:" + stringUtil::tos(m_metaInterval) + kCrlf;
    h += "icy-br:" + stringUtil::tos(m_stream->streamBitrate()) + kCrlf;
    h += kCrlf;
    return h;
}

runnable::timeSliceResult protocol_corvane1Client::pvt_sendTitleBlock(const uniString::utf8 &text, state_t after)
{
    if (text == m_lastMetadata) {
        // A lone length byte 0 tells the player that the title has not changed.
        m_metadataBlock.assign(1, 0);
    } else {
        m_metadataBlock = titleBlock(text);
        // Logged before m_lastMetadata is replaced, because pvt_accessLogTitle() reads the ending
        // title from it. An empty one means no title was in force yet.
        if (!m_lastMetadata.empty()) pvt_logAccess();
        m_lastMetadata = text;
    }
    m_bytesSinceMetadata = 0;
    return pvt_sendThen(m_metadataBlock.data(), m_metadataBlock.size(), after);
}

void protocol_corvane1Client::pvt_takeTitle(const uniString::utf8 &text)
{
    if (text != m_lastMetadata) {
        if (!m_lastMetadata.empty()) pvt_logAccess();
        m_lastMetadata = text;
    }
    m_bytesSinceMetadata = 0;
}

// Audio and title blocks go out together: a send of its own for each piece
// of audio between two title points, and for each (mostly one byte) block,
// cost a call and a segment each.
runnable::timeSliceResult protocol_corvane1Client::pvt_sendRun(const streamData::ringBuffer &ring)
{
    // Enough for a gathered run at the smallest title interval.
    constexpr size_t kMaxParts = 96;
    static const uint8_t kSameTitle = 0;
    iovec parts[kMaxParts];
    // Per part: -1 for audio, else the index of its title in `titles`.
    int titleOf[kMaxParts];
    struct title {
        uniString::utf8 text;
        std::vector<uint8_t> block; // empty while the title is unchanged
    };
    std::vector<title> titles;

    // The run is planned on local copies; the members move only by what the socket really took.
    uint64_t pos = m_readPos;
    size_t since = m_bytesSinceMetadata;
    const uint64_t end = ring.m_writePosition;
    size_t count = 0;
    size_t total = 0;
    // At the smallest interval, 256, the 96 parts are at most 48 pieces of audio with their 48
    // blocks, or 12288 bytes of audio.
    while (count < kMaxParts && pos < end) {
        // A title block goes out once the writer has passed its position:
        // until then a title change may still land right there, and the
        // player would not hear of it before the next block.
        if (m_wantMetadata && since >= m_metaInterval) {
            // One run can pass several title points, so a title is compared with the one planned
            // before it, not with the last one sent.
            const uniString::utf8 &last = titles.empty() ? m_lastMetadata : titles.back().text;
            title t;
            t.text = m_stream->getIcyMetadata(pos).first;
            if (t.text != last) t.block = titleBlock(t.text);
            titles.push_back(std::move(t));
            const title &added = titles.back();
            parts[count].iov_base = const_cast<uint8_t *>(added.block.empty() ? &kSameTitle : added.block.data());
            parts[count].iov_len = added.block.empty() ? 1 : added.block.size();
            total += parts[count].iov_len;
            titleOf[count++] = static_cast<int>(titles.size() - 1);
            // The position stays put: the audio right after the block is the next part.
            since = 0;
            continue;
        }
        const uint64_t offset = pos & ring.m_ptrMask;
        // A piece ends at the unread audio's end, the buffer's end or the next title point,
        // whichever is nearest. In a 1024-byte buffer, position 1000 with 100 bytes waiting gives
        // 24 bytes, and the next piece starts at offset 0. The length is never 0 here, since a
        // title point already reached was handled above.
        const size_t length =
            pvt_roomBeforeTitle(static_cast<size_t>(std::min<uint64_t>(end - pos, ring.m_bufferSize - offset)), since);
        parts[count].iov_base = ring.m_data + offset;
        parts[count].iov_len = length;
        total += length;
        titleOf[count++] = -1;
        pos += length;
        since += length;
    }
    // A block points into `titles`, which may have moved as it grew.
    for (size_t i = 0; i < count; ++i)
        if (titleOf[i] >= 0 && !titles[titleOf[i]].block.empty())
            parts[i].iov_base = titles[titleOf[i]].block.data();

    size_t sent = 0;
    // Read position and title state are untouched at this point, so the next pass plans the run
    // afresh.
    if (!pvt_sendParts(parts, count, sent)) return pvt_waitWritable();

    const uint64_t from = m_readPos;
    size_t left = sent;
    // Shares the sent bytes out over the parts in order. With parts of 256, 17 and 256 bytes and
    // 260 sent, the audio is used up, 4 bytes of the block are out and the other 13 are kept for
    // later.
    for (size_t i = 0; i < count && left > 0; ++i) {
        const size_t length = parts[i].iov_len;
        const size_t out = std::min(left, length);
        left -= out;
        if (titleOf[i] < 0) {
            m_readPos += out;
            pvt_countSent(out);
            continue;
        }
        // The audio ahead of the block is counted by now, so a log line written here covers the
        // old title's bytes.
        pvt_takeTitle(titles[titleOf[i]].text);
        if (out < length) {
            const uint8_t *block = static_cast<const uint8_t *>(parts[i].iov_base);
            // Copied because `titles` ends with this call. The rest of the block must go out
            // before more audio, or the player would read audio as title text.
            m_metadataBlock.assign(block + out, block + length);
            if (!pvt_ringInfo().isSafeToRead(from)) pvt_overtaken();
            return pvt_sendThen(m_metadataBlock.data(), m_metadataBlock.size(),
                                stateOf(&protocol_corvane1Client::state_SendStreamData));
        }
    }
    // What went out was intact unless the writer lapped us meanwhile;
    // count it so that a listener that keeps lagging shows up.
    if (!pvt_ringInfo().isSafeToRead(from)) pvt_overtaken();
    if (sent < total) return pvt_waitWritable();
    // More than one call's worth was waiting: on with it.
    if (pos < end) return timeSliceResult::runAgain();
    return pvt_waitCaughtUp(m_readPos);
}

runnable::timeSliceResult protocol_corvane1Client::pvt_sendFromSnapshot(const std::vector<uint8_t> &copy,
                                                                        size_t &offset, size_t end, state_t self)
{
    // A due block goes before any more audio, and `self` brings control back to the same state.
    // The stream's own title differs from this empty one, so the ring's next block carries it in
    // full.
    if (m_wantMetadata && m_bytesSinceMetadata >= m_metaInterval) return pvt_sendTitleBlock(kEmptyTitle, self);
    pvt_checkSendTimeout();
    return pvt_sendFromCopy(copy, offset, offset + pvt_roomBeforeTitle(end - offset, m_bytesSinceMetadata));
}

size_t protocol_corvane1Client::pvt_roomBeforeTitle(size_t length, size_t since) const
{
    if (!m_wantMetadata) return length;
    // With an interval of 8192 and 8000 bytes since the last block, 192 may go. The test keeps the
    // unsigned subtraction from wrapping.
    const size_t room = m_metaInterval > since ? m_metaInterval - since : 0;
    return std::min(length, room);
}

void protocol_corvane1Client::pvt_countSent(size_t sent)
{
    // An override, so audio counted from within listenerBase moves the title count as well.
    listenerBase::pvt_countSent(sent);
    m_bytesSinceMetadata += sent;
}

// Leaves m_bytesSinceMetadata alone: the player knows nothing of the jump and goes on counting.
void protocol_corvane1Client::pvt_resetReadPosition() { m_readPos = pvt_ringStart(); }
