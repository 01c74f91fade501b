// Players that take almost nothing: opens N stream listeners against a
// server on this host, each with a tiny receive buffer (set before connect,
// so the window it offers is tiny too), and has each read one byte every
// --read-every-ms. Meanwhile it watches the server's side of every
// connection in the kernel's table (/proc/net/tcp): how much the server's
// kernel holds queued for it (tx_queue, the figure SIOCOUTQ gives) and the
// moment the server lets it go (its side leaves ESTABLISHED). Prints one
// summary line: when the players were dropped, how many were still
// connected at given moments, and how much was queued for them.
//
// Only 127.0.0.0/8 is ever connected to; the tool stops by itself after
// --seconds (at most 600).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "toolArgs.h"

namespace {

typedef std::chrono::steady_clock clk;

struct options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string path = "/stream/1/";
    int players = 200;
    int receiveBuffer = 256;
    int readBytes = 1;
    int readEveryMs = 1000;
    double seconds = 120;
    std::vector<double> checkpoints = {5, 6.5, 13};
    bool verbose = false;
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "slowPlayers: %s\n"
                 "usage: slowPlayers --port PORT [--host 127.x.y.z] [--path /stream/1/] [--players N]\n"
                 "                   [--rcvbuf BYTES] [--read-bytes N] [--read-every-ms MS] [--seconds S]\n"
                 "                   [--verbose]\n",
                 why);
    std::exit(2);
}

options parseArgs(int argc, char **argv)
{
    options o;
    toolArgs args(argc, argv, usage);
    while (args.next()) {
        if (args.is("--host")) o.host = args.value();
        else if (args.is("--port")) o.port = std::atoi(args.value());
        else if (args.is("--path")) o.path = args.value();
        else if (args.is("--players")) o.players = std::atoi(args.value());
        else if (args.is("--rcvbuf")) o.receiveBuffer = std::atoi(args.value());
        else if (args.is("--read-bytes")) o.readBytes = std::atoi(args.value());
        else if (args.is("--read-every-ms")) o.readEveryMs = std::atoi(args.value());
        else if (args.is("--seconds")) o.seconds = std::atof(args.value());
        else if (args.is("--verbose")) o.verbose = true;
        else args.unknown();
    }
    if (!toolArgs::isLoopback(o.host)) usage("the host must be an address in 127.0.0.0/8");
    if (o.port <= 0 || o.port > 65535) usage("--port is required");
    if (o.path.empty() || o.path[0] != '/' || o.path.find_first_of("\r\n ") != std::string::npos)
        usage("--path must be a plain absolute path");
    if (o.players < 1 || o.players > 5000 || o.receiveBuffer < 1 || o.readBytes < 1 || o.readBytes > 65536 ||
        o.readEveryMs < 1)
        usage("bad numeric option");
    if (o.seconds <= 0 || o.seconds > 600) usage("--seconds must be within 0..600");
    return o;
}

struct player {
    int fd = -1;
    int localPort = 0;
    clk::time_point connectedAt;
    bool seenOnServer = false; // its server side was in the table once
    bool dropped = false;
    double droppedAfter = 0;   // seconds from connect to the server letting it go
    int missing = 0;           // looks in a row that did not find its server side
    double missingSince = 0;
    uint64_t queued = 0;       // the server side's tx_queue at the last look
    uint64_t peakQueued = 0;
    uint64_t received = 0;
    bool endSeen = false;      // this side read the end or a reset
};

struct serverSide {
    int state = 0;
    uint64_t txQueue = 0;
};

// The server's side of each connection to `serverPort`, by the client's port.
std::unordered_map<int, serverSide> serverSides(int serverPort)
{
    std::unordered_map<int, serverSide> out;
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line); // the column names
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues;
        if (!(in >> slot >> local >> remote >> state >> queues)) continue;
        const size_t lc = local.find(':'), rc = remote.find(':'), qc = queues.find(':');
        if (lc == std::string::npos || rc == std::string::npos || qc == std::string::npos) continue;
        if (std::strtol(local.c_str() + lc + 1, nullptr, 16) != serverPort) continue;
        serverSide side;
        side.state = int(std::strtol(state.c_str(), nullptr, 16));
        side.txQueue = std::strtoull(queues.substr(0, qc).c_str(), nullptr, 16);
        out[int(std::strtol(remote.c_str() + rc + 1, nullptr, 16))] = side;
    }
    return out;
}

constexpr int kEstablished = 1;

bool openPlayer(const options &o, player &p, int &effectiveBuffer)
{
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (p.fd < 0) return false;
    // Before connect, so that the window offered in the handshake is small.
    ::setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &o.receiveBuffer, sizeof(o.receiveBuffer));
    socklen_t len = sizeof(effectiveBuffer);
    ::getsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &effectiveBuffer, &len);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(o.port));
    inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);
    if (::connect(p.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) < 0) return false;
    p.connectedAt = clk::now();
    sockaddr_in self{};
    len = sizeof(self);
    ::getsockname(p.fd, reinterpret_cast<sockaddr *>(&self), &len);
    p.localPort = ntohs(self.sin_port);
    const std::string request = "GET " + o.path + " HTTP/1.0\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                                "\r\nUser-Agent: ExamplePlayer/1.0\r\n\r\n";
    return ::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
}

