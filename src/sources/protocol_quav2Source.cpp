/*
 * Runs one encoder's source connection as a state machine, from login through stream configuration
 * to audio, metadata and special file transfer. timeSlice sends a queued reply first and otherwise
 * calls the handler in m_state. After the cipher step, each handler that expects a message calls
 * messageArrived to collect one in m_message, then moves on through sendMessage when the encoder
 * is owed a reply or armRead when it is not. Both of these empty m_message, so type and payload
 * must be used before them. m_config is filled during configuration and handed to the stream at
 * standby; the data state relies on the m_stream obtained there.
 */
#include "sources/protocol_quav2Source.h"

#include <atomic>
#include <climits>
#include <stdexcept>

#include "config/config.h"
#include "core/connectionIO.h"
#include "core/quavMessage.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/streamData.h"
#include "runtime/safeText.h"
#include "runtime/serverClock.h"
#include "runtime/stringUtil.h"
#include "runtime/urlInfo.h"
#include "sources/quavTextMessage.h"

namespace {

using stringUtil::tos;

const uint8_t kSync = 0x5A;
// Byte 0 is the sync byte, bytes 2 and 3 hold the type and bytes 4 and 5 the payload length, both
// high byte first. The payload starts right after them.
const size_t kHeaderSize = 6;

// Message types of the source protocol.
const uint16_t kAuthenticate = 0x1001;
const uint16_t kBitrate = 0x1002;
const uint16_t kBufferSize = 0x1003;
const uint16_t kStandby = 0x1004;
const uint16_t kTerminate = 0x1005;
// Like kTerminate, accepted both during configuration and during data transfer, with a different
// handler for each.
const uint16_t kFlushMetadata = 0x1006;
const uint16_t kListenerAuth = 0x1007;
const uint16_t kMaxPayload = 0x1008;
const uint16_t kCipher = 0x1009;
const uint16_t kMimeType = 0x1040;
// The two special file types are handled only in the data state, because the finished file is
// placed in the stream object, which standby creates.
const uint16_t kSpecialFileStart = 0x1050;
const uint16_t kSpecialFileData = 0x1051;
const uint16_t kIcyName = 0x1100;
const uint16_t kIcyGenre = 0x1101;
const uint16_t kIcyUrl = 0x1102;
const uint16_t kIcyPub = 0x1103;

// Lower bound for the payload size an encoder may negotiate; the upper bound is kQuavMaxPayload.
const size_t kSmallestMaxPayload = 256;

// Set once a missing source password has been reported, so an encoder that
// retries every few seconds does not flood the log with the same advice.
std::atomic<bool> gEmptyPasswordReported{false};

// Overwrites the characters before clearing, since clear() alone need not touch the old contents.
void wipe(uniString::utf8 &secret)
{
    for (auto &c : secret) c = 0;
    secret.clear();
}


// The two decimal values of an "a:b" payload; false without a colon.
bool valuePair(const uniString::utf8 &text, int &first, int &second)
{
    // "128000:320000" gives 128000 and 320000. Without a colon both outputs keep their old values,
    // so callers must test the result before using them.
    const size_t colon = text.find(':');
    if (colon == uniString::utf8::npos) return false;
    first = stringUtil::atoi(text.substr(0, colon));
    second = stringUtil::atoi(text.substr(colon + 1));
    return true;
}

// The content type an audio message type stands for, when the encoder named
// none.
uniString::utf8 contentTypeOf(uint16_t type)
{
    // An unlisted type gives an empty string. The data state then leaves the stream's content type
    // alone and tries again with the next audio message.
    switch (type) {
    case 0x7000: return "audio/mpeg";
    case 0x8001:
    case 0x8003: return "audio/aacp";
    case 0x8004: return "audio/ogg";
    default: return "";
    }
}

} // namespace

