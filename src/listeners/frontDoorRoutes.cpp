#include "listeners/frontDoorRoutes.h"

#include "listeners/protocol_corvane1Client.h"

namespace frontDoorRoutes {

runnable *newIcyListener(socketOps::tSOCKET s, const client &who, const httpRequestInfo &request)
{
    return new protocol_corvane1Client(s, who.m_host, who.m_address, who.m_port, request);
}

// The handlers below live in their own classes; until one is part of the
// program its request is not served.

runnable *newQuaveraListener(socketOps::tSOCKET, const client &, const httpRequestInfo &) { return nullptr; }

runnable *newAdminHandler(socketOps::tSOCKET, const client &, const httpRequestInfo &) { return nullptr; }

bool publicPageAnswer(const pageRequest &, uniString::utf8 &) { return false; }

} // namespace frontDoorRoutes
