/*
 * Sets up what end-to-end tests need: temporary files, loopback sockets with time limits, and the
 * real server as a child process. A loopbackServer writes its files and config, picks a pair of
 * ports, starts the process and waits until that very process listens on both; requests then go
 * through raw sockets. The child's output goes to a temporary file, which the log checks read
 * again and again until a text appears or time runs out. Sockets handed to the test are kept in
 * m_fds and closed with the object, while the exchange calls close their own. Socket helpers
 * report failure as -1, false or a short text; failing to get a folder, a port or a process
 * throws.
 */
#include "support/testSupport.h"

#include "support/fakeDirectory.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testSupport {

namespace {

// Called by nftw() for each entry; a result other than 0 ends the walk, so it stops at the first
// entry that cannot be removed.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Tells whether the port is free at this moment only. The probe socket is closed again, so nothing
// reserves the port for the caller.
bool portBindable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // No SO_REUSEADDR: a port that still has connections in TIME_WAIT is
    // refused to a test that binds it plainly, so it is not free.
    sockaddr_in addr = loopback(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

} // namespace

tempDir::tempDir() {
    // An empty TMPDIR counts as unset.
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vn_dore2_test_XXXXXX";
    // mkdtemp() writes the final name over the X characters, so it needs a writable buffer with a
    // closing zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

// Contents come before their folder, since remove() takes only empty folders, and symbolic links
// are removed themselves instead of being followed out of the tree.
tempDir::~tempDir() {
    ::nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True for folders too; a symbolic link counts when its target exists.
bool fileExists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Asks the shell to find the program. The name goes between single quotes, so it must not contain
// one.
bool installed(const std::string &program) {
    return std::system(("command -v '" + program + "' >/dev/null 2>&1").c_str()) == 0;
}

bool inCI() {
    const char *ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

namespace {

// The lowest port the kernel hands out to client sockets; 0 when unknown.
int ephemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    in >> low;
    // A failed open or read gives 0, which makes freePort() skip its random search.
    return in ? low : 0;
}

bool pairBindable(int port, bool pairFree) {
    return portBindable(port) && (!pairFree || portBindable(port + 1));
}

} // namespace

// All files are placed in the test's own folder and go with it. Extra settings are appended after
// this text by rewriteConfig().
std::string loopbackConfig(const tempDir &dir, int portbase, const std::string &password, int ypPort) {
    return "portbase=" + std::to_string(portbase) + "\n" +
           "srcip=127.0.0.1\n"
           "destip=127.0.0.1\n"
           "password=" + password + "\n" +
           "adminpassword=AdminPw\n"
           "cpucount=2\n"
           "logfile=" + dir.file("vn.log") + "\n" +
           "w3clog=" + dir.file("w3c.log") + "\n" +
           "banfile=" + dir.file("vn.ban") + "\n" +
           "ripfile=" + dir.file("vn.rip") + "\n" +
           "publicserver=never\n"
           "ypaddr=127.0.0.1\n"
           "ypport=" + std::to_string(ypPort) + "\n";
}

int freePort(bool pairFree) {
    // Ports below the kernel's ephemeral range: the many client sockets the
    // tests open take their ports from that range, and one of them could
    // otherwise take a port between this check and the server's bind. Each
    // test process starts at its own random place so that processes running
    // side by side rarely try the same ports.
    static std::mt19937 gen(static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const int low = 10000;
    // Two below the range, so that the second port of a pair stays outside it as well: a range
    // from 32768 gives 32766 at most, with 32767 beside it.
    const int high = ephemeralLow() - 2;
    // With an unknown or low-starting range too few ports are left to pick from, and the kernel
    // chooses below.
    if (high - low > 1000) {
        std::uniform_int_distribution<int> pick(low, high);
        for (int attempt = 0; attempt < 500; ++attempt) {
            const int port = pick(gen);
            if (pairBindable(port, pairFree)) return port;
        }
    }
    // Binding port 0 makes the kernel assign a free port, which getsockname() then tells. For a
    // pair the neighbour still has to be tested.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof(addr);
        int port = -1;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        ::close(fd);
        // 65535 is left out because it has no port after it.
        if (port <= 0 || port >= 65535) continue;
        if (!pairFree || portBindable(port + 1)) return port;
    }
    throw std::runtime_error("no free loopback port");
}

// The kernel chooses the port; `port` is written only on success.
int listenLoopback(int &port, int backlog, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // Set before listen(), because accepted connections take their buffer size from the listening
    // socket and the window scale is settled in the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The socket is non-blocking just for the connect, so that the wait can be limited. The old flags
// are put back, and callers get a blocking socket.
int connectLoopback(int port, int timeoutMs) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in addr = loopback(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof(err);
        // Writable only means that the attempt ended; SO_ERROR tells whether it succeeded.
        if (::poll(&p, 1, timeoutMs) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return fd;
}

// Connects from a chosen loopback address, so one test can appear to the server as several
// clients. The local port is left at 0 for the kernel to pick.
int connectFrom(const char *localAddress, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote = loopback(port);
    // The order matters: the address is parsed first, then its top byte must be 127, and only then
    // is it bound, so no other interface is used.
    if (::inet_pton(AF_INET, localAddress, &local.sin_addr) != 1 ||
        (ntohl(local.sin_addr.s_addr) >> 24) != 127 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        // send() may take just a part, hence the loop. MSG_NOSIGNAL turns a peer that is gone into
        // a false result instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the limit, the peer's close, an error or a silence of timeoutMs. The timeout starts
// again with each wait, so a peer that keeps sending small pieces can stretch the call far beyond
// it.
std::string recvFor(int fd, size_t limit, int timeoutMs) {
    std::string out;
    char buf[16384];
    while (out.size() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) break;
        // Nothing past the limit is taken, so the bytes after it stay in the socket for the next
        // read.
        size_t want = std::min(sizeof(buf), limit - out.size());
        ssize_t n = ::recv(fd, buf, want, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Undoes ICY interleaving: after every metaint bytes of audio comes a length byte counting units
// of 16, then that much text padded with zeros. With metaint 4, a body of 4 audio bytes, the byte
// 1 and 16 bytes of text moves p from 0 to 4 to 21.
void splitIcy(const std::string &body, size_t metaint, std::string &audio, std::vector<std::string> &titles) {
    audio.clear();
    titles.clear();
    size_t p = 0;
    while (p < body.size()) {
        const size_t take = std::min(metaint, body.size() - p);
        audio.append(body, p, take);
        p += take;
        if (p >= body.size()) break;
        const size_t n = static_cast<unsigned char>(body[p]);
        // A block cut off by the end of the recording is dropped, so no half title is reported.
        if (p + 1 + 16 * n > body.size()) break;
        std::string text = body.substr(p + 1, 16 * n);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        // A length byte of 0 means that the title is unchanged; it adds nothing to the list.
        if (!text.empty()) titles.push_back(text);
        p += 1 + 16 * n;
    }
}

// Reads byte by byte so that nothing after the blank line is consumed, and the caller can go on
// with the body from the same socket. On a timeout or a close the text so far is returned, without
// the blank line at its end.
std::string recvHeaders(int fd, int timeoutMs) {
    std::string out;
    char c;
    while (out.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) break;
        if (::recv(fd, &c, 1, 0) != 1) break;
        out += c;
        if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return out;
}

int legacyLogin(int sourcePort, const std::string &password) {
    const int fd = connectLoopback(sourcePort);
    if (fd < 0) return -1;
    const std::string ok = "OK2\r\nicy-caps:11\r\n\r\n";
    // Asking for exactly the expected length lets the call return as soon as the answer is
    // complete; a shorter or different answer fails the login.
    if (!sendAll(fd, password + "\r\n") || recvFor(fd, ok.size()) != ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Each header line must bring its own line end; the one added here makes the blank line that
// closes the block. A failed login passes through as -1.
int legacySource(int sourcePort, const std::string &password, const std::string &headerLines) {
    const int fd = legacyLogin(sourcePort, password);
    if (fd >= 0 && !sendAll(fd, headerLines + "\r\n")) {
        ::close(fd);
        return -1;
    }
    return fd;
}

serverProcess::serverProcess(const std::string &configPath, const std::vector<std::string> &extraArgs,
                             const std::string &workDir, const std::string &nameServer) {
    char tmpl[] = "/tmp/vn_dore2_out_XXXXXX";
    int outFd = ::mkstemp(tmpl);
    if (outFd < 0) throw std::runtime_error("mkstemp failed");
    m_outPath = tmpl;
    // Written before the fork, so the parent knows both names and can remove the files later.
    if (!nameServer.empty()) {
        m_resolvConf = m_outPath + ".resolv.conf";
        m_hosts = m_outPath + ".hosts";
        writeFile(m_resolvConf, "nameserver " + nameServer + "\n");
        writeFile(m_hosts, "");
    }
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        ::dup2(outFd, 1);
        ::dup2(outFd, 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        // The server must not hold the test's own sockets open: a connection
        // the test closes has to end for the peer, whichever server was
        // started after it was made.
        if (::close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < 65536; ++fd) ::close(fd);
        if (!m_resolvConf.empty() &&
            (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(m_resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
             ::mount(m_hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)) {
            // Descriptor 2 is the output file by now, so the test finds this reason in output().
            const std::string why = std::string("no private name server: ") + std::strerror(errno) +
                                    " (a private mount namespace needs root)\n";
            (void)!::write(2, why.data(), why.size());
            ::_exit(127);
        }
        // From here on a relative config path counts from workDir. _exit() leaves out the exit
        // handlers and stream buffers the child copied from the test program.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
        std::vector<std::string> args{VN_DORE2_BINARY};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        if (!configPath.empty()) args.push_back(configPath);
        // execv() wants pointers closed by a null one. They point into args, which must not change
        // after this.
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(VN_DORE2_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(outFd);
}

serverProcess::~serverProcess() {
    if (!m_reaped && m_pid > 0) {
        if (stop(SIGTERM, 10000) == -1000) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    ::unlink(m_outPath.c_str());
    if (!m_resolvConf.empty()) {
        ::unlink(m_resolvConf.c_str());
        ::unlink(m_hosts.c_str());
    }
}

// The socket's inode in the kernel's table is among the process's
// descriptors.
bool listensOn(pid_t pid, int port) {
    char suffix[8];
    // The table has ports in hexadecimal: 8000 becomes ":1F40".
    std::snprintf(suffix, sizeof(suffix), ":%04X", port);
    std::vector<std::string> sockets;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 0A is a listening socket. The length test keeps the compare from starting before
        // the text does.
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0)
            sockets.push_back("socket:[" + inode + "]");
    }
    if (sockets.empty()) return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = ::opendir(folder.c_str());
    if (!fds) return false;
    bool found = false;
    while (const dirent *e = ::readdir(fds)) {
        char target[64] = {0};
        const std::string link = folder + "/" + e->d_name;
        // readlink() adds no closing zero; the zeroed buffer, read one byte short, supplies it.
        // Entries that are not links fail here and are passed over.
        if (::readlink(link.c_str(), target, sizeof(target) - 1) <= 0) continue;
        if (std::find(sockets.begin(), sockets.end(), target) != sockets.end()) found = true;
    }
    ::closedir(fds);
    return found;
}

bool serverProcess::waitForPort(int port, int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // A server that ended during startup is noticed at once instead of after the whole
        // timeout.
        if (!running()) return false;
        // A port a server of another test took between the free-port check
        // and this server's bind accepts too: only this process's own
        // listening socket counts.
        if (!listensOn(m_pid, port)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // This probe is a real connection that closes without sending, so the server sees one such
        // client for each successful wait.
        int fd = connectLoopback(port, 200);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool serverProcess::running() const {
    if (m_reaped || m_pid <= 0) return false;
    // 0 means that the child still runs. Any other result has collected it, so the status is kept
    // for stop() and the pid is not waited for again.
    if (::waitpid(m_pid, &m_status, WNOHANG) == 0) return true;
    m_reaped = true;
    return false;
}

// Returns the exit code, or -1000 when the process did not end in time or was ended by a signal.
// After a timeout it is not marked as reaped, so the call can be repeated with another signal.
int serverProcess::stop(int sig, int timeoutMs) {
    if (!m_reaped) {
        ::kill(m_pid, sig);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            pid_t r = ::waitpid(m_pid, &m_status, WNOHANG);
            if (r == m_pid) {
                m_reaped = true;
                break;
            }
            if (r < 0) {
                m_reaped = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1000;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Exit codes arrive as 0 to 255; the cast brings negative ones back, so 255 reads as -1.
    if (WIFEXITED(m_status)) return static_cast<signed char>(WEXITSTATUS(m_status));
    return -1000;
}

std::string serverProcess::output() const { return readFile(m_outPath); }

// No blank line at the end, because legacySource() adds it.
const char loopbackServer::kSourceHeaders[] = "icy-name:Loop FM\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n";

namespace {

loopbackServer::options withExtra(const std::string &extra, int port)
{
    loopbackServer::options o;
    o.extra = extra;
    o.port = port;
    return o;
}

// The descriptor limit a child inherits while the object lives (0: left
// alone).
class childDescriptorLimit {
public:
    // A child takes its limits over at fork(), so the test lowers its own for a moment and
    // restores it in the destructor.
    explicit childDescriptorLimit(rlim_t limit) : m_lowered(limit != 0)
    {
        if (!m_lowered) return;
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        // Only the soft limit changes; with the hard one left alone, an unprivileged process may
        // raise it again.
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~childDescriptorLimit()
    {
        if (m_lowered) ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    bool m_lowered;
    rlimit m_saved{};
};

} // namespace

loopbackServer::loopbackServer(const std::string &extra, int port) : loopbackServer(withExtra(extra, port)) {}

// The order counts: the files and the directory server come first, because the config names the
// directory's port. When all attempts fail the object still exists, with m_up false.
loopbackServer::loopbackServer(const options &o) : m_options(o)
{
    for (const auto &f : o.files) writeFile(m_dir.file(f.first), f.second);
    if (o.directory) m_directory.reset(new fakeDirectoryServer(o.directory));
    // Without a directory server the config gets a port that was free just now, where no answer is
    // expected.
    m_ypPort = m_directory ? m_directory->port() : freePort();
    // A free port can be taken by another test program before the server
    // binds it: a port of our own choosing is tried again on a fresh one.
    for (int attempt = 0; attempt < 3 && !m_up && (attempt == 0 || o.port == 0); ++attempt) {
        // A pair is needed because start() waits for the port after this one too.
        m_port = o.port != 0 ? o.port : freePort(true);
        rewriteConfig(o.extra);
        m_up = start();
    }
}

loopbackServer::~loopbackServer()
{
    for (int fd : m_fds) ::close(fd);
}

void loopbackServer::rewriteConfig(const std::string &extra)
{
    // The extra lines come last, after the standard ones.
    writeFile(m_dir.file("vn.conf"), loopbackConfig(m_dir, m_port, m_options.password, m_ypPort) + extra);
}

bool loopbackServer::start()
{
    {
        // The inner block ends before the waiting, so the test has its own limit back when it
        // opens sockets again.
        childDescriptorLimit limit(m_options.descriptorLimit);
        m_process.reset(new serverProcess(m_dir.file("vn.conf"), {},
                                          m_options.workDir.empty() ? m_dir.path() : m_options.workDir,
                                          m_options.nameServer));
    }
    return (!m_directory || m_directory->ok()) && m_process->waitForPort(m_port) &&
           m_process->waitForPort(m_port + 1) && m_process->running();
}

// Ports and folder stay the same, so what rewriteConfig() wrote before takes effect here.
bool loopbackServer::restart()
{
    m_up = start();
    return m_up;
}

// Searches the output from its start, so a line written before the call counts too. It looks at
// least once, even with a timeout of 0.
bool loopbackServer::logHas(const std::string &text, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (m_process->output().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

size_t loopbackServer::logCount(const std::string &text, size_t atLeast, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::string out = m_process->output();
        size_t n = 0;
        // The search moves on by one byte, so overlapping matches count: "aa" is found three times
        // in "aaaa".
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        // Running out of time returns the count so far, which can be below atLeast.
        if (n >= atLeast || std::chrono::steady_clock::now() >= deadline) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Hands the socket to the object, which closes it at the end; a failed -1 passes through
// unrecorded.
int loopbackServer::keep(int fd)
{
    if (fd >= 0) m_fds.push_back(fd);
    return fd;
}

void loopbackServer::hangUp(int fd)
{
    const auto it = std::find(m_fds.begin(), m_fds.end(), fd);
    // A socket that is not in the list is left alone. Taking it out before closing matters, since
    // the number can be reused and the destructor would close the new owner's.
    if (it == m_fds.end()) return;
    m_fds.erase(it);
    ::close(fd);
}

// Port 0 stands for the server's main port. The socket is returned without reading an answer.
int loopbackServer::open(const std::string &bytes, int port, const char *from)
{
    const int to = port ? port : m_port;
    const int fd = keep(std::string(from) == "127.0.0.1" ? connectLoopback(to) : connectFrom(from, to));
    if (fd >= 0) sendAll(fd, bytes);
    return fd;
}

int loopbackServer::legacyLogin() { return keep(testSupport::legacyLogin(sourcePort(), m_options.password)); }

int loopbackServer::legacySource(const std::string &headers)
{
    return keep(testSupport::legacySource(sourcePort(), m_options.password, headers));
}

// Each header line must end in its own line break; the last one added here closes the request.
int loopbackServer::player(const std::string &path, const std::string &headers, const char *from)
{
    return open("GET " + path + " HTTP/1.0\r\n" + headers + "\r\n", 0, from);
}

std::string loopbackServer::firstHeader(const std::string &path, const std::string &headers, int &fd)
{
    // A new source may not have made its stream yet, so "ICY 401" is tried again, with up to 40
    // pauses of 50 ms, 2 seconds in all besides the reading. Refused sockets stay in m_fds; fd
    // ends up as the newest.
    for (int i = 0; i < 40; ++i) {
        fd = player(path, headers);
        const std::string h = recvHeaders(fd, 2000);
        if (h.compare(0, 7, "ICY 401") != 0) return h;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::string();
}

std::string loopbackServer::exchange(const std::string &bytes, const char *from, int port, int timeoutMs,
                                     int *localPort)
{
    const int to = port ? port : m_port;
    const int fd = std::string(from) == "127.0.0.1" ? connectLoopback(to) : connectFrom(from, to);
    // A text of its own lets a failing test tell a refused connection from an empty answer.
    if (fd < 0) return "<no connection>";
    if (localPort) {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
        *localPort = ntohs(local.sin_port);
    }
    sendAll(fd, bytes);
    // Up to 1 MiB, until the server closes or is silent for timeoutMs; a connection it keeps open
    // therefore costs that whole wait.
    const std::string answer = recvFor(fd, 1 << 20, timeoutMs);
    ::close(fd);
    return answer;
}

// For answers whose body need not end, such as a stream: it stops after the head and hangs up.
std::string loopbackServer::exchangeHead(const std::string &bytes, const char *from, int timeoutMs)
{
    const int fd = std::string(from) == "127.0.0.1" ? connectLoopback(m_port) : connectFrom(from, m_port);
    if (fd < 0) return "<no connection>";
    sendAll(fd, bytes);
    const std::string head = recvHeaders(fd, timeoutMs);
    ::close(fd);
    return head;
}

// Adds no Host line of its own; a caller that needs one passes it in the headers, as admin() does.
std::string loopbackServer::get(const std::string &target, const std::string &headers, const char *from)
{
    return exchange("GET " + target + " HTTP/1.1\r\n" + headers + "\r\n", from);
}

std::string loopbackServer::admin(const std::string &query, const std::string &headers)
{
    return get("/admin.cgi?" + query, "Host: 127.0.0.1\r\n" + headers);
}

} // namespace testSupport
