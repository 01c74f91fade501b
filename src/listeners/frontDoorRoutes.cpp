/*
 * Builds the handler that takes over a connection, or fetches the text of a public page, so that
 * the caller needs no knowledge of the concrete classes. The administration handler comes from a
 * function pointer that installAdminHandler must have stored first.
 */
#include "listeners/frontDoorRoutes.h"

#include <atomic>

#include "listeners/protocol_corvane1Client.h"
#include "listeners/protocol_corvane2Client.h"
#include "listeners/publicPages.h"

namespace frontDoorRoutes {

namespace {

std::atomic<adminHandlerMaker> gAdminHandlerMaker{nullptr};

} // namespace

runnable *newIcyListener(connection &&conn, const httpRequestInfo &request)
{
    return new protocol_corvane1Client(std::move(conn), request);
}

runnable *newQuaveraListener(connection &&conn, const httpRequestInfo &request)
{
    // Listeners that come through the front door get the 2.1 form.
    return new protocol_corvane2Client(std::move(conn), request, false);
}

runnable *newAdminHandler(connection &&conn, const httpRequestInfo &request)
{
    const adminHandlerMaker maker = gAdminHandlerMaker.load();
    // Without a maker conn is not moved from, so the caller can still use it.
    return maker ? maker(std::move(conn), request) : nullptr;
}

void installAdminHandler(adminHandlerMaker maker) { gAdminHandlerMaker.store(maker); }

bool publicPageAnswer(const pageRequest &request, uniString::utf8 &answer)
{
    answer = publicPages::answer(request);
    return !answer.empty();
}

} // namespace frontDoorRoutes
