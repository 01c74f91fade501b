/*
 * Turns calls from stream threads into queued GET requests and keeps, for each stream object, the
 * id and touch interval that the directory answered with. The stream object travels with its
 * request as an internal query parameter, which prepareRequest removes and turns into
 * m_currentKey. gotResponse files the reply under that key, so it must run after prepareRequest
 * for the same request, with no other request prepared in between. Because the directory id is
 * filled in by prepareRequest and not when queueing, a touch or remove queued before the add was
 * acknowledged can still carry the right id.
 */
#include "directory/yp1.h"

#include "config/config.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "runtime/stringUtil.h"

Zorvek_namespace::mutex yp1::s_classLock;
yp1 *yp1::s_instance = nullptr;

namespace {

// Internal to this process: prepareRequest erases it from the query after reading it.
const char kTagParameter[] = "yp1_who_nmr";

uniString::utf8 num(long long value) { return stringUtil::tosUtf8(value); }

} // namespace

yp1::yp1() : webClient("[YP1] ")
{
    stackLock sl(s_classLock);
    // The instance built last is the registered one.
    s_instance = this;
}

yp1::~yp1()
{
    stackLock sl(s_classLock);
    // An older instance that is destroyed late must not unregister a newer one.
    if (s_instance == this) s_instance = nullptr;
}

// The address serves only as text to compare; it is never turned back into a pointer.
uniString::utf8 yp1::tagOf(const streamData *stream) { return stringUtil::tosUtf8<const void *>(stream); }

webClient::request yp1::makeRequest(const char *path, const streamData *stream)
{
    request r;
    r.m_method = GET;
    r.m_host = gOptions.ypAddr();
    r.m_port = gOptions.ypPort();
    r.m_path = path;
    r.m_query[kTagParameter] = tagOf(stream);
    return r;
}

////////////////////////////////////////////////////////////////////////////
// Static operations

size_t yp1::queueEntries()
{
    stackLock sl(s_classLock);
    // The qualified name reaches the base class's count. Unqualified, the call would find this
    // static function again and recurse.
    return s_instance ? s_instance->webClient::queueEntries() : 0;
}

bool yp1::isListed()
{
    stackLock sl(s_classLock);
    if (!s_instance) return false;
    stackLock il(s_instance->m_instanceLock);
    // Uses find and not the index operator, so that asking creates no record. A directory id of 0
    // means not listed.
    const auto it = s_instance->m_records.find(s_instance->m_currentKey);
    return it != s_instance->m_records.end() && it->second.m_dirId != 0;
}

bool yp1::isListed(const streamData *stream, size_t streamId)
{
    stackLock sl(s_classLock);
    if (!s_instance) return false;
    streamKey key;
    key.m_tag = tagOf(stream);
    key.m_streamId = streamId;
    stackLock il(s_instance->m_instanceLock);
    const auto it = s_instance->m_records.find(key);
    return it != s_instance->m_records.end() && it->second.m_dirId != 0;
}

void yp1::add(streamData *stream, size_t streamId, int bitrate, int port, int maxListeners,
              const uniString::utf8 &name, const uniString::utf8 &genre, const uniString::utf8 &contentType,
              const uniString::utf8 &url, const uniString::utf8 &irc, const uniString::utf8 &kwep,
              const uniString::utf8 &plix, const uniString::utf8 &relayHost, int relayPort)
{
    stackLock sl(s_classLock);
    // Only add looks at the stop request; touch and remove are still queued during a shutdown, so
    // a stream can be de-listed then.
    if (!s_instance || isStopRequested()) return;

    request r = makeRequest("/addsrv", stream);
    textMap &q = r.m_query;
    q["v"] = "1";
    q["br"] = num(bitrate);
    q["p"] = num(port);
    q["m"] = num(maxListeners);
    q["t"] = name;
    // Optional values are left out when empty instead of being sent blank.
    if (!genre.empty()) q["g"] = genre;
    if (!contentType.empty()) q["content"] = contentType;
    if (!url.empty()) q["url"] = url;
    if (!irc.empty()) q["irc"] = irc;
    if (!kwep.empty()) q["kwep"] = kwep;
    if (!plix.empty()) q["plix"] = plix;
    // A stream id of 0 is not sent, and prepareRequest then files the record under stream 1.
    if (streamId != 0) q["sid"] = num(static_cast<long long>(streamId));
    // Needs both host and port. Its presence also decides whether prepareRequest leaves "sid" in
    // the query.
    if (!relayHost.empty() && relayPort != 0) q["r"] = relayHost + ":" + num(relayPort);
    s_instance->queueRequest(r);
}

// Queues the refresh and returns a copy of the record as it stands now, not as this touch's reply
// will leave it. A stream without a record gets a default one.
yp1::streamRecord yp1::touch(streamData *stream, size_t streamId, int port, int listeners, int averageTime,
                             int longListeners, int newListeners, const uniString::utf8 &title)
{
    stackLock sl(s_classLock);
    if (!s_instance) return streamRecord();

    request r = makeRequest("/tchsrv", stream);
    textMap &q = r.m_query;
    q["sid"] = num(static_cast<long long>(streamId));
    q["p"] = num(port);
    q["li"] = num(listeners);
    q["alt"] = num(averageTime);
    q["ct"] = title;
    q["cm"] = num(longListeners);
    q["ht"] = num(newListeners);
    s_instance->queueRequest(r);

    streamKey key;
    key.m_tag = tagOf(stream);
    key.m_streamId = streamId;
    stackLock il(s_instance->m_instanceLock);
    return s_instance->m_records[key];
}

