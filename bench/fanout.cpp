// Listener fan-out load: opens many stream listeners against one server on
// this host, ramps them up, then counts what each receives over a measuring
// window and prints one summary line.
//
// The line reports, for the window: how many listeners were served, how many
// never got an audio byte, how many fell behind (less than 90% of the bit
// rate), the server process's CPU time and RSS growth, and how long one extra
// listener opened mid-window waited from connect() to its first audio byte.
// A second, shorter window after it counts the server's send calls (see
// perfCounter.h) against the bytes the listeners received: sends per
// listener per second and bytes per send; with --wake-symbol it counts in
// the same window how often the server enters that function of its program,
// per listener per second (its wake-ups, when the function is what a
// network thread runs for a listener).
//
// Only audio bytes count towards being served and behind: the response
// header is skipped, and with --metadata the in-band title blocks are taken
// out using icy-metaint. Bytes per send counts every byte of the body.
//
// The listeners poll their sockets every couple of milliseconds instead of
// sleeping until data arrives. On loopback the sender's send() runs the
// receiver's side too, and when the receiving thread sleeps in epoll_wait
// the wake-up is charged to the server; a server that sends one listener at
// a time from one thread then pays one wake-up per send, which listeners on
// other machines never cost it. Polling keeps that out of both servers'
// figures alike.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "elfSymbol.h"
#include "perfCounter.h"
#include "toolArgs.h"

namespace {

typedef std::chrono::steady_clock clk;

struct options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string path = "/";
    int listeners = 8000;
    double rampSeconds = 20;
    double settleSeconds = 5;
    double windowSeconds = 25;
    double sendWindowSeconds = 5;
    double kbps = 128;
    int pid = 0;
    bool metadata = false;
    int threads = 4;
    std::string label = "server";
    std::string wakeSymbol;
    bool verbose = false;
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "fanout: %s\n"
                 "usage: fanout --url http://127.0.0.1:PORT/PATH [--listeners N] [--ramp S] [--settle S]\n"
                 "              [--window S] [--send-window S] [--kbps K] [--pid PID] [--metadata]\n"
                 "              [--threads T] [--label NAME] [--wake-symbol MANGLED] [--verbose]\n",
                 why);
    std::exit(2);
}

bool parseUrl(const std::string &url, options &o)
{
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = url.substr(scheme.size());
    const size_t slash = rest.find('/');
    std::string hostPort = slash == std::string::npos ? rest : rest.substr(0, slash);
    o.path = slash == std::string::npos ? "/" : rest.substr(slash);
    const size_t colon = hostPort.find(':');
    if (colon == std::string::npos) {
        o.host = hostPort;
        o.port = 80;
    } else {
        o.host = hostPort.substr(0, colon);
        o.port = std::atoi(hostPort.c_str() + colon + 1);
    }
    if (!toolArgs::isLoopback(o.host)) return false;
    return o.port > 0 && o.port < 65536;
}

options parseArgs(int argc, char **argv)
{
    options o;
    bool haveUrl = false;
    toolArgs args(argc, argv, usage);
    while (args.next()) {
        if (args.is("--url")) {
            if (!parseUrl(args.value(), o)) usage("the URL must be http://127.x.x.x:PORT/PATH");
            haveUrl = true;
        } else if (args.is("--listeners")) o.listeners = std::atoi(args.value());
        else if (args.is("--ramp")) o.rampSeconds = std::atof(args.value());
        else if (args.is("--settle")) o.settleSeconds = std::atof(args.value());
        else if (args.is("--window")) o.windowSeconds = std::atof(args.value());
        else if (args.is("--send-window")) o.sendWindowSeconds = std::atof(args.value());
        else if (args.is("--kbps")) o.kbps = std::atof(args.value());
        else if (args.is("--pid")) o.pid = std::atoi(args.value());
        else if (args.is("--metadata")) o.metadata = true;
        else if (args.is("--threads")) o.threads = std::atoi(args.value());
        else if (args.is("--label")) o.label = args.value();
        else if (args.is("--wake-symbol")) o.wakeSymbol = args.value();
        else if (args.is("--verbose")) o.verbose = true;
        else args.unknown();
    }
    if (!haveUrl) usage("--url is required");
    if (!o.wakeSymbol.empty() && o.pid <= 0) usage("--wake-symbol needs --pid");
    if (o.listeners < 1 || o.threads < 1 || o.windowSeconds <= 0 || o.kbps <= 0 || o.rampSeconds < 0 ||
        o.settleSeconds < 0 || o.sendWindowSeconds < 0)
        usage("bad numeric option");
    // Bounded by construction: the whole run lasts ramp + settle + window + send window.
    if (o.rampSeconds + o.settleSeconds + o.windowSeconds + o.sendWindowSeconds > 600)
        usage("a run may last at most 600 s");
    o.threads = std::min(o.threads, o.listeners);
    return o;
}

