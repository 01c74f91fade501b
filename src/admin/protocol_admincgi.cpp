/*
 * Carries one administration request from login to reply. timeSlice runs whichever state m_state
 * points at: the first one reads the parameters and headers, checks the login and passes on to
 * dispatch, which picks the action by mode. Replies built here go through sendBuffer, which queues
 * the text and lets state_Send drain it before state_Close ends the run. There are two levels of
 * login: authenticate admits a request at all, and isGlobalAdmin tells whether it may reach past
 * one stream. The credential maps and the pace of refused logins are shared between threads, each
 * under its own lock.
 */
#include "admin/protocol_admincgi.h"

#include "admin/adminAuthhash.h"
#include "admin/adminPages.h"
#include "config/config.h"
#include "core/connectionIO.h"
#include "runtime/serverClock.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "core/stats.h"
#include "runtime/base64.h"
#include "runtime/linePace.h"
#include "runtime/mutex.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"

namespace {

const char kInvalidResourceBody[] =
    "<html><head><title>Corvane Server</title></head><body><h3>Invalid resource</h3>\n</body></html>";
const char kUnauthorizedBody[] = "<html><head>Unauthorized<title>Corvane Administrator</title></head></html>";

// What the credential maps hold for an empty password: it must never let
// anybody in, so it reads as no credential at all.
const uniString::utf8 &emptyPasswordCredential()
{
    // Built on the first call and shared afterwards; the language makes the initialisation of a
    // local static safe across threads. It has the encoded form of the map entries, so the two can
    // be compared directly.
    static const uniString::utf8 credential = base64::encode(uniString::utf8("admin:"));
    return credential;
}

enum credentialKind { kSourceCredential, kAdminCredential };

// A copy of one credential; a lookup never adds an entry.
uniString::utf8 credentialOf(credentialKind kind, size_t id)
{
    // Held until the return value has been made, because the reference and the iterator below
    // point into the shared map.
    stackLock guard(gCredentialsLock);
    const std::map<size_t, uniString::utf8> &credentials =
        kind == kAdminCredential ? gAdminPasswordCredentials : gPasswordCredentials;
    const auto it = credentials.find(id);
    // An unknown id and an empty password both come back as an empty string, which matches()
    // refuses.
    if (it == credentials.end() || it->second == emptyPasswordCredential()) return uniString::utf8();
    return it->second;
}

// An empty secret means that nothing is configured, so it matches nothing, not even an empty
// offer.
bool matches(const uniString::utf8 &secret, const uniString::utf8 &offered)
{
    return !secret.empty() && safeText::sameSecret(secret, offered);
}

// A password guesser can try thousands a second: the log gets a few lines
// a second of them, each saying how many were left out since the last. One
// pace for every network thread, under its own lock.
Zorvek_namespace::mutex gRefusedLoginsLock;
linePace gRefusedLogins GUARDED_BY(gRefusedLoginsLock);

bool refusedLoginMayBeLogged(uniString::utf8 &note)
{
    stackLock guard(gRefusedLoginsLock);
    // The pace counts in whole seconds: 2999 ms is still second 2.
    return gRefusedLogins.take(serverClock::steadyMs() / 1000, note);
}

} // namespace

bool protocol_admincgi::parseKickId(const uniString::utf8 &text, uintptr_t &id)
{
    size_t i = 0;
    // The prefix is optional and does not change the base: both 0x10 and 10 are read as 16.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
    id = 0;
    size_t digits = 0;
    for (; i < text.size(); ++i) {
        const unsigned char c = text[i];
        unsigned int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            break;
        // Checked before the shift, which would otherwise push the top digit out without notice
        // and name a different listener. With 64-bit ids sixteen significant digits fit and a
        // seventeenth is refused.
        if (id > (UINTPTR_MAX >> 4)) return false;
        id = (id << 4) | value;
        ++digits;
    }
    // Reading stops at the first other character, so 1fzz gives 31. The count tells a real 0 from
    // text without digits, such as an empty string or a bare 0x. After a false return the id may
    // hold a partial value and must not be used.
    return digits > 0;
}

