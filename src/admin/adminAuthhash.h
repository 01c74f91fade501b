#pragma once
// Directory authhash management of the admin interface: the register page
// (mode=register), the form posts that queue a create or update request
// (mode=createauthhash and mode=updateauthhash, POST only) and the poll
// that the page's script sends until the directory has answered
// (mode=processing). No browser request ever waits for the directory: the
// requests run in the yp2 client under a temporary id, and the poll turns
// the stored answer into a status code the script understands, writing a
// new authhash into the configuration file and the running configuration.
//
// Each operation runs on the network thread of its admin request and
// returns what the handler must do; nothing here touches the socket. The
// services called lock themselves (yp2 result table, configuration, stream
// registry); every stream reference taken is given back before returning.
// Only a login with the server's own admin password may use any of this:
// it writes the configuration file and changes the directory credential.
// The authhash itself is never logged.

#include <cstddef>

#include "core/streamDetails.h"
#include "directory/webClient.h"
#include "listeners/httpRequestInfo.h"
#include "runtime/uniString.h"

class xmlNode;

// The directory's developer key, sent with every authhash request.
#ifndef VN_YP_DEVELOPER_KEY
#define VN_YP_DEVELOPER_KEY "Qm7tRw2ZpLx9Kd4B"
#endif

namespace adminAuthhash {

// What the admin handler does with one request.
struct reply {
    enum action_t {
        SEND,   // send m_text, then close
        CLOSE,  // close without any reply
        REFUSE  // answer with the handler's 401 reply
    };
    action_t m_action = SEND;
    uniString::utf8 m_text;
};

// Register page kinds.
const int kCreate = 0;
const int kUpdate = 1;
const int kRemove = 2;

// Picks the operation for mode "register", "processing", "createauthhash"
// or "updateauthhash" (the handler has already checked that the last two
// came as POST). globalAdmin: the login used the server's admin password.
reply handle(const uniString::utf8 &mode, const httpRequestInfo &request, int sid, bool globalAdmin);

// mode=register: the page for a stream with a connected source (create when
// it has no authhash, update or remove when it has one), else a redirect to
// "/admin.cgi".
reply registerRequest(const httpRequestInfo &request, int sid, bool globalAdmin);
// Queues the check (update) or remove request and returns the page.
uniString::utf8 mode_register(size_t sid, int kind, const streamDetails &details);
// The whole page response; tempId is the id of the page's first request,
// secondTempId the one the update form is posted under.
uniString::utf8 registerPage(size_t sid, int kind, const streamDetails &details, const uniString::utf8 &tempId,
                             const uniString::utf8 &secondTempId, const uniString::utf8 &ypAddr, int ypPort);

// mode=createauthhash / updateauthhash: queues the directory request with
// the posted fields; the connection is closed without a reply.
reply formPost(const httpRequestInfo &request, int sid, bool globalAdmin);
// The posted form body as a parameter map: pieces split at "&", each at its
// first "=", names and values percent-decoded; a later name wins.
webClient::textMap parseFormBody(const uniString::utf8 &body);

// mode=processing: the state of request `tempid` as a status code. Throws
// when the directory's answer is not well-formed XML.
reply processingPoll(const httpRequestInfo &request, int sid, bool globalAdmin);
// The update form rows (the body of a 668 reply) filled from the answer to
// a check request.
uniString::utf8 updateFormRows(const xmlNode *answer);

// A new temporary id: 8 pseudo-random decimal digits.
uniString::utf8 newTempId();

} // namespace adminAuthhash
