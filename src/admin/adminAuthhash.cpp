// The authhash requests of the admin interface: which request may open the
// register page, how a form post becomes a directory request, and how the
// poll turns the directory's stored answer into the script's status codes.

#include "admin/adminAuthhash.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "admin/protocol_admincgi.h"
#include "config/config.h"
#include "core/serverLog.h"
#include "core/streamData.h"
#include "directory/yp2.h"
#include "runtime/stringUtil.h"
#include "runtime/urlUtils.h"
#include "runtime/xmlEscape.h"
#include "runtime/xmlNode.h"

namespace adminAuthhash {

namespace {

typedef uniString::utf8 text;

reply send(const text &response)
{
    reply r;
    r.m_text = response;
    return r;
}

reply withAction(reply::action_t action)
{
    reply r;
    r.m_action = action;
    return r;
}

text param(const httpRequestInfo &request, const char *name)
{
    return stringUtil::mapGet(request.m_queryParams, name, "");
}

// A poll reply: no reason phrase, the code is all the script reads.
text statusReply(int code, const text &body)
{
    return "HTTP/1.1 " + stringUtil::tos(code) + "\r\nContent-Type:text/plain\r\nContent-Length:" +
           stringUtil::tos(body.size()) + "\r\nConnection:close\r\n\r\n" + body;
}

const char kEmptyOk[] = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const char kPending[] = "HTTP/1.1 666 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const char kSaveFailed[] = "Error saving configuration file. Check you have write access.";

// The hash becomes a line of the configuration file: a line break (or any
// other control byte) in it would add lines the operator never wrote.
bool storableAuthHash(const text &hash)
{
    if (hash.empty()) return false;
    for (unsigned char c : hash)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// The directory parameters every request carries.
void addDirectoryKeys(webClient::textMap &parameters)
{
    parameters["vexa"] = "1";
    parameters["k"] = VN_YP_DEVELOPER_KEY;
}

text currentAuthHash(size_t sid)
{
    bool connected = false, listed = false;
    streamDetails details;
    streamData::getStreamInfo(sid, connected, listed, details);
    return details.m_authHash;
}

// The running value of the stream's authhash, and a fresh directory
// registration of the stream when it is on air.
void applyAuthHash(size_t sid, const text &hash)
{
    gOptions.setOption("streamauthhash_" + stringUtil::tos(sid), hash);
    streamData *stream = streamData::accessStream(sid);
    if (!stream) return;
    stream->setYpParameters(hash, stream->getMaxUsers());
    streamData::releaseStream(stream);
}

// Type 3 (create) and 6 (remove) change the configuration file; the reply
// says whether that worked.
text storeResult(int type, size_t sid, const text &hash)
{
    const bool create = type == yp2::CMD_CREATE_AUTHHASH;
    if (create && !storableAuthHash(hash))
        return statusReply(667, "The directory sent no usable authhash, so the configuration file was not changed.");
    bool written = false;
    const bool ok = gOptions.editConfigFileEntry(static_cast<int>(sid), gOptions.confFile(), hash, create, written,
                                                 true);
    text response = kEmptyOk;
    if (!ok || !written) {
        text body = kSaveFailed;
        // Shown so that the operator can enter it by hand.
        if (create) body += "<br><br>Generated authhash is: " + uniString::escapeXML(hash);
        response = statusReply(667, body);
    }
    applyAuthHash(sid, create ? hash : text());
    return response;
}

// The reply to a directory answer of HTTP status 200. accepted: the
// directory's own status code was 200, so the request is done with.
text answerReply(const ypResult &result, size_t sid, bool &accepted)
{
    const std::unique_ptr<xmlNode> answer(xmlNode::parse(result.m_body));
    const int code = xmlGetInt(answer.get(), "/response/statusCode", 0);
    accepted = code == 200;
    if (!accepted) return statusReply(code, xmlGetString(answer.get(), "/response/statusText", text()));

    const int type = result.m_requestType;
    const text hash = xmlGetString(answer.get(), "/response/data/authhash", text());
    if (type != yp2::CMD_CHECK_AUTHHASH && type != yp2::CMD_UPDATE_AUTHHASH)
        serverLog::info("[ADMINCGI] Updating configuration file(s)");
    if (type == yp2::CMD_CREATE_AUTHHASH || type == yp2::CMD_REMOVE_AUTHHASH) return storeResult(type, sid, hash);
    if (type == yp2::CMD_CHECK_AUTHHASH) return statusReply(668, updateFormRows(answer.get()));
    return kEmptyOk;
}

} // namespace

reply handle(const uniString::utf8 &mode, const httpRequestInfo &request, int sid, bool globalAdmin)
{
    if (mode == "processing") return processingPoll(request, sid, globalAdmin);
    if (mode == "register") return registerRequest(request, sid, globalAdmin);
    return formPost(request, sid, globalAdmin);
}

uniString::utf8 newTempId()
{
    static std::once_flag seeded;
    std::call_once(seeded, [] { std::srand(static_cast<unsigned>(::time(nullptr)) ^ static_cast<unsigned>(::getpid())); });
    std::string id;
    for (int i = 0; i < 8; ++i) id += static_cast<char>('0' + std::rand() % 10);
    return id;
}

reply registerRequest(const httpRequestInfo &request, int sid, bool globalAdmin)
{
    if (!globalAdmin) return withAction(reply::REFUSE);
    const reply home = send(protocol_admincgi::redirectResponse("/admin.cgi"));
    if (sid <= 0) return home;
    const size_t id = static_cast<size_t>(sid);
    bool connected = false, listed = false;
    streamDetails details;
    streamData::getStreamInfo(id, connected, listed, details);
    if (!connected) return home;

    const text which = param(request, "register");
    const int kind = which == "update" ? kUpdate : which == "remove" ? kRemove : kCreate;
    if ((kind == kCreate) != details.m_authHash.empty()) return home;
    return send(mode_register(id, kind, details));
}

uniString::utf8 mode_register(size_t sid, int kind, const streamDetails &details)
{
    const text tempId = newTempId();
    if (kind != kCreate) {
        webClient::textMap parameters;
        addDirectoryKeys(parameters);
        parameters["authhash"] = details.m_authHash;
        if (kind == kUpdate)
            yp2::runAuthHashAction(tempId, yp2::CMD_CHECK_AUTHHASH, "/checkauthhash", parameters);
        else
            yp2::runAuthHashAction(tempId, yp2::CMD_REMOVE_AUTHHASH, "/removeauthhash", parameters);
    }
    return registerPage(sid, kind, details, tempId, newTempId(), gOptions.ypAddr(), gOptions.ypPort());
}

webClient::textMap parseFormBody(const uniString::utf8 &body)
{
    webClient::textMap fields;
    for (const std::string &piece : stringUtil::tokenize(uniString::toEightBit(body, true), '&')) {
        const size_t equals = piece.find('=');
        if (equals == std::string::npos)
            fields[urlUtils::unescape(piece)] = text();
        else
            fields[urlUtils::unescape(piece.substr(0, equals))] = urlUtils::unescape(piece.substr(equals + 1));
    }
    return fields;
}

reply formPost(const httpRequestInfo &request, int sid, bool globalAdmin)
{
    if (!globalAdmin) return withAction(reply::REFUSE);
    const text mode = param(request, "mode");
    const bool create = mode == "createauthhash";
    if (!create && mode != "updateauthhash") return withAction(reply::CLOSE);
    const int s = sid == 0 ? 1 : sid;

    webClient::textMap parameters = parseFormBody(request.m_body);
    addDirectoryKeys(parameters);
    if (!create) parameters["authhash"] = s > 0 ? currentAuthHash(static_cast<size_t>(s)) : text();
    yp2::runAuthHashAction(param(request, "tempid"), create ? yp2::CMD_CREATE_AUTHHASH : yp2::CMD_UPDATE_AUTHHASH,
                           "/" + mode, parameters);
    return withAction(reply::CLOSE);
}

reply processingPoll(const httpRequestInfo &request, int sid, bool globalAdmin)
{
    if (!globalAdmin) return withAction(reply::REFUSE);
    const int s = sid == 0 ? 1 : sid;
    // A negative id names no stream whose authhash could be stored.
    if (s < 0) return send(protocol_admincgi::redirectResponse("/index.html"));

    const text tempId = param(request, "tempid");
    ypResult result;
    if (!yp2::getAuthHashActionResult(tempId, result, false)) return send(kEmptyOk);
    if (result.m_status == 0) return send(kPending);
    if (result.m_status != 200) return send(statusReply(result.m_status, result.m_body));

    bool accepted = false;
    const text response = answerReply(result, static_cast<size_t>(s), accepted);
    // A refusal stays and answers every later poll alike.
    if (accepted) yp2::getAuthHashActionResult(tempId, result, true);
    return send(response);
}

} // namespace adminAuthhash
