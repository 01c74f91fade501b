#pragma once
// Helpers shared by the test programs: scratch folders, loopback ports, a
// running vn_dore2 process and the end-to-end fixture around it. Only
// 127.0.0.0/8 is ever connected to.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

class fakeDirectoryServer;

namespace testSupport {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class tempDir {
public:
    tempDir();
    ~tempDir();
    tempDir(const tempDir &) = delete;
    tempDir &operator=(const tempDir &) = delete;

    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void writeFile(const std::string &path, const std::string &content);
std::string readFile(const std::string &path);
bool fileExists(const std::string &path);

// True when `program` is found on the PATH.
bool installed(const std::string &program);
// True when the tests run in CI (CI=true), where scripts/deps.sh has
// installed every program a test needs.
bool inCI();

// True when process `pid` holds a listening TCP socket on `port`, on any
// address: a port another process took since it was found free answers a
// connect too.
bool listensOn(pid_t pid, int port);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago. With
// pairFree, port+1 was free too.
int freePort(bool pairFree = false);

// The lines every end-to-end config begins with: the port base, sources and
// listeners on 127.0.0.1 only, the source password, admin password "AdminPw",
// two network threads, the log and list files inside `dir`, private streams
// and a directory that is only ever loopback (on ypPort).
std::string loopbackConfig(const tempDir &dir, int portbase, const std::string &password, int ypPort);

// A listening socket on 127.0.0.1 at a port the system picks (in `port`),
// or -1. A receive buffer set here (0: the system's) is fixed for every
// connection it accepts.
int listenLoopback(int &port, int backlog = 16, int receiveBuffer = 0);

// A connected, blocking loopback client socket, or -1.
int connectLoopback(int port, int timeoutMs = 2000);
// The same from another loopback address (127.x.y.z, bound before the
// connect), for tests of per-address rules; -1 on failure.
int connectFrom(const char *localAddress, int port);
bool sendAll(int fd, const std::string &data);
// Reads until the peer closes, `limit` bytes arrived or `timeoutMs` passed
// without data.
std::string recvFor(int fd, size_t limit, int timeoutMs = 2000);
// Reads up to and including "\r\n\r\n" (or what came before a close).
std::string recvHeaders(int fd, int timeoutMs = 2000);

// The legacy ICY encoder's login on `sourcePort` (portbase+1): the password
// line, answered with "OK2" and the capabilities. The connection, ready for
// the header lines, or -1 when the server did not take it.
int legacyLogin(int sourcePort, const std::string &password);
// A legacy encoder logged in with its header lines sent (each ending in
// "\r\n"; the empty line is added); -1 when the server did not take it.
int legacySource(int sourcePort, const std::string &password, const std::string &headerLines);

// An ICY body split into its audio, without the title blocks, and the texts
// of the blocks that carried one (zero padding removed), in order.
void splitIcy(const std::string &body, size_t metaint, std::string &audio, std::vector<std::string> &titles);

// The vn_dore2 binary run on a config file; stopped with SIGTERM when the
// object goes. With a `nameServer` address it runs in a private mount
// namespace (needs root) whose /etc/resolv.conf names only that address and
// whose /etc/hosts is empty, so that its every look-up goes to the test's
// name server.
class serverProcess {
public:
    serverProcess(const std::string &configPath, const std::vector<std::string> &extraArgs = {},
                  const std::string &workDir = "", const std::string &nameServer = "");
    ~serverProcess();
    serverProcess(const serverProcess &) = delete;
    serverProcess &operator=(const serverProcess &) = delete;

    // True once this process listens on `port` and 127.0.0.1:`port` accepts
    // connections (polled).
    bool waitForPort(int port, int timeoutMs = 10000) const;
    // Sends `sig` and waits for the exit; returns the exit status as the
    // process reported it (WEXITSTATUS), or -1000 on a timeout.
    int stop(int sig = 15, int timeoutMs = 15000);
    bool running() const;
    pid_t pid() const { return m_pid; }
    // What the process wrote to its standard output and error so far.
    std::string output() const;

private:
    pid_t m_pid = -1;
    std::string m_outPath;
    std::string m_resolvConf; // the files mounted over the system's, if any
    std::string m_hosts;
    mutable int m_status = 0;
    mutable bool m_reaped = false;
};

// The end-to-end fixture: a vn_dore2 on loopbackConfig plus the options'
// lines, in a scratch folder of its own, with what tests do to it (log in a
// legacy encoder, open players, ask pages and the admin interface). The
// connections it made are closed and the server stopped when it goes.
class loopbackServer {
public:
    // The default source headers: a plain MP3 stream.
    static const char kSourceHeaders[];