// Keeps the message the detector has already read, because the first state works on it: a legacy
// connection opens with its login, any other with a cipher request. The address and port are read
// for the log prefix before conn is moved from.
protocol_quav2Source::protocol_quav2Source(connection &&conn, const uint8_t *firstMessage, size_t length, bool legacy)
    : m_state(&protocol_quav2Source::state_SendCrypto)
{
    const uniString::utf8 prefix = srcLogString(conn.address(), conn.port());
    m_config.type = legacy ? 1 : 2;
    if (gOptions.quav2SourceDebug()) serverLog::debug("protocol_quav2Source");
    serverLog::info(prefix + " " + (legacy ? "Quavera" : "Corvane 2") + " source connection.");

    // Thrown before the connection is taken over: the caller still holds it.
    if (length > kSendBufferSize)
        throw std::runtime_error("protocol_quav2Source Initial data packet too large (" + tos(length) + ")");

    m_conn = std::move(conn);
    m_conn.setLogPrefix(prefix);
    m_message.assign(firstMessage, firstMessage + length);
    m_sendBuffer.resize(kSendBufferSize);

    if (legacy) {
        m_expectedVersion = "2";
        m_state = &protocol_quav2Source::state_ConfirmPassword;
    } else {
        m_expectedVersion = "2.1";
        m_state = &protocol_quav2Source::state_SendCrypto;
    }

    // The key is sent before the encoder names its stream, so only the
    // stream-0 setting can apply here.
    const uniString::utf8 streamKey = gOptions.streamQuavCipherKey(0);
    // The stream-0 key counts only when it is both set and not empty; otherwise the general key is
    // used. The same m_cipherKey is sent in state_SendCrypto and later decodes the login password,
    // so it must not change in between.
    m_cipherKey = gOptions.streamQuavCipherKeyIsSet(0) && !streamKey.empty() ? streamKey : gOptions.quavCipherKey();
}

// The cached metadata is cleared while the stream is still held, as m_stream cannot be used for it
// after the release. Wiping the password here covers a login that was cut short before its own
// wipe.
protocol_quav2Source::~protocol_quav2Source()
{
    if (gOptions.quav2SourceDebug()) serverLog::debug("~protocol_quav2Source");
    if (m_stream) m_stream->clearCachedMetadata();
    m_stream.release();
    wipe(m_password);
}

// One step of the connection. A handler that finds its message incomplete leaves m_state as it is,
// so the next slice enters the same handler again and carries on with the bytes already in
// m_message.
runnable::timeSliceResult protocol_quav2Source::timeSlice()
{
    if (m_stream.isDead()) return timeSliceResult::done();
    // A reply goes out whole before the next message is read.
    return m_conn.hasQueued() ? sendQueued() : (this->*m_state)();
}

// ---------------------------------------------------------------- helpers

void protocol_quav2Source::debugLog(const uniString::utf8 &text) const
{
    if (gOptions.quav2SourceDebug()) serverLog::debug(text);
}

// Bytes 0x10 0x02 give 0x1002. A message too short to hold a type gives 0, which matches none of
// the known types.
uint16_t protocol_quav2Source::messageType() const
{
    if (m_message.size() < 4) return 0;
    return static_cast<uint16_t>((m_message[2] << 8) | m_message[3]);
}

// Taken from the header, not from the bytes held: 0x01 0x2C gives 300 even if only the header has
// arrived. The two bytes limit it to 65535.
size_t protocol_quav2Source::payloadLength() const
{
    if (m_message.size() < kHeaderSize) return 0;
    return (static_cast<size_t>(m_message[4]) << 8) | m_message[5];
}

// Points into m_message, so it is valid only while a full header is held and until m_message is
// cleared or grows.
const uint8_t *protocol_quav2Source::payload() const { return m_message.data() + kHeaderSize; }

// Text ends at the first zero byte or at the payload's end, whichever comes first. Binary payloads
// must go through payload() and payloadLength() instead, or they would be cut at a zero.
uniString::utf8 protocol_quav2Source::payloadText() const
{
    // The detector and the reader hand over whole messages only; the bound
    // keeps a short one from being read past its end all the same.
    size_t length = payloadLength();
    const size_t held = m_message.size() > kHeaderSize ? m_message.size() - kHeaderSize : 0;
    if (length > held) length = held;
    size_t n = 0;
    while (n < length && payload()[n] != 0) ++n;
    return uniString::utf8(payload(), n);
}

// Queues one reply and names the handler for the message after it. Clearing m_message is
// essential: messageArrived would otherwise find the old message still whole and the next handler
// would process it again. The first send attempt is made at once, without waiting for another
// slice.
runnable::timeSliceResult protocol_quav2Source::sendMessage(const uniString::utf8 &text, uint16_t type, state_t next)
{
    size_t length = 0;
    formTextMessage(text, m_config.maxPayloadSize, type, m_sendBuffer.data(), m_sendBuffer.size(), length);
    m_conn.queue(m_sendBuffer.data(), length);
    m_message.clear();
    m_state = next;
    return sendQueued();
}