protocol_admincgi::protocol_admincgi(connection &&conn, const httpRequestInfo &request)
    : m_conn(std::move(conn)), m_request(request), m_state(&protocol_admincgi::state_DetermineAction),
      m_nextState(nullptr)
{
    // Asks m_conn and not conn, which has been moved from by now.
    m_conn.setLogPrefix(dstLogString(m_conn.host().text(), m_conn.port()));
    m_conn.touch();
}

protocol_admincgi::~protocol_admincgi()
{
    // Null unless a log file was opened, and fclose must not be given a null pointer.
    if (m_logFile) ::fclose(m_logFile);
}

runnable::timeSliceResult protocol_admincgi::timeSlice() { return (this->*m_state)(); }

uniString::utf8 protocol_admincgi::redirectResponse(const uniString::utf8 &url)
{
    // No Content-Length is given, so the body ends where the connection closes. A caller has to
    // send this as the last thing on the connection, as sendMessageAndClose does.
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:" + url +
           "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + url +
           "\">HERE</a> for redirect.</body></html>";
}

// A missing parameter and an empty one look the same to the caller.
uniString::utf8 protocol_admincgi::param(const char *name) const
{
    return stringUtil::mapGet(m_request.m_queryParams, name, "");
}

int protocol_admincgi::intParam(const char *name, int defaultValue) const
{
    return stringUtil::mapGetInt(m_request.m_queryParams, name, defaultValue);
}

// ---- states

runnable::timeSliceResult protocol_admincgi::state_DetermineAction()
{
    m_conn.touch();
    const stringUtil::textMap &headers = m_request.m_headers;

    const uniString::utf8 pass = param("pass");
    uniString::utf8 auth;
    const std::vector<uniString::utf8> authPieces =
        stringUtil::tokenize(stringUtil::mapGet(headers, "authorization", ""), ' ');
    // The header holds a scheme word and the credential with a space between them; the second
    // piece is kept, still encoded. With fewer than two pieces auth stays empty and counts as not
    // offered.
    if (authPieces.size() >= 2) auth = authPieces[1];

    std::string ref = stringUtil::mapGet(headers, "referer", std::string());
    const size_t refAt = ref.rfind("admin.cgi");
    if (refAt != std::string::npos) ref = ref.substr(refAt);

    const uniString::utf8 mode = param("mode");
    const int sid = intParam("sid", 0);
    const int s = sid == 0 ? 1 : sid;

    bool relaxed = (ref == "admin.cgi" || ref == "admin.cgi?sid=0") && (mode == "viewxml" || mode == "register");
    if (mode == "processing" || mode == "createauthhash" || mode == "updateauthhash")
        relaxed = ref.find("admin.cgi?sid=" + stringUtil::tos(s) + "&mode=") != std::string::npos;

    const bool authenticated = authenticate(pass, auth, sid, relaxed);

    std::string localAddress;
    int localPort = 0;
    socketOps::getSockAddressTHROW(m_conn.fd(), localAddress, localPort);

    if (!authenticated) return unauthorized();
    // Whether the login is the server's own is worked out separately, since authenticate also
    // accepts a stream's passwords.
    return dispatch(mode, sid, isGlobalAdmin(pass, auth));
}

bool protocol_admincgi::isGlobalAdmin(const uniString::utf8 &pass, const uniString::utf8 &auth) const
{
    const uniString::utf8 global = credentialOf(kAdminCredential, 0);
    // A pass parameter decides alone, as in authenticate: when it is wrong, a correct Basic header
    // beside it does not help.
    if (!pass.empty()) return matches(gOptions.adminPassword(), pass) || matches(global, pass);
    return matches(global, auth);
}

