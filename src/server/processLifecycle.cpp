#include "server/processLifecycle.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "core/processEvents.h"
#include "core/serverLog.h"
#include "runtime/consoleLogger_element.h"
#include "runtime/daemonStart.h"
#include "runtime/fileLogger_element.h"
#include "runtime/logger.h"
#include "runtime/stringUtil.h"
#include "runtime/uniFile.h"
#include "server/stdServiceUnix.h"
#include "server/vn_dore2_service.h"

Tthread<threadFunction> gSignalThread(&signalThreadProc);

namespace {

const char kMarker[] = "<***>\t";

void handledSignals(sigset_t &set)
{
    sigemptyset(&set);
    for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
        sigaddset(&set, sig);
}

// Steps shared by a foreground run and the daemon child, once the signals
// are blocked.
int runWithSignalThread(const argumentList &args)
{
    try {
        gSignalThread.start();
    } catch (const std::exception &ex) {
        std::fprintf(stderr, "%s\n", ex.what());
        return -1;
    }
    const int result = runService(args);
    ::pthread_kill(gSignalThread.threadHandle(), SIGTERM);
    gSignalThread.join();
    return result;
}

// The name from the working folder on ("/" at its front), unless it has one
// already; as given when the folder cannot be read.
uniString::utf8 absolutePath(const uniString::utf8 &name)
{
    if (name.empty() || name[0] == '/') return name;
    try {
        return uniString::utf8(uniFile::getCurrentWorkingDirectory()) + name;
    } catch (const std::exception &) {
        return name;
    }
}

} // namespace

// ---- the concrete service

template <typename S, typename C>
void stdServiceUnix<S, C>::setupConsoleLogging()
{
    Zorvek_logger::g_logger->addElement(new Zorvek_logger::consoleLogger_element(getAppName()));
}

template <typename S, typename C>
void stdServiceUnix<S, C>::setupFileLogging(bool update)
{
    const uniString::utf8 file = gOptions.effectiveLogFile();
    if (!file.empty()) {
        if (update && Zorvek_logger::g_logger->started()) {
            Zorvek_logger::g_logger->log(Zorvek_logger::stopMessage());
            Zorvek_logger::g_logger->join();
        }
        // Held until the server has its listening sockets (released by the
        // server run): a start that finds them taken leaves the log alone.
        Zorvek_logger::g_logger->addElement(
            new Zorvek_logger::fileLogger_element(getAppName(), file, 86400000, 5, true));
    }
    if (!update && gOptions.screenLogActive()) setupConsoleLogging();
}

template <typename S, typename C>
void stdServiceUnix<S, C>::init(const argumentList &)
{
    beforeInitHook();
    captureWorkingDirectory();
}

template <typename S, typename C>
int stdServiceUnix<S, C>::run(const argumentList &args)
{
    int result = -1;
    try {
        gSignalEvents[kStopEvent].reset();
        parseCommandLine(*this, args);
        loggerStartup(getVersionBuildString(), false);
        serverLog::debug(kMarker);
        S server(*this);
        result = server.run(*this);
    } catch (const std::exception &ex) {
        reportError(uniString::utf8(kMarker) + "Exception in main: " + ex.what());
        daemonStart::failed(ex.what());
    } catch (...) {
        reportError(uniString::utf8(kMarker) + "Unknown exception in main()");
        daemonStart::failed("Unknown exception in main()");
    }
    afterRunHook();
    loggerShutdown();
    return result;
}

template class stdServiceUnix<vn_dore2_service, config>;

// ---- the program frame

void parseCommandLine(stdServiceBase &, const argumentList &args)
{
    const std::vector<uniString::utf8> rest = gOptions.loadFiles(args);
    if (rest.empty()) return;
    std::string text = "Bad cmd line parameters ";
    for (const uniString::utf8 &a : rest) text += a.toStdString() + " ";
    throw std::runtime_error(text);
}

int runService(const argumentList &args)
{
    stdServiceUnix<vn_dore2_service, config> service;
    return service.runService(args);
}

int refuseInstall(const argumentList &)
{
    std::fprintf(stderr, "install not supported on this platform\n");
    return -1;
}

int refuseUninstall(const argumentList &)
{
    std::fprintf(stderr, "uninstall not supported on this platform\n");
    return -1;
}

int run_run(const argumentList &args)
{
    if (blockSignals() != 0) {
        std::fprintf(stderr, "pthread_sigmask failed in run_run()\n");
        std::exit(-1);
    }
    return runWithSignalThread(args);
}

int runDaemon(const argumentList &args)
{
    gDaemonMode = true;
    gSignalEvents[kStopEvent].reset();
    // The daemon works from "/": a relative configuration name is taken
    // from the folder the command was given in.
    argumentList daemonArgs = args;
    if (!daemonArgs.empty()) daemonArgs.front() = absolutePath(daemonArgs.front());
    std::fflush(stdout);
    std::fflush(stderr);
    // Without the pipe the start is not reported back: the daemon starts
    // all the same, as it would have without the report.
    daemonStart::prepare();
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        // The caller learns that the server runs, or why it does not, before
        // the command returns.
        std::string reason;
        const int status = daemonStart::awaitChild(pid, reason);
        if (status != 0) {
            if (reason.empty()) reason = "vn_dore2 daemon [" + std::to_string(pid) + "] ended during its start-up";
            std::fprintf(stderr, "%s\n", reason.c_str());
            std::fflush(stderr);
            std::exit(status);
        }
        std::printf("vn_dore2 going daemon with PID [%ld]\n", static_cast<long>(pid));
        std::fflush(stdout);
        std::exit(0);
    }
    daemonStart::inChild();
    ::setsid();
    if (::chdir("/") != 0) {
        // "/" always exists; a failure leaves the folder as it was.
    }
    // Files the server creates (logs, lists) are not writable by others.
    ::umask(022);
    // The caller's terminal, pipe or ssh session must not wait for the
    // daemon: it lets go of them, the parent having said its line.
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        for (int fd = 0; fd <= 2; ++fd) ::dup2(devNull, fd);
        if (devNull > 2) ::close(devNull);
    }
    blockSignals();
    return runWithSignalThread(daemonArgs);
}

int dispatchCommand(argumentList args)
{
    if (args.empty()) return run_run(args);
    const std::string verb = stringUtil::toLower(args.front().toStdString());
    typedef int (*verbFunction)(const argumentList &);
    verbFunction f = nullptr;
    if (verb == "install") f = refuseInstall;
    else if (verb == "uninstall") f = refuseUninstall;
    else if (verb == "daemon") f = runDaemon;
    else if (verb == "run") f = run_run;
    if (!f) return run_run(args);
    args.erase(args.begin());
    return f(args);
}

long signalThreadProc()
{
    sigset_t set;
    handledSignals(set);
    for (;;) {
        if (gSignalEvents[kStopEvent].wait(0)) return 0;
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) {
            raiseProcessEvent(kStopEvent);
            continue;
        }
        switch (sig) {
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
            raiseProcessEvent(kStopEvent);
            break;
        case SIGHUP:
            raiseProcessEvent(kSigHupEvent);
            break;
        case SIGWINCH:
            raiseProcessEvent(kSigWinchEvent);
            break;
        case SIGUSR1:
            raiseProcessEvent(kSigUsr1Event);
            break;
        case SIGUSR2:
            raiseProcessEvent(kSigUsr2Event);
            break;
        default: // SIGPIPE, SIGCHLD
            break;
        }
    }
}
