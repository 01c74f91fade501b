// Paced legacy ICY encoder for load runs: logs in on the legacy source port,
// then loops an MP3 file at a fixed bit rate for a bounded time.
//
// Pacing follows the wall clock (bytes due = rate x elapsed) rather than
// sleeping a fixed amount per send, so a late wake-up catches up instead of
// drifting below the bit rate the listeners are measured against.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::chrono::steady_clock clk;

struct options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string password;
    std::string file;
    double kbps = 128;
    double durationSeconds = 60;
    int intervalMs = 100;
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "source: %s\n"
                 "usage: source --port PORT --password PASS --file FILE.mp3 [--host 127.0.0.1] [--kbps K]\n"
                 "              [--duration S] [--interval-ms MS]\n",
                 why);
    std::exit(2);
}

options parseArgs(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--host") o.host = value();
        else if (a == "--port") o.port = std::atoi(value());
        else if (a == "--password") o.password = value();
        else if (a == "--file") o.file = value();
        else if (a == "--kbps") o.kbps = std::atof(value());
        else if (a == "--duration") o.durationSeconds = std::atof(value());
        else if (a == "--interval-ms") o.intervalMs = std::atoi(value());
        else usage(("unknown option " + a).c_str());
    }
    in_addr addr{};
    if (inet_pton(AF_INET, o.host.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127)
        usage("the host must be an address in 127.0.0.0/8");
    if (o.port <= 0 || o.port > 65535) usage("--port is required");
    if (o.file.empty()) usage("--file is required");
    if (o.kbps <= 0 || o.intervalMs < 1) usage("bad numeric option");
    if (o.durationSeconds <= 0 || o.durationSeconds > 3600) usage("--duration must be within 0..3600 s");
    return o;
}

bool sendAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        n -= size_t(sent);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parseArgs(argc, argv);

    std::ifstream in(o.file, std::ios::binary);
    const std::vector<char> audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (audio.empty()) {
        std::fprintf(stderr, "source: cannot read %s\n", o.file.c_str());
        return 1;
    }

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(o.port));
    inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);
    // A server that stops reading must not hang the run.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
        std::fprintf(stderr, "source: connect to %s:%d failed: %s\n", o.host.c_str(), o.port, std::strerror(errno));
        return 1;
    }

    const std::string login = o.password + "\r\n";
    if (!sendAll(fd, login.data(), login.size())) {
        std::fprintf(stderr, "source: sending the password failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::string reply;
    while (reply.find("OK2") == std::string::npos) {
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            std::fprintf(stderr, "source: no OK2 from the server (got \"%s\")\n", reply.c_str());
            return 1;
        }
        reply.append(buf, size_t(n));
        if (reply.size() > 4096) break;
    }
    if (reply.find("OK2") == std::string::npos) {
        std::fprintf(stderr, "source: no OK2 from the server\n");
        return 1;
    }
    const std::string headers = "icy-name:bench\r\nicy-br:" + std::to_string(int(o.kbps)) +
                                "\r\ncontent-type:audio/mpeg\r\n\r\n";
    if (!sendAll(fd, headers.data(), headers.size())) {
        std::fprintf(stderr, "source: sending the headers failed: %s\n", std::strerror(errno));
        return 1;
    }

    const double bytesPerSecond = o.kbps * 1000.0 / 8.0;
    const clk::time_point start = clk::now();
    const clk::time_point stop =
        start + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(o.durationSeconds));
    uint64_t sent = 0;
    size_t offset = 0;
    for (clk::time_point tick = start; tick < stop; tick += std::chrono::milliseconds(o.intervalMs)) {
        std::this_thread::sleep_until(tick);
        const double elapsed = std::chrono::duration<double>(clk::now() - start).count();
        uint64_t due = uint64_t(bytesPerSecond * elapsed) - sent;
        while (due > 0) {
            const size_t piece = size_t(std::min<uint64_t>(due, audio.size() - offset));
            if (!sendAll(fd, audio.data() + offset, piece)) {
                std::fprintf(stderr, "source: send failed after %llu bytes: %s\n", (unsigned long long)sent,
                             std::strerror(errno));
                return 1;
            }
            sent += piece;
            due -= piece;
            offset = (offset + piece) % audio.size();
        }
    }
    ::close(fd);
    return 0;
}
