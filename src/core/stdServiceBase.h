#pragma once
// The service frame around one server run: it owns the life of the message
// logger and runs the server. No data of its own; its state is the
// process-wide events, the logger pointer and the working directory.
//
// Used by the main thread only. The logger operations create, replace and
// clear Zorvek_logger::g_logger, which they do only while no other thread
// logs.

#include <vector>

#include "runtime/uniString.h"

typedef std::vector<uniString::utf8> argumentList;

class stdServiceBase {
public:
    virtual ~stdServiceBase() {}

    virtual void setupConsoleLogging() = 0;
    virtual void setupFileLogging(bool update) = 0;
    virtual void init(const argumentList &args) = 0;
    virtual int run(const argumentList &args) = 0;
    // beforeStopHook, then sets the stop event.
    virtual bool stop();
    virtual void afterRunHook() {}
    virtual void beforeInitHook() = 0;
    virtual void beforeStopHook() = 0;
    virtual void loggerShutdown();
    // Throws what failed; no logger is left behind then.
    virtual void loggerStartup(const uniString::utf8 &version, bool update);
    virtual void loggerRestart();
    virtual void fatalReport(const uniString::utf8 &text) = 0;
    virtual void captureWorkingDirectory() = 0;

    // init, then run; any escaping failure is reported and gives -1; stop
    // always comes last.
    int runService(const argumentList &args);
};

// The Unix flavour: empty hooks, the fatal report and the working folder.
class stdServiceUnixgeneric : public stdServiceBase {
public:
    void beforeInitHook() override {}
    void beforeStopHook() override {}
    void fatalReport(const uniString::utf8 &text) override;
    void captureWorkingDirectory() override;
};

// The current working directory with a trailing "/", set by init.
extern uniString::utf8 gWorkingDirectory;

// Logs an error line, or writes the text to standard error when no logger
// runs (a failure before or during the logger's start).
void reportError(const uniString::utf8 &text);
