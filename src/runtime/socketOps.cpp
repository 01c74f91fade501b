/*
 * Wraps the IPv4 TCP socket calls and the system resolver. The plain functions report failure by
 * their return value, with the reason in errno or, for the resolver, in its own code. The THROW
 * variants call them and turn that reason into an exception text, and the endpoint overloads only
 * pass the two fields on. Non-blocking use runs through setNonblock, connectTCP,
 * nonBlockConnectStatus and then sendBufferTHROW, which keeps its progress in the caller's buffer.
 */
#include "runtime/socketOps.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace socketOps {

namespace {

// strerror_r comes in two flavours (GNU returns the text, XSI fills the
// buffer); overloads pick whichever this C library offers.
[[maybe_unused]] const char *strerrorResult(char *text, const char *) { return text; }
// A failed XSI call gives null, which makes errMsg fall back to the bare number.
[[maybe_unused]] const char *strerrorResult(int rc, const char *buffer) { return rc == 0 ? buffer : nullptr; }

// A port outside 0..65535 would silently wrap to another port in htons.
bool validPort(int port) { return port >= 0 && port <= 65535; }

// The address must already be in network byte order. The port must have passed validPort, since
// the cast to 16 bits would turn 65536 into 0.
sockaddr_in ipv4Address(in_addr_t address, int port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = address;
    return sa;
}

std::string dottedText(const in_addr &address) {
    char text[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &address, text, sizeof(text))) return std::string();
    return text;
}

// The resolver reports through its own codes; errno means something only
// for EAI_SYSTEM, and is stale otherwise.
std::string resolverMessage(int code) {
    if (code == EAI_SYSTEM) return lastErrorMessage();
    const char *text = gai_strerror(code);
    if (text && *text) return text;
    return "error code " + std::to_string(code);
}

std::string portText(int port) { return std::to_string(port); }

} // namespace

std::string endpoint::toString() const { return m_address + ":" + portText(m_port); }

// Meaningful only straight after the call that failed, as later library calls may overwrite errno.
int lastSocketError() { return errno; }

std::string errMsg(int errorNumber) {
    char buffer[256] = {0};
    const char *text = strerrorResult(strerror_r(errorNumber, buffer, sizeof(buffer)), buffer);
    if (text && *text) return text;
    return "error code " + std::to_string(errorNumber);
}

std::string lastErrorMessage() { return errMsg(lastSocketError()); }

// Gives -1 on failure, with the reason in errno. The caller owns the descriptor and has to close
// it.
tSOCKET createTCPSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }

tSOCKET createTCPSocketTHROW() {
    tSOCKET s = createTCPSocket();
    if (s == -1)
        throw std::runtime_error("socketOps::createTCPSocketTHROW() - Could not create socket because " +
                                 lastErrorMessage());
    return s;
}

int setNonblock(tSOCKET s, bool nonBlocking) {
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags == -1) return -1;
    // Changes the one bit in the flags just read, so the socket's other status flags stay as they
    // were.
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(s, F_SETFL, flags) == -1) return -1;
    return 0;
}

int setNonblockTHROW(tSOCKET s, bool nonBlocking) {
    if (setNonblock(s, nonBlocking) == -1)
        throw std::runtime_error("socketOps::setNonblockTHROW() - Could not get socket flags because " +
                                 lastErrorMessage());
    return 0;
}

// shutdown ends the connection itself, also for duplicates of the descriptor, which close alone
// would leave connected. Both calls may change errno, so a caller that wants the reason of an
// earlier failure must read it first.
void closeTCPSocket(tSOCKET s) {
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
}

void closeAndResetSocket(tSOCKET &s) {
    if (s == -1) return;
    closeTCPSocket(s);
    // Marks the variable as empty, so a second call does nothing. Closing the old number again
    // could hit a descriptor that the system has since given to something else.
    s = -1;
}