// Continues a reply that may need several slices. While flush reports unsent data, hasQueued
// brings timeSlice back here, and the state already set in m_state runs only after the last byte
// is out.
runnable::timeSliceResult protocol_quav2Source::sendQueued()
{
    const int limit = gOptions.autoDumpSourceTime();
    m_conn.checkIdle(limit, " Timeout waiting to send data");
    if (!m_conn.flush()) return m_conn.waitWritable(m_conn.idleDeadline(limit));
    // A refusal ends the connection once it is out; any other reply is
    // followed by the encoder's next message, waited for like any other so
    // that an encoder answered again and again cannot keep the thread.
    if (m_state == &protocol_quav2Source::state_CloseConnection) return timeSliceResult::done();
    return waitForMessage();
}

// The counterpart of sendMessage for messages that get no reply: it drops the handled message and
// waits for the next one.
runnable::timeSliceResult protocol_quav2Source::armRead(state_t next)
{
    m_message.clear();
    m_state = next;
    return waitForMessage();
}

// The deadline comes from the same setting that messageArrived checks, so the two have to be
// changed together.
runnable::timeSliceResult protocol_quav2Source::waitForMessage() const
{
    return m_conn.waitForInput(m_conn.idleDeadline(gOptions.stream_autoDumpSourceTime(1)));
}

// Collects one message in m_message and returns true once it is whole; false means more input is
// needed and the handler should wait. A message that is already complete, such as the first one of
// a legacy connection, is accepted without reading.
bool protocol_quav2Source::messageArrived()
{
    m_conn.checkIdle(gOptions.stream_autoDumpSourceTime(1), " Timeout waiting for data");
    for (;;) {
        // The head first, then no more than the rest of this message, so
        // nothing of the next one is taken.
        const size_t whole =
            m_message.size() < kHeaderSize ? kQuavFrameOverhead : payloadLength() + kQuavFrameOverhead;
        // The target is worked out anew on each pass. Until the header is in, it is the size of an
        // empty message; with a length field of 300 it then becomes 300 plus the frame overhead.
        // An empty payload therefore returns here on the second pass.
        if (m_message.size() >= whole) return true;
        const bool complete = m_conn.readExact(m_message, whole);
        // Follows the negotiated payload size, so a kMaxPayload message changes the limit for the
        // messages after it.
        const size_t largest = m_config.maxPayloadSize + kQuavFrameOverhead;
        if (m_message.size() > largest)
            fail(" Quav packet is too large [got: " + tos(m_message.size()) + " bytes, max: " + tos(largest) +
                 " bytes]");
        // Lost framing: anything that does not start like a message goes.
        if (m_message.size() >= 2 && m_message[0] != kSync && m_message[1] != 0) {
            m_message.clear();
            continue;
        }
        // The partial message stays in m_message, and the next call goes on from there.
        if (!complete) return false;
    }
}

// ---------------------------------------------------------------- handshake

runnable::timeSliceResult protocol_quav2Source::state_SendCrypto()
{
    // Uses the message stored by the constructor, so there is no messageArrived call here. Both
    // replies below clear it, which makes state_ConfirmPassword read a fresh one.
    debugLog("state_SendCrypto");
    // Compared within the payload's own length: a payload shorter than the
    // version text is simply a wrong version.
    const uniString::utf8 version = payloadText();
    if (version == "2.1")
        return sendMessage("ACK:" + m_cipherKey, kCipher, &protocol_quav2Source::state_ConfirmPassword);

    serverLog::error(m_conn.logPrefix() + " Cipher request has bad version (" + safeText::forLog(version) + ")");
    // A refused cipher request does not end the connection.
    return sendMessage("NAK:Version Error", kCipher, &protocol_quav2Source::state_ConfirmPassword);
}

