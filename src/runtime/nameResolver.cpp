/*
 * Turns host names into IPv4 addresses and back through c-ares without blocking the thread. A
 * start call opens the channel on demand, raises m_pending and hands c-ares a heap-allocated
 * query, which comes back through hostAnswered to lower the count and call the answer function.
 * Between the two, waiting tells the caller which sockets and timeout to wait on, and process
 * feeds what arrived into the channel. The channel is closed when the count is back at zero.
 */
#include "runtime/nameResolver.h"

#include "runtime/serverClock.h"

#include <arpa/inet.h>
#include <ares.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>


namespace {

// Shared by all resolvers, which may live on different threads: ares_library_init acts on the
// whole process and runs under this flag once.
std::once_flag gLibraryOnce;
bool isDotted(const std::string &text, in_addr &address)
{
    // inet_pton takes only the full four-part form, so "10.1" is not an address here and goes on
    // as a host name.
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string dottedText(const void *address)
{
    char text[INET_ADDRSTRLEN] = {0};
    if (!::inet_ntop(AF_INET, address, text, sizeof(text))) return std::string();
    return text;
}

// A snapshot of the channel's sockets. m_bits packs a read and a write flag for each slot, and a
// slot with neither flag holds no valid socket. It goes stale once c-ares runs again, since that
// may open or close sockets.
struct channelSockets {
    ares_socket_t m_socks[ARES_GETSOCK_MAXNUM];
    int m_bits = 0;

    explicit channelSockets(ares_channel channel) { m_bits = ares_getsock(channel, m_socks, ARES_GETSOCK_MAXNUM); }
    bool readable(int i) const { return ARES_GETSOCK_READABLE(m_bits, i) != 0; }
    bool writable(int i) const { return ARES_GETSOCK_WRITABLE(m_bits, i) != 0; }
    bool used(int i) const { return readable(i) || writable(i); }
};

} // namespace

struct nameResolver::query {
    nameResolver *m_owner;
    bool m_forward; // name to address; else address to name
    answer_t m_answer;
};

void nameResolver::waitSet::limitTo(int64_t microseconds)
{
    if (microseconds <= 0) return;
    // Zero or less means no limit on either side: 0 limited to 5000 gives 5000, 8000 limited to
    // 5000 gives 5000, and 3000 stays 3000.
    if (m_timeoutMicroseconds <= 0 || microseconds < m_timeoutMicroseconds) m_timeoutMicroseconds = microseconds;
}

int64_t nameResolver::waitSet::deadline() const
{
    // Rounded up, so 1 microsecond becomes 1 ms and 1001 become 2 ms. Rounding down would wake the
    // thread before the timeout is due and make it spin.
    return m_timeoutMicroseconds > 0 ? serverClock::steadyMs() + (m_timeoutMicroseconds + 999) / 1000 : 0;
}

nameResolver::~nameResolver() { cancel(); }

bool nameResolver::openChannel(const answer_t &answer)
{
    if (m_channel) return true;
    std::call_once(gLibraryOnce, [] { ares_library_init(ARES_LIB_INIT_ALL); });

    ares_options options{};
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options, 0) != ARES_SUCCESS) {
        // The failure is reported here, before m_pending is raised, so the caller only has to
        // return and must not answer again.
        answer(false, std::string());
        return false;
    }
    m_channel = channel;
    return true;
}

void nameResolver::closeChannelWhenIdle()
{
    // No look-up, no sockets: a channel is cheap to make again, and a new
    // one reads the system's resolver settings as they are then.
    if (m_channel && m_pending == 0) cancel();
}

void nameResolver::addressOf(const std::string &hostName, answer_t answer)
{
    in_addr address{};
    if (isDotted(hostName, address)) {
        answer(true, hostName);
        return;
    }
    if (hostName.empty()) {
        answer(false, std::string());
        return;
    }
    if (!openChannel(answer)) return;
    // Counted before the call, because c-ares may answer inside it and hostAnswered then counts
    // down at once.
    ++m_pending;
    // The query belongs to c-ares from here on; hostAnswered takes it back and frees it.
    ares_gethostbyname(m_channel, hostName.c_str(), AF_INET, &nameResolver::hostAnswered,
                       new query{this, true, std::move(answer)});
    // If the answer came inside the call above, no look-up may be left. Closing waits until c-ares
    // has returned, because hostAnswered runs while c-ares is still working on the channel.
    closeChannelWhenIdle();
}

