#pragma once
// The handler a new connection gets for the protocol its first bytes show.
// The core reads those bytes (microConnection) but knows none of the
// handlers, which are built in the layers above it: the program installs its
// one set of makers at start-up (server/programAssembly.cpp).
//
// Installed by the main thread before any network thread starts, then only
// read by the network threads; the set installed lives to the end of the
// process. Each maker hands the connection to the handler it builds; one
// that throws leaves the connection with the caller.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/connection.h"
#include "core/runnable.h"

class protocolHandlers {
public:
    virtual ~protocolHandlers() {}

    virtual runnable *newRTMPClient(connection &&conn, uint8_t firstByte) = 0;
    // message: the whole first framed message; legacy: it is no cipher
    // request (a 2.0 encoder).
    virtual runnable *newQuav2Source(connection &&conn, const uint8_t *message, size_t length, bool legacy) = 0;
    // line: the request line; protocolMask: the listening socket's.
    virtual runnable *newHTTPStyle(connection &&conn, const std::string &line, int protocolMask, bool isPost) = 0;
    // line: the password line.
    virtual runnable *newCorvaneSource(connection &&conn, const std::string &line) = 0;

    // Null until the program installs its set; a connection is then dropped
    // once its protocol is known.
    static protocolHandlers *installed();
    static void install(protocolHandlers *handlers);
};
