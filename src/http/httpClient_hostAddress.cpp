#include "http/httpClient_hostAddress.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <stdexcept>
#include <vector>

namespace {

// The resolver asks for more room with ERANGE; past this it is not a name
// worth following.
const size_t maxResolverBuffer = 1 << 20;

bool looksDotted(const std::string &text)
{
    return !text.empty() && text[0] >= '0' && text[0] <= '9' && text.find('.') != std::string::npos;
}

} // namespace

httpClient_hostAddress httpClient_resolveAddress(const std::string &hostName, int port)
{
    httpClient_hostAddress record(hostName, "", port);
    if (looksDotted(hostName)) {
        record.m_address = hostName;
        return record;
    }

    std::vector<char> buffer(1024);
    hostent entry{};
    hostent *result = nullptr;
    int resolverError = 0;
    int rc = 0;
    while ((rc = gethostbyname_r(hostName.c_str(), &entry, buffer.data(), buffer.size(), &result,
                                 &resolverError)) == ERANGE &&
           buffer.size() < maxResolverBuffer) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || !result || result->h_addrtype != AF_INET || !result->h_addr_list || !result->h_addr_list[0]) {
        throw std::runtime_error("Could not resolve address for " + hostName);
    }
    char dotted[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, result->h_addr_list[0], dotted, sizeof(dotted))) {
        throw std::runtime_error("Could not resolve address for " + hostName);
    }
    record.m_address = dotted;
    return record;
}
