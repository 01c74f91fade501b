/*
 * A poll loop on the object's own thread turns each UDP query into a reply from the tables and
 * parks it with a due time, so a delayed reply does not hold up the queries behind it. The test's
 * thread and the loop share the tables, the question list and the delay under m_lock, while the
 * queue and the TCP clients belong to the loop until it is joined. The destructor wakes the loop
 * through a pipe, joins it and then closes the sockets. The second class points the calling
 * thread's resolver at such a server by mounting two temporary files over the system's own.
 */
#include "support/fakeNameServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/testSupport.h"

namespace testSupport {

namespace {

// The steady clock keeps due times right when the wall clock is set during a test.
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Gives a non-blocking socket bound to the address, or -1. Non-blocking matters because poll() can
// report a datagram that the kernel then discards, and a blocking read would hold up the whole
// loop.
int boundSocket(int type, const std::string &address, int port)
{
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// "1.2.3.4" -> "4.3.2.1.in-addr.arpa", the name a PTR query asks for.
std::string reverseName(const std::string &dotted)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t dot; (dot = dotted.find('.', from)) != std::string::npos; from = dot + 1)
        parts.push_back(dotted.substr(from, dot - from));
    // The last part has no dot after it, so the loop above does not collect it.
    parts.push_back(dotted.substr(from));
    std::string name;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) name += *it + ".";
    return name + "in-addr.arpa";
}

// The wire form of a name: a length byte before each label and a zero byte at the end, so
// "ab.example" becomes 2 a b 7 e x a m p l e 0, 12 bytes. Labels must be 1 to 63 bytes long and
// the name must not end in a dot, since an empty label would read as the end.
std::string encodedName(const std::string &name)
{
    std::string out;
    size_t from = 0;
    for (;;) {
        const size_t dot = name.find('.', from);
        const std::string label = name.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        out += static_cast<char>(label.size());
        out += label;
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    return out + '\0';
}

// High byte first, as DNS wants it: 0x8183 goes out as 0x81, 0x83.
void put16(std::string &out, unsigned value)
{
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

} // namespace

fakeNameServer::fakeNameServer(bool answers) : m_answers(answers)
{
    // Port 53 of an address in 127.53.0.0/16, chosen at random so that test
    // programs running side by side rarely meet; a taken one is passed over.
    std::mt19937 pick(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(nowMs()));
    for (int attempt = 0; attempt < 50 && !ok(); ++attempt) {
        // The range 1 to 65534 leaves out the first and the last address of the block; 300 gives
        // the ending 1.44.
        const unsigned host = pick() % 65534 + 1;
        m_address = "127.53." + std::to_string(host >> 8) + "." + std::to_string(host & 0xFF);
        m_udp = boundSocket(SOCK_DGRAM, m_address, m_port);
        m_tcp = m_udp >= 0 ? boundSocket(SOCK_STREAM, m_address, m_port) : -1;
        // Both sockets must share one address, so a half-made pair is given up and ok() stays
        // false for the next attempt.
        if (!ok()) {
            if (m_udp >= 0) ::close(m_udp);
            m_udp = m_tcp = -1;
        }
    }
    // The pipe has to exist before the thread starts, because the loop polls its read end from the
    // first round.
    if (!ok() || ::pipe(m_stopPipe) != 0) return;
    m_thread = std::thread([this] { run(); });
}

fakeNameServer::~fakeNameServer()
{
    if (m_thread.joinable()) {
        // The loop may be in a poll() without a timeout; this byte is what ends it.
        const char stop = 1;
        (void)!::write(m_stopPipe[1], &stop, 1);
        m_thread.join();
    }
    for (int fd : m_tcpClients) ::close(fd);
    for (int fd : {m_udp, m_tcp, m_stopPipe[0], m_stopPipe[1]})
        if (fd >= 0) ::close(fd);
}

void fakeNameServer::addAddress(const std::string &name, const std::string &dotted)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_addresses[name] = dotted;
}

void fakeNameServer::addName(const std::string &dotted, const std::string &name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Stored under the reversed form, which is what the query carries, so replyTo() can look it up
    // as it stands.
    m_names[reverseName(dotted)] = name;
}

void fakeNameServer::setDelayMs(int ms)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Replies already queued keep the due time they got.
    m_delayMs = ms;
}

std::vector<std::string> fakeNameServer::questions() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_questions;
}

