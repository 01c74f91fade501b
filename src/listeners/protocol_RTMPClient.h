#pragma once
// The RTMP listener: the handshake, the chunk stream in both directions,
// the connect / createStream / play commands (any other command gets an
// empty _result or nothing), and then the fixed local test file
// (kTestFileName, in the server's working folder) as AAC audio messages
// until it is used up. Attached to no stream: no stream reference, no
// statistics, no access-log line.
//
// Runs on one network thread, which owns and deletes it; shares nothing
// with other connections. Releases: the connection and the test file close
// with it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/clientProtocol.h"
#include "core/connection.h"
#include "core/runnable.h"
#include "listeners/AMFEncoding.h"
#include "listeners/adtsClock.h"
#include "listeners/rtmpChunkStream.h"
#include "listeners/rtmpMessage.h"
#include "runtime/mutex.h"
#include "runtime/pipeDrivenSignal.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

class protocol_RTMPClient : public runnable, public clientProtocol {
public:
    // The file every player gets, whatever it asks to play.
    static const char *const kTestFileName;
    static const size_t kHandshakeSize = 1536;
    static const size_t kInBufferSize = 16384;
    // How long the end of playback waits for the player to close.
    static const int kEndWaitSeconds = 5;

    // Takes over the detector's connection; firstByte is C0, the version
    // byte the protocol detector read (0x03). Performs no I/O besides
    // opening the test file.
    protocol_RTMPClient(connection &&conn, uint8_t firstByte);
    ~protocol_RTMPClient() override;
    protocol_RTMPClient(const protocol_RTMPClient &) = delete;
    protocol_RTMPClient &operator=(const protocol_RTMPClient &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_RTMPClient"; }

    static uint32_t currentTimeMillis();
    // Appends one message as chunks to out.
    static void queueMessage(uint8_t typeId, uint32_t timestamp, size_t chunkSize, const std::vector<uint8_t> &payload,
                             std::vector<uint8_t> &out, int chunkStreamId, int64_t messageStreamId);

private:
    typedef timeSliceResult (protocol_RTMPClient::*state_t)();

    // In wire order.
    timeSliceResult state_SendS0();
    timeSliceResult state_SendS1();
    timeSliceResult state_WaitForC1();
    timeSliceResult state_GotC1();
    timeSliceResult state_SendS2();
    timeSliceResult state_WaitForC2();
    timeSliceResult state_GotC2();
    timeSliceResult state_WaitForMessage();
    timeSliceResult state_RecvMsg();
    timeSliceResult state_GotMessage();
    timeSliceResult state_SendConnectResponse();
    timeSliceResult state_SendAudio();
    timeSliceResult state_EndPlayback();
    timeSliceResult state_WaitForPlayerClose();
    timeSliceResult state_Close();
    // Shared steps.
    timeSliceResult state_Send();
    timeSliceResult state_RecvFixedAmt();

    // Message handlers, called from state_GotMessage.
    timeSliceResult handle_AMF0_message();
    timeSliceResult handle_AMF0_connect(const AMFEncoding &command);
    timeSliceResult handle_AMF0_createStream(const AMFEncoding &command);
    timeSliceResult handle_AMF0_play(const AMFEncoding &command);
    timeSliceResult handle_AMF0_other(const AMFEncoding &command);
    timeSliceResult handle_USER_CONTROL_message();
    timeSliceResult handle_UCM_StreamBegin();

    static AMFEncoding playStatus(const char *level, const char *code, const std::string &description);
    uint32_t audioTimestamp();
    bool appendInbound();
    static int readLimit();
    void queueReply(uint8_t typeId, uint32_t timestamp, const AMFEncoding &body);
    timeSliceResult sendOutBuffer(state_t next);
    void debug(const uniString::utf8 &text) const;
    [[noreturn]] void fail(const std::string &text) const;

    connection m_conn;
    uint8_t m_clientVersion;
    uint8_t m_serverVersion = 3;
    std::vector<uint8_t> m_c1;
    std::vector<uint8_t> m_c2;
    std::vector<uint8_t> m_handshakeBlock;
    std::vector<uint8_t> m_inBuffer;
    size_t m_inLength = 0;
    size_t m_readTarget = 0;
    rtmpMessage m_message;
    std::vector<uint8_t> m_outBuffer; // messages being put together
    uint32_t m_epochMs = 0;
    uint32_t m_c1DelayMs = 0;
    int64_t m_connectTime; // steady milliseconds
    size_t m_inChunkSize = 128;
    rtmpChunkStream m_chunkStream;
    uint32_t m_windowAckSize = 0;
    uint32_t m_clientBufferMs = 0;
    size_t m_outChunkSize = 128;
    int m_objectEncoding = 0;
    FILE *m_testFile = nullptr;
    adtsClock m_audioClock;
    uint32_t m_lastAudioTimestamp = 0;
    int64_t m_endTime = 0; // when the wait for the player's close ends
    // Never waited on (no stream signals an RTMP listener); rides on the
    // network thread's wake channel, so it costs no descriptor.
    pipeDrivenSignal<Zorvek_namespace::mutex> m_wakeSignal;
    state_t m_state;
    state_t m_nextState;
};
