// Idle and dripping connections: opens many connections to one server on
// this host that either send nothing or drip a request line a byte at a
// time, then measures the server process's CPU time over a window and prints
// one summary line. A server whose network thread looks at every connection
// on every wake-up pays for all of them each time one byte arrives.
//
// Only 127.0.0.0/8 is ever connected to; the tool stops by itself after
// ramp + settle + window (at most 600 s).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "toolArgs.h"

namespace {

typedef std::chrono::steady_clock clk;

struct options {
    std::string host = "127.0.0.1";
    int port = 0;
    int connections = 8000;
    bool drip = false;
    double dripSeconds = 5;
    double rampSeconds = 8;
    double settleSeconds = 3;
    double windowSeconds = 20;
    int pid = 0;
    std::string label = "server";
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "idle: %s\n"
                 "usage: idle --port PORT --pid PID [--host 127.x.y.z] [--connections N] [--drip]\n"
                 "            [--drip-seconds S] [--ramp S] [--settle S] [--window S] [--label NAME]\n",
                 why);
    std::exit(2);
}

options parse(int argc, char **argv)
{
    options o;
    toolArgs args(argc, argv, usage);
    while (args.next()) {
        if (args.is("--host")) o.host = args.value();
        else if (args.is("--port")) o.port = std::atoi(args.value());
        else if (args.is("--connections")) o.connections = std::atoi(args.value());
        else if (args.is("--drip")) o.drip = true;
        else if (args.is("--drip-seconds")) o.dripSeconds = std::atof(args.value());
        else if (args.is("--ramp")) o.rampSeconds = std::atof(args.value());
        else if (args.is("--settle")) o.settleSeconds = std::atof(args.value());
        else if (args.is("--window")) o.windowSeconds = std::atof(args.value());
        else if (args.is("--pid")) o.pid = std::atoi(args.value());
        else if (args.is("--label")) o.label = args.value();
        else args.unknown();
    }
    if (!toolArgs::isLoopback(o.host)) usage("only 127.0.0.0/8 hosts are allowed");
    if (o.port <= 0 || o.port > 65535) usage("--port is required");
    if (o.pid <= 0) usage("--pid is required");
    if (o.connections < 1 || o.dripSeconds <= 0 || o.rampSeconds < 0 || o.settleSeconds < 0 ||
        o.windowSeconds <= 0 || o.rampSeconds + o.settleSeconds + o.windowSeconds > 600)
        usage("bad counts or times");
    return o;
}

// utime + stime of the process in seconds, or -1.
double cpuSeconds(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; fields >> field; ++n) {
        if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (n == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct connection {
    int fd = -1;
    clk::time_point nextByte;
    size_t sent = 0;
};

// A request line long enough to drip for the whole run.
const std::string kLine = "GET /index.html?" + std::string(1800, 'a') + " HTTP/1.0\r\n";

bool sendByte(connection &c)
{
    const char byte = kLine[c.sent % kLine.size()];
    if (::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
        ++c.sent;
        return true;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parse(argc, argv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    ::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);

    std::vector<connection> conns(static_cast<size_t>(o.connections));
    const clk::time_point start = clk::now();
    const auto at = [&](double seconds) {
        return start + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(seconds));
    };
    int failed = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
        std::this_thread::sleep_until(at(o.rampSeconds * static_cast<double>(i) / static_cast<double>(conns.size())));
        connection &c = conns[i];
        c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            if (c.fd >= 0) ::close(c.fd);
            c.fd = -1;
            ++failed;
            continue;
        }
        // Spread the drips evenly over one interval.
        c.nextByte = clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(
                                      o.dripSeconds * static_cast<double>(i % 1000) / 1000.0));
    }

    const clk::time_point windowStart = at(o.rampSeconds + o.settleSeconds);
    const clk::time_point windowEnd = at(o.rampSeconds + o.settleSeconds + o.windowSeconds);
    const auto interval = std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(o.dripSeconds));
    double cpuStart = -1;
    int closed = 0;
    size_t bytes = 0;
    for (;;) {
        const clk::time_point now = clk::now();
        if (cpuStart < 0 && now >= windowStart) cpuStart = cpuSeconds(o.pid);
        if (now >= windowEnd) break;
        if (o.drip) {
            for (connection &c : conns) {
                if (c.fd < 0 || now < c.nextByte) continue;
                // Drips missed (during the ramp, or a slow loop) are not
                // made up for: each connection keeps its pace.
                do
                    c.nextByte += interval;
                while (c.nextByte <= now);
                if (sendByte(c)) {
                    ++bytes;
                    continue;
                }
                ::close(c.fd);
                c.fd = -1;
                ++closed;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double cpuEnd = cpuSeconds(o.pid);
    // A connection the server closed shows as readable at end of file.
    int open = 0;
    for (connection &c : conns) {
        if (c.fd < 0) continue;
        char b;
        const ssize_t n = ::recv(c.fd, &b, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
        else ++open;
        ::close(c.fd);
    }
    const double cpu = cpuStart >= 0 && cpuEnd >= 0 ? cpuEnd - cpuStart : -1;
    std::printf("%s: connections=%d mode=%s open_at_end=%d closed=%d failed=%d dripped_bytes=%zu cpu_s=%.2f "
                "cores=%.3f window_s=%.0f\n",
                o.label.c_str(), o.connections, o.drip ? "drip" : "idle", open, closed, failed, bytes, cpu,
                cpu >= 0 ? cpu / o.windowSeconds : -1.0, o.windowSeconds);
    return 0;
}
