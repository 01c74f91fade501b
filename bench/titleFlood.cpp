// Title flood for memory runs: a hostile feed that sends a new title after
// every audio byte, while the server's resident size is sampled from /proc.
//
//   --mode relay: an ICY upstream on 127.0.0.1:--listen-port for the
//     server's relay (icy-metaint:1 and a title of --title-bytes after every
//     audio byte);
//   --mode quavera: a Quavera source on --port (a one-byte audio message
//     and a 0x3902 message of about --title-bytes after it, each time).
//
// It floods for --seconds, then keeps the connection open and quiet for
// --idle seconds, and prints the server's VmRSS before, at its peak during
// the flood, and at the end of the quiet time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <string>
#include <thread>

#include "toolArgs.h"

namespace {

// Measures how a server's memory reacts to an endless run of title changes. Either mode first
// yields one connected socket: acceptRelay waits for the server to call in, quaveraSource calls
// the server and logs in. main then builds large batches of one-byte audio and title pairs in that
// mode's framing, sends them and samples the process's memory in between. A send that fails ends
// the flood early, but the quiet phase and the report still follow.
typedef std::chrono::steady_clock clk;

struct options {
    std::string mode;
    int listenPort = 0;
    int port = 0;
    std::string password;
    int streamId = 1;
    int pid = 0;
    double seconds = 60;
    double idle = 20;
    size_t titleBytes = 0; // 0: 4080 for relay, 2048 for quavera
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "titleFlood: %s\n"
                 "usage: titleFlood --mode relay --listen-port PORT --pid PID [--seconds S] [--idle S] [--title-bytes N]\n"
                 "       titleFlood --mode quavera --port PORT --password PASS --pid PID [--sid N] [--seconds S]\n"
                 "                  [--idle S] [--title-bytes N]\n",
                 why);
    std::exit(2);
}

// The default title size depends on the mode, so the mode is checked first and the size limits
// last. A negative --title-bytes turns into a huge size_t and fails the upper limit.
options parseArgs(int argc, char **argv)
{
    options o;
    toolArgs args(argc, argv, usage);
    while (args.next()) {
        if (args.is("--mode")) o.mode = args.value();
        else if (args.is("--listen-port")) o.listenPort = std::atoi(args.value());
        else if (args.is("--port")) o.port = std::atoi(args.value());
        else if (args.is("--password")) o.password = args.value();
        else if (args.is("--sid")) o.streamId = std::atoi(args.value());
        else if (args.is("--pid")) o.pid = std::atoi(args.value());
        else if (args.is("--seconds")) o.seconds = std::atof(args.value());
        else if (args.is("--idle")) o.idle = std::atof(args.value());
        else if (args.is("--title-bytes")) o.titleBytes = size_t(std::atol(args.value()));
        else args.unknown();
    }
    if (o.mode != "relay" && o.mode != "quavera") usage("--mode is relay or quavera");
    if (o.mode == "relay" && (o.listenPort <= 0 || o.listenPort > 65535)) usage("--listen-port is required");
    if (o.mode == "quavera" && (o.port <= 0 || o.port > 65535 || o.password.empty()))
        usage("--port and --password are required");
    if (o.pid <= 0) usage("--pid is required");
    if (o.seconds <= 0 || o.seconds > 3600 || o.idle < 0 || o.idle > 3600) usage("bad duration");
    if (o.titleBytes == 0) o.titleBytes = o.mode == "relay" ? 4080 : 2048;
    // A title block's length is one byte counting units of 16, so 255 x 16 = 4080 is the most it
    // can carry.
    if (o.mode == "relay" && (o.titleBytes < 32 || o.titleBytes > 4080)) usage("--title-bytes: 32 to 4080 for relay");
    if (o.mode == "quavera" && (o.titleBytes < 32 || o.titleBytes > 16000)) usage("--title-bytes: 32 to 16000");
    return o;
}

