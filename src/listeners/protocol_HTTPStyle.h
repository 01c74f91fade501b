#pragma once
// The HTTP front door: reads the request's header lines (and a POST's one
// body line), applies the ban, reserved-address and user-agent rules, then
// answers a public page, redirect or refusal itself, or hands the connection
// to the administration handler or a listener. One request per connection.
//
// Lives on one network thread and holds no lock; the lists and the
// configuration it consults lock themselves. Owns the connection until it
// hands it over; a connection it still owns closes with it.

#include <string>
#include <vector>

#include "core/connection.h"
#include "core/runnable.h"
#include "listeners/frontDoorRules.h"
#include "listeners/httpRequestInfo.h"
#include "runtime/uniString.h"

class protocol_HTTPStyle : public runnable {
public:
    // requestLine: the first line without surrounding white space;
    // protocolMask: the listening socket's mask (bits 0x01, 0x02, 0x04);
    // isPost: the request line begins with "POST". Performs no I/O.
    protocol_HTTPStyle(connection &&conn, const std::string &requestLine, int protocolMask, bool isPost);
    ~protocol_HTTPStyle() override;
    protocol_HTTPStyle(const protocol_HTTPStyle &) = delete;
    protocol_HTTPStyle &operator=(const protocol_HTTPStyle &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_HTTPStyle"; }

private:
    typedef timeSliceResult (protocol_HTTPStyle::*state_t)();

    // In wire order.
    timeSliceResult state_Initial();
    timeSliceResult state_GetHeaders();
    timeSliceResult state_GetBody();
    timeSliceResult state_DetermineAction();
    timeSliceResult state_Send();
    timeSliceResult state_Close();

    timeSliceResult sendMessageAndClose(const uniString::utf8 &text);
    timeSliceResult waitToRead() const;
    // Passes the connection to a new handler (null: not served, closed
    // here); prefix: the log prefix the connection had.
    timeSliceResult handOver(runnable *handler, const char *what, const uniString::utf8 &prefix);
    // After the headers of a POST: arms the read of a body of announced
    // size; false when none was announced (the body is one line then).
    bool startSizedBody(timeSliceResult &result);
    void debugLine(const uniString::utf8 &text) const;
    // The request's path with its "pass" values hidden, for log lines.
    uniString::utf8 urlForLog() const;

    connection m_conn;
    std::string m_requestLine;
    int m_postState;
    int m_protocolMask;
    httpRequestInfo m_request;
    uniString::utf8 m_lineBuffer;
    // A POST body of announced size.
    std::vector<uint8_t> m_bodyBuffer;
    size_t m_bodySize = 0;
    // Every header line counts against the line limit: lines that keep
    // coming must not hold it open. (The whole request must arrive within
    // one inactivity limit of the front door's start: the connection's
    // unit.)
    size_t m_headerLines = 0;
    state_t m_state;
};
