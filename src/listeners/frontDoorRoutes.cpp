#include "listeners/frontDoorRoutes.h"

#include <atomic>

#include "listeners/protocol_corvane1Client.h"
#include "listeners/protocol_corvane2Client.h"
#include "listeners/publicPages.h"

namespace frontDoorRoutes {

namespace {

std::atomic<adminHandlerMaker> gAdminHandlerMaker{nullptr};

} // namespace

runnable *newIcyListener(socketOps::tSOCKET s, const client &who, const httpRequestInfo &request)
{
    return new protocol_corvane1Client(s, who.m_host, who.m_address, who.m_port, request);
}

runnable *newQuaveraListener(socketOps::tSOCKET s, const client &who, const httpRequestInfo &request)
{
    // Listeners that come through the front door get the 2.1 form.
    return new protocol_corvane2Client(s, who.m_host, who.m_address, who.m_port, request, false);
}

runnable *newAdminHandler(socketOps::tSOCKET s, const client &who, const httpRequestInfo &request)
{
    const adminHandlerMaker maker = gAdminHandlerMaker.load();
    return maker ? maker(s, who, request) : nullptr;
}

void installAdminHandler(adminHandlerMaker maker) { gAdminHandlerMaker.store(maker); }

bool publicPageAnswer(const pageRequest &request, uniString::utf8 &answer)
{
    answer = publicPages::answer(request);
    return !answer.empty();
}

} // namespace frontDoorRoutes
