#pragma once
// The one place that talks to the BSD socket interface (IPv4 TCP only).
//
// Most operations come twice: the plain form returns the system call's
// result (-1 on failure, the reason left in errno) and never throws; the
// form ending in THROW turns a failure into std::runtime_error with a fixed
// text followed by " because " and the system's text.
//
// Every function is reentrant and may be called from any thread on
// descriptors that thread owns. Nothing here owns a descriptor: whoever
// created or accepted it closes it, usually with closeAndResetSocket in its
// destructor. Nothing here logs; the callers do.

#include <cstddef>
#include <string>
#include <vector>

namespace socketOps {

// A socket descriptor; -1 means none.
typedef int tSOCKET;

// Dotted IPv4 address (empty means every interface when binding) and a
// port in host byte order.
class endpoint {
public:
    endpoint() = default;
    endpoint(const std::string &address, int port) : m_address(address), m_port(port) {}

    // address + ":" + port in decimal
    std::string toString() const;

    bool operator==(const endpoint &other) const {
        return m_address == other.m_address && m_port == other.m_port;
    }
    bool operator!=(const endpoint &other) const { return !(*this == other); }

    std::string m_address;
    int m_port = 0;
};

// Bytes waiting to go out; `sent` counts the leading bytes already gone.
struct sendBuffer {
    std::vector<unsigned char> data;
    size_t sent = 0;
};

// Errors
int lastSocketError();
std::string errMsg(int errorNumber);
std::string lastErrorMessage();

// Sockets and options
tSOCKET createTCPSocket();
tSOCKET createTCPSocketTHROW();
int setNonblock(tSOCKET s, bool nonBlocking);
int setNonblockTHROW(tSOCKET s, bool nonBlocking);
void closeTCPSocket(tSOCKET s);
void closeAndResetSocket(tSOCKET &s);

// Binding and listening. An empty interface text binds to every address.
int bindTCP(tSOCKET s, int port, const std::string &interfaceAddress);
int bindTCP(tSOCKET s, const endpoint &where);
int bindTCPTHROW(tSOCKET s, int port, const std::string &interfaceAddress);
int bindTCPTHROW(tSOCKET s, const endpoint &where);
int listenTHROW(tSOCKET s, int backlog);
// The deepest accept queue the system allows (net.core.somaxconn, at least
// SOMAXCONN): a station's players all reconnect at once when its source
// comes back, and a short queue drops their handshakes.
int maxListenBacklog();

// Accepting. With nonBlocking true, "nothing to accept right now" (EINTR,
// EAGAIN, EPROTO, ECONNABORTED) returns -1 instead of throwing.
tSOCKET acceptTCP(tSOCKET listener, std::string &peerAddress, int &peerPort);
tSOCKET acceptTCP(tSOCKET listener, endpoint &peer);
tSOCKET acceptTCPTHROW(tSOCKET listener, std::string &peerAddress, int &peerPort, bool nonBlocking);
tSOCKET acceptTCPTHROW(tSOCKET listener, endpoint &peer, bool nonBlocking);

// Connecting to a dotted address (no name resolution).
int connectTCP(tSOCKET s, const std::string &address, int port);
int connectTCP(tSOCKET s, const endpoint &where);
int connectTCPTHROW(tSOCKET s, const std::string &address, int port);
int connectTCPTHROW(tSOCKET s, const endpoint &where);

// Looks at a non-blocking connect without waiting: 1 still connecting,
// 2 connected, 0 failed (errorText then says why).
int nonBlockConnectStatus(tSOCKET s, std::string &errorText);

// Peer and local addresses
int getPeerAddress(tSOCKET s, std::string &address, int &port);
int getPeerAddress(tSOCKET s, endpoint &peer);
int getPeerAddressTHROW(tSOCKET s, std::string &address, int &port);
int getPeerAddressTHROW(tSOCKET s, endpoint &peer);
int getSockAddress(tSOCKET s, std::string &address, int &port);
int getSockAddress(tSOCKET s, endpoint &local);
int getSockAddressTHROW(tSOCKET s, std::string &address, int &port);
int getSockAddressTHROW(tSOCKET s, endpoint &local);

// Name resolution (IPv4). The int forms return 0 or the resolver's code.
// These wait for the system resolver: for start-up only. Network threads
// look names up with nameResolver, which never waits.
int hostNameToAddress(std::string &address, const std::string &hostName, int port);
std::string hostNameToAddress(const std::string &hostName, int port);
std::string hostNameToAddressTHROW(const std::string &hostName, int port);
int addressToHostName(const std::string &address, int port, std::string &hostName);
int addressToHostName(const endpoint &where, std::string &hostName);
int addressToHostNameTHROW(const std::string &address, int port, std::string &hostName);
int addressToHostNameTHROW(const endpoint &where, std::string &hostName);

// Sends what is left of the buffer: true when all of it is gone, false
// when the socket would block (call again once it is writable).
bool sendBufferTHROW(tSOCKET s, sendBuffer &buffer);

} // namespace socketOps