bool protocol_admincgi::authenticate(const uniString::utf8 &pass, const uniString::utf8 &auth, int sid,
                                     bool relaxed) const
{
    // A request without a stream is checked against the passwords of stream 1.
    const int s = sid == 0 ? 1 : sid;
    // A negative id names no stream: only the global credentials can count.
    const size_t id = s > 0 ? static_cast<size_t>(s) : 0;

    uniString::utf8 admin = id ? gOptions.streamAdminPassword(id) : uniString::utf8();
    // An empty stream password has two meanings. If the stream does not set one, the server's
    // password takes its place; if it is set but empty, it stays empty and matches nothing. The
    // source password below follows the same rule.
    if (admin.empty() && !(id && gOptions.streamAdminPasswordIsSet(id))) admin = gOptions.adminPassword();

    if (!pass.empty()) {
        uniString::utf8 source = id ? gOptions.streamPassword(id) : uniString::utf8();
        if (source.empty() && !(id && gOptions.streamPasswordIsSet(id))) source = gOptions.password();
        // Every comparison runs, so the time does not tell which one held.
        bool ok = matches(source, pass);
        ok |= matches(admin, pass);
        ok |= matches(credentialOf(kSourceCredential, 0), pass);
        ok |= matches(credentialOf(kAdminCredential, 0), pass);
        // A request without a stream is the server's own: its admin password
        // counts whatever stream 1 has, as it does over Basic.
        ok |= matches(gOptions.adminPassword(), pass) && sid == 0;
        return ok;
    }

    // From here on only Basic is left, and nothing was offered.
    if (auth.empty()) return false;
    if (id && matches(credentialOf(kAdminCredential, id), auth)) return true;
    if ((sid == 0 || relaxed) && matches(credentialOf(kAdminCredential, 0), auth)) return true;
    // Encodes the password found above and compares it with the header, which also covers a stream
    // that has no entry in the credential map. The empty check is needed here because the encoded
    // form of an empty password is not itself empty, so matches() would not stop it.
    return !admin.empty() && safeText::sameSecret(base64::encode(uniString::utf8("admin:") + admin), auth);
}