// An empty interface address binds to all interfaces. Refusals made here set errno just as bind
// does, so the THROW variants can report both in the same way.
int bindTCP(tSOCKET s, int port, const std::string &interfaceAddress) {
    if (!validPort(port)) {
        errno = EINVAL;
        return -1;
    }
    // inet_addr on purpose: an interface is given as a dotted address, and
    // anything else becomes 255.255.255.255, which bind refuses.
    in_addr_t address = interfaceAddress.empty() ? htonl(INADDR_ANY) : ::inet_addr(interfaceAddress.c_str());
    // Some network stacks accept a bind to the broadcast address; make the
    // refusal the same everywhere.
    if (address == INADDR_NONE && interfaceAddress != "255.255.255.255") {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    sockaddr_in sa = ipv4Address(address, port);
    return ::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
}

int bindTCP(tSOCKET s, const endpoint &where) { return bindTCP(s, where.m_port, where.m_address); }

int bindTCPTHROW(tSOCKET s, int port, const std::string &interfaceAddress) {
    int rc = bindTCP(s, port, interfaceAddress);
    if (rc == -1)
        throw std::runtime_error("Could not bind to " + interfaceAddress + ":" + portText(port) + " because " +
                                 lastErrorMessage());
    return rc;
}

int bindTCPTHROW(tSOCKET s, const endpoint &where) {
    int rc = bindTCP(s, where);
    if (rc == -1)
        throw std::runtime_error("Could not bind to " + where.toString() + " because " + lastErrorMessage());
    return rc;
}

// The backlog is passed on as it is; maxListenBacklog gives the largest useful value.
int listenTHROW(tSOCKET s, int backlog) {
    int rc = ::listen(s, backlog);
    if (rc == -1) throw std::runtime_error("Could not call listen() on socket because " + lastErrorMessage());
    return rc;
}

int maxListenBacklog() {
    int value = 0;
    std::ifstream in("/proc/sys/net/core/somaxconn");
    in >> value;
    // SOMAXCONN is the floor: it is returned when the file is missing, unreadable or names a
    // smaller limit. A smaller system limit needs no care here, because the kernel cuts the
    // backlog down by itself.
    return in && value > SOMAXCONN ? value : SOMAXCONN;
}

tSOCKET acceptTCP(tSOCKET listener, std::string &peerAddress, int &peerPort) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    socklen_t len = sizeof(sa);
    tSOCKET s = ::accept(listener, reinterpret_cast<sockaddr *>(&sa), &len);
    // The caller's address and port are written only after a successful accept; on -1 they keep
    // their old values.
    if (s == -1) return -1;
    peerAddress = dottedText(sa.sin_addr);
    peerPort = ntohs(sa.sin_port);
    return s;
}

tSOCKET acceptTCP(tSOCKET listener, endpoint &peer) { return acceptTCP(listener, peer.m_address, peer.m_port); }

tSOCKET acceptTCPTHROW(tSOCKET listener, std::string &peerAddress, int &peerPort, bool nonBlocking) {
    tSOCKET s = acceptTCP(listener, peerAddress, peerPort);
    if (s != -1) return s;
    // Saved at once, because building the message texts below may change errno.
    int err = lastSocketError();
    if (!nonBlocking) throw std::runtime_error(errMsg(err));
    // Nothing is waiting, or the connection was lost before it was picked up. The listener itself
    // is still good, so a non-blocking caller gets -1 and can try again later. With nonBlocking
    // false, each of these codes has already thrown.
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == EPROTO || err == ECONNABORTED) return -1;
    throw std::runtime_error("Could not call accept() on socket because " + errMsg(err));
}

tSOCKET acceptTCPTHROW(tSOCKET listener, endpoint &peer, bool nonBlocking) {
    return acceptTCPTHROW(listener, peer.m_address, peer.m_port, nonBlocking);
}

int connectTCP(tSOCKET s, const std::string &address, int port) {
    if (!validPort(port)) {
        errno = EINVAL;
        return -1;
    }
    // The address has to be dotted, as inet_addr looks up no names. A host name must go through
    // hostNameToAddress or a nameResolver first.
    sockaddr_in sa = ipv4Address(::inet_addr(address.c_str()), port);
    // On a non-blocking socket the usual result is -1 with EINPROGRESS, which means that the
    // connect has started; nonBlockConnectStatus then tells how it ended.
    return ::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
}

int connectTCP(tSOCKET s, const endpoint &where) { return connectTCP(s, where.m_address, where.m_port); }