// Expects "version:stream:user:password". For "2.1:1:user:pass" the colons are found at 3, 5 and
// 10, giving version "2.1", stream 1, user "user" and password "pass". The fields are checked from
// left to right, and the first bad one decides which refusal is sent.
runnable::timeSliceResult protocol_quav2Source::state_ConfirmPassword()
{
    if (!messageArrived()) return waitForMessage();
    debugLog("state_ConfirmPassword");
    const uniString::utf8 &version = m_expectedVersion;
    const uint16_t type = messageType();
    // Every refusal of the login ends the connection once it is sent.
    const auto refuse = [&](const std::string &error, const char *reason, uint16_t replyType) {
        serverLog::error(m_conn.logPrefix() + error);
        return sendMessage("NAK:" + version + reason, replyType, &protocol_quav2Source::state_CloseConnection);
    };

    if (type != kAuthenticate)
        return refuse(" Out of sequence quav packet. Got " + tos(type) + " but expected " + tos(kAuthenticate),
                      ":Sequence Error", type);

    const uniString::utf8 text = payloadText();
    const std::string packet = " Bad quav packet " + tos(kAuthenticate);
    const size_t c1 = text.find(':');
    if (c1 == uniString::utf8::npos) return refuse(packet + ". No version field.", ":Parse Error", kAuthenticate);

    // White space around the version is forgiven; beyond that it must equal the text expected for
    // this kind of connection, "2" or "2.1".
    m_receivedVersion = stringUtil::stripWhitespace(text.substr(0, c1));
    if (m_receivedVersion != version)
        return refuse(" Quav version of type " + m_receivedVersion.toStdString() + " is not accepted. Expecting " +
                          version.toStdString(),
                      ":Version Error", kAuthenticate);

    const size_t c2 = text.find(':', c1 + 1);
    if (c2 == uniString::utf8::npos) return refuse(packet + ". No SID field.", ":Parse Error", kAuthenticate);
    // Parsed as 64 bits so that the range test sees the real number. 4294967297 is refused here,
    // while cut to 32 bits it would pass as stream 1.
    const int64_t id = stringUtil::atoi64(text.substr(c1 + 1, c2 - c1 - 1));
    if (id < 1 || id > INT_MAX)
        return refuse(" Bad Stream ID (" + tos(id) + "). Stream ID cannot be below 1 or above 2147483647.",
                      ":Stream ID Error", kAuthenticate);

    const size_t c3 = text.find(':', c2 + 1);
    if (c3 == uniString::utf8::npos) return refuse(packet + ". No UID field.", ":Parse Error", kAuthenticate);
    m_userId = text.substr(c2 + 1, c3 - c2 - 1);
    // Everything after the third colon belongs to the password, so it may itself contain colons.
    // On a non-legacy connection this text is still enciphered and is decoded next.
    m_password = text.substr(c3 + 1);
    if (m_config.type == 2) m_password = quavCipherDecode(m_password, m_cipherKey);

    const size_t streamId = static_cast<size_t>(id);
    const uniString::utf8 streamPassword = gOptions.streamPassword(streamId);
    // The stream's own password replaces the general one only when it is set and not empty.
    const uniString::utf8 expected =
        gOptions.streamPasswordIsSet(streamId) && !streamPassword.empty() ? streamPassword : gOptions.password();

    // Start-up lets `password` stay empty when `adminpassword` is set; that
    // must not turn into an open door for a source sending no password.
    bool accepted = false;
    if (expected.empty()) {
        // exchange returns the earlier value, so only the first such login in the whole process
        // writes this advice, even with several connections at once. Each of them still gets the
        // ordinary denial below.
        if (!gEmptyPasswordReported.exchange(true))
            serverLog::error(m_conn.logPrefix() + " No source password is set for stream " + tos(streamId) +
                             " (streampassword or password); Quavera sources are refused.");
    } else {
        accepted = safeText::sameSecret(m_password, expected);
    }
    // Done before the result is acted on, so neither an accepted nor a refused login keeps the
    // password in the member.
    wipe(m_password);

    if (!accepted)
        return refuse(" Connection denied for user (" + m_userId.toStdString() + ") on stream " + tos(streamId) +
                          ". Bad password.",
                      ":Deny", kAuthenticate);

    // Set only after the password matched; standby later uses it to find the configuration and
    // create the stream. From here on the log prefix carries the stream id too.
    m_streamId = streamId;
    serverLog::info(m_conn.logPrefix() + " Password accepted. Stream id is " + tos(m_streamId));
    m_conn.setLogPrefix(srcLogStringWithSid(m_conn.address(), m_conn.port(), m_streamId));
    return sendMessage("ACK:" + version + ":Allow", kAuthenticate, &protocol_quav2Source::state_StreamConfiguration);
}

// ---------------------------------------------------------------- configuration

