#pragma once
// The server a client connection talks to: the name the caller gave (which
// request URLs must match), the dotted IPv4 address to connect to, and the
// port. A plain record copied by value.

#include <string>

class httpClient_hostAddress {
public:
    httpClient_hostAddress() = default;
    httpClient_hostAddress(const std::string &hostName, const std::string &address, int port)
        : m_hostName(hostName), m_address(address), m_port(port) {}

    std::string m_hostName;
    std::string m_address;
    int m_port = 0;
};

// A text holding a "." and starting with a digit is taken as the address
// as it stands; any other name is resolved. Throws std::runtime_error
// "Could not resolve address for " + name when that fails.
httpClient_hostAddress httpClient_resolveAddress(const std::string &hostName, int port);
