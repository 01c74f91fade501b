#pragma once
// Process-wide values of the server run: the fixed protocol replies, the
// server's identity text, the public address, the stop flag and small
// helpers. gUserAgent, gPublicHost and gPublicPort are written by the main
// thread during start-up, before any handler reads them, and only read
// afterwards. The stop flag is written once by the main thread and read by
// every thread (an atomic flag).

#include <cstddef>

#include "config/config.h"
#include "runtime/uniString.h"

// One fixed reply text; m_length is 0 for the templates whose users put the
// version text in place of the first "^" and measure the result themselves.
struct protocolResponse {
    const char *m_text;
    size_t m_length;
};

// Index into gProtocolResponses.
enum protocolResponseIndex {
    kRespInvalidPassword = 0,
    kRespSourceAccepted = 1,
    kRespIcyUnavailable = 2,
    kRespIcyFull = 3,
    kRespIcyOk = 4,
    kRespHttpUnauthorized = 5,
    kRespHttpOkHtml = 6,
    kRespHttpNotFound = 7,
    kRespHttpLimitReached = 8,
    kRespQuav20Header = 9,
    kRespQuav21Header = 10,
    kRespRedirect = 11,
    kRespCount = 12
};

extern const protocolResponse gProtocolResponses[kRespCount];

// "vn_dore2 Quavera/2.1 Corvane "; gUserAgent is it plus the version text.
extern const char *const kIdentityPrefix;
extern uniString::utf8 gUserAgent;
extern uniString::utf8 gPublicHost;
extern int gPublicPort;

bool isStopRequested();
void setStopRequested(bool value);

// True for a lower-cased agent that contains "corvane" and is not exactly
// "corvane directory tester".
bool isRelayUserAgent(const uniString::utf8 &userAgent);

// Sleeps for the given time without descriptors to wait on.
void selectSleep(long seconds, long microseconds);

// 0 for a null pointer or an empty text.
size_t safeStrlen(const char *text);