int connectTCPTHROW(tSOCKET s, const std::string &address, int port) {
    int rc = connectTCP(s, address, port);
    // Throws on each -1, EINPROGRESS included, so a socket already set to non-blocking belongs
    // with connectTCP instead.
    if (rc == -1)
        throw std::runtime_error("Could not connect to " + address + ":" + portText(port) + " because " +
                                 lastErrorMessage());
    return rc;
}

int connectTCPTHROW(tSOCKET s, const endpoint &where) {
    int rc = connectTCP(s, where);
    if (rc == -1)
        throw std::runtime_error("Could not connect to " + where.toString() + " because " + lastErrorMessage());
    return rc;
}

// Returns 1 while the connect is still running, 2 once it is established and 0 when it failed.
// errorText is written only in the last case.
int nonBlockConnectStatus(tSOCKET s, std::string &errorText) {
    // poll rather than select: select cannot take descriptors past
    // FD_SETSIZE, and a busy server has more than that.
    if (s < 0) {
        // poll would ignore a negative descriptor and report "still connecting" forever.
        errorText = errMsg(EBADF);
        return 0;
    }
    pollfd p;
    p.fd = s;
    p.events = POLLIN | POLLOUT | POLLPRI;
    p.revents = 0;
    // A timeout of 0 makes this a look at the present state, so it can be called on every turn of
    // a loop.
    int rc = ::poll(&p, 1, 0);
    if (rc == 0) return 1;
    if (rc < 0) {
        errorText = lastErrorMessage();
        return 0;
    }
    if (p.revents & POLLNVAL) {
        errorText = errMsg(EBADF);
        return 0;
    }
    // Tested before the writable case, so an exceptional condition counts as a failure even if the
    // socket also reports itself writable.
    if (p.revents & POLLPRI) {
        errorText = "Connect failure";
        return 0;
    }
    // A refused or reset connect shows as POLLERR/POLLHUP, which select
    // reports as readable and writable: the pending error tells the story.
    if (p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) {
        int pending = 0;
        socklen_t len = sizeof(pending);
        // Reading SO_ERROR also clears it. The reason has to be kept from this call, since a
        // second one could find 0 and take the socket for connected.
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &len) == -1) {
            errorText = lastErrorMessage();
            return 0;
        }
        if (pending == 0) return 2;
        errorText = errMsg(pending);
        return 0;
    }
    errorText = "Impossible connection failure";
    return 0;
}

int getPeerAddress(tSOCKET s, std::string &address, int &port) {
    // Cleared first, so a failure leaves an empty address and port 0. getSockAddress differs: it
    // leaves the caller's values alone when it fails.
    address.clear();
    port = 0;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    socklen_t len = sizeof(sa);
    int rc = ::getpeername(s, reinterpret_cast<sockaddr *>(&sa), &len);
    if (rc == 0) {
        address = dottedText(sa.sin_addr);
        port = ntohs(sa.sin_port);
    }
    return rc;
}

int getPeerAddress(tSOCKET s, endpoint &peer) { return getPeerAddress(s, peer.m_address, peer.m_port); }

int getPeerAddressTHROW(tSOCKET s, std::string &address, int &port) {
    int rc = getPeerAddress(s, address, port);
    // getpeername fails with ENOTCONN on a socket that has no peer, so this throws for one that is
    // not connected yet.
    if (rc == -1) throw std::runtime_error(lastErrorMessage());
    return rc;
}

int getPeerAddressTHROW(tSOCKET s, endpoint &peer) { return getPeerAddressTHROW(s, peer.m_address, peer.m_port); }

// After a bind to port 0 this is the way to learn which port the system picked.
int getSockAddress(tSOCKET s, std::string &address, int &port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    socklen_t len = sizeof(sa);
    int rc = ::getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
    if (rc == 0) {
        address = dottedText(sa.sin_addr);
        port = ntohs(sa.sin_port);
    }
    return rc;
}

int getSockAddress(tSOCKET s, endpoint &local) { return getSockAddress(s, local.m_address, local.m_port); }

int getSockAddressTHROW(tSOCKET s, std::string &address, int &port) {
    int rc = getSockAddress(s, address, port);
    if (rc == -1) throw std::runtime_error(lastErrorMessage());
    return rc;
}

