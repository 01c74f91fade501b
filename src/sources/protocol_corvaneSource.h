#pragma once
// The legacy ICY source of stream 1: a password line, icy-* header lines,
// then raw audio copied into the stream until the encoder goes away.
//
// Lives on one network thread, which owns and deletes it; nothing in it is
// shared except the stream, whose own locks guard its writes. Takes over the
// connection (its socket closed in the destructor); gives back the stream's
// source reference (streamData::streamSourceLost) there too.

#include <map>
#include <string>

#include "core/connection.h"
#include "core/sourceHold.h"
#include "core/runnable.h"
#include "runtime/uniString.h"

class protocol_corvaneSource : public runnable {
public:
    // firstLine: the password line the detector read, stripped of white space.
    protocol_corvaneSource(connection &&conn, const uniString::utf8 &firstLine);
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
    timeSliceResult state_IcyHeaders();
    timeSliceResult state_StreamData();
    timeSliceResult state_CloseConnection();

    // The end of the headers: formats, debug dump, stream creation.
    timeSliceResult pvt_headersComplete();
    // Sends the queued reply; the state goes on once it is out.
    timeSliceResult pvt_sendReply();
    void pvt_logStateChange();
    [[noreturn]] void pvt_fail(const std::string &text) const { m_conn.fail(text); }

    connection m_conn;
    uniString::utf8 m_password;

    // Each header line must be complete within the line-read limit of its
    // start (the connection's unit); every line counts against the header
    // line limit.
    uniString::utf8 m_lineBuffer;
    size_t m_headerLines = 0;
    headerMap_t m_headers;
    sourceHold m_stream;

    state_t m_state;
    state_t m_loggedState = nullptr; // for the debug trace of state changes
};