double secondsSince(clk::time_point from, clk::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[size_t(q * double(v.size() - 1) + 0.5)];
}

std::string fixed(double v, int decimals)
{
    if (v < 0) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parseArgs(argc, argv);
    std::vector<player> players(size_t(o.players));
    int effectiveBuffer = 0;
    for (player &p : players) {
        if (!openPlayer(o, p, effectiveBuffer)) {
            std::fprintf(stderr, "slowPlayers: cannot open a player: %s\n", std::strerror(errno));
            return 1;
        }
    }
    const clk::time_point start = clk::now();
    const clk::time_point end = start + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<int> connectedAt(o.checkpoints.size(), -1);
    clk::time_point nextRead = start;
    std::vector<char> buffer(size_t(o.readBytes));
    for (clk::time_point now = clk::now(); now < end; now = clk::now()) {
        if (now >= nextRead) {
            for (player &p : players) {
                if (p.endSeen) continue;
                const ssize_t n = ::recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) p.received += uint64_t(n);
                else if (n == 0 || (errno != EAGAIN && errno != EINTR)) p.endSeen = true;
            }
            nextRead += std::chrono::milliseconds(o.readEveryMs);
        }
        const std::unordered_map<int, serverSide> sides = serverSides(o.port);
        for (player &p : players) {
            if (p.dropped) continue;
            const auto it = sides.find(p.localPort);
            if (it != sides.end() && it->second.state == kEstablished) {
                p.seenOnServer = true;
                p.missing = 0;
                p.queued = it->second.txQueue;
                p.peakQueued = std::max(p.peakQueued, p.queued);
                continue;
            }
            if (!p.seenOnServer && !p.endSeen) continue;
            // The table is read in pieces, and a row can slip between two of
            // them while others come and go: a side that is not there must
            // be missed twice, one found in another state is gone at once.
            if (p.missing++ == 0) p.missingSince = secondsSince(p.connectedAt, now);
            if (it != sides.end() || p.missing >= 2) {
                p.dropped = true;
                p.droppedAfter = p.missingSince;
            }
        }
        for (size_t i = 0; i < o.checkpoints.size(); ++i) {
            if (connectedAt[i] >= 0 || secondsSince(start, now) < o.checkpoints[i]) continue;
            connectedAt[i] = int(std::count_if(players.begin(), players.end(), [](const player &p) { return !p.dropped; }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::vector<double> dropTimes, peaks, atDrop;
    int dropped = 0;
    for (const player &p : players) {
        peaks.push_back(double(p.peakQueued) / 1024.0);
        if (!p.dropped) continue;
        ++dropped;
        dropTimes.push_back(p.droppedAfter);
        atDrop.push_back(double(p.queued) / 1024.0);
    }
    std::string line = "slowPlayers: players=" + std::to_string(o.players) +
                       " rcvbuf=" + std::to_string(o.receiveBuffer) + " effective_rcvbuf=" +
                       std::to_string(effectiveBuffer) + " read=" + std::to_string(o.readBytes) + "B/" +
                       std::to_string(o.readEveryMs) + "ms dropped=" + std::to_string(dropped);
    for (size_t i = 0; i < o.checkpoints.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), " connected_at_%gs=", o.checkpoints[i]);
        line += name + (connectedAt[i] >= 0 ? std::to_string(connectedAt[i]) : std::string("n/a"));
    }
    line += " dropped_s_min=" + fixed(quantile(dropTimes, 0), 1) + " dropped_s_median=" +
            fixed(quantile(dropTimes, 0.5), 1) + " dropped_s_max=" + fixed(quantile(dropTimes, 1), 1);
    line += " queued_kb_at_drop_median=" + fixed(quantile(atDrop, 0.5), 1) + " queued_kb_peak_median=" +
            fixed(quantile(peaks, 0.5), 1) + " queued_kb_peak_max=" + fixed(quantile(peaks, 1), 1);
    line += " seconds=" + fixed(o.seconds, 0);
    std::printf("%s\n", line.c_str());
    if (o.verbose) {
        for (size_t i = 0; i < players.size(); ++i) {
            const player &p = players[i];
            const std::string fate = p.dropped ? "dropped after " + fixed(p.droppedAfter, 1) + " s" : "still connected";
            std::fprintf(stderr, "player %zu (port %d): %s, server queue peak %llu bytes, %llu bytes read%s\n", i,
                         p.localPort, fate.c_str(), (unsigned long long)p.peakQueued, (unsigned long long)p.received,
                         p.endSeen ? ", end seen" : "");
        }
    }
    for (player &p : players) ::close(p.fd);
    return 0;
}
