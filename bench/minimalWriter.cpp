// The least a stream server can do for its listeners, as a yardstick for
// bench/run: a few threads (8, or as many as bench/run's server ran), each
// with its own listening socket on one port (SO_REUSEPORT spreads the
// connections) and its own epoll. A listener's
// request is read to its blank line and answered with a short ICY header and
// a first piece of audio; from then on the listener gets one piece every
// 500 ms, each with one non-blocking send. The audio is a buffer of
// MPEG-like frames made at start; there is no source, no title, no limit
// and no log.
//
// The pieces go out on a common 20 ms beat: a thread wakes every 20 ms and
// sends to the listeners whose 500 ms are up, as a server that gathers its
// sends on such a beat does, rather than waking for each listener's own
// moment.
//
// Listens on 127.0.0.1 only and stops by itself after --duration seconds
// (or at SIGTERM/SIGINT), then prints what it did on stderr.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "toolArgs.h"

namespace {

typedef std::chrono::steady_clock clk;

constexpr std::chrono::milliseconds kBeat(20);
constexpr std::chrono::milliseconds kPieceEvery(500);
constexpr size_t kSlots = kPieceEvery / kBeat;
// Audio the listeners walk through, each from its own place.
constexpr size_t kAudioBytes = 256 * 1024;
constexpr size_t kMaxRequest = 8192;

struct options {
    int port = 0;
    int threads = 8;
    double kbps = 128;
    double durationSeconds = 600;
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "minimalWriter: %s\n"
                 "usage: minimalWriter --port PORT [--threads T] [--kbps K] [--duration S]\n",
                 why);
    std::exit(2);
}

options parseArgs(int argc, char **argv)
{
    options o;
    toolArgs args(argc, argv, usage);
    while (args.next()) {
        if (args.is("--port")) o.port = std::atoi(args.value());
        else if (args.is("--threads")) o.threads = std::atoi(args.value());
        else if (args.is("--kbps")) o.kbps = std::atof(args.value());
        else if (args.is("--duration")) o.durationSeconds = std::atof(args.value());
        else args.unknown();
    }
    if (o.port <= 0 || o.port > 65535) usage("--port is required");
    if (o.threads < 1 || o.threads > 1024 || o.kbps <= 0 || o.kbps > 10000) usage("bad numeric option");
    if (o.durationSeconds <= 0 || o.durationSeconds > 3600) usage("--duration must be within 0..3600 s");
    return o;
}

std::atomic<bool> gStop{false};

void onSignal(int) { gStop = true; }

// Frames of 128 kbit/s, 44.1 kHz MPEG-1 Layer III (417 bytes, a four-byte
// header and noise), enough of them to fill the buffer, plus one piece more
// so that every piece can be sent from one place without wrapping.
std::vector<uint8_t> makeAudio(size_t piece)
{
    std::vector<uint8_t> audio(kAudioBytes + piece);
    uint32_t noise = 2463534242u;
    for (size_t i = 0; i < audio.size(); ++i) {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        audio[i] = uint8_t(noise);
    }
    static const uint8_t header[4] = {0xff, 0xfb, 0x90, 0x64};
    for (size_t at = 0; at + sizeof(header) <= audio.size(); at += 417) std::memcpy(&audio[at], header, sizeof(header));
    return audio;
}

struct listener {
    int fd = -1;
    bool answered = false;
    std::string request; // until its blank line
    size_t slot = 0, index = 0; // where it stands in the wheel
    size_t position = 0; // in the audio
};

struct tally {
    uint64_t accepted = 0, closed = 0, pieces = 0, wouldBlock = 0, shortSends = 0;
};

class writerThread {
public:
    writerThread(const options &o, const std::vector<uint8_t> &audio, size_t piece, clk::time_point start,
                 clk::time_point end)
        : m_audio(audio), m_piece(piece), m_start(start), m_end(end), m_wheel(kSlots)
    {
        const std::string br = std::to_string(int(o.kbps));
        m_header = "ICY 200 OK\r\nicy-name:minimal writer\r\ncontent-type:audio/mpeg\r\nicy-pub:0\r\nicy-br:" + br +
                   "\r\n\r\n";
    }