std::string fakeNameServer::replyTo(const std::string &query)
{
    if (query.size() < 12) return std::string();
    std::string name;
    size_t at = 12;
    while (at < query.size() && query[at] != 0) {
        const size_t length = static_cast<unsigned char>(query[at]);
        // A length above 63 would be a compression pointer or a reserved form, which is not
        // followed here. The second test keeps the label inside the packet.
        if (length > 63 || at + 1 + length > query.size()) return std::string();
        if (!name.empty()) name += ".";
        name += query.substr(at + 1, length);
        at += 1 + length;
    }
    // The name's zero byte, two bytes of type and two of class must still be there. A name that
    // ran to the packet's end without a zero byte fails here too.
    if (at + 5 > query.size()) return std::string();
    const unsigned type = (static_cast<unsigned char>(query[at + 1]) << 8) | static_cast<unsigned char>(query[at + 2]);
    // Copied byte for byte, so the reply repeats the question exactly. For "ab.example" the zero
    // byte is at 23, which gives 23 + 5 - 12 = 16 bytes.
    const std::string question = query.substr(12, at + 5 - 12);

    std::string rdata;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Noted before the check for a silent server, so a test can see what was asked of that one
        // too.
        m_questions.push_back(name + " " + std::to_string(type));
        if (!m_answers) return std::string();
        if (type == 1 && m_addresses.count(name)) {
            in_addr address{};
            ::inet_pton(AF_INET, m_addresses[name].c_str(), &address);
            // inet_pton() leaves the address in network order, so its memory is already the
            // record's data.
            rdata.assign(reinterpret_cast<const char *>(&address), 4);
        } else if (type == 12 && m_names.count(name)) {
            rdata = encodedName(m_names[name]);
        }
    }
    std::string reply = query.substr(0, 2);     // the query's id
    put16(reply, rdata.empty() ? 0x8183 : 0x8180); // a response, recursion; "no such name" without data
    // The four counts of the header: one question, one answer or none, no authority and no
    // additional records.
    put16(reply, 1);
    put16(reply, rdata.empty() ? 0 : 1);
    put16(reply, 0);
    put16(reply, 0);
    reply += question;
    if (!rdata.empty()) {
        // The top two bits mark a pointer and the rest is offset 12, where the question's name
        // begins.
        put16(reply, 0xC00C); // the name of the question
        put16(reply, type);
        put16(reply, 1);      // class IN
        // The TTL has 32 bits; this is its upper half.
        put16(reply, 0);
        put16(reply, 60);     // TTL
        put16(reply, static_cast<unsigned>(rdata.size()));
        reply += rdata;
    }
    return reply;
}

void fakeNameServer::run()
{
    for (;;) {
        // Rebuilt each round since the clients change: slots 0 to 2 are fixed and client i sits in
        // slot 3 + i.
        std::vector<pollfd> fds = {{m_stopPipe[0], POLLIN, 0}, {m_udp, POLLIN, 0}, {m_tcp, POLLIN, 0}};
        for (int fd : m_tcpClients) fds.push_back({fd, POLLIN, 0});
        // Without queued replies poll() waits until something arrives. Otherwise the earliest due
        // time sets the wait: replies due in 30 and 80 ms give 30, an overdue one gives 0.
        int timeout = -1;
        for (const pending &p : m_pending) {
            const long long left = p.m_dueMs - nowMs();
            const int wait = left > 0 ? static_cast<int>(left) : 0;
            if (timeout < 0 || wait < timeout) timeout = wait;
        }
        ::poll(fds.data(), fds.size(), timeout);
        // Checked before any other work; replies still queued are dropped unsent.
        if (fds[0].revents) return;

        if (fds[1].revents & POLLIN) {
            char buffer[1500];
            sockaddr_in peer{};
            socklen_t peerLength = sizeof(peer);
            const ssize_t n =
                ::recvfrom(m_udp, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&peer), &peerLength);
            if (n > 0) {
                const std::string reply = replyTo(std::string(buffer, static_cast<size_t>(n)));
                if (!reply.empty()) {
                    int delay = 0;
                    {
                        std::lock_guard<std::mutex> guard(m_lock);
                        delay = m_delayMs;
                    }
                    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&peer);
                    m_pending.push_back(
                        {nowMs() + delay, reply, std::vector<unsigned char>(bytes, bytes + sizeof(peer))});
                }
            }
        }
        // TCP is taken and read, never answered: c-ares turns to it only for
        // replies too long for UDP, which this server never sends.
        if (fds[2].revents & POLLIN) {
            const int client = ::accept(m_tcp, nullptr, nullptr);
            if (client >= 0) m_tcpClients.push_back(client);
        }
        for (size_t i = 3; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            char buffer[512];
            // Zero bytes mean that the client hung up. Whatever it sends is read and thrown away,
            // or poll() would report it again at once.
            if (::recv(fds[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT) == 0) {
                ::close(fds[i].fd);
                m_tcpClients.erase(m_tcpClients.begin() + static_cast<std::ptrdiff_t>(i - 3));
                break; // the descriptor list changed; the next round looks again
            }
        }

        const long long now = nowMs();
        // The index moves on only past a reply that is kept, because erasing one shifts the next
        // into its place.
        for (size_t i = 0; i < m_pending.size();) {
            if (m_pending[i].m_dueMs > now) {
                ++i;
                continue;
            }
            const pending &p = m_pending[i];
            ::sendto(m_udp, p.m_reply.data(), p.m_reply.size(), 0, reinterpret_cast<const sockaddr *>(p.m_peer.data()),
                     static_cast<socklen_t>(p.m_peer.size()));
            m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

ownNameService::ownNameService(const std::string &address)
{
    char tmpl[] = "/tmp/vn_dore2_resolv_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return;
    ::close(fd);
    m_resolvConf = tmpl;
    m_hosts = m_resolvConf + ".hosts";
    writeFile(m_resolvConf, "nameserver " + address + "\n");
    writeFile(m_hosts, "");
    // Once per thread: mounts made here must not reach the machine.
    thread_local bool ownNamespace = false;
    // A later object on the same thread reuses the namespace and just mounts its own files in it.
    if (!ownNamespace) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        ownNamespace = true;
    }
    m_ok = ::mount(m_resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(m_hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

ownNameService::~ownNameService()
{
    // Unmounting acts on the calling thread's namespace, so the object has to go on the thread
    // that made it.
    if (m_ok) {
        ::umount2("/etc/hosts", MNT_DETACH);
        ::umount2("/etc/resolv.conf", MNT_DETACH);
    }
    if (!m_resolvConf.empty()) {
        ::unlink(m_resolvConf.c_str());
        ::unlink(m_hosts.c_str());
    }
}

} // namespace testSupport
