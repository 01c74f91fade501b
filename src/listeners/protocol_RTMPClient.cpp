/*
 * Serves one RTMP player as a state machine: every call of timeSlice runs the function in m_state,
 * which picks its successor before asking to run again or stays put while it waits for the socket.
 * Sends go through state_Send and handshake reads through state_RecvFixedAmt; both move to
 * m_nextState once their bytes are through, so that field is set together with m_state. After the
 * handshake, messages are cut from m_inBuffer one at a time into m_message, and replies copy their
 * stream ids from it. A play command ends the reading of messages: the test file goes out piece by
 * piece, then the connection is wound down.
 */
#include "listeners/protocol_RTMPClient.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>

#include "config/config.h"
#include "core/connectionIO.h"
#include "runtime/serverClock.h"
#include "core/serverLog.h"

const char *const protocol_RTMPClient::kTestFileName = "rtmp_test.aac";

namespace {

// Message type ids of the RTMP standard. A player may send the window size, user control and AMF0
// command types; state_GotMessage fails on the others, which are here for sending.
enum messageType : uint8_t {
    kSetChunkSize = 1,
    kUserControl = 4,
    kWindowAckSize = 5,
    kSetPeerBandwidth = 6,
    kAudio = 8,
    kAmf0Data = 18,
    kAmf0Command = 20,
};

// RTMP reserves chunk stream 2, together with message stream 0, for protocol control messages.
const int kControlChunkStream = 2;
// The AMF0 type marker of a number, compared before getNumber is called on a value a player may
// have sent as something else.
const int kAmf0Number = 0;
// The user control event by which a player tells how many milliseconds it buffers.
const uint16_t kSetBufferLength = 3;
// In bytes; sent both as the window acknowledgement size and as the peer bandwidth.
const uint32_t kServerWindow = 2500000;
// With the two AAC tag bytes in front, a payload is 1024 bytes, which fills exactly eight chunks
// of 128.
const size_t kAudioPiece = 1022;
const char *const kServerVersionText = "FMS/3,5,3,824a";

// Big-endian, and the caller must have checked that four bytes are there. The casts come before
// the shifts because a byte of 0x80 or more, promoted to int, would overflow when shifted by 24.
// Example: 00 26 25 A0 gives 2500000.
uint32_t be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Appends the highest byte first, whatever the host's byte order: 128 becomes 00 00 00 80.
void putBe32(std::vector<uint8_t> &out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Used for error texts. Stream formatting prints 2 as "2", where std::to_string would give
// "2.000000".
std::string numberText(double value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

} // namespace

// The initializers read host and port from m_conn, not from conn, which has been moved from by
// then; this relies on m_conn being declared before m_chunkStream. Since C0 has already been read,
// the first state sends S0 instead of waiting for input.
protocol_RTMPClient::protocol_RTMPClient(connection &&conn, uint8_t firstByte)
    : m_conn(std::move(conn)), m_clientVersion(firstByte), m_inBuffer(kInBufferSize),
      m_connectTime(serverClock::steadyMs()), m_chunkStream(dstLogString(m_conn.host().text(), m_conn.port())),
      m_state(&protocol_RTMPClient::state_SendS0), m_nextState(&protocol_RTMPClient::state_SendS0)
{
    m_epochMs = currentTimeMillis();
    // S1: our clock, four zero bytes, ten random bytes, then zeros.
    m_handshakeBlock.assign(kHandshakeSize, 0);
    // Highest byte first, as RTMP wants it: i = 0 takes bits 24 to 31 and i = 3 the lowest eight.
    for (int i = 0; i < 4; ++i) m_handshakeBlock[i] = static_cast<uint8_t>(m_epochMs >> (24 - 8 * i));
    for (size_t i = 8; i < 18; ++i) m_handshakeBlock[i] = static_cast<uint8_t>(std::rand() & 0xFF);

    // A missing file is reported when playback would begin.
    m_testFile = std::fopen(kTestFileName, "rb");
    m_conn.setLogPrefix(dstLogString(m_conn.host().text(), m_conn.port()));
    m_conn.touch();
    debug("protocol_RTMPClient");
}

protocol_RTMPClient::~protocol_RTMPClient()
{
    debug("~protocol_RTMPClient");
    // The pointer is null when the file could not be opened, and fclose must not be given null.
    if (m_testFile) std::fclose(m_testFile);
}

runnable::timeSliceResult protocol_RTMPClient::timeSlice()
{
    // The stream's own limit wins when it is set, even if it is 0; otherwise the general one
    // counts. Both are in minutes, and 0 means no limit: 2 gives a timeUp 120000 ms after the
    // connect time.
    const size_t minutes = gOptions.streamListenerTimeIsSet(1) ? gOptions.streamListenerTime(1)
                                                               : gOptions.listenerTime();
    const int64_t timeUp = minutes != 0 ? m_connectTime + int64_t(minutes) * 60 * 1000 : 0;
    if (timeUp != 0 && serverClock::steadyMs() >= timeUp) {
        serverLog::info(m_conn.logPrefix() + " listener time exceeded.");
        return timeSliceResult::done();
    }
    // Exactly one state runs per slice. The time limit is checked only before it, so a wait the
    // state asks for is given the same limit afterwards.
    timeSliceResult result = (this->*m_state)();
    result.limitTo(timeUp);
    return result;
}

// The cut to 32 bits wraps after about 49.7 days, which is harmless as long as values are only
// subtracted as unsigned numbers: from 0xFFFFFFF0 to 0x00000010 is still 32 ms.
uint32_t protocol_RTMPClient::currentTimeMillis()
{
    // Only differences go on the wire; a step of the system clock must not
    // move them.
    return static_cast<uint32_t>(serverClock::steadyMs());
}

// Touches no connection, so nothing leaves until the collected bytes are queued, and several
// messages can be put one behind the other in out. chunkSize must be the size the player expects
// at that point, which is 128 until it is told another.
void protocol_RTMPClient::queueMessage(uint8_t typeId, uint32_t timestamp, size_t chunkSize,
                                       const std::vector<uint8_t> &payload, std::vector<uint8_t> &out,
                                       int chunkStreamId, int64_t messageStreamId)
{
    rtmpMessage message;
    message.m_typeId = typeId;
    message.m_payload = payload;
    message.m_chunkStreamId = chunkStreamId;
    message.m_messageStreamId = messageStreamId;
    message.sendMessage(timestamp, chunkSize, out);
}

// ------------------------------------------------------------- handshake

runnable::timeSliceResult protocol_RTMPClient::state_SendS0()
{
    debug("state_SendS0");
    m_conn.queue(&m_serverVersion, 1);
    // The pattern of every send here: state_Send runs until all queued bytes are out and only then
    // enters m_nextState.
    m_state = &protocol_RTMPClient::state_Send;
    m_nextState = &protocol_RTMPClient::state_SendS1;
    return timeSliceResult::runAgain();
}

// S1 follows S0 without waiting for C1. The block is the one the constructor filled.
runnable::timeSliceResult protocol_RTMPClient::state_SendS1()
{
    debug("state_SendS1");
    m_conn.queue(m_handshakeBlock.data(), m_handshakeBlock.size());
    m_state = &protocol_RTMPClient::state_Send;
    m_nextState = &protocol_RTMPClient::state_WaitForC1;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_WaitForC1()
{
    debug("state_WaitForC1");
    // The target is exact, so bytes the player sends after C1 stay in the socket for the next
    // read. It must not exceed the size of m_inBuffer, which is 16384.
    m_inLength = 0;
    m_readTarget = kHandshakeSize;
    m_state = &protocol_RTMPClient::state_RecvFixedAmt;
    m_nextState = &protocol_RTMPClient::state_GotC1;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_GotC1()
{
    debug("state_GotC1");
    // Milliseconds from the clock value sent in S1 to the moment C1 was complete. It is taken
    // here, before S2 is built, so that the time S2 needs to go out does not count.
    m_c1DelayMs = currentTimeMillis() - m_epochMs;
    m_c1.assign(m_inBuffer.begin(), m_inBuffer.begin() + kHandshakeSize);
    m_state = &protocol_RTMPClient::state_SendS2;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_SendS2()
{
    debug("state_SendS2");
    // S2 is C1 sent back with bytes 4 to 7 replaced by the delay; the player's own time and its
    // random bytes stay as they came. A delay of 40 ms is written as 00 00 00 28.
    m_handshakeBlock = m_c1;
    for (int i = 0; i < 4; ++i) m_handshakeBlock[4 + i] = static_cast<uint8_t>(m_c1DelayMs >> (24 - 8 * i));
    m_conn.queue(m_handshakeBlock.data(), m_handshakeBlock.size());
    m_state = &protocol_RTMPClient::state_Send;
    m_nextState = &protocol_RTMPClient::state_WaitForC2;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_WaitForC2()
{
    debug("state_WaitForC2");
    m_inLength = 0;
    m_readTarget = kHandshakeSize;
    m_state = &protocol_RTMPClient::state_RecvFixedAmt;
    m_nextState = &protocol_RTMPClient::state_GotC2;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_GotC2()
{
    debug("state_GotC2");
    m_c2.assign(m_inBuffer.begin(), m_inBuffer.begin() + kHandshakeSize);
    // appendInbound appends behind m_inLength and parses from the front, so without this reset it
    // would take the C2 block for the first chunk.
    m_inLength = 0;
    m_state = &protocol_RTMPClient::state_WaitForMessage;
    return timeSliceResult::runAgain();
}

// -------------------------------------------------------------- messages

runnable::timeSliceResult protocol_RTMPClient::state_WaitForMessage()
{
    debug("state_WaitForMessage");
    m_state = &protocol_RTMPClient::state_RecvMsg;
    m_nextState = &protocol_RTMPClient::state_GotMessage;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_RecvMsg()
{
    debug("state_RecvMsg");
    // Runs again on each retry after a wait. The bytes of an unfinished message are not lost by
    // it: they stay in m_inBuffer until parseChunk reports them consumed.
    m_message.clear();
    if (!appendInbound()) return m_conn.waitReadable(m_conn.idleDeadline(readLimit()));
    // debug checks the option too, but only after its argument has been built; asking first spares
    // describing each message when debugging is off.
    if (gOptions.rtmpClientDebug()) debug(uniString::utf8("state_RecvMsg received msg") + m_message.describe());
    m_state = m_nextState;
    return timeSliceResult::runAgain();
}

// Dispatches by message type. The handlers choose the next state themselves, and fail does not
// return, so the default branch needs no result.
runnable::timeSliceResult protocol_RTMPClient::state_GotMessage()
{
    debug("state_GotMessage");
    switch (m_message.m_typeId) {
    case kWindowAckSize:
        // be32 reads four bytes unconditionally, so the size must be checked first.
        if (m_message.m_payload.size() != 4)
            fail(" Bad payload size for Window Acknowledgement message, got " +
                 std::to_string(m_message.m_payload.size()) + " expected 4.");
        m_windowAckSize = be32(m_message.m_payload.data());
        debug(m_conn.logPrefix() + " WAS from client is " + std::to_string(m_windowAckSize));
        m_state = &protocol_RTMPClient::state_WaitForMessage;
        return timeSliceResult::runAgain();
    case kAmf0Command:
        return handle_AMF0_message();
    case kUserControl:
        return handle_USER_CONTROL_message();
    default:
        // Set Chunk Size included: incoming chunks are always read in
        // 128-byte pieces.
        fail(" state_GotMessage cannot dispatch message type " + std::to_string(m_message.m_typeId));
    }
}

runnable::timeSliceResult protocol_RTMPClient::handle_USER_CONTROL_message()
{
    debug("handle_USER_CONTROL_message");
    const std::vector<uint8_t> &payload = m_message.m_payload;
    // The lengths are checked in two steps: two bytes to read the event, then ten for this event,
    // which carries a four-byte stream id and a four-byte buffer length. Example: 00 03 00 00 00
    // 01 00 00 0B B8 is stream 1 with 3000 ms.
    if (payload.size() < 2) fail(" User control message has insufficient data.");
    const uint16_t event = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
    if (event != kSetBufferLength) fail(" User control message type " + std::to_string(event) + " is not supported.");
    if (payload.size() < 10) fail(" Set Buffer user control message has insufficient data.");
    m_clientBufferMs = be32(payload.data() + 6);
    debug(m_conn.logPrefix() + " Buffer size from client is " + std::to_string(m_clientBufferMs) + " milliseconds.");
    m_state = &protocol_RTMPClient::state_WaitForMessage;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::handle_UCM_StreamBegin()
{
    debug("handle_UCM_StreamBegin");
    return timeSliceResult::runAgain();
}

// An AMF0 command holds its name as value 0, the transaction id as value 1 and, for connect, the
// properties as value 2. The handlers rely on these positions.
runnable::timeSliceResult protocol_RTMPClient::handle_AMF0_message()
{
    debug("handle_AMF0_message");
    AMFEncoding command(0);
    command.loadFromBitstream(m_message.m_payload.data(), m_message.m_payload.size(), m_conn.logPrefix());
    const uniString::utf8 &commandName = command.getValue(0).getString();
    if (commandName == "connect") return handle_AMF0_connect(command);
    if (commandName == "createStream") return handle_AMF0_createStream(command);
    if (commandName == "play") return handle_AMF0_play(command);
    return handle_AMF0_other(command);
}

// Players send more than the three commands a test playback needs
// (getStreamLength, FCSubscribe, releaseStream, checkBandwidth, ...) and give
// up when the connection ends over one: a command that waits for an answer
// (a transaction id other than 0) gets an empty _result, the rest is let be.
runnable::timeSliceResult protocol_RTMPClient::handle_AMF0_other(const AMFEncoding &command)
{
    debug("handle_AMF0_other " + command.getValue(0).getString());
    m_state = &protocol_RTMPClient::state_WaitForMessage;
    // The order matters: the count is tested before value 1 is fetched, and its type before it is
    // read as a number. Reading goes on in either case, as the state is already set. Example: id 4
    // is answered with _result, 4 and null; id 0 with nothing.
    if (command.size() < 2 || command.getValue(1).amf0Type() != kAmf0Number || command.getValue(1).getNumber() == 0)
        return timeSliceResult::runAgain();
    m_outBuffer.clear();
    AMFEncoding reply(0);
    reply.appendValue(AMFVal("_result"));
    reply.appendValue(AMFVal(command.getValue(1).getNumber()));
    reply.appendValue(AMFVal());
    queueReply(kAmf0Command, currentTimeMillis() - m_epochMs, reply);
    return sendOutBuffer(&protocol_RTMPClient::state_WaitForMessage);
}

runnable::timeSliceResult protocol_RTMPClient::handle_AMF0_connect(const AMFEncoding &command)
{
    debug("handle_AMF0_connect");
    const double transaction = command.getValue(1).getNumber();
    // RTMP fixes the transaction id of connect at 1, and state_SendConnectResponse answers with a
    // constant 1.
    if (transaction != 1) fail(" Unexpected transaction number. Wanted 1, got " + numberText(transaction));
    const AMFObject &properties = command.getValue(2).getObject();
    const AMFVal *tcUrl = properties.getProperty("tcUrl");
    if (!tcUrl) fail(" Connect command has no tcUrl value.");
    tcUrl->getString();
    // AMF0 is assumed when the player names no encoding. The value is sent back in the connect
    // result.
    m_objectEncoding = 0;
    if (const AMFVal *encoding = properties.getProperty("objectEncoding")) {
        // NaN needs the isfinite test: each comparison with it is false, so it would pass both
        // range checks.
        const double value = encoding->getNumber();
        // Cutting a value outside int's range to an int is undefined.
        if (!std::isfinite(value) || value < std::numeric_limits<int>::min() ||
            value > std::numeric_limits<int>::max())
            fail(" Connect command has an invalid objectEncoding value " + numberText(value));
        m_objectEncoding = static_cast<int>(value);
    }
    m_state = &protocol_RTMPClient::state_SendConnectResponse;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_SendConnectResponse()
{
    debug("state_SendConnectResponse");
    m_outBuffer.clear();
    // Restarts the zero point of message timestamps, which until now was the time in S1. This
    // reply is stamped 0 and later replies count from here.
    m_epochMs = currentTimeMillis();
    const uint32_t timestamp = 0;

    std::vector<uint8_t> window;
    putBe32(window, kServerWindow);
    queueMessage(kWindowAckSize, timestamp, m_outChunkSize, window, m_outBuffer, kControlChunkStream, 0);
    std::vector<uint8_t> bandwidth = window;
    // The bandwidth message is the window message's four bytes plus a limit type; 2 stands for
    // dynamic in RTMP.
    bandwidth.push_back(2);
    queueMessage(kSetPeerBandwidth, timestamp, m_outChunkSize, bandwidth, m_outBuffer, kControlChunkStream, 0);
    // Six zero bytes read as event 0, Stream Begin, for stream 0.
    const std::vector<uint8_t> streamBegin(6, 0);
    queueMessage(kUserControl, timestamp, m_outChunkSize, streamBegin, m_outBuffer, kControlChunkStream, 0);
    std::vector<uint8_t> chunkSize;
    // The chunk size is announced before the connect result, the first payload here that can be
    // longer than one chunk; the control messages before it have at most six bytes.
    putBe32(chunkSize, static_cast<uint32_t>(m_outChunkSize));
    queueMessage(kSetChunkSize, timestamp, m_outChunkSize, chunkSize, m_outBuffer, kControlChunkStream, 0);

    AMFObject server;
    server.addProperty("fmsVer", new AMFVal(kServerVersionText));
    server.addProperty("capabilities", new AMFVal(127.0));
    server.addProperty("mode", new AMFVal(1.0));
    AMFEcmaArray data;
    data.addProperty("version", new AMFVal(kServerVersionText));
    AMFObject status;
    status.addProperty("level", new AMFVal("status"));
    status.addProperty("code", new AMFVal("NetConnection.Connect.Success"));
    status.addProperty("description", new AMFVal("Connection succeeded."));
    status.addProperty("clientid", new AMFVal(795525197.0));
    status.addProperty("objectEncoding", new AMFVal(static_cast<double>(m_objectEncoding)));
    status.addProperty("data", new AMFVal(data));
    AMFEncoding reply(0);
    reply.appendValue(AMFVal("_result"));
    reply.appendValue(AMFVal(1.0));
    reply.appendValue(AMFVal(server));
    reply.appendValue(AMFVal(status));
    queueReply(kAmf0Command, timestamp, reply);
    return sendOutBuffer(&protocol_RTMPClient::state_WaitForMessage);
}

runnable::timeSliceResult protocol_RTMPClient::handle_AMF0_createStream(const AMFEncoding &command)
{
    debug("handle_AMF0_createStream");
    const double transaction = command.getValue(1).getNumber();
    m_outBuffer.clear();
    AMFEncoding reply(0);
    reply.appendValue(AMFVal("_result"));
    // The player matches the answer to its request by this id, so it is returned unchanged.
    reply.appendValue(AMFVal(transaction));
    reply.appendValue(AMFVal());
    // The id of the new message stream. It is the same for each createStream, since a connection
    // plays just one file.
    reply.appendValue(AMFVal(1.0));
    queueReply(kAmf0Command, currentTimeMillis() - m_epochMs, reply);
    return sendOutBuffer(&protocol_RTMPClient::state_WaitForMessage);
}

runnable::timeSliceResult protocol_RTMPClient::handle_AMF0_play(const AMFEncoding &)
{
    debug("handle_AMF0_play");
    m_outBuffer.clear();
    // Taken once, so that the status and the header data carry the same time.
    const uint32_t timestamp = currentTimeMillis() - m_epochMs;
    if (!m_testFile) {
        // Said once, to the log and to the player, instead of a silent end.
        serverLog::error(m_conn.logPrefix() + " RTMP test file " + kTestFileName + " could not be opened");
        queueReply(kAmf0Command, timestamp,
                   playStatus("error", "NetStream.Play.StreamNotFound",
                              std::string("The test file ") + kTestFileName + " is missing."));
        // The status is flushed before playback ends, so the player learns the reason before it
        // sees the end of the stream.
        return sendOutBuffer(&protocol_RTMPClient::state_EndPlayback);
    }
    queueReply(kAmf0Command, timestamp, playStatus("status", "NetStream.Play.Start", "Playing the test file."));
    AMFEcmaArray headers;
    headers.addProperty("protocol", new AMFVal("ICY"));
    headers.addProperty("content-type", new AMFVal("audio/aacp"));
    AMFEncoding headerData(0);
    headerData.appendValue(AMFVal("onHeaderData"));
    headerData.appendValue(AMFVal(headers));
    queueReply(kAmf0Data, timestamp, headerData);
    return sendOutBuffer(&protocol_RTMPClient::state_SendAudio);
}

// Players read the outcome of play from the information object, the same
// shape as the connect result's second object.
AMFEncoding protocol_RTMPClient::playStatus(const char *level, const char *code, const std::string &description)
{
    AMFObject info;
    info.addProperty("level", new AMFVal(level));
    info.addProperty("code", new AMFVal(code));
    info.addProperty("description", new AMFVal(uniString::utf8(description)));
    AMFEncoding status(0);
    status.appendValue(AMFVal("onStatus"));
    // Transaction id 0 marks a message that expects no answer.
    status.appendValue(AMFVal(0.0));
    status.appendValue(AMFVal());
    status.appendValue(AMFVal(info));
    return status;
}

runnable::timeSliceResult protocol_RTMPClient::state_SendAudio()
{
    debug("state_SendAudio");
    std::vector<uint8_t> payload(2 + kAudioPiece);
    payload[0] = 0xAF; // AAC, 44 kHz, 16-bit, stereo
    payload[1] = 0x01; // a raw frame, not a sequence header
    // A short read, at the end of the file or on an error, ends playback.
    if (std::fread(payload.data() + 2, 1, kAudioPiece, m_testFile) < kAudioPiece) {
        serverLog::error("Test done!");
        m_state = &protocol_RTMPClient::state_EndPlayback;
        return timeSliceResult::runAgain();
    }
    m_outBuffer.clear();
    // m_message still holds the play command, as no message is read during playback, so the audio
    // goes out on the streams the player asked on.
    queueMessage(kAudio, audioTimestamp(), m_outChunkSize, payload, m_outBuffer, m_message.m_chunkStreamId,
                 m_message.m_messageStreamId);
    // Fed only after the stamp was taken, because the stamp tells where this piece begins, not
    // where it ends.
    m_audioClock.feed(payload.data() + 2, kAudioPiece);
    return sendOutBuffer(&protocol_RTMPClient::state_SendAudio);
}

// Where the next piece begins in the audio: the file goes out as fast as the
// socket takes it, so the wall clock would stamp seconds of audio with a few
// milliseconds. A file that is not ADTS falls back to the wall clock; either
// way the stamps never go back.
uint32_t protocol_RTMPClient::audioTimestamp()
{
    const uint32_t position = m_audioClock.inStep() ? static_cast<uint32_t>(m_audioClock.positionMs())
                                                    : currentTimeMillis() - m_epochMs;
    // Matters when the audio clock falls out of step midway: with 60000 ms of audio sent in 2
    // seconds, the wall clock would say 2000. The stamp then stays at 60000 until the clock passes
    // it.
    if (position > m_lastAudioTimestamp) m_lastAudioTimestamp = position;
    return m_lastAudioTimestamp;
}

// The listener reads nothing while it plays, so what the player sent since
// play is still unread; closing over unread bytes resets the connection,
// and a player that writes once more then fails instead of seeing the end
// of the stream. Our side is shut for writing instead, and what the player
// sends is read and dropped until it closes, for a few seconds at most.
runnable::timeSliceResult protocol_RTMPClient::state_EndPlayback()
{
    debug("state_EndPlayback");
    // Nothing queued is cut off: this state is reached only after state_Send has flushed the last
    // message.
    m_conn.shutdownSending();
    // Set once, so a player that keeps sending cannot push the end back.
    m_endTime = serverClock::steadyMs() + kEndWaitSeconds * 1000;
    m_state = &protocol_RTMPClient::state_WaitForPlayerClose;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_WaitForPlayerClose()
{
    if (serverClock::steadyMs() >= m_endTime) return timeSliceResult::done();
    // A player that keeps sending does not hold the thread: a few reads,
    // then the others' turn.
    try {
        // At most eight reads of 16384 bytes, 131072 in all, per slice. They overwrite the buffer
        // from its start, since nothing in it will be parsed any more. A result of 0 means that
        // nothing is there at the moment.
        for (int reads = 0; reads < 8; ++reads)
            if (m_conn.receive(m_inBuffer.data(), m_inBuffer.size()) == 0) break;
    } catch (const std::exception &) {
        return timeSliceResult::done(); // closed, or gone with an error
    }
    return m_conn.waitReadable(m_endTime);
}

runnable::timeSliceResult protocol_RTMPClient::state_Close()
{
    debug("state_Close");
    return timeSliceResult::done();
}

// ---------------------------------------------------------- shared steps

runnable::timeSliceResult protocol_RTMPClient::state_Send()
{
    debug("state_Send");
    // While bytes remain, m_state stays unchanged, so the next slice comes back here and goes on
    // sending, unless the connection has been idle for too long.
    if (!m_conn.flush()) {
        const int limit = gOptions.autoDumpSourceTime();
        m_conn.checkIdle(limit, " Timeout waiting to send data");
        return m_conn.waitWritable(m_conn.idleDeadline(limit));
    }
    m_state = m_nextState;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_RecvFixedAmt()
{
    debug("state_RecvFixedAmt");
    const int limit = readLimit();
    m_conn.checkIdle(limit, " Timeout waiting for data");
    // m_inLength survives the waits, so a block may arrive in parts: after 1000 of 1536 bytes the
    // next read asks for 536.
    while (m_inLength < m_readTarget) {
        const size_t n = m_conn.receive(m_inBuffer.data() + m_inLength, m_readTarget - m_inLength);
        if (n == 0) return m_conn.waitReadable(m_conn.idleDeadline(limit));
        m_inLength += n;
    }
    m_state = m_nextState;
    return timeSliceResult::runAgain();
}

// Reads what the socket has into the free part of the buffer, then looks for
// a whole message at its front; true when m_message holds one.
bool protocol_RTMPClient::appendInbound()
{
    m_conn.checkIdle(readLimit(), " Timeout waiting for data");
    // Stops when the socket has no more or the buffer is full. Parsing follows even if nothing new
    // came, because an earlier read may have brought more than one message.
    while (m_inLength < m_inBuffer.size()) {
        const size_t n = m_conn.receive(m_inBuffer.data() + m_inLength, m_inBuffer.size() - m_inLength);
        if (n == 0) break;
        m_inLength += n;
    }
    const size_t consumed = m_chunkStream.parseChunk(m_inBuffer.data(), m_inLength, m_inChunkSize, m_message);
    if (consumed > 0) {
        // The ranges can overlap, hence memmove. With 300 bytes held and 200 consumed, the last
        // 100 move to the front and begin the next message.
        std::memmove(m_inBuffer.data(), m_inBuffer.data() + consumed, m_inLength - consumed);
        m_inLength -= consumed;
        return true;
    }
    // A full buffer without a whole message can make no progress, so a message and its chunk
    // headers must fit into 16384 bytes.
    if (m_inLength == m_inBuffer.size()) fail(" inbound data buffer exceeded");
    return false;
}

int protocol_RTMPClient::readLimit() { return gOptions.stream_autoDumpSourceTime(1); }

// Only appends to m_outBuffer; sendOutBuffer must follow. The ids come from m_message, so the
// reply goes back on the streams its command came on, and m_message must not be cleared in
// between.
void protocol_RTMPClient::queueReply(uint8_t typeId, uint32_t timestamp, const AMFEncoding &body)
{
    std::vector<uint8_t> payload;
    body.serialize(payload, m_conn.logPrefix());
    queueMessage(typeId, timestamp, m_outChunkSize, payload, m_outBuffer, m_message.m_chunkStreamId,
                 m_message.m_messageStreamId);
}

// The state passed as next runs only when the whole batch is flushed. During playback this holds
// the file back to the player's pace: no further piece is read while one is still waiting to go
// out.
runnable::timeSliceResult protocol_RTMPClient::sendOutBuffer(state_t next)
{
    m_conn.queue(m_outBuffer.data(), m_outBuffer.size());
    m_outBuffer.clear();
    m_state = &protocol_RTMPClient::state_Send;
    m_nextState = next;
    return timeSliceResult::runAgain();
}

void protocol_RTMPClient::debug(const uniString::utf8 &text) const
{
    if (gOptions.rtmpClientDebug()) serverLog::debug(text);
}

void protocol_RTMPClient::fail(const std::string &text) const
{
    m_conn.fail(text);
}
