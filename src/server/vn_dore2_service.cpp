/*
 * Runs the server from start-up to exit. run() calls startUp(), then mainLoop(), and finally
 * shutDown() whether or not those two threw. Start-up opens the sockets first, then starts the
 * network threads, checks the configuration, loads logs and lists, and only then schedules the
 * listeners. The helpers report a bad configuration by throwing, which run() turns into a log line
 * and a result code. Two flags, m_portsTaken and m_listsLoaded, record how far start-up got, so
 * that the end of the run leaves alone what was never acquired.
 */
#include "server/vn_dore2_service.h"

#include <arpa/inet.h>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <unistd.h>

#include "config/banList.h"
#include "config/config.h"
#include "config/ripList.h"
#include "core/microServer.h"
#include "core/processEvents.h"
#include "core/protocolMask.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/stdServiceBase.h"
#include "core/streamData.h"
#include "core/threadedRunner.h"
#include "directory/yp1.h"
#include "directory/yp2.h"
#include "runtime/daemonStart.h"
#include "runtime/logger.h"
#include "runtime/socketOps.h"
#include "runtime/stringUtil.h"
#include "runtime/uniFile.h"
#include "runtime/w3cLog.h"
#include "server/programAssembly.h"
#include "sources/protocol_relay.h"

namespace {

const char kStars[] = "***************************************************************";

// Leaves start-up by exception; run() logs the text, reports the failed start and returns -2.
[[noreturn]] void configFailure(const std::string &text)
{
    throw std::runtime_error(config::logSectionName() + text);
}

std::string addressOption(const uniString::utf8 &value)
{
    std::string text = stringUtil::toLower(stringUtil::stripWhitespace(value.toStdString()));
    return text == "any" ? std::string() : text;
}

// The runner side owns the object only if it accepted it; a refused one is deleted here, so
// callers may pass a fresh pointer and forget it.
void schedule(runnable *r)
{
    if (!threadedRunner::scheduleRunnable(r)) delete r;
}

void checkStreamConfigs()
{
    if (gOptions.yp2()) return;
    size_t count = 0;
    for (const auto &entry : gOptions.getStreamConfigs()) {
        const config::streamConfig &sc = entry.second;
        if (!sc.m_urlPath.empty())
            configFailure("You must use yp2=1 if you are providing a stream url path. stream id=" +
                          stringUtil::tos(sc.m_streamID));
        if (!sc.m_relayUrl.m_path.empty())
            configFailure("You must use yp2=1 if you are relaying against a fully qualified url. stream id=" +
                          stringUtil::tos(sc.m_streamID));
        // Only streams without a relay url count towards the limit: two of them fail unless the
        // public setting is "never", while one beside three relays passes.
        if (sc.m_relayUrl.m_url.empty()) ++count;
    }
    if (gOptions.publicServer() != "never" && count > 1)
        configFailure("You must use yp2=1 to register a multi-stream public server. count=" +
                      stringUtil::tos(count));
}

void checkPasswords()
{
    // The copy makes both passwords equal on purpose, so the test for equal passwords must stay in
    // the else branch, where adminpassword was really given.
    if (gOptions.adminPassword().empty()) {
        gOptions.setOption("adminpassword", gOptions.password());
    } else if (gOptions.adminPassword() == gOptions.password()) {
        configFailure("You need to specify different passwords for `adminpassword' and `password'.");
    }
    // True only when neither was given. An adminpassword alone passes, and password then stays
    // empty.
    if (gOptions.adminPassword().empty() && gOptions.password().empty())
        configFailure("You must specify a password for `adminpassword' and `password'.");
    if (gOptions.setupPasswords(gOptions.getStreamConfigs()))
        configFailure("Check the stream configurations above or ensure `adminpassword' and `password' have been set.");
}

// Number 0 stands for the server-wide files; streams add their own under their stream number, and
// only where one is configured.
void openLogsAndLists()
{
    if (gOptions.w3cEnable()) w3cLog::open(gOptions.w3cLog(), 0);
    gBanList.load(gOptions.banFile(), 0);
    gRipList.load(gOptions.ripFile(), 0);

    for (const auto &entry : gOptions.getStreamConfigs()) {
        const size_t id = entry.first;
        if (gOptions.streamW3cLogIsSet(id)) w3cLog::open(gOptions.streamW3cLog(id), id);
        if (gOptions.streamBanFileIsSet(id)) gBanList.load(gOptions.streamBanFile(id), id);
        if (gOptions.streamRipFileIsSet(id)) gRipList.load(gOptions.streamRipFile(id), id);
    }
}

void setPublicAddress(const std::string &destination)
{
    gPublicPort = gOptions.portBase();
    gPublicHost = destination;
    if (!destination.empty()) return;
    // Zero-filled and passed one byte short, so the name stays terminated even when gethostname()
    // truncates it.
    char host[64] = {0};
    if (::gethostname(host, sizeof(host) - 1) != 0) {
        serverLog::warning("[MAIN] gethostname() failed");
        return;
    }
    gPublicHost = socketOps::hostNameToAddressTHROW(host, gOptions.portBase());
}

// Opens two or three sockets. With port 8000 and equal addresses, 8000 takes everything and 8001
// the legacy sources; with different addresses, 8000 is opened once on each, divided by protocol
// mask.
void openListeners(const std::string &source, const std::string &destination,
                   std::vector<std::unique_ptr<microServer>> &listeners)
{
    const int port = gOptions.portBase();
    const bool split = source != destination && ::inet_addr(source.c_str()) != ::inet_addr(destination.c_str());
    if (split) {
        listeners.emplace_back(new microServer(source, port, protocolMask::kSourceSide));
        listeners.emplace_back(new microServer(destination, port, protocolMask::kListenerSide));
    } else {
        listeners.emplace_back(new microServer(source, port, protocolMask::kEverything));
    }
    listeners.emplace_back(new microServer(source, port + 1, protocolMask::kLegacyOnly));
}

} // namespace

