#pragma once
// The texts every connection handler's log lines and errors begin with (the
// log prefixes), and the text of a socket error. The steps themselves are
// the connection's (core/connection.h).

#include <cstddef>
#include <string>

#include "runtime/uniString.h"

uniString::utf8 addressPortString(const uniString::utf8 &address, int port);
uniString::utf8 srcLogString(const uniString::utf8 &address, int port);
uniString::utf8 srcLogStringWithSid(const uniString::utf8 &address, int port, size_t streamId);
uniString::utf8 dstLogString(const uniString::utf8 &address, int port);
uniString::utf8 dstLogStringWithSid(const uniString::utf8 &address, int port, size_t streamId);

// "err=" + the system's text + "(" + the number + ")"
std::string socketErrorString(int errorNumber);