    // Opens this thread's listening socket; false with errno set on failure.
    bool listen(int port)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_listen < 0) return false;
        const int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) < 0) return false;
        if (::listen(m_listen, 4096) < 0) return false;
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &ev) == 0;
    }

    void run()
    {
        std::vector<epoll_event> events(256);
        for (;;) {
            const clk::time_point now = clk::now();
            if (gStop || now >= m_end) break;
            const clk::time_point next = m_start + kBeat * (m_beat + 1);
            const int timeout =
                next <= now ? 0 : int(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
            const int n = ::epoll_wait(m_epoll, events.data(), int(events.size()), timeout);
            if (n < 0 && errno != EINTR) {
                std::perror("minimalWriter: epoll_wait");
                break;
            }
            for (int i = 0; i < n; ++i) {
                listener *l = static_cast<listener *>(events[i].data.ptr);
                if (l) readFrom(*l);
                else acceptAll();
            }
            const clk::time_point after = clk::now();
            while (m_start + kBeat * (m_beat + 1) <= after) {
                ++m_beat;
                serveSlot(m_beat % kSlots);
            }
        }
        for (std::vector<listener *> &slot : m_wheel)
            for (listener *l : slot) {
                ::close(l->fd);
                delete l;
            }
        for (listener *l : m_unanswered) {
            ::close(l->fd);
            delete l;
        }
        ::close(m_listen);
        ::close(m_epoll);
    }

    const tally &counts() const { return m_tally; }

private:
    void acceptAll()
    {
        for (;;) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            listener *l = new listener;
            l->fd = fd;
            l->position = (m_tally.accepted * 4099) % kAudioBytes;
            ++m_tally.accepted;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.ptr = l;
            if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) < 0) {
                ::close(fd);
                delete l;
                continue;
            }
            l->index = m_unanswered.size();
            m_unanswered.push_back(l);
        }
    }

    void readFrom(listener &l)
    {
        char buffer[4096];
        const ssize_t n = ::recv(l.fd, buffer, sizeof(buffer), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0 || l.answered) {
            // A listener says nothing after its request: anything is its end.
            drop(l);
            return;
        }
        l.request.append(buffer, size_t(n));
        if (l.request.find("\r\n\r\n") == std::string::npos) {
            if (l.request.size() > kMaxRequest) drop(l);
            return;
        }
        if (l.request.compare(0, 4, "GET ") != 0) {
            drop(l);
            return;
        }
        std::string().swap(l.request);
        iovec parts[2] = {{const_cast<char *>(m_header.data()), m_header.size()},
                          {const_cast<uint8_t *>(m_audio.data() + l.position), m_piece}};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = 2;
        if (::sendmsg(l.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) < ssize_t(m_header.size())) {
            drop(l);
            return;
        }
        l.position = (l.position + m_piece) % kAudioBytes;
        unlink(m_unanswered, l);
        l.answered = true;
        // Answered in this beat's slot: its next piece is due 500 ms on.
        l.slot = m_beat % kSlots;
        l.index = m_wheel[l.slot].size();
        m_wheel[l.slot].push_back(&l);
    }

    void serveSlot(size_t slot)
    {
        std::vector<listener *> &due = m_wheel[slot];
        for (size_t i = 0; i < due.size();) {
            listener &l = *due[i];
            const ssize_t n = ::send(l.fd, m_audio.data() + l.position, m_piece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // drop() moves the last of the slot into place i.
                drop(l);
                continue;
            }
            // A piece the kernel would not take whole is lost, not queued:
            // the writer keeps nothing per listener but its place.
            if (n < 0) ++m_tally.wouldBlock;
            else if (size_t(n) < m_piece) ++m_tally.shortSends;
            else ++m_tally.pieces;
            l.position = (l.position + m_piece) % kAudioBytes;
            ++i;
        }
    }

    static void unlink(std::vector<listener *> &list, listener &l)
    {
        list[l.index] = list.back();
        list[l.index]->index = l.index;
        list.pop_back();
    }

    void drop(listener &l)
    {
        unlink(l.answered ? m_wheel[l.slot] : m_unanswered, l);
        ::close(l.fd);
        ++m_tally.closed;
        delete &l;
    }

    const std::vector<uint8_t> &m_audio;
    const size_t m_piece;
    const clk::time_point m_start, m_end;
    std::string m_header;
    int m_listen = -1, m_epoll = -1;
    uint64_t m_beat = 0; // the last beat whose slot was served
    std::vector<std::vector<listener *>> m_wheel;
    std::vector<listener *> m_unanswered;
    tally m_tally;
};

void raiseDescriptorLimit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parseArgs(argc, argv);
    raiseDescriptorLimit();
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    // What the listeners are owed in 500 ms at the bit rate: 8,000 bytes at 128 kbit/s.
    const size_t piece = size_t(o.kbps * 1000.0 / 8.0 * 0.5);
    const std::vector<uint8_t> audio = makeAudio(piece);
    const clk::time_point start = clk::now();
    const clk::time_point end =
        start + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(o.durationSeconds));

    std::vector<std::unique_ptr<writerThread>> writers;
    for (int i = 0; i < o.threads; ++i) {
        writers.push_back(std::make_unique<writerThread>(o, audio, piece, start, end));
        if (!writers.back()->listen(o.port)) {
            std::fprintf(stderr, "minimalWriter: cannot listen on 127.0.0.1:%d: %s\n", o.port, std::strerror(errno));
            return 1;
        }
    }
    std::vector<std::thread> threads;
    for (auto &w : writers) threads.emplace_back([&w] { w->run(); });
    for (std::thread &t : threads) t.join();

    tally total;
    for (auto &w : writers) {
        const tally &t = w->counts();
        total.accepted += t.accepted;
        total.closed += t.closed;
        total.pieces += t.pieces;
        total.wouldBlock += t.wouldBlock;
        total.shortSends += t.shortSends;
    }
    std::fprintf(stderr,
                 "minimalWriter: accepted=%llu closed=%llu pieces=%llu would_block=%llu short_sends=%llu "
                 "piece_bytes=%zu\n",
                 (unsigned long long)total.accepted, (unsigned long long)total.closed,
                 (unsigned long long)total.pieces, (unsigned long long)total.wouldBlock,
                 (unsigned long long)total.shortSends, piece);
    return 0;
}
