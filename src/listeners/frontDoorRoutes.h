#pragma once
// The handlers and pages the HTTP front door passes a request on to, kept
// apart from the front door so that each can be joined in where it is
// built: the ICY and Quavera listeners, the administration handler and the
// public pages.
//
// Called on the front door's network thread. A handler made here owns the
// connection from its construction on; a null result leaves it with the
// caller.

#include "core/connection.h"
#include "core/runnable.h"
#include "listeners/frontDoorRules.h"
#include "listeners/httpRequestInfo.h"
#include "runtime/uniString.h"

namespace frontDoorRoutes {

// Each takes over the connection. A null result (a handler that is not part
// of the program) leaves it with the caller.
runnable *newIcyListener(connection &&conn, const httpRequestInfo &request);
runnable *newQuaveraListener(connection &&conn, const httpRequestInfo &request);
runnable *newAdminHandler(connection &&conn, const httpRequestInfo &request);

// The administration handler builds on the listeners' pages, so it is made
// in the layer above them: the program installs its maker at start-up
// (server/programAssembly.cpp), by the main thread before any network
// thread starts. Until then newAdminHandler gives null.
typedef runnable *(*adminHandlerMaker)(connection &&conn, const httpRequestInfo &request);
void installAdminHandler(adminHandlerMaker maker);

// What a public page is built from.
struct pageRequest {
    frontDoorRules::page m_page = frontDoorRules::page::index;
    int m_streamId = 1;
    uniString::utf8 m_streamPath; // for the stats document and the playlists
    uniString::utf8 m_host;       // "host" header without its port, for the playlists
};

// The whole answer to send, or false when that page is not part of the
// program.
bool publicPageAnswer(const pageRequest &request, uniString::utf8 &answer);

} // namespace frontDoorRoutes