// The line reads like "VmRSS:   1234 kB"; atol skips the blanks and stops at the unit. The result
// is -1 when the process is gone or has no such line, and std::max in main then keeps the earlier
// peak.
long rssKb(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Both modes take their address from here, so the tool neither connects to nor listens on anything
// but 127.0.0.1.
sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// False means that the peer closed, or that the send timeout set in main ran out while the server
// was not reading.
bool sendAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Reads and forgets whatever the server sent, without waiting.
void drain(int fd)
{
    char buf[4096];
    // Ends when nothing is waiting as well as on a close, so it can't tell the two apart; a closed
    // connection shows up at the next send.
    while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

// ---- Quavera framing and login

std::string frame(uint16_t type, const std::string &payload)
{
    // Six bytes go before the payload: two fixed ones, then type and length with the high byte
    // first. The length has 16 bits, so a payload must stay below 65536 bytes; the largest title
    // stays near 16000.
    std::string m = {'\x5A', '\0', char(type >> 8), char(type & 0xFF), char(payload.size() >> 8),
                     char(payload.size() & 0xFF)};
    // The closing zero byte is not counted in the length. An empty payload gives a frame of 7
    // bytes.
    return m + payload + std::string(1, '\0');
}

// The text's own zero byte is part of the payload and is counted: "audio/mpeg" has length 11 and
// makes a frame of 6 + 11 + 1 = 18 bytes.
std::string textFrame(uint16_t type, const std::string &text) { return frame(type, text + std::string(1, '\0')); }

// The text of the server's next reply, "" when none came.
std::string reply(int fd)
{
    std::string got;
    // Waits for the 6 header bytes, then for payload and closing byte: a payload of 23 bytes needs
    // 30 in all. The test for 6 comes first because got[4] and got[5] are read after it.
    while (got.size() < 6 || got.size() < 7 + ((size_t(uint8_t(got[4])) << 8) | uint8_t(got[5]))) {
        pollfd p{fd, POLLIN, 0};
        // The 5 s apply to each wait for more bytes, not to the whole reply.
        if (::poll(&p, 1, 5000) != 1) return std::string();
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return std::string();
        got.append(buf, size_t(n));
    }
    const std::string payload = got.substr(6);
    return payload.substr(0, payload.find('\0'));
}

// Each message is followed by a read of its reply, because reply drops whatever arrived beyond the
// first frame. The verdict comes only after all three exchanges; a reply that never came is "" and
// fails the test.
int quaveraSource(const options &o)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(o.port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) != 0) {
        std::fprintf(stderr, "titleFlood: connect to port %d failed: %s\n", o.port, std::strerror(errno));
        return -1;
    }
    // The 2.0 login, whose password goes as it is: the flood needs no more.
    sendAll(fd, textFrame(0x1001, "2:" + std::to_string(o.streamId) + ":flood:" + o.password));
    const std::string login = reply(fd);
    sendAll(fd, textFrame(0x1040, "audio/mpeg"));
    // Read only to take it off the socket, so that the next call returns the answer to 0x1004.
    reply(fd);
    sendAll(fd, frame(0x1004, ""));
    const std::string mode = reply(fd);
    if (login.compare(0, 3, "ACK") != 0 || mode != "ACK:Data transfer mode") {
        std::fprintf(stderr, "titleFlood: login refused (\"%s\", \"%s\")\n", login.c_str(), mode.c_str());
        return -1;
    }
    return fd;
}

// The 0x3902 message of title i: about `bytes` of frame XML in one part.
std::string titleMessage(uint64_t i, size_t bytes)
{
    std::string xml = "<metadata><TIT2>Flood " + std::to_string(i) + " ";
    const std::string tail = "</TIT2></metadata>";
    // Pads the text to the wanted size: for title 1 and 2048 bytes, 24 bytes of start and 18 of
    // tail leave 2006 to fill. When both are already longer than wanted, nothing is added and the
    // message is larger than asked.
    xml.append(bytes > xml.size() + tail.size() ? bytes - xml.size() - tail.size() : 0, 'x');
    xml += tail;
    // The id keeps the low 16 bits, so title 65536 has id 0 again.
    const uint16_t id = uint16_t(i);
    const char head[6] = {char(id >> 8), char(id), 0, 1, 0, 1};
    return frame(0x3902, std::string(head, 6) + xml);
}

