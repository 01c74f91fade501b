#pragma once
// The legacy ICY source of stream 1: a password line, icy-* header lines,
// then raw audio copied into the stream until the encoder goes away.
//
// Lives on one network thread, which owns and deletes it; nothing in it is
// shared except the stream, whose own locks guard its writes. Takes over the
// connected, non-blocking socket and closes it in its destructor; gives back
// the stream's source reference (streamData::streamSourceLost) there too.

#include <ctime>
#include <map>
#include <string>

#include "core/runnable.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

class streamData;

class protocol_corvaneSource : public runnable {
public:
    // firstLine: the password line the detector read, stripped of white space.
    protocol_corvaneSource(socketOps::tSOCKET s, const std::string &hostName, const std::string &address, int port,
                           const uniString::utf8 &firstLine);
    ~protocol_corvaneSource() override;
    protocol_corvaneSource(const protocol_corvaneSource &) = delete;
    protocol_corvaneSource &operator=(const protocol_corvaneSource &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_corvaneSource"; }

    typedef std::map<uniString::utf8, uniString::utf8> headerMap_t;

private:
    typedef timeSliceResult (protocol_corvaneSource::*state_t)();

    // In wire order.
    timeSliceResult state_ConfirmPassword();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_IcyHeadersGet();
    timeSliceResult state_GetLine();
    timeSliceResult state_IcyHeaders();
    timeSliceResult state_StreamData();
    timeSliceResult state_CloseConnection();

    // The end of the headers: formats, debug dump, stream creation.
    timeSliceResult pvt_headersComplete();
    // Waits for the rest of the header line begun at m_lineStart.
    timeSliceResult pvt_waitForLine() const;
    void pvt_logStateChange();
    [[noreturn]] void pvt_fail(const std::string &text) const;

    socketOps::tSOCKET m_socket;
    uniString::utf8 m_address;
    int m_port;
    uniString::utf8 m_logPrefix;
    uniString::utf8 m_password;

    const char *m_outData = nullptr; // a gProtocolResponses text, never owned
    size_t m_outLeft = 0;

    uniString::utf8 m_lineBuffer;
    time_t m_lastActivity;
    // Each header line must be complete within the line-read limit of its
    // start; every line counts against the header line limit.
    time_t m_lineStart = 0;
    size_t m_headerLines = 0;
    headerMap_t m_headers;
    streamData *m_stream = nullptr;

    state_t m_state;
    state_t m_nextState = nullptr;
    state_t m_loggedState = nullptr; // for the debug trace of state changes
};