runnable::timeSliceResult protocol_quav2Source::configurationRefusal(const uniString::utf8 &error,
                                                                     const uniString::utf8 &reply)
{
    // Counts refusals over the whole configuration phase; an accepted message does not reset the
    // count. The connection stays in this phase, so the encoder may correct itself until
    // state_StreamConfiguration finds the limit reached.
    ++m_nakCount;
    serverLog::error(m_conn.logPrefix() + error);
    // The type has to be read while the refused message is still held; as an argument it is taken
    // before sendMessage clears m_message.
    return sendMessage(reply, messageType(), &protocol_quav2Source::state_StreamConfiguration);
}

// Handles one setting per message, in whatever order the encoder sends them, and returns to itself
// until standby or terminate. A repeated setting replaces the earlier value.
runnable::timeSliceResult protocol_quav2Source::state_StreamConfiguration()
{
    if (!messageArrived()) return waitForMessage();
    debugLog("state_StreamConfiguration");
    const uint16_t type = messageType();
    const bool debug = gOptions.quav2SourceDebug();
    const state_t next = &protocol_quav2Source::state_StreamConfiguration;

    // With 100 refusals counted, the next message is answered with a final refusal whatever it
    // holds, which stops an encoder from looping here forever.
    if (m_nakCount > 99) {
        serverLog::error(m_conn.logPrefix() + " NAK limit reached.");
        return sendMessage("NAK:Sequence Error", type, &protocol_quav2Source::state_CloseConnection);
    }

    const uniString::utf8 text = payloadText();
    const std::string packet = " Bad quav packet " + tos(type);
    switch (type) {
    case kBitrate: {
        int avg = 0, max = 0;
        if (!valuePair(text, avg, max)) return configurationRefusal(packet + ". No avg bitrate field.", "NAK:Parse Error");
        m_config.avgBitrate = avg;
        m_config.maxBitrate = max;
        if (debug) serverLog::debug(m_conn.logPrefix() + " avg bitrate=" + tos(avg) + " max bitrate=" + tos(max));
        return sendMessage("ACK", type, next);
    }
    case kBufferSize: {
        int desired = 0, minimum = 0;
        if (!valuePair(text, desired, minimum))
            return configurationRefusal(packet + ". No desired buffer size field.", "NAK:Parse Error");
        m_config.desiredBufferSize = desired;
        m_config.minimumBufferSize = minimum;
        if (debug)
            serverLog::debug(m_conn.logPrefix() + " desired buffer size=" + tos(desired) +
                             " min buffer size=" + tos(minimum));
        // The reply repeats the desired size, not the minimum.
        return sendMessage("ACK:" + tos(desired), type, next);
    }
    case kMaxPayload: {
        int a = 0, b = 0;
        if (!valuePair(text, a, b)) return configurationRefusal(packet + ". Parse error.", "NAK:Parse Error");
        // A negative value is read as a very large one, and so refused.
        const uint64_t ua = static_cast<uint64_t>(static_cast<int64_t>(a));
        const uint64_t ub = static_cast<uint64_t>(static_cast<int64_t>(b));
        // The larger of the two values counts: "200:300" is judged as 300, which meets the lower
        // bound of 256 although 200 alone would not.
        const uint64_t v = ua > ub ? ua : ub;
        if (debug)
            serverLog::debug(m_conn.logPrefix() + " max payload size 1=" + tos(ua) + " max payload size 2=" + tos(ub));
        if (v < kSmallestMaxPayload || v > kQuavMaxPayload)
            return configurationRefusal(" Bad max payload size of " + tos(v), "NAK:Payload Size Error");
        // Takes effect at once: it limits the messages read from now on and is passed to
        // formTextMessage for the replies, starting with this one.
        m_config.maxPayloadSize = static_cast<size_t>(v);
        return sendMessage("ACK:" + tos(v), type, next);
    }
    case kMimeType:
        // Name, genre, URL and type end up inside the header lines of every
        // listener's response.
        m_config.mimeType = safeText::withoutLineBreaks(text);
        if (debug) serverLog::debug(m_conn.logPrefix() + " mime type=" + m_config.mimeType);
        return sendMessage("ACK", type, next);
    case kIcyName:
        m_config.icyName = safeText::applyFormat(gOptions.titleFormat(), text);
        if (debug) serverLog::debug(m_conn.logPrefix() + " icy-name=" + m_config.icyName);
        return sendMessage("ACK", type, next);
    case kIcyGenre:
        m_config.icyGenre = safeText::withoutLineBreaks(text);
        if (debug) serverLog::debug(m_conn.logPrefix() + " icy-genre=" + m_config.icyGenre);
        return sendMessage("ACK", type, next);
    case kIcyUrl:
        m_config.icyURL = safeText::applyFormat(gOptions.urlFormat(), text);
        if (debug) serverLog::debug(m_conn.logPrefix() + " icy-url=" + m_config.icyURL);
        return sendMessage("ACK", type, next);
    case kIcyPub:
        m_config.icyPub = stringUtil::atoi(text);
        if (debug) serverLog::debug(m_conn.logPrefix() + " icy-pub=" + tos(m_config.icyPub));
        return sendMessage("ACK", type, next);
    case kFlushMetadata:
        // The stream does not exist yet: its cache is emptied at standby.
        if (debug) serverLog::debug(m_conn.logPrefix() + " Flush cached metadata");
        m_assemblies.clear();
        m_flushPending = true;
        return sendMessage("ACK", type, next);
    case kListenerAuth:
        serverLog::warning(m_conn.logPrefix() + " Listener Auth - not supported");
        return sendMessage("ACK", type, next);
    // Ends the connection without a reply.
    case kTerminate:
        if (debug) serverLog::debug(m_conn.logPrefix() + " Terminate");
        return timeSliceResult::done();
    case kStandby:
        return standby();
    default:
        return configurationRefusal(" Unknown or out of sequence packet " + tos(type), "NAK:Sequence Error");
    }
}