// Needs no directory id from the caller; prepareRequest adds it from the record.
void yp1::remove(streamData *stream, size_t streamId, int port)
{
    stackLock sl(s_classLock);
    if (!s_instance) return;

    request r = makeRequest("/remsrv", stream);
    r.m_query["sid"] = num(static_cast<long long>(streamId));
    r.m_query["p"] = num(port);
    s_instance->queueRequest(r);
}

////////////////////////////////////////////////////////////////////////////
// Hooks (network thread, without the queue lock)

void yp1::prepareRequest(request &r)
{
    stackLock il(m_instanceLock);
    textMap &q = r.m_query;

    m_currentKey = streamKey();
    m_currentKey.m_tag = stringUtil::mapGet(q, kTagParameter, "");
    // Stands for requests that carry no "sid".
    m_currentKey.m_streamId = 1;
    q.erase(kTagParameter);

    const auto sid = q.find("sid");
    if (r.m_path == "/addsrv") {
        if (sid != q.end()) {
            m_currentKey.m_streamId = static_cast<size_t>(stringUtil::atoi(sid->second));
            // An add names its stream to the directory only when it also carries a relay address;
            // otherwise "sid" has done its work once the key is set.
            if (q.find("r") == q.end()) q.erase(sid);
        }
        // A new listing starts from the default record.
        m_records.erase(m_currentKey);
    } else if (r.m_path == "/tchsrv" || r.m_path == "/remsrv") {
        if (sid != q.end()) {
            m_currentKey.m_streamId = static_cast<size_t>(stringUtil::atoi(sid->second));
            // The directory knows the listing by its own id, so "sid" gives way to "id" below.
            q.erase(sid);
        }
        // A stream without a record gets one here and sends id=0.
        q["id"] = num(m_records[m_currentKey].m_dirId);
    }
}

void yp1::gotResponse(const request &r, const response &resp)
{
    stackLock il(m_instanceLock);
    const uniString::utf8 body(resp.m_body.begin(), resp.m_body.end());
    if (gOptions.yp1Debug()) serverLog::debug("gotResponse Response body=[\n" + body + "\n]");

    textMap reply;
    for (const uniString::utf8 &line : stringUtil::tokenize(body, '\n')) {
        const size_t colon = line.find(':');
        // Lines without a colon are skipped. The split is at the first one, so a value such as
        // "host:8000" stays whole.
        if (colon == uniString::utf8::npos) continue;
        reply[stringUtil::toLower(stringUtil::stripWhitespace(line.substr(0, colon)))] =
            stringUtil::stripWhitespace(line.substr(colon + 1));
    }

    const uniString::utf8 answer = stringUtil::mapGet(reply, "icy-response", "");
    const uniString::utf8 error = stringUtil::mapGet(reply, "icy-error", "");
    const int id = stringUtil::mapGetInt(reply, "icy-id", 0);
    // The directory gives minutes; saturate rather than overflow on a
    // nonsense value.
    const int minutes = stringUtil::mapGetInt(reply, "icy-tchfrq", 0);
    // 35791394 minutes are 2147483640 seconds, the last whole minute that fits a 32-bit int; one
    // more would give 2147483700 and overflow.
    const int interval = minutes > 35791394 ? 35791394 * 60 : (minutes < -35791394 ? -35791394 * 60 : minutes * 60);
    const uniString::utf8 backup = stringUtil::mapGet(reply, "icy-backup", "");
    const uniString::utf8 streamId = num(static_cast<long long>(m_currentKey.m_streamId));

    // A reply without the field gives an empty answer and counts as a refusal. Throwing here
    // leaves the records as they were.
    if (answer != "ack")
        throw immediate_retry_exception(
            (r.m_path + " error for stream " + streamId + ". " + answer + " " + error).toStdString());

    if (r.m_path == "/addsrv") {
        // 0 is the mark for "not listed" in isListed, so an acknowledgement with that id cannot be
        // stored as a listing.
        if (id == 0)
            throw immediate_retry_exception(("addsrv error for stream " + streamId + ". Zero server ID").toStdString());
        streamRecord &record = m_records[m_currentKey];
        record.m_touchInterval = interval;
        record.m_backupServer = backup;
        record.m_dirId = id;
        serverLog::info("[YP1] " + r.m_path + " ack for stream " + streamId +
                        ". The station should now be listed in the Corvane Radio Directory (YP). id=" + num(id) +
                        " tchfreq=" + num(interval));
    } else if (r.m_path == "/tchsrv") {
        // Only the interval and backup server are renewed; the directory id from the add stays.
        streamRecord &record = m_records[m_currentKey];
        record.m_touchInterval = interval;
        record.m_backupServer = backup;
        serverLog::info("[YP1] " + r.m_path + " ack for stream " + streamId + ". tchfreq=" + num(interval) +
                        " backup=" + backup);
    } else if (r.m_path == "/remsrv") {
        serverLog::info("[YP1] " + r.m_path + " ack for stream " + streamId +
                        ". The station should now be de-listed from the Corvane Radio Directory (YP).");
    }
}