// utime + stime of a process, in seconds; negative when unreadable.
double processCpuSeconds(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(all.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the command name: state is field 3, utime 14, stime 15.
    for (int n = 3; n <= 15 && (in >> field); ++n) {
        if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// VmRSS in kB; negative when unreadable.
long processRssKb(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

enum connState : uint8_t { kConnecting, kHeader, kBody, kEnded };

struct conn {
    int fd = -1;
    connState state = kConnecting;
    bool refused = false;     // ended without a 200 response
    bool extra = false;       // the mid-window first-byte probe
    std::string header;       // response header while it is being read
    uint64_t audio = 0;       // audio bytes received so far
    uint64_t atWindowStart = 0, atWindowEnd = 0;
    uint64_t body = 0;        // every body byte received so far, title blocks too
    uint64_t bodyAtSendStart = 0, bodyAtSendEnd = 0;
    bool endedBeforeWindowEnd = false;
    // Where it stood when the window ended; the send window comes after.
    bool gotAudioByWindowEnd = false;
    connState stateAtWindowEnd = kConnecting;
    // Title-block framing: audio bytes until the next length byte, and
    // title bytes still to skip.
    uint64_t metaint = 0, untilMeta = 0, metaLeft = 0;
    clk::time_point connectStart, firstAudio;
    clk::time_point dialedAt; // the latest connect(), see redialStalled()
    bool gotAudio = false;
};

struct workerResult {
    int opened = 0, served = 0, never = 0, behind = 0, closed = 0, refused = 0;
    int redialled = 0; // handshakes started again, see redialStalled()
    // Where the never-served listeners stood when the window ended.
    int neverConnecting = 0, neverHeader = 0, neverEmptyBody = 0, neverEnded = 0;
    double firstByteMs = -1; // the probe, when this worker ran it
    // The send window: listeners still receiving at its end, and the body
    // bytes all listeners received during it.
    int sendListeners = 0;
    uint64_t sendBytes = 0;
};

// When each phase of the run begins, all from one start.
struct timeline {
    clk::time_point start, windowStart, windowEnd, sendStart, sendEnd;
};

std::string buildRequest(const options &o)
{
    std::string r = "GET " + o.path + " HTTP/1.0\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                    "\r\nUser-Agent: vn-fanout\r\n";
    if (o.metadata) r += "Icy-MetaData:1\r\n";
    return r + "\r\n";
}

bool headerSaysOk(const std::string &h)
{
    const size_t eol = h.find("\r\n");
    const std::string status = h.substr(0, eol);
    return status.find(" 200") != std::string::npos;
}

uint64_t headerMetaint(const std::string &h)
{
    std::string lower(h);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t at = lower.find("\nicy-metaint:");
    if (at == std::string::npos) return 0;
    return std::strtoull(lower.c_str() + at + 13, nullptr, 10);
}

class worker {
public:
    worker(const options &o, int share, const timeline &when, bool runsProbe)
        : m_opt(o), m_share(share), m_when(when), m_runsProbe(runsProbe), m_request(buildRequest(o))
    {
        m_addr.sin_family = AF_INET;
        m_addr.sin_port = htons(uint16_t(o.port));
        inet_pton(AF_INET, o.host.c_str(), &m_addr.sin_addr);
        m_conns.reserve(size_t(share) + 1);
    }

    void run()
    {
        m_epoll = epoll_create1(0);
        if (m_epoll < 0) {
            std::perror("fanout: epoll_create1");
            return;
        }
        bool snappedStart = false, snappedEnd = false, snappedSendStart = false, probeOpened = false;
        const clk::time_point probeAt = m_when.windowStart + (m_when.windowEnd - m_when.windowStart) / 2;
        std::vector<epoll_event> events(1024);
        clk::time_point nextRedial = m_when.start;
        for (;;) {
            const clk::time_point now = clk::now();
            openDue(now);
            if (now >= nextRedial) {
                redialStalled(now);
                nextRedial = now + std::chrono::milliseconds(100);
            }
            if (!snappedStart && now >= m_when.windowStart) {
                for (conn &c : m_conns) c.atWindowStart = c.audio;
                snappedStart = true;
            }
            if (m_runsProbe && !probeOpened && now >= probeAt) {
                openOne(true);
                probeOpened = true;
            }
            if (!snappedEnd && now >= m_when.windowEnd) {
                for (conn &c : m_conns) {
                    c.atWindowEnd = c.audio;
                    if (c.state == kEnded) c.endedBeforeWindowEnd = true;
                    c.gotAudioByWindowEnd = c.gotAudio;
                    c.stateAtWindowEnd = c.state;
                }
                snappedEnd = true;
            }
            if (!snappedSendStart && now >= m_when.sendStart) {
                for (conn &c : m_conns) c.bodyAtSendStart = c.body;
                snappedSendStart = true;
            }
            if (snappedEnd && now >= m_when.sendEnd) break;
            const int n = epoll_wait(m_epoll, events.data(), int(events.size()), 0);
            if (n < 0 && errno != EINTR) {
                std::perror("fanout: epoll_wait");
                break;
            }
            for (int i = 0; i < n; ++i) handle(m_conns[events[i].data.u32], events[i].events);
            // Polling, not waiting to be woken: see the top of this file.
            if (n < int(events.size())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (conn &c : m_conns) {
            c.bodyAtSendEnd = c.body;
            if (c.state == kBody) ++m_result.sendListeners;
            if (c.fd >= 0) ::close(c.fd);
            c.fd = -1;
        }
        ::close(m_epoll);
        summarise();
    }

    const workerResult &result() const { return m_result; }

private:
    void openDue(clk::time_point now)
    {
        int due = m_share;
        if (m_opt.rampSeconds > 0) {
            const double elapsed = std::chrono::duration<double>(now - m_when.start).count();
            due = std::min(m_share, int(double(m_share) * elapsed / m_opt.rampSeconds) + 1);
        }
        while (m_opened < due) {
            openOne(false);
            ++m_opened;
        }
    }

    void openOne(bool extra)
    {
        m_conns.emplace_back();
        conn &c = m_conns.back();
        c.extra = extra;
        c.connectStart = clk::now();
        dial(c);
    }

    void dial(conn &c)
    {
        c.dialedAt = clk::now();
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            end(c);
            return;
        }
        const int rc = ::connect(c.fd, reinterpret_cast<const sockaddr *>(&m_addr), sizeof(m_addr));
        if (rc < 0 && errno != EINPROGRESS) {
            end(c);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u32 = uint32_t(&c - m_conns.data());
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &ev) < 0) end(c);
    }

    // A connection that failed or was reset before the first byte of an
    // answer is dialled again (see redialStalled()).
    void lost(conn &c)
    {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        c.state = kConnecting;
    }

    // A loopback handshake takes microseconds; one still open after a second
    // had its SYN dropped by a full listen queue, and TCP would retry only
    // after 3, 7, 15 ... s, past the window. When the queue fills between the
    // SYN and the last ACK instead, the kernel drops that ACK: this side is
    // connected, but the server's kernel does not acknowledge the request,
    // and gets the connection only if a retransmission finds room. One that
    // failed or was reset before any answer fares the same. Dialling again,
    // at most once a second, as an impatient player would, gets every
    // listener in before the window whichever server drops them, at no cost
    // to the server, which kept nothing of them. (A connection whose request
    // the server's kernel took is left alone however long the answer takes:
    // closing it would leave the server a dead client to serve and count
    // against its limit.)
    void redialStalled(clk::time_point now)
    {
        for (conn &c : m_conns) {
            if (now - c.dialedAt < std::chrono::seconds(1)) continue;
            const bool stalled = c.state == kConnecting ||
                                 (c.state == kHeader && c.header.empty() && requestUnacknowledged(c.fd));
            if (!stalled) continue;
            if (c.fd >= 0) {
                epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
                ::close(c.fd);
                c.fd = -1;
            }
            c.state = kConnecting;
            ++m_result.redialled;
            dial(c);
        }
    }

    static bool requestUnacknowledged(int fd)
    {
        tcp_info info{};
        socklen_t len = sizeof(info);
        return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked > 0;
    }

    void end(conn &c)
    {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        if (c.state != kBody) c.refused = true;
        c.state = kEnded;
    }

    void handle(conn &c, uint32_t ev)
    {
        if (c.state == kEnded || c.fd < 0) return;
        if (c.state == kConnecting) {
            int err = 0;
            socklen_t len = sizeof(err);
            if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
                lost(c);
                return;
            }
            if (!(ev & EPOLLOUT)) return;
            // The request is far smaller than any socket buffer.
            if (::send(c.fd, m_request.data(), m_request.size(), MSG_NOSIGNAL) != ssize_t(m_request.size())) {
                lost(c);
                return;
            }
            c.state = kHeader;
            epoll_event mod{};
            mod.events = EPOLLIN;
            mod.data.u32 = uint32_t(&c - m_conns.data());
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &mod);
            return;
        }
        const ssize_t n = ::recv(c.fd, m_buffer, sizeof(m_buffer), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            if (c.state == kHeader && c.header.empty()) lost(c);
            else end(c);
            return;
        }
        if (n < 0) return;
        const char *p = m_buffer;
        size_t left = size_t(n);
        if (c.state == kHeader) {
            const size_t before = c.header.size();
            c.header.append(p, left);
            const size_t endAt = c.header.find("\r\n\r\n");
            if (endAt == std::string::npos) {
                if (c.header.size() > 16384) end(c);
                return;
            }
            if (!headerSaysOk(c.header)) {
                end(c);
                return;
            }
            if (m_opt.metadata) c.metaint = headerMetaint(c.header);
            c.untilMeta = c.metaint;
            const size_t bodyStart = endAt + 4 - before;
            p += bodyStart;
            left -= bodyStart;
            std::string().swap(c.header);
            c.state = kBody;
        }
        countBody(c, p, left);
    }

    void countBody(conn &c, const char *p, size_t left)
    {
        const uint64_t before = c.audio;
        c.body += left;
        if (c.metaint == 0) {
            c.audio += left;
        } else {
            while (left > 0) {
                if (c.metaLeft > 0) {
                    const size_t skip = size_t(std::min<uint64_t>(c.metaLeft, left));
                    c.metaLeft -= skip;
                    p += skip;
                    left -= skip;
                } else if (c.untilMeta == 0) {
                    c.metaLeft = 16u * uint8_t(*p);
                    c.untilMeta = c.metaint;
                    ++p;
                    --left;
                } else {
                    const size_t take = size_t(std::min<uint64_t>(c.untilMeta, left));
                    c.audio += take;
                    c.untilMeta -= take;
                    p += take;
                    left -= take;
                }
            }
        }
        if (!c.gotAudio && c.audio > before) {
            c.gotAudio = true;
            c.firstAudio = clk::now();
        }
    }

    void summarise()
    {
        const double window = std::chrono::duration<double>(m_when.windowEnd - m_when.windowStart).count();
        const double wanted = 0.9 * m_opt.kbps * 1000.0 / 8.0 * window;
        for (const conn &c : m_conns) {
            m_result.sendBytes += c.bodyAtSendEnd - c.bodyAtSendStart;
            if (c.extra) {
                if (c.gotAudioByWindowEnd)
                    m_result.firstByteMs =
                        std::chrono::duration<double, std::milli>(c.firstAudio - c.connectStart).count();
                continue;
            }
            ++m_result.opened;
            if (c.endedBeforeWindowEnd) ++m_result.closed;
            if (c.refused && c.endedBeforeWindowEnd) ++m_result.refused;
            if (!c.gotAudioByWindowEnd) {
                ++m_result.never;
                if (c.stateAtWindowEnd == kConnecting) ++m_result.neverConnecting;
                else if (c.stateAtWindowEnd == kHeader) ++m_result.neverHeader;
                else if (c.stateAtWindowEnd == kBody) ++m_result.neverEmptyBody;
                else ++m_result.neverEnded;
                continue;
            }
            ++m_result.served;
            if (double(c.atWindowEnd - c.atWindowStart) < wanted) ++m_result.behind;
        }
    }

    const options &m_opt;
    int m_share;
    timeline m_when;
    bool m_runsProbe;
    std::string m_request;
    sockaddr_in m_addr{};
    int m_epoll = -1;
    int m_opened = 0;
    std::vector<conn> m_conns;
    workerResult m_result;
    char m_buffer[65536];
};

void raiseDescriptorLimit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

void sleepUntil(clk::time_point t)
{
    std::this_thread::sleep_until(t);
}

std::string fixed(double v, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

// The calls counted: the first kSocketSends only take sockets and make the
// figure; write and writev are counted to show with --verbose, since they
// also go to files, pipes and eventfds (vn_dore2 wakes its threads with
// 8-byte eventfd writes), so they cannot be told apart from sends here.
const std::vector<std::string> kCountedCalls = {"sendto", "sendmsg", "sendmmsg", "write", "writev"};
const size_t kSocketSends = 3;

struct sendCount {
    std::vector<uint64_t> calls; // per kCountedCalls; empty when not counted
    double seconds = 0;
    std::string error;
    // Entries into --wake-symbol, when it was given and could be counted.
    bool wakesCounted = false;
    uint64_t wakes = 0;
    std::string wakeError;

    uint64_t sends() const
    {
        uint64_t sum = 0;
        for (size_t i = 0; i < kSocketSends && i < calls.size(); ++i) sum += calls[i];
        return sum;
    }
};

// The uprobe on --wake-symbol in the program the server runs; /proc/PID/exe
// stands for that file even when it has been rebuilt since. A symbol that is
// not there is a mistake in the call, not a machine that cannot count, so
// it ends the run before it starts.
perfCounter::event wakeEvent(const options &o)
{
    const std::string binary = "/proc/" + std::to_string(o.pid) + "/exe";
    uint64_t offset = 0;
    std::string error;
    if (!elfSymbol::fileOffset(binary, o.wakeSymbol, offset, error)) {
        std::fprintf(stderr, "fanout: --wake-symbol: %s\n", error.c_str());
        std::exit(1);
    }
    return perfCounter::uprobe(o.wakeSymbol, binary, offset);
}

// Counts the server's send calls, and its wake-ups when `wake` is given,
// from `when.sendStart` to `when.sendEnd`. The counters are opened only
// after the CPU window has closed.
sendCount countSends(int pid, const timeline &when, const perfCounter::event *wake)
{
    sendCount out;
    std::vector<perfCounter::event> calls;
    for (const std::string &name : kCountedCalls) calls.push_back(perfCounter::syscallEntry(name));
    perfCounter sends(pid, calls);
    if (!sends.ok()) out.error = sends.error();
    std::unique_ptr<perfCounter> wakes;
    if (wake) {
        wakes = std::make_unique<perfCounter>(pid, std::vector<perfCounter::event>{*wake});
        if (!wakes->ok()) out.wakeError = wakes->error();
    }
    sleepUntil(when.sendStart);
    sends.start();
    if (wakes) wakes->start();
    const clk::time_point began = clk::now();
    sleepUntil(when.sendEnd);
    sends.stop();
    if (wakes) wakes->stop();
    out.seconds = std::chrono::duration<double>(clk::now() - began).count();
    out.calls = sends.counts();
    if (wakes && wakes->ok()) {
        out.wakesCounted = true;
        out.wakes = wakes->counts()[0];
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parseArgs(argc, argv);
    raiseDescriptorLimit();
    std::unique_ptr<perfCounter::event> wake;
    if (!o.wakeSymbol.empty()) wake = std::make_unique<perfCounter::event>(wakeEvent(o));

    const long rssBefore = o.pid > 0 ? processRssKb(o.pid) : -1;
    const auto seconds = [](double s) { return std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(s)); };
    timeline when;
    when.start = clk::now();
    when.windowStart = when.start + seconds(o.rampSeconds + o.settleSeconds);
    when.windowEnd = when.windowStart + seconds(o.windowSeconds);
    // A short gap lets the send counters open before their window.
    when.sendStart = o.sendWindowSeconds > 0 ? when.windowEnd + seconds(0.5) : when.windowEnd;
    when.sendEnd = when.sendStart + seconds(o.sendWindowSeconds);

    std::vector<std::unique_ptr<worker>> workers;
    for (int i = 0; i < o.threads; ++i) {
        const int share = o.listeners / o.threads + (i < o.listeners % o.threads ? 1 : 0);
        workers.push_back(std::make_unique<worker>(o, share, when, i == 0));
    }
    std::vector<std::thread> threads;
    for (auto &w : workers) threads.emplace_back([&w] { w->run(); });

    sleepUntil(when.windowStart);
    const double cpuStart = o.pid > 0 ? processCpuSeconds(o.pid) : -1;
    sleepUntil(when.windowEnd);
    const double cpuEnd = o.pid > 0 ? processCpuSeconds(o.pid) : -1;
    const long rssAfter = o.pid > 0 ? processRssKb(o.pid) : -1;
    sendCount sends;
    if (o.pid <= 0) sends.error = "no --pid";
    else if (o.sendWindowSeconds <= 0) sends.error = "--send-window 0";
    else sends = countSends(o.pid, when, wake.get());
    for (auto &t : threads) t.join();

    workerResult total;
    for (auto &w : workers) {
        const workerResult &r = w->result();
        total.opened += r.opened;
        total.served += r.served;
        total.never += r.never;
        total.behind += r.behind;
        total.closed += r.closed;
        total.refused += r.refused;
        total.neverConnecting += r.neverConnecting;
        total.neverHeader += r.neverHeader;
        total.neverEmptyBody += r.neverEmptyBody;
        total.neverEnded += r.neverEnded;
        total.redialled += r.redialled;
        if (r.firstByteMs >= 0) total.firstByteMs = r.firstByteMs;
        total.sendListeners += r.sendListeners;
        total.sendBytes += r.sendBytes;
    }

    const bool haveCpu = cpuStart >= 0 && cpuEnd >= 0;
    const double cpu = haveCpu ? cpuEnd - cpuStart : 0;
    const double listenerMinutes = double(total.served) * o.windowSeconds / 60.0;
    std::string line = o.label + ": listeners=" + std::to_string(o.listeners) +
                       " served=" + std::to_string(total.served) + " never=" + std::to_string(total.never) +
                       " behind=" + std::to_string(total.behind) + " closed=" + std::to_string(total.closed) +
                       " refused=" + std::to_string(total.refused);
    line += " cpu_s=" + (haveCpu ? fixed(cpu, 2) : std::string("n/a"));
    line += " cpu_ms_per_listener_min=" +
            (haveCpu && listenerMinutes > 0 ? fixed(cpu * 1000.0 / listenerMinutes, 3) : std::string("n/a"));
    line += " rss_kb_per_listener=" + (rssBefore >= 0 && rssAfter >= 0 && total.served > 0
                                            ? fixed(double(rssAfter - rssBefore) / total.served, 2)
                                            : std::string("n/a"));
    line += " first_byte_ms=" + (total.firstByteMs >= 0 ? fixed(total.firstByteMs, 1) : std::string("none"));
    line += " window_s=" + fixed(o.windowSeconds, 0);
    const bool haveSends = !sends.calls.empty() && sends.seconds > 0 && total.sendListeners > 0;
    line += " sends_per_listener_s=" +
            (haveSends ? fixed(double(sends.sends()) / total.sendListeners / sends.seconds, 2) : std::string("n/a"));
    line += " bytes_per_send=" +
            (haveSends && sends.sends() > 0 ? fixed(double(total.sendBytes) / double(sends.sends()), 0)
                                            : std::string("n/a"));
    const bool haveWakes = sends.wakesCounted && sends.seconds > 0 && total.sendListeners > 0;
    line += " wakeups_per_listener_s=" +
            (haveWakes ? fixed(double(sends.wakes) / total.sendListeners / sends.seconds, 2) : std::string("n/a"));
    std::printf("%s\n", line.c_str());
    if (o.verbose) {
        std::fprintf(stderr, "%s: never served: %d still connecting, %d waiting for the response header, "
                             "%d with a header but no audio, %d ended; %d dialled again after a dropped handshake or a reset\n",
                     o.label.c_str(), total.neverConnecting, total.neverHeader, total.neverEmptyBody,
                     total.neverEnded, total.redialled);
        if (sends.calls.empty()) {
            std::fprintf(stderr, "%s: send calls not counted: %s\n", o.label.c_str(), sends.error.c_str());
        } else {
            std::string calls;
            for (size_t i = 0; i < kCountedCalls.size(); ++i)
                calls += " " + kCountedCalls[i] + "=" + std::to_string(sends.calls[i]);
            std::fprintf(stderr, "%s: in %.2f s the server made%s; %d listeners received %llu body bytes\n",
                         o.label.c_str(), sends.seconds, calls.c_str(), total.sendListeners,
                         (unsigned long long)total.sendBytes);
        }
        if (!sends.wakeError.empty())
            std::fprintf(stderr, "%s: wake-ups not counted: %s\n", o.label.c_str(), sends.wakeError.c_str());
        else if (sends.wakesCounted)
            std::fprintf(stderr, "%s: in %.2f s the server entered %s %llu times\n", o.label.c_str(), sends.seconds,
                         o.wakeSymbol.c_str(), (unsigned long long)sends.wakes);
    }
    return 0;
}