void logDeferredConfigMessages()
{
    for (const uniString::utf8 &text : gOptions.deferredMessages()) serverLog::warning(text);
}

void vn_dore2_service::startUp(stdServiceBase &service)
{
    // Must come before the network threads start below, as they reach the handlers through these
    // seams.
    programAssembly::install();
    const uniString::utf8 &version = getVersionBuildString();
    gUserAgent = uniString::utf8(kIdentityPrefix) + version;
    logDeferredConfigMessages();

    serverLog::info(kStars);
    serverLog::info("** Corvane Vexarium (VEXA)");
    serverLog::info("** Streaming audio server for internet radio");
    serverLog::info("** Use \"vn_serv filename.conf\" to specify a config file.");
    serverLog::info(kStars);
    serverLog::info("[Corvane] VEXA/posix(linux x64) v" + version + " (" __DATE__ ") starting up...");
    serverLog::info("[MAIN] PID: " + stringUtil::tos(::getpid()));

    const uniString::utf8 given = gOptions.confFile();
    if (!given.empty() && config::fileExists(given)) {
        serverLog::info("[MAIN] Loaded config from " + given);
    } else {
        // Remembered because prompting may load a file that names another log; the logger is
        // started again only if the name changed.
        const uniString::utf8 before = gOptions.logFile();
        if (!gOptions.promptConfigFile()) {
            if (!given.empty())
                throw std::runtime_error("[MAIN] Passed config file does not exist (check the file path exists)");
            throw std::runtime_error("[MAIN] No config file passed");
        }
        const uniString::utf8 after = gOptions.logFile();
        if (after != before) {
            const std::string name = after.toStdString();
            if (name.find('/') != std::string::npos && !uniFile::wildcardExists(uniFile::onlyPath(name)))
                throw std::runtime_error("[MAIN] Log file path does not exist (check the folder path exists)");
            service.loggerStartup(version, true);
        }
        serverLog::info("[MAIN] Loaded config from " + gOptions.confFile());
    }

    // The ports come before any file: started by mistake on the files of a
    // server that runs already, the process stops here, with its message log
    // still held (the lines reach the console only) and the W3C logs and
    // lists untouched.
    const std::string source = addressOption(gOptions.srcIP());
    const std::string destination = addressOption(gOptions.destIP());
    // Held by unique_ptr so that a check that throws further down destroys the open sockets while
    // unwinding.
    std::vector<std::unique_ptr<microServer>> listeners;
    try {
        openListeners(source, destination, listeners);
    } catch (...) {
        m_portsTaken = true;
        throw;
    }
    serverLog::put(Zorvek_logger::releaseMessage());

    const int cpus = config::cpuCountFromSystem();
    serverLog::info("[MAIN] Calculated CPU count is " + stringUtil::tos(cpus));
    // A positive option wins over the system's figure: 3 on an 8-CPU machine gives 3 threads, 0
    // gives 8, and 1 is the floor if neither is positive.
    int threads = gOptions.cpuCount();
    if (threads <= 0) threads = cpus;
    if (threads <= 0) threads = 1;
    serverLog::info("[MAIN] Starting " + stringUtil::tos(threads) + " network threads");
    for (int i = 0; i < threads; ++i) {
        threadedRunner *runner = new threadedRunner();
        // Recorded before start(), so shutDown() can find every runner when a later step throws.
        m_runners.push_back(runner);
        runner->start();
    }

    checkStreamConfigs();
    checkPasswords();
    openLogsAndLists();
    // Set only after every list has loaded; an exception halfway leaves it false, and shutDown()
    // then writes none of them back.
    m_listsLoaded = true;

    for (const config::streamConfig &relay : gOptions.getRelayStreamConfigs()) protocol_relay::schedule(relay);

    // Comes before the listeners are scheduled, because source handlers build their stream url
    // from gPublicPort.
    setPublicAddress(destination);
    for (std::unique_ptr<microServer> &listener : listeners) schedule(listener.release());

    schedule(new yp1());
    schedule(new yp2());
}