// ---- ICY upstream

int acceptRelay(const options &o)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const sockaddr_in a = loopback(o.listenPort);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) != 0 ||
        ::listen(listener, 4) != 0) {
        std::fprintf(stderr, "titleFlood: cannot listen on port %d: %s\n", o.listenPort, std::strerror(errno));
        return -1;
    }
    pollfd p{listener, POLLIN, 0};
    // The server's relay has to be started within this time, since the tool can't call the server
    // in this mode. One connection is taken and the listener is then closed.
    if (::poll(&p, 1, 60000) != 1) {
        std::fprintf(stderr, "titleFlood: the relay did not connect within 60 s\n");
        return -1;
    }
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    // The request head is read and not looked at.
    char buf[4096];
    ::recv(fd, buf, sizeof(buf), 0);
    // icy-metaint:1 tells the relay to expect a title block after every single audio byte, which
    // is the layout main sends.
    sendAll(fd, "ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\nicy-metaint:1\r\n\r\n");
    return fd;
}

std::string titleBlock(uint64_t i, size_t bytes)
{
    std::string title = "StreamTitle='Flood " + std::to_string(i) + " ";
    // Rounds up to whole units of 16. For 4080 bytes and title 1 that is 255 units: 21 bytes of
    // start, 4057 of padding and 2 for the closing quote and semicolon. The length byte in front
    // is not counted.
    const size_t blocks = (bytes + 15) / 16;
    title.append(blocks * 16 - title.size() - 2, 'x');
    title += "';";
    return std::string(1, char(blocks)) + title;
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parseArgs(argc, argv);
    // Taken before the connection exists, so the memory the server spends on the connection itself
    // shows in the later figures.
    const long before = rssKb(o.pid);
    const int fd = o.mode == "relay" ? acceptRelay(o) : quaveraSource(o);
    if (fd < 0) return 1;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    const clk::time_point start = clk::now();
    const auto flood = std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(o.seconds));
    long peak = before;
    clk::time_point nextSample = start;
    uint64_t titles = 0;
    std::string batch;
    while (clk::now() - start < flood) {
        batch.clear();
        // Many titles go into one send, so that system calls don't limit the flood. A relay pair
        // of 4080-byte titles takes 4082 bytes, which makes 65 titles a batch.
        while (batch.size() < 256 * 1024) {
            ++titles;
            if (o.mode == "relay")
                batch += std::string(1, char(titles)) + titleBlock(titles, o.titleBytes);
            else
                batch += frame(0x7000, std::string(1, char(titles))) + titleMessage(titles, o.titleBytes);
        }
        if (!sendAll(fd, batch)) {
            std::fprintf(stderr, "titleFlood: the server stopped reading after %llu titles\n",
                         (unsigned long long)titles);
            break;
        }
        // The server's answers are thrown away so that they don't fill the socket buffers and hold
        // up its side.
        if (o.mode == "quavera") drain(fd);
        // At most one sample is taken per batch. The next time moves on by 250 ms from the planned
        // one, so after a slow batch the following ones sample at once until the plan has caught
        // up.
        if (clk::now() >= nextSample) {
            peak = std::max(peak, rssKb(o.pid));
            nextSample += std::chrono::milliseconds(250);
        }
    }
    peak = std::max(peak, rssKb(o.pid));
    const long atStop = rssKb(o.pid);

    const clk::time_point quietEnd =
        clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(o.idle));
    while (clk::now() < quietEnd) {
        if (o.mode == "quavera") drain(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const long after = rssKb(o.pid);
    ::close(fd);
    std::printf("titleFlood %s: titles=%llu title_bytes=%zu seconds=%.0f rss_before_kb=%ld rss_peak_kb=%ld "
                "rss_at_stop_kb=%ld rss_after_idle_kb=%ld\n",
                o.mode.c_str(), (unsigned long long)titles, o.titleBytes, o.seconds, before, peak, atStop, after);
    return 0;
}