// Expects a request that has passed authenticate. The tests run from top to bottom and the first
// one that fits answers. A mode that is unknown, or that lacks the value its test asks for, falls
// through to the status pages at the end.
runnable::timeSliceResult protocol_admincgi::dispatch(const uniString::utf8 &mode, int sid, bool globalAdmin)
{
    const int s = sid == 0 ? 1 : sid;
    const bool streamRequest = sid > 0;
    // Sid 0 gives n = 1 but streamRequest false, and sid -3 gives n = 0. So n alone does not show
    // that a stream was named; the actions on a stream test streamRequest first.
    const size_t n = static_cast<size_t>(s > 0 ? s : 0);
    // Several modes carry their argument in a parameter of the same name: mode=kickdst with
    // kickdst=1f gives 1f.
    const uniString::utf8 value = mode.empty() ? uniString::utf8() : param(mode.toStdString().c_str());
    const uniString::utf8 home = redirectResponse("/index.html");
    // True when all the named parameters have a value; an empty one counts as missing.
    const auto present = [this](std::initializer_list<const char *> names) {
        for (const char *name : names)
            if (param(name).empty()) return false;
        return true;
    };
    const auto dottedAddress = [this]() {
        return param("ip1") + "." + param("ip2") + "." + param("ip3") + "." + param("ip4");
    };
    // What reaches past one stream (the configuration, the logs, the view of
    // all streams, and the ban and reserved lists of a stream without list
    // files of its own, which every stream shares) is for the server's own
    // administrator: operators hand a stream's passwords to that station's
    // people, and those stop at its edge. The authhash pages make the same
    // test themselves.
    const bool sharedBans = !streamRequest || ownBanList(n) == 0;
    // Kept apart from sharedBans because a new ban may go to another list than the one viewed and
    // removed from, and the right has to be tested against the list that will change.
    const bool sharedBansForAdding = !streamRequest || banListForAdding(n) == 0;
    const bool sharedReserved = !streamRequest || ownRipList(n) == 0;

    if (mode == "updinfo") {
        // States take no arguments, so the stream id travels to the title state in this member.
        m_titleStreamId = s;
        m_state = &protocol_admincgi::state_UpdateTitle;
        return timeSliceResult::runAgain();
    }
    if (mode == "kicksrc") return streamRequest ? mode_kicksrc(n) : sendMessageAndClose(home);
    if (mode == "kickdst" && !value.empty()) {
        if (!streamRequest) return sendMessageAndClose(home);
        uintptr_t clientId = 0;
        // An id that cannot be read kicks nobody and leads back to the stream's page.
        if (!parseKickId(value, clientId))
            return sendMessageAndClose(redirectResponse("/admin.cgi?sid=" + stringUtil::tos(n)));
        return mode_kickdst(n, clientId);
    }
    if (mode == "viewban") {
        if (sharedBans && !globalAdmin) return unauthorized();
        return streamRequest ? mode_viewban(n) : sendMessageAndClose(home);
    }
    if (mode == "bandst" && !value.empty()) {
        // The right is tested before the parameters in the list actions, so a refused login learns
        // nothing about what the request lacked.
        if (sharedBansForAdding && !globalAdmin) return unauthorized();
        if (!streamRequest) return sendMessageAndClose(home);
        // The mask may be left out here and is then 255, whereas banip insists on one.
        return mode_bandst(n, value, intParam("banmsk", 255));
    }
    if (mode == "banip") {
        if (sharedBansForAdding && !globalAdmin) return unauthorized();
        if (!present({"ip1", "ip2", "ip3", "ip4", "banmsk"})) return invalidResource();
        if (!streamRequest) return sendMessageAndClose(home);
        return mode_bandst(n, dottedAddress(), stringUtil::atoi(param("banmsk")));
    }
    if (mode == "unbandst") {
        if (sharedBans && !globalAdmin) return unauthorized();
        // The address comes from bandst and not from value, which would look for a parameter
        // called unbandst.
        if (!present({"bandst", "banmsk"})) return invalidResource();
        if (!streamRequest) return sendMessageAndClose(home);
        return mode_unbandst(n, param("bandst"), stringUtil::atoi(param("banmsk")));
    }
    if (mode == "viewrip") {
        if (sharedReserved && !globalAdmin) return unauthorized();
        return streamRequest ? mode_viewrip(n) : sendMessageAndClose(home);
    }
    if (mode == "ripip") {
        if (sharedReserved && !globalAdmin) return unauthorized();
        if (!present({"ip1", "ip2", "ip3", "ip4"})) return invalidResource();
        if (!streamRequest) return sendMessageAndClose(home);
        return mode_ripdst(n, dottedAddress());
    }
    if (mode == "unripdst") {
        if (sharedReserved && !globalAdmin) return unauthorized();
        if (!present({"ripdst"})) return invalidResource();
        if (!streamRequest) return sendMessageAndClose(home);
        return mode_unripdst(n, param("ripdst"));
    }
    if (mode == "ripdst" && !value.empty()) {
        if (sharedReserved && !globalAdmin) return unauthorized();
        return streamRequest ? mode_ripdst(n, value) : sendMessageAndClose(home);
    }
    if (mode == "resetxml") return streamRequest ? mode_resetxml(n) : sendMessageAndClose(home);
    if (mode == "viewxml") {
        const int page = intParam("page", 0);
        // Every stream's record, with its authhash and relay address: the
        // server's own view, which needs no stream.
        const bool configs = page == adminPages::kStreamConfigsPage;
        if (configs && !globalAdmin) return unauthorized();
        // The configurations page is the one view served without a stream, and only for sid 0; a
        // negative sid goes to the home page even there.
        if (!streamRequest && !(configs && sid == 0)) return sendMessageAndClose(home);
        return sendMessageAndClose(adminPages::mode_viewxml(n, page, intParam("iponly", 0)));
    }
    if (mode == "reload") return globalAdmin ? mode_reload(intParam("force", 0) != 0) : unauthorized();
    if (mode == "viewlog") {
        if (!globalAdmin) return unauthorized();
        if (sid < 0) return sendMessageAndClose(home);
        // Without a stream the server's administrator reads the server's
        // log, whatever the streams' own passwords are.
        return mode_viewlog(streamRequest ? n : 0, value == "tail");
    }
    if (mode == "art")
        return streamRequest ? sendMessageAndClose(adminPages::mode_art(n, value == "playing"))
                             : sendMessageAndClose(home);
    // Creating or updating an authhash counts only as a POST. The same mode sent with GET falls
    // through to the status pages.
    const bool authHashPost = (mode == "createauthhash" || mode == "updateauthhash") && m_request.m_method == "POST";
    if (mode == "processing" || authHashPost || mode == "register") {
        const adminAuthhash::reply r = adminAuthhash::handle(mode, m_request, sid, globalAdmin);
        if (r.m_action == adminAuthhash::reply::REFUSE) return unauthorized();
        // Ends the request with no reply queued.
        if (r.m_action == adminAuthhash::reply::CLOSE) return state_Close();
        return sendMessageAndClose(r.m_text);
    }
    if (mode == "rotate") return globalAdmin ? mode_rotate(param("files")) : unauthorized();
    if (mode == "startrelay") return streamRequest ? mode_startrelay(n) : sendMessageAndClose(home);

    const bool refresh = stringUtil::mapGetBool(m_request.m_queryParams, "refresh", false);
    // Reached when no mode above answered: a stream gets its status page, sid 0 the summary for
    // the server's administrator, and a negative sid the home page.
    if (sid > 0) return sendMessageAndClose(adminPages::mode_status(n, refresh));
    if (sid == 0) return globalAdmin ? sendMessageAndClose(adminPages::mode_summary(refresh)) : unauthorized();
    return sendMessageAndClose(home);
}

