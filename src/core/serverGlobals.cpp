/*
 * Holds the fixed replies and process-wide values, and puts the stop flag behind two functions. A
 * handler picks a reply by its protocolResponseIndex and gets the text together with a length
 * worked out from the literal. The flag is private to this unit, so setStopRequested is the one
 * way to change it and a stop request also wakes the objects that must notice it.
 */
#include "core/serverGlobals.h"

#include <atomic>
#include <cerrno>
#include <sys/select.h>

#include "core/threadedRunner.h"
#include "runtime/stringUtil.h"

namespace {

// Counts up to the terminating zero and gives 0 for null. Being constexpr, it can measure the
// table's literals at compile time: "invalid password\r\n" gives 18.
constexpr size_t textLength(const char *text)
{
    size_t n = 0;
    while (text && text[n]) ++n;
    return n;
}

#define VN_RESP(text) protocolResponse{text, textLength(text)}
#define VN_TEMPLATE(text) protocolResponse{text, 0}

std::atomic<bool> gStopRequested{false};

} // namespace

// Entries are found by position, so their order must match protocolResponseIndex; a new reply
// needs its enumerator at the same place. For texts with %s, %d or %X the length is that of the
// unfilled pattern, not of the reply finally sent.
const protocolResponse gProtocolResponses[kRespCount] = {
    VN_RESP("invalid password\r\n"),
    VN_RESP("OK2\r\nicy-caps:11\r\n\r\n"),
    VN_TEMPLATE("ICY 401 Service Unavailable\r\nicy-notice1:<BR>Corvane Vexarium/posix(linux x64) v^<BR>\r\n"
                "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n"),
    VN_TEMPLATE("ICY 503 Server Full\r\nicy-notice1:<BR>Corvane Vexarium/posix(linux x64) v^<BR>\r\n"
                "icy-notice2:This server has reached its user limit<BR>\r\n\r\n"),
    VN_TEMPLATE("ICY 200 OK\r\nicy-notice1:<BR>This stream requires <a href=\"http://www.lumetra.example/\">"
                "Lumetra</a><BR>\r\nicy-notice2:Corvane Vexarium/posix(linux x64) v^<BR>\r\n"),
    VN_RESP("HTTP/1.0 401 Unauthorized\r\nServer:Corvane VEXA\r\nWWW-authenticate:basic realm=\"Corvane Server\"\r\n"
            "Content-type:text/html\r\n\r\n"),
    VN_RESP("HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n"),
    VN_RESP("HTTP/1.1 404 Not Found\r\n\r\n"),
    VN_RESP("HTTP/1.1 503 Server limit reached\r\n\r\n"),
    VN_RESP("HTTP/1.1 200 OK\r\nServer:Quavera/2.0\r\nContent-Type:misc/quavera\r\nicy-pub:%s\r\n"
            "Quavera-Max-Msg:%d\r\nQuavera-SID:%d\r\nQuavera-Avg-Bitrate:%d\r\nQuavera-Max-Bitrate:%d\r\n\r\n"),
    VN_RESP("HTTP/1.1 200 OK\r\nServer:Quavera/2.1 Corvane 2.0\r\nContent-Type:misc/quavera\r\nicy-pub:%s\r\n"
            "Quavera-SID:%d\r\nQuavera-Bitrate:%d\r\nQuavera-Title:%s\r\nQuavera-Genre:%s\r\nQuavera-URL:%s\r\n"
            "Quavera-Max-Msg:%d\r\nQuavera-Class-Type:%X\r\n\r\n"),
    VN_RESP("HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:%s\r\n\r\n"
            "<HTML><HEAD><TITLE>Redirect</TITLE></HEAD><BODY>Click <a href=\"%s\">HERE</a> for redirect.</BODY>"
            "</HTML>"),
};

#undef VN_RESP
#undef VN_TEMPLATE

const char *const kIdentityPrefix = "vn_dore2 Quavera/2.1 Corvane ";
uniString::utf8 gUserAgent;
uniString::utf8 gPublicHost;
int gPublicPort = 0;

bool isStopRequested() { return gStopRequested.load(); }

void setStopRequested(bool value)
{
    // Stored before the wake-up: an object run earlier could still read false and go back to
    // waiting. Clearing the flag wakes nobody.
    gStopRequested.store(value);
    // Nothing looks at the flag on a clock: everyone who might is run once.
    if (value) threadedRunner::wakeEveryObject();
}

bool isRelayUserAgent(const uniString::utf8 &userAgent)
{
    const std::string lower = stringUtil::toLower(userAgent.toStdString());
    return lower.find("corvane") != std::string::npos && userAgent != "corvane directory tester";
}

void selectSleep(long seconds, long microseconds)
{
    timeval tv;
    tv.tv_sec = seconds;
    // With no descriptor sets, select() only waits for the timeout. microseconds is the part below
    // one second and should stay under 1000000.
    tv.tv_usec = microseconds;
    // select() may return early on a signal; a shorter sleep is harmless.
    ::select(0, nullptr, nullptr, nullptr, &tv);
}

size_t safeStrlen(const char *text) { return textLength(text); }