// Ends configuration: builds the stream from the gathered settings and its configuration record,
// then switches to data transfer. This is where m_stream gets its stream, and state_StreamData
// uses it without testing it.
runnable::timeSliceResult protocol_quav2Source::standby()
{
    if (gOptions.quav2SourceDebug()) serverLog::debug(m_conn.logPrefix() + " Standby");

    config::streamConfigs_t configs = gOptions.getStreamConfigs();
    const auto found = configs.find(m_streamId);
    // Thrown instead of answered, so the encoder gets no NAK from here. Unless the option demands
    // a record, an undefined stream goes on with default settings.
    if (found == configs.end() && gOptions.requireStreamConfigs())
        throw std::runtime_error("Source rejected. Stream " + tos(m_streamId) + " must be defined in config file");

    const config::streamConfig record = found != configs.end() ? found->second : config::streamConfig();
    uniString::utf8 path = record.m_urlPath;
    // Without a configured path, stream 1 gets "/" and stream 3, for example, gets "/stream/3/".
    if (found == configs.end() || path.empty()) path = m_streamId == 1 ? "/" : "/stream/" + tos(m_streamId) + "/";
    const urlInfo streamUrl("", tos(gPublicPort), path);

    m_stream.take(streamData::createQuavStream(m_streamId, record.m_authHash, m_config, m_conn.address(),
                                               m_conn.port(), streamUrl, "", record.m_maxStreamUser,
                                               record.m_allowPublicRelay));
    // An empty hold means no stream could be created for this source. The encoder is told so, and
    // the connection closes once the reply is out.
    if (!m_stream) {
        serverLog::error(m_conn.logPrefix() + " Stream " + tos(m_streamId) + " already has a source.");
        return sendMessage("NAK:Stream in use", kStandby, &protocol_quav2Source::state_CloseConnection);
    }

    // Carries out a flush asked for during configuration, before the encoder is told it may send
    // data, so it cannot remove metadata sent afterwards.
    if (m_flushPending) {
        m_stream->clearCachedMetadata();
        m_assemblies.clear();
        m_flushPending = false;
    }
    serverLog::info(m_conn.logPrefix() + " stream configuration complete. [" + "\n" + m_config.toString() + "\n" + "]");
    return sendMessage("ACK:Data transfer mode", kStandby, &protocol_quav2Source::state_StreamData);
}

// ---------------------------------------------------------------- data