void vn_dore2_service::mainLoop()
{
    for (;;) {
        if (isStopRequested()) {
            serverLog::info("[MAIN] Exiting loop");
            // Has to happen here, while the options are still filled; shutDown() clears them.
            if (gOptions.configRewrite()) gOptions.rewriteConfigurationFile();
            return;
        }
        switch (waitForProcessEvent(1000)) {
        // Results are the event number plus one. The stop event just sets the flag; the test at
        // the top of the loop does the leaving.
        case 1 + kStopEvent:
            setStopRequested(true);
            break;
        case 1 + kSigHupEvent:
            // The same files as the admin rotation: the message log and
            // every access log.
            serverLog::info("[MAIN] Rotating log file");
            serverLog::put(Zorvek_logger::rotateMessage());
            w3cLog::rotateAll();
            serverLog::info("[MAIN] Rotated log file");
            break;
        default:
            break;
        }
    }
}

// Also runs after a failed start. Sources and directory queues are drained while the network
// threads still run, since those do the work being waited for; the options go last because the
// steps before read them.
void vn_dore2_service::shutDown()
{
    if (streamData::totalStreams() != 0) {
        serverLog::info("[MAIN] Terminating sources (may take up to 10 seconds if required)");
        streamData::killAllSources();
        // At most 100 rounds of 0.1 seconds, so 10 seconds, ending early once no stream is left at
        // index 0.
        for (int round = 0; round < 100 && streamData::getStreamIdFromIndex(0) != 0; ++round) selectSleep(0, 100000);
    }

    if (yp1::queueEntries() != 0 || yp2::queueEntries() != 0) {
        serverLog::info("[MAIN] Waiting for final YP remsrvs (may take up to 10 seconds if required)");
        for (int round = 0; round < 100 && yp1::queueEntries() != 0; ++round) selectSleep(0, 100000);
        for (int round = 0; round < 100 && yp2::queueEntries() != 0; ++round) selectSleep(0, 100000);
    }

    serverLog::info("[MAIN] Runner shutdown");
    for (threadedRunner *runner : m_runners) {
        runner->stop(true);
        // The thread must have ended before its runner object is deleted.
        runner->join();
        delete runner;
    }
    m_runners.clear();

    // Lists this run never loaded are not its to write: an empty one would
    // delete the file.
    if (m_listsLoaded) {
        gOptions.saveBanList(0);
        gOptions.saveRipList(0);
    }
    if (gOptions.w3cEnable()) w3cLog::close(0);

    for (const auto &entry : gOptions.getStreamConfigs()) {
        const size_t id = entry.first;
        if (m_listsLoaded) {
            gOptions.saveBanList(id);
            gOptions.saveRipList(id);
        }
        if (gOptions.streamW3cLogIsSet(id)) w3cLog::close(id);
    }

    gOptions.clearAll();
}

int vn_dore2_service::run(stdServiceBase &service)
{
    int result = -1;
    try {
        startUp(service);
        // Reported only once startUp() has returned, so a daemon start counts as good with ports,
        // configuration and lists all in order.
        daemonStart::succeeded();
        mainLoop();
        result = 0;
    } catch (const std::exception &ex) {
        serverLog::error(uniString::utf8(ex.what()));
        daemonStart::failed(ex.what());
        result = -2;
    } catch (...) {
        serverLog::error("[MAIN] Unknown exception caught");
        daemonStart::failed("[MAIN] Unknown exception caught");
        result = -1;
    }
    // Any other failure before the ports (no config file, say) is the
    // log's to keep. Ports taken in the foreground, the lines were on the
    // console; a daemon has none, so its lines join the end of the log as
    // it is, unrotated, where the server that holds the ports writes too.
    if (!m_portsTaken) serverLog::put(Zorvek_logger::releaseMessage());
    else if (gDaemonMode) serverLog::put(Zorvek_logger::appendHeldMessage());
    shutDown();
    return result;
}
