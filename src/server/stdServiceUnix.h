#pragma once
// The concrete service: S is the server class run inside it, C the
// configuration class whose global object the command line loads. Only
// stdServiceUnix<vn_dore2_service, config> exists.
//
// Used by the main thread only.

#include "core/stdServiceBase.h"

template <typename S, typename C>
class stdServiceUnix : public stdServiceUnixgeneric {
public:
    stdServiceUnix() {}

    // A console element named after the application on the current logger.
    void setupConsoleLogging() override;
    // A rotating file element for the effective log file (stopping the
    // running logger first on an update), then the console element when
    // screen logging is on and this is no update.
    void setupFileLogging(bool update) override;
    void init(const argumentList &args) override;
    // The run loop: command line, logger, server; 0, -1 or -2.
    int run(const argumentList &args) override;
};
