#include "http/httpClient_hostAddress.h"

#include <poll.h>
#include <stdexcept>
#include <vector>

#include "runtime/nameResolver.h"

namespace {

bool looksDotted(const std::string &text)
{
    return !text.empty() && text[0] >= '0' && text[0] <= '9' && text.find('.') != std::string::npos;
}

// The blocking requests resolve on the caller's own thread, which waits for
// the answer anyway; no network thread runs this, so waiting here holds up
// nobody else. The server's resolver is used all the same, so that the
// whole program asks the same name servers the same way.
std::string waitForAddress(const std::string &hostName)
{
    nameResolver resolver;
    bool answered = false;
    std::string address;
    resolver.addressOf(hostName, [&](bool, const std::string &text) {
        answered = true;
        address = text;
    });
    std::vector<pollfd> fds;
    while (!answered && resolver.busy()) {
        const nameResolver::waitSet w = resolver.waiting();
        fds.clear();
        for (int fd : w.m_readFds) fds.push_back(pollfd{fd, POLLIN, 0});
        for (int fd : w.m_writeFds) fds.push_back(pollfd{fd, POLLOUT, 0});
        const int64_t ms = (w.m_timeoutMicroseconds + 999) / 1000;
        ::poll(fds.data(), fds.size(), w.m_timeoutMicroseconds > 0 ? static_cast<int>(ms) : -1);
        resolver.process();
    }
    return address;
}

} // namespace

httpClient_hostAddress httpClient_resolveAddress(const std::string &hostName, int port)
{
    httpClient_hostAddress record(hostName, "", port);
    if (looksDotted(hostName)) {
        record.m_address = hostName;
        return record;
    }
    record.m_address = hostName.empty() ? std::string() : waitForAddress(hostName);
    if (record.m_address.empty()) throw std::runtime_error("Could not resolve address for " + hostName);
    return record;
}