runnable::timeSliceResult protocol_admincgi::unauthorized()
{
    // A request without any credential is a browser's first visit, which
    // the 401 asks to log in; only an offered credential is a failed login.
    // Its form is named, never its text.
    const bool byPass = !param("pass").empty();
    const bool byHeader = !stringUtil::mapGet(m_request.m_headers, "authorization", "").empty();
    uniString::utf8 note;
    // The pace is asked last, so a first visit without a credential does not use up a log line.
    // When both forms were offered the log names pass, the one authenticate went by.
    if ((byPass || byHeader) && refusedLoginMayBeLogged(note))
        serverLog::warning("[ADMINCGI] Login refused from " + m_conn.address() + " (" + (byPass ? "pass=" : "Basic") +
                           ", sid=" + stringUtil::tos(intParam("sid", 0)) + ")" + note);
    return sendMessageAndClose(uniString::utf8(gProtocolResponses[kRespHttpUnauthorized].m_text) + kUnauthorizedBody);
}

runnable::timeSliceResult protocol_admincgi::invalidResource()
{
    return sendMessageAndClose(uniString::utf8(gProtocolResponses[kRespHttpOkHtml].m_text) + kInvalidResourceBody);
}

// Queues the text and sets the state to enter once it has all gone out. Nothing is written here:
// the first flush happens in state_Send when the socket is writable or the idle deadline has come.
runnable::timeSliceResult protocol_admincgi::sendBuffer(const uniString::utf8 &text, state_t next)
{
    m_conn.queue(text);
    m_state = &protocol_admincgi::state_Send;
    m_nextState = next;
    return m_conn.waitWritable(m_conn.idleDeadline(gOptions.autoDumpSourceTime()));
}

runnable::timeSliceResult protocol_admincgi::sendMessageAndClose(const uniString::utf8 &text)
{
    return sendBuffer(text, &protocol_admincgi::state_Close);
}

runnable::timeSliceResult protocol_admincgi::state_Send()
{
    const int limit = gOptions.autoDumpSourceTime();
    // Part of the reply is still queued. The idle check comes before the next wait, and the
    // deadline is worked out anew each time.
    if (!m_conn.flush()) {
        m_conn.checkIdle(limit, " Timeout waiting to send data");
        return m_conn.waitWritable(m_conn.idleDeadline(limit));
    }
    // Goes where sendBuffer was told to, which after sendMessageAndClose is state_Close.
    m_state = m_nextState;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult protocol_admincgi::state_Close()
{
    // Reports that there is nothing left to run; the connection and any open log file are released
    // with the object.
    return timeSliceResult::done();
}
