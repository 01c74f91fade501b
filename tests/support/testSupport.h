#pragma once
// Helpers shared by the test programs: scratch folders, loopback ports and a
// running vn_dore2 process. Only 127.0.0.1 is ever connected to.

#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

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

// A TCP port on 127.0.0.1 that nothing listened on a moment ago. With
// pairFree, port+1 was free too.
int freePort(bool pairFree = false);

// The lines every end-to-end config begins with: the port base, sources and
// listeners on 127.0.0.1 only, the source password, admin password "AdminPw",
// two network threads, the log and list files inside `dir`, private streams
// and a directory that is only ever loopback (on ypPort).
std::string loopbackConfig(const tempDir &dir, int portbase, const std::string &password, int ypPort);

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

// A legacy ICY encoder logged in on `sourcePort` (portbase+1) with its
// header lines sent (each ending in "\r\n"; the empty line is added); -1
// when the server did not take it.
int legacySource(int sourcePort, const std::string &password, const std::string &headerLines);

// An ICY body split into its audio, without the title blocks, and the texts
// of the blocks that carried one (zero padding removed), in order.
void splitIcy(const std::string &body, size_t metaint, std::string &audio, std::vector<std::string> &titles);

// The vn_dore2 binary run on a config file; stopped with SIGTERM when the
// object goes.
class serverProcess {
public:
    serverProcess(const std::string &configPath, const std::vector<std::string> &extraArgs = {},
                  const std::string &workDir = "");
    ~serverProcess();
    serverProcess(const serverProcess &) = delete;
    serverProcess &operator=(const serverProcess &) = delete;

    // True once `port` on 127.0.0.1 accepts connections (polled).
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
    mutable int m_status = 0;
    mutable bool m_reaped = false;
};

// A vn_dore2 on loopbackConfig (source password "Hunter2") plus the `extra`
// lines, in a scratch folder of its own; stopped when the object goes. The
// port base is `port` (0: any pair that is free).
class loopbackServer {
public:
    explicit loopbackServer(const std::string &extra, int port = 0);

    bool up() const { return m_up; }
    int port() const { return m_port; }
    const tempDir &dir() const { return m_dir; }
    // True once the text is in the output, polled for up to `timeoutMs`.
    bool logHas(const std::string &text, int timeoutMs) const;
    std::string log() const { return m_process->output(); }
    serverProcess &process() { return *m_process; }

private:
    tempDir m_dir;
    int m_port = 0;
    std::unique_ptr<serverProcess> m_process;
    bool m_up = false;
};

} // namespace testSupport
