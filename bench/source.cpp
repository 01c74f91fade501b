// Paced encoder for load runs: logs in on the legacy source port (or, with
// --icecast-mount, on an Icecast mount with an HTTP PUT, so that both servers
// of a comparison are fed the same bytes at the same moments), then loops an
// MP3 file at a fixed bit rate for a bounded time.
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

#include "runtime/base64.h"
#include "toolArgs.h"

namespace {

// Streams one MP3 file over a single loopback connection, as a live encoder would. main loads the
// whole file into memory, connects, logs in by one of two protocols and then sends slices of that
// buffer on each tick until the time is up. The login has to be finished first, because the
// server's answer and the audio share one socket. Logins and audio both go out through sendAll, so
// a write that fails ends the run with status 1, while bad options end it with status 2 before a
// socket is opened.
typedef std::chrono::steady_clock clk;

struct options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string password;
    std::string file;
    double kbps = 128;
    double durationSeconds = 60;
    int intervalMs = 100;
    std::string icecastMount; // empty: the legacy source protocol
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "source: %s\n"
                 "usage: source --port PORT --password PASS --file FILE.mp3 [--host 127.0.0.1] [--kbps K]\n"
                 "              [--duration S] [--interval-ms MS] [--icecast-mount /MOUNT]\n",
                 why);
    std::exit(2);
}

// atoi and atof give 0 for text that is not a number, and the checks below refuse 0 for port,
// rate, interval and duration alike.
options parseArgs(int argc, char **argv)
{
    options o;
    toolArgs args(argc, argv, usage);
    while (args.next()) {
        if (args.is("--host")) o.host = args.value();
        else if (args.is("--port")) o.port = std::atoi(args.value());
        else if (args.is("--password")) o.password = args.value();
        else if (args.is("--file")) o.file = args.value();
        else if (args.is("--kbps")) o.kbps = std::atof(args.value());
        else if (args.is("--duration")) o.durationSeconds = std::atof(args.value());
        else if (args.is("--interval-ms")) o.intervalMs = std::atoi(args.value());
        else if (args.is("--icecast-mount")) o.icecastMount = args.value();
        else args.unknown();
    }
    // isLoopback parses the text with inet_pton, as main does later without looking at the result.
    // A name such as localhost is therefore refused here.
    if (!toolArgs::isLoopback(o.host)) usage("the host must be an address in 127.0.0.0/8");
    if (o.port <= 0 || o.port > 65535) usage("--port is required");
    if (o.file.empty()) usage("--file is required");
    if (o.kbps <= 0 || o.intervalMs < 1) usage("bad numeric option");
    if (o.durationSeconds <= 0 || o.durationSeconds > 3600) usage("--duration must be within 0..3600 s");
    // The mount goes unescaped into the request line, where a space would end the path and a line
    // break would start a new header.
    if (!o.icecastMount.empty() && (o.icecastMount[0] != '/' || o.icecastMount.find_first_of(" \r\n") != std::string::npos))
        usage("--icecast-mount must be a path such as /bench");
    return o;
}

// send may take only part of the range, so the rest is offered again. MSG_NOSIGNAL makes a closed
// peer an error return instead of a SIGPIPE that would kill the tool; the 5 s send timeout set in
// main also ends up as false.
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

// Reads until `marker` arrives; false (with a message) when the server
// closes or says something else first.
bool awaitReply(int fd, const std::string &marker, const char *what)
{
    std::string reply;
    // The search covers all text so far, so a marker split over two reads, "O" and then "K2", is
    // still found.
    while (reply.find(marker) == std::string::npos) {
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        // recv gives 0 on a close and a negative value on an error or after the 5 s timeout. The
        // size is tested before the append, so the text can reach 4096 + 256 = 4352 bytes at most.
        if (n <= 0 || reply.size() > 4096) {
            std::fprintf(stderr, "source: no %s from the server (got \"%s\")\n", what, reply.c_str());
            return false;
        }
        reply.append(buf, size_t(n));
    }
    return true;
}

// The headers wait until the password is accepted, and their empty line marks where the audio
// begins. The announced rate loses its fraction: 127.5 is sent as 127, though the pacing keeps
// 127.5.
bool legacyLogin(int fd, const options &o)
{
    const std::string login = o.password + "\r\n";
    if (!sendAll(fd, login.data(), login.size())) {
        std::fprintf(stderr, "source: sending the password failed: %s\n", std::strerror(errno));
        return false;
    }
    if (!awaitReply(fd, "OK2", "OK2")) return false;
    const std::string headers = "icy-name:bench\r\nicy-br:" + std::to_string(int(o.kbps)) +
                                "\r\ncontent-type:audio/mpeg\r\n\r\n";
    if (!sendAll(fd, headers.data(), headers.size())) {
        std::fprintf(stderr, "source: sending the headers failed: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

// Credentials and stream headers travel in one request, with no Content-Length because the body is
// an open-ended stream. A refusal lacks the marker, so awaitReply reads on until the close, the
// timeout or its size limit and then prints what came.
bool icecastLogin(int fd, const options &o)
{
    const std::string request = "PUT " + o.icecastMount + " HTTP/1.1\r\nHost: " + o.host + ":" +
                                std::to_string(o.port) + "\r\nAuthorization: Basic " +
                                base64::encode(uniString::utf8("source:" + o.password)).toStdString() +
                                "\r\nContent-Type: audio/mpeg\r\nIce-Name: bench\r\nIce-Public: 0\r\n"
                                "Ice-Bitrate: " + std::to_string(int(o.kbps)) + "\r\n\r\n";
    if (!sendAll(fd, request.data(), request.size())) {
        std::fprintf(stderr, "source: sending the request failed: %s\n", std::strerror(errno));
        return false;
    }
    return awaitReply(fd, "200 OK", "200 OK");
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parseArgs(argc, argv);

    std::ifstream in(o.file, std::ios::binary);
    const std::vector<char> audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Catches an unreadable file and an empty one. The send loop needs at least one byte, as it
    // divides by the size.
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

    if (!(o.icecastMount.empty() ? legacyLogin(fd, o) : icecastLogin(fd, o))) return 1;

    // At 128 kbps this is 16000 bytes per second, or 1600 for a 100 ms tick.
    const double bytesPerSecond = o.kbps * 1000.0 / 8.0;
    const clk::time_point start = clk::now();
    const clk::time_point stop =
        start + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(o.durationSeconds));
    uint64_t sent = 0;
    size_t offset = 0;
    // Ticks are counted from start, not from the last wake-up, so one that has already passed does
    // not sleep at all. With 60 s and 100 ms the last tick falls at 59.9 s.
    for (clk::time_point tick = start; tick < stop; tick += std::chrono::milliseconds(o.intervalMs)) {
        std::this_thread::sleep_until(tick);
        const double elapsed = std::chrono::duration<double>(clk::now() - start).count();
        // The steady clock never runs backwards and sent equals an earlier value of the same
        // product, so the difference cannot drop below zero.
        uint64_t due = uint64_t(bytesPerSecond * elapsed) - sent;
        while (due > 0) {
            // A slice stops at the end of the file and the next starts at its beginning: with 5000
            // bytes, offset 4400 and 1600 due, it sends 600 and then 1000.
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