runnable::timeSliceResult protocol_quav2Source::state_StreamData()
{
    if (!messageArrived()) return waitForMessage();
    const uint16_t type = messageType();
    const state_t next = &protocol_quav2Source::state_StreamData;

    // The order of these range tests matters. Audio is 0x7000 and up, cacheable metadata 0x3000 to
    // 0x4FFF, and the later test for 0x5000 and up therefore catches only 0x5000 to 0x6FFF. What
    // falls through to the switch is below 0x3000.
    if (type >= 0x7000) {
        // A type named during configuration is never replaced.
        if (m_config.mimeType.empty()) {
            m_config.mimeType = contentTypeOf(type);
            // The content type is set before the first audio of a known type is written. Once it
            // is filled in, later audio types no longer change it.
            if (!m_config.mimeType.empty()) m_stream->setContentType(m_config.mimeType);
        }
        // The message is passed on whole, header included, and must be written before armRead
        // clears it. The pass-through metadata below works the same way.
        m_stream->writeQuavData(m_message);
        return armRead(&protocol_quav2Source::state_StreamData);
    }
    if (type >= 0x3000 && type <= 0x4FFF) return cacheableMetadata();
    if (type >= 0x5000) {
        debugLog(m_conn.logPrefix() + " Pass thru metadata");
        m_stream->writeQuavMessageToFramedRings(m_message);
        return armRead(&protocol_quav2Source::state_StreamData);
    }

    switch (type) {
    case kFlushMetadata:
        serverLog::info(m_conn.logPrefix() + " Flush cached metadata");
        m_stream->clearCachedMetadata();
        m_assemblies.clear();
        return sendMessage("ACK", type, next);
    case kTerminate:
        serverLog::info(m_conn.logPrefix() + " Terminate");
        return timeSliceResult::done();
    case kSpecialFileStart:
        return specialFileStart();
    case kSpecialFileData:
        specialFileChunk();
        return armRead(&protocol_quav2Source::state_StreamData);
    default:
        break;
    }

    serverLog::error(m_conn.logPrefix() + " Unknown or out of sequence packet " + tos(type));
    // Only types up to 0x1FFF are answered. An unknown 0x2001 is logged and skipped, and the
    // encoder hears nothing.
    if (type <= 0x1FFF) return sendMessage("NAK:Unsupported packet type", type, next);
    return armRead(&protocol_quav2Source::state_StreamData);
}

// Feeds one fragment into the assembly of its type and hands the content to the stream once the
// last piece is in. Fragments are never answered, so a malformed one is only logged and skipped.
runnable::timeSliceResult protocol_quav2Source::cacheableMetadata()
{
    const uint16_t type = messageType();
    const size_t length = payloadLength();
    debugLog(m_conn.logPrefix() + " Cacheable metadata received");
    const state_t again = &protocol_quav2Source::state_StreamData;

    metadataAssembly::fragment f;
    std::string problem;
    if (!metadataAssembly::readFragment(type, payload(), length, f, problem)) {
        serverLog::error(m_conn.logPrefix() + problem);
        return armRead(again);
    }

    // One assembly per metadata type, whatever the id.
    const metadataAssemblyTable::addResult r = m_assemblies.add(type, f.span, f.index, f.bytes, f.length);
    if (r.outcome.resetForSpanChange) debugLog(m_conn.logPrefix() + " Cacheable metadata reset due to span change");
    if (r.outcome.resetForDuplicate)
        debugLog(m_conn.logPrefix() + " Cacheable metadata reset due to duplicate fragment");
    // These are other, unfinished messages that the table gave up to make room; the loss is logged
    // because their content never reaches the stream.
    for (const uint32_t key : r.dropped)
        serverLog::warning(m_conn.logPrefix() + " Dropped unfinished metadata message type=" + stringUtil::toHex(key) +
                           ": too many unfinished metadata messages");

    if (r.outcome.complete) {
        // Stored before the log limiter is asked, so metadata that arrives faster than it may be
        // logged still reaches the stream.
        m_stream->addQuavMetadata(type, r.content);
        uniString::utf8 note;
        if (m_metadataLines.take(serverClock::steadyMs() / 1000, note)) {
            uniString::utf8 line = m_conn.logPrefix() + " Got complete metadata message type=" +
                                   stringUtil::toHex(type) + " [" + tos(r.content.size()) + " bytes]" +
                                   " id=" + tos(f.id) + " span=" + tos(f.span);
            // Types 0x3000 to 0x3FFF have their content written to the log as text; for 0x4000 to
            // 0x4FFF only the size is given.
            if (type < 0x4000) line += " content=\n" + safeText::forLog(bytesToString(r.content));
            serverLog::info(line + note);
        }
    }
    return armRead(again);
}