void nameResolver::nameOf(const std::string &address, answer_t answer)
{
    in_addr binary{};
    // A host name given here fails at once; only a dotted address is looked up.
    if (!isDotted(address, binary)) {
        answer(false, std::string());
        return;
    }
    if (!openChannel(answer)) return;
    ++m_pending;
    ares_gethostbyaddr(m_channel, &binary, sizeof(binary), AF_INET, &nameResolver::hostAnswered,
                       new query{this, false, std::move(answer)});
    closeChannelWhenIdle();
}

void nameResolver::hostAnswered(void *arg, int status, int, hostent *host)
{
    // Takes the query back, so it is freed on every way out, also when its answer is dropped.
    std::unique_ptr<query> q(static_cast<query *>(arg));
    nameResolver *self = q->m_owner;
    --self->m_pending;
    // cancel is running: ares_destroy ends each remaining look-up through this function, and those
    // stay unanswered.
    if (self->m_dropping) return;

    std::string text;
    if (status == ARES_SUCCESS && host) {
        if (!q->m_forward) {
            if (host->h_name) text = host->h_name;
        } else if (host->h_addrtype == AF_INET && host->h_addr_list && host->h_addr_list[0]) {
            text = dottedText(host->h_addr_list[0]);
        }
    }
    // Success is judged by the text, so a reply without a usable name or address counts as not
    // found.
    q->m_answer(!text.empty(), text);
}

void nameResolver::process()
{
    if (!m_channel) return;
    const channelSockets sockets(m_channel);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        if (!sockets.used(i)) continue;
        const short events =
            static_cast<short>((sockets.readable(i) ? POLLIN : 0) | (sockets.writable(i) ? POLLOUT : 0));
        fds[count++] = pollfd{sockets.m_socks[i], events, 0};
    }
    // The caller's wait said something is due, not what: look without
    // waiting. An error or hang-up is read, so that c-ares sees it.
    const int ready = count > 0 ? ::poll(fds, count, 0) : 0;
    bool handled = false;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
        const short r = fds[i].revents;
        if (r == 0 || (r & POLLNVAL)) continue;
        const bool readable = (r & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (r & POLLOUT) != 0;
        // ARES_SOCKET_BAD tells c-ares that there is nothing to do in that direction.
        ares_process_fd(m_channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
        handled = true;
    }
    // Timeouts are acted on by every call; without a ready socket this one
    // does only that.
    if (!handled) ares_process_fd(m_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    closeChannelWhenIdle();
}

nameResolver::waitSet nameResolver::waiting() const
{
    waitSet w;
    if (!m_channel) return w;
    const channelSockets sockets(m_channel);
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        if (sockets.readable(i)) w.m_readFds.push_back(sockets.m_socks[i]);
        if (sockets.writable(i)) w.m_writeFds.push_back(sockets.m_socks[i]);
    }
    timeval tv{};
    // Null means that no look-up has a timeout running, and the limit stays 0.
    if (ares_timeout(m_channel, nullptr, &tv)) {
        const int64_t us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
        // Due now still needs a limit: 0 would mean none.
        w.m_timeoutMicroseconds = us > 0 ? us : 1;
    }
    return w;
}

void nameResolver::cancel()
{
    if (!m_channel) return;
    // Must be set before ares_destroy, which calls hostAnswered from inside itself.
    m_dropping = true;
    ares_destroy(m_channel); // answers every look-up left with ARES_EDESTRUCTION
    m_channel = nullptr;
    m_dropping = false;
    m_pending = 0;
}

void addressLookUp::start(const std::string &hostName)
{
    m_resolver.cancel();
    // Reset before addressOf, which may answer inside the call; a reset afterwards would wipe out
    // that answer.
    m_answered = false;
    m_address.clear();
    m_resolver.addressOf(hostName, [this](bool found, const std::string &address) {
        m_answered = true;
        if (found) m_address = address;
    });
}

bool addressLookUp::answered()
{
    m_resolver.process();
    return m_answered;
}