int getSockAddressTHROW(tSOCKET s, endpoint &local) { return getSockAddressTHROW(s, local.m_address, local.m_port); }

// Returns 0 or a getaddrinfo code, which is not an errno value; resolverMessage turns it into
// text. The calling thread blocks until the resolver is done, unlike with nameResolver.
int hostNameToAddress(std::string &address, const std::string &hostName, int port) {
    address.clear();
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // Restricts the answers to IPv4, the only family that the sockets here are made for.
    hints.ai_family = AF_INET;
    std::string service = portText(port);
    addrinfo *result = nullptr;
    // Port 0 asks for no service at all. Any other port goes along with the query but does not
    // come back, as only the address is copied out.
    int rc = ::getaddrinfo(hostName.c_str(), port == 0 ? nullptr : service.c_str(), &hints, &result);
    if (rc != 0) return rc;
    for (addrinfo *ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr) {
            address = dottedText(reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr);
            // The first IPv4 entry wins; further addresses of the host are not tried.
            break;
        }
    }
    ::freeaddrinfo(result);
    return 0;
}

std::string hostNameToAddress(const std::string &hostName, int port) {
    std::string address;
    // The code is dropped, so an empty result is the only sign of failure. hostNameToAddressTHROW
    // gives the reason.
    hostNameToAddress(address, hostName, port);
    return address;
}

std::string hostNameToAddressTHROW(const std::string &hostName, int port) {
    std::string address;
    int rc = hostNameToAddress(address, hostName, port);
    if (rc != 0) throw std::runtime_error(resolverMessage(rc));
    return address;
}

int addressToHostName(const std::string &address, int port, std::string &hostName) {
    std::string service = portText(port);
    addrinfo *result = nullptr;
    int rc = ::getaddrinfo(address.c_str(), service.c_str(), nullptr, &result);
    if (rc != 0) return rc;
    if (!result) return EAI_NONAME;
    char host[1025];
    std::memset(host, 0, sizeof(host));
    // Without flags, getnameinfo falls back to the numeric address when no name is known. A result
    // of 0 therefore does not prove that the address has a name.
    rc = ::getnameinfo(result->ai_addr, result->ai_addrlen, host, sizeof(host), nullptr, 0, 0);
    // Only a successful look-up replaces the caller's text, which usually
    // holds the address as a fallback.
    if (rc == 0) hostName = host;
    ::freeaddrinfo(result);
    return rc;
}

int addressToHostName(const endpoint &where, std::string &hostName) {
    return addressToHostName(where.m_address, where.m_port, hostName);
}

int addressToHostNameTHROW(const std::string &address, int port, std::string &hostName) {
    int rc = addressToHostName(address, port, hostName);
    // The code goes through resolverMessage, since errMsg would read it as an errno value and name
    // the wrong error.
    if (rc != 0) throw std::runtime_error(resolverMessage(rc));
    return rc;
}

int addressToHostNameTHROW(const endpoint &where, std::string &hostName) {
    return addressToHostNameTHROW(where.m_address, where.m_port, hostName);
}

// Sends from buffer.sent onwards and returns true once all is out, at once for an empty buffer.
// False means that the socket takes no more for now: call again with the same buffer when it is
// writable. After an exception the connection should be given up, as part of the data may already
// be out.
bool sendBufferTHROW(tSOCKET s, sendBuffer &buffer) {
    while (buffer.sent < buffer.data.size()) {
        // MSG_NOSIGNAL: a peer that has gone must give an error, not SIGPIPE.
        ssize_t rc = ::send(s, buffer.data.data() + buffer.sent, buffer.data.size() - buffer.sent, MSG_NOSIGNAL);
        if (rc < 0) {
            int err = lastSocketError();
            if (err == EAGAIN || err == EWOULDBLOCK) return false;
            throw std::runtime_error("Socket error " + std::to_string(err));
        }
        // Nothing was accepted although bytes were offered; going on would repeat the same call
        // without progress.
        if (rc == 0) throw std::runtime_error("Connection closed by peer");
        // send may take only a part: if 600 of 1000 bytes go out, the next round or the next call
        // starts at byte 600 with 400 left.
        buffer.sent += static_cast<size_t>(rc);
    }
    return buffer.sent == buffer.data.size();
}

} // namespace socketOps