// Opens the transfer of an intro or backup file from a "type:size" payload such as "intro:50000";
// the case of the type does not matter. The bytes follow in kSpecialFileData messages, which
// specialFileChunk collects.
runnable::timeSliceResult protocol_quav2Source::specialFileStart()
{
    const state_t next = &protocol_quav2Source::state_StreamData;
    if (m_config.type == 1) return sendMessage("NAK:Version Error", kSpecialFileStart, next);

    const uniString::utf8 text = payloadText();
    const std::string packet = " Bad quav packet " + tos(kSpecialFileStart);
    const size_t colon = text.find(':');
    if (colon == uniString::utf8::npos) {
        serverLog::error(m_conn.logPrefix() + packet + ". Parse error.");
        return sendMessage("NAK:Parse Error", kSpecialFileStart, next);
    }
    // Checked before it is kept, so a refused type never redirects a
    // transfer still in progress.
    const uniString::utf8 fileType = stringUtil::toLower(text.substr(0, colon));
    if (fileType != "intro" && fileType != "backup") {
        serverLog::error(m_conn.logPrefix() + packet + " Special file type (" + safeText::forLog(fileType) +
                         ") is not supported");
        return sendMessage("NAK:Type Error", kSpecialFileStart, next);
    }

    // A negative size is read as a very large one, and so refused.
    const size_t size = static_cast<size_t>(static_cast<int64_t>(stringUtil::atoi(text.substr(colon + 1))));
    if (size > gOptions.maxSpecialFileSize()) {
        serverLog::error(m_conn.logPrefix() + " Bad special file size " + tos(size) + ". Parse error.");
        // Unlike a refused type, a refused size also abandons a transfer in progress: its bytes
        // are dropped, and with nothing remaining, further chunks are ignored.
        m_specialFileRemaining = 0;
        std::vector<uint8_t>().swap(m_specialFileBytes);
        return sendMessage("NAK:Size Error", kSpecialFileStart, next);
    }

    // Swapping with an empty vector gives the memory back, which clear() would not do. An accepted
    // start also discards whatever an unfinished transfer had gathered.
    std::vector<uint8_t>().swap(m_specialFileBytes);
    m_specialFileType = fileType;
    m_specialFileRemaining = size;
    // A size of 0 removes the file. It is done here because no chunk will follow to complete the
    // transfer.
    if (size == 0) {
        serverLog::info(m_conn.logPrefix() + " Clearing " + fileType + " file.");
        streamData::specialFileData &holder = fileType == "intro" ? m_stream->getIntroFile() : m_stream->getBackupFile();
        holder.replaceData(std::vector<uint8_t>(), m_stream->streamMaxPayloadSize(), m_stream->streamClassType());
    } else {
        serverLog::info(m_conn.logPrefix() + " Beginning " + fileType + " file transfer of size " + tos(size));
    }
    return sendMessage("ACK", kSpecialFileStart, next);
}

// Adds one chunk and installs the file when the announced size is reached. Until then the stream
// keeps its previous file, so a transfer that breaks off changes nothing in it.
void protocol_quav2Source::specialFileChunk()
{
    // Chunks that belong to no open transfer are dropped silently, including those after a refused
    // start or a completed file.
    if (m_config.type != 2 || m_specialFileRemaining == 0) return;

    size_t n = payloadLength();
    // With 1000 bytes outstanding and a payload of 1400, the first 1000 complete the file and 400
    // are dropped. The cap also keeps the unsigned subtraction below from wrapping round.
    if (n > m_specialFileRemaining) {
        serverLog::warning(m_conn.logPrefix() + " Received too many bytes during special file transfer for " +
                           m_specialFileType + ". Data will be truncated");
        n = m_specialFileRemaining;
    }
    m_specialFileBytes.insert(m_specialFileBytes.end(), payload(), payload() + n);
    m_specialFileRemaining -= n;
    if (m_specialFileRemaining > 0) return;

    streamData::specialFileData &holder =
        m_specialFileType == "intro" ? m_stream->getIntroFile() : m_stream->getBackupFile();
    holder.replaceData(m_specialFileBytes, m_stream->streamMaxPayloadSize(), m_stream->streamClassType());
    std::vector<uint8_t>().swap(m_specialFileBytes);
    serverLog::info(m_conn.logPrefix() + " " + m_specialFileType + " file transfer complete.");
}

// Serves mainly as a mark: sendQueued compares m_state with this handler and ends the connection
// itself as soon as the final reply is out.
runnable::timeSliceResult protocol_quav2Source::state_CloseConnection()
{
    debugLog("state_CloseConnection");
    return timeSliceResult::done();
}