    struct options {
        std::string extra;                        // config lines after loopbackConfig's
        std::string password = "Hunter2";         // the source password
        int port = 0;                             // the port base; 0: a free pair, tried again when taken
        std::map<std::string, std::string> files; // written into the folder before the start
        std::string workDir;                      // where it runs; "": its folder
        std::string nameServer;                   // the only name server it asks (see serverProcess)
        rlim_t descriptorLimit = 0;               // its descriptor limit; 0: the test's own
        // When set, a fake directory answers on `ypport` with it (see
        // fakeDirectory.h), so that public streams can be listed and leave.
        std::function<std::string(const std::string &request, int index)> directory;
    };

    explicit loopbackServer(const std::string &extra = "", int port = 0);
    explicit loopbackServer(const options &o);
    ~loopbackServer();
    loopbackServer(const loopbackServer &) = delete;
    loopbackServer &operator=(const loopbackServer &) = delete;

    // True once both ports took a connection (and the directory, if any,
    // listens).
    bool up() const { return m_up; }
    int port() const { return m_port; }
    int sourcePort() const { return m_port + 1; }
    const tempDir &dir() const { return m_dir; }
    std::string file(const std::string &name) const { return m_dir.file(name); }
    serverProcess &process() { return *m_process; }

    std::string log() const { return m_process->output(); }
    // True once the text is in the output, polled for up to `timeoutMs`.
    bool logHas(const std::string &text, int timeoutMs = 3000) const;
    // How often the text is in the output, once that reached `atLeast` or
    // `timeoutMs` passed.
    size_t logCount(const std::string &text, size_t atLeast = 0, int timeoutMs = 5000) const;

    int stop(int sig = 15) { return m_process->stop(sig); }
    // The config file again, with other `extra` lines (for a reload).
    void rewriteConfig(const std::string &extra);
    // The server again on the same ports and files, after a stop or a kill.
    bool restart();

    // A connection from `from` to `port` (0: port()) that sent `bytes`;
    // -1 when it could not connect. Closed when the server object goes.
    int open(const std::string &bytes, int port = 0, const char *from = "127.0.0.1");
    // Closes one of those connections before the server object goes.
    void hangUp(int fd);
    // A legacy encoder on stream 1 logged in with the source password, ready
    // for its header lines; -1 when the server did not take it.
    int legacyLogin();
    // The same with its header lines sent.
    int legacySource(const std::string &headers = kSourceHeaders);
    // A player that sent "GET path HTTP/1.0" with the header lines; the
    // answer is left to read.
    int player(const std::string &path, const std::string &headers = "", const char *from = "127.0.0.1");
    // Players of the path until one is not told that the stream has no
    // source yet ("ICY 401"): that one's reply header, with `fd` its
    // connection; "" when none was let in.
    std::string firstHeader(const std::string &path, const std::string &headers, int &fd);
    // Sends the bytes on a fresh connection and returns all the server sent
    // before it closed (or `timeoutMs` passed without data); `localPort`,
    // when given, gets the connection's own port.
    std::string exchange(const std::string &bytes, const char *from = "127.0.0.1", int port = 0,
                         int timeoutMs = 3000, int *localPort = nullptr);
    // The same, but only the reply head (up to the empty line) is read
    // before hanging up.
    std::string exchangeHead(const std::string &bytes, const char *from = "127.0.0.1", int timeoutMs = 3000);
    // One "GET target HTTP/1.1" with the header lines: the whole answer.
    std::string get(const std::string &target, const std::string &headers = "", const char *from = "127.0.0.1");
    // One request of the administration interface (with a Host line).
    std::string admin(const std::string &query, const std::string &headers = "");

private:
    bool start();
    int keep(int fd);

    options m_options;
    tempDir m_dir;
    std::unique_ptr<fakeDirectoryServer> m_directory;
    int m_port = 0;
    int m_ypPort = 0;
    std::unique_ptr<serverProcess> m_process;
    bool m_up = false;
    std::vector<int> m_fds;
};

} // namespace testSupport

// Ends the test, with the server's output, when the server did not start:
// an end-to-end test never passes or skips without its server.
#define ASSERT_SERVER_UP(server) \
    ASSERT_TRUE((server).up()) << "vn_dore2 did not open its ports\n" << (server).log()

// For a test that needs a program scripts/deps.sh installs: without it the
// test skips on a developer's machine, but fails in CI, where a missing
// program means the test would never run anywhere.
#define NEED_PROGRAM(program)                                                                          \
    do {                                                                                               \
        if (!testSupport::installed(program)) {                                                        \
            if (testSupport::inCI()) FAIL() << program << " is not installed (scripts/deps.sh installs it)"; \
            GTEST_SKIP() << program << " is not installed (scripts/deps.sh installs it)";              \
        }                                                                                              \
    } while (0)
