/*
 * Frames one server run with a logger and a stop event. runService drives init and run, passes an
 * escaping failure to fatalReport and ends with stop. The logger methods swap the single global
 * logger: the old one is joined and deleted before its successor is created, and the outputs are
 * set up before the new thread starts.
 */
#include "core/stdServiceBase.h"

#include <cstdio>
#include <exception>

#include "core/processEvents.h"
#include "core/serverLog.h"
#include "runtime/logger.h"
#include "runtime/uniFile.h"

uniString::utf8 gWorkingDirectory;

namespace {

const char kMarker[] = "<***>\t";

// Stops and destroys the logger, if there is one.
void destroyLogger()
{
    Tthread<Zorvek_logger::logger> *l = Zorvek_logger::g_logger;
    if (!l) return;
    if (l->started()) {
        // The stop message goes in before join, which waits for the thread to end. A logger that
        // was not started has no thread to wait for and is just deleted.
        l->log(Zorvek_logger::stopMessage());
        l->join();
    }
    Zorvek_logger::g_logger = nullptr;
    delete l;
}

} // namespace

void reportError(const uniString::utf8 &text)
{
    if (Zorvek_logger::g_logger && Zorvek_logger::g_logger->started()) {
        serverLog::error(text);
        return;
    }
    std::fprintf(stderr, "%s\n", text.toStdString().c_str());
    std::fflush(stderr);
}

bool stdServiceBase::stop()
{
    beforeStopHook();
    return raiseProcessEvent(kStopEvent);
}

void stdServiceBase::loggerShutdown()
{
    if (!Zorvek_logger::g_logger) return;
    serverLog::info(uniString::utf8(kMarker) + "Logger shutdown");
    destroyLogger();
}

void stdServiceBase::loggerStartup(const uniString::utf8 &version, bool update)
{
    try {
        if (!update) {
            loggerShutdown();
            Zorvek_logger::g_logger = new Tthread<Zorvek_logger::logger>();
        }
        if (!Zorvek_logger::g_logger) return; // nothing to update
        // A new logger gets its outputs before it starts; on an update the same call acts on the
        // running one, and a throw there destroys that one too.
        setupFileLogging(update);
        // An update without a new file leaves the running logger as it is.
        if (!Zorvek_logger::g_logger->started()) Zorvek_logger::g_logger->start();
        if (!update) {
            serverLog::info(uniString::utf8(kMarker) + "Logger startup");
            serverLog::info(uniString::utf8(kMarker) + "version " + version);
        } else {
            serverLog::info("[MAIN] Logger updating log file to use");
        }
    } catch (...) {
        destroyLogger();
        throw;
    }
}

void stdServiceBase::loggerRestart()
{
    // Failures are swallowed because fatalReport still has its own text to report afterwards;
    // without a logger, reportError writes it to standard error.
    try {
        loggerShutdown();
        Zorvek_logger::g_logger = new Tthread<Zorvek_logger::logger>();
        setupConsoleLogging();
        Zorvek_logger::g_logger->start();
    } catch (...) {
        try {
            destroyLogger();
        } catch (...) {
        }
    }
}

int stdServiceBase::runService(const argumentList &args)
{
    int result = -1;
    try {
        init(args);
        result = run(args);
    } catch (const std::exception &ex) {
        fatalReport(uniString::utf8(ex.what()));
        result = -1;
    } catch (...) {
        fatalReport("Unknown exception");
        result = -1;
    }
    stop();
    return result;
}

void stdServiceUnixgeneric::fatalReport(const uniString::utf8 &text)
{
    captureWorkingDirectory();
    loggerRestart();
    reportError(uniString::utf8(kMarker) + text);
    loggerShutdown();
}

void stdServiceUnixgeneric::captureWorkingDirectory()
{
    std::string cwd = uniFile::getCurrentWorkingDirectory();
    // "/srv" becomes "/srv/" while "/" stays as it is. The empty test comes first because back()
    // on an empty string is undefined.
    if (cwd.empty() || cwd.back() != '/') cwd += "/";
    gWorkingDirectory = cwd;
}
