/*
 * Keeps one map entry per stream key and moves it through the states of a directory listing,
 * posting an XML command for each step. Stream threads enter through the static operations, which
 * take s_classLock and then m_instanceLock before calling the pvt_ steps that queue requests. Each
 * request carries its key and command, by which gotResponse and gotFailure find the entry again.
 * An entry normally goes from known to add pending to listed, and is erased after the remove. A
 * failed add or update makes it failed, and a later add may start over.
 */
#include "directory/yp2.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "runtime/serverClock.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"
#include "runtime/xmlEscape.h"
#include "runtime/xmlNode.h"

Zorvek_namespace::mutex yp2::s_classLock;
// Set by the constructor and cleared by the destructor; the static operations do nothing useful
// while it is null.
yp2 *yp2::s_instance = nullptr;

namespace {

typedef uniString::utf8 utf8;

const char kPrefix[] = "[YP2] ";
const char kDocumentType[] = "text/xml; charset=utf-8";
const char kUnknownSource[] = "Legacy / Unknown";

utf8 num(long long value) { return stringUtil::tosUtf8(value); }

// Whatever the texts hold, the document stays one that an XML parser reads.
utf8 esc(const utf8 &text) { return stringUtil::escapeXMLText(text); }

// The source element always has content: an encoder that gave no name is reported with a fixed
// text.
utf8 sourceText(const utf8 &encoder) { return esc(encoder.empty() ? utf8(kUnknownSource) : encoder); }

// Log lines never carry an authhash whole: a short head at most.
utf8 maskedAuthHash(const utf8 &authHash)
{
    // The first four characters of so short a value would be half of it or more, so none are
    // shown. A value of ten characters shows four.
    if (authHash.size() <= 8) return "...";
    return authHash.substr(0, 4) + "...";
}

// Masks the content of every authhash element of a document or reply, for
// debug lines.
utf8 maskAuthHashElements(const utf8 &text)
{
    static const std::string kOpen = "<authhash>";
    static const std::string kClose = "</authhash>";
    std::string s = text.toStdString();
    size_t pos = 0;
    while ((pos = s.find(kOpen, pos)) != std::string::npos) {
        const size_t start = pos + kOpen.size();
        size_t end = s.find(kClose, start);
        // With the closing tag missing, as in a truncated reply, everything up to the end is taken
        // as the hash and masked.
        if (end == std::string::npos) end = s.size();
        const std::string masked = maskedAuthHash(utf8(s.substr(start, end - start))).toStdString();
        s.replace(start, end - start, masked);
        // Continues behind the masked text, so each element is handled once and the loop advances.
        pos = start + masked.size();
    }
    return utf8(s);
}

// The metadata goes into the update document as markup. A fragment that is
// not well-formed on its own could close the metadata element and forge
// elements of the command, so such a fragment is sent as escaped text.
// Characters that XML cannot carry are dropped first: a title with one of
// them is still sent as markup.
utf8 metadataFragment(const utf8 &metadata, bool &wellFormed)
{
    // Set first so that empty metadata, which returns at once, also counts as well-formed.
    wellFormed = true;
    if (metadata.empty()) return metadata;
    const utf8 clean = uniString::repairForXml(metadata);
    try {
        // The wrapper gives the fragment a single root, since it may be plain text or several
        // elements side by side. A title like "Artist - Song" parses and goes out unchanged; one
        // with a lone ampersand does not and is escaped. The parsed tree itself is not used.
        std::unique_ptr<xmlNode> check(xmlNode::parse("<metadata>" + clean.toStdString() + "</metadata>"));
        return clean;
    } catch (const std::exception &) {
        wellFormed = false;
        return esc(clean);
    }
}

// Builds the add command. Texts are escaped one by one as they go in, so callers pass them raw.
utf8 addDocument(const utf8 &authHash, size_t streamId, int avgBitrate, const urlInfo &streamUrl, int maxListeners,
                 const utf8 &contentType, const utf8 &relaySourceUrl, const utf8 &encoder)
{
    const utf8 scheme = streamUrl.m_scheme.empty() ? utf8("http") : utf8(streamUrl.m_scheme);
    // Without a path the stream's default one is used, and stream id 0 counts as 1: ids 0 and 1
    // give "/stream/1/", id 3 gives "/stream/3/".
    const utf8 path = streamUrl.m_path.empty()
                          ? utf8("/stream/") + num(static_cast<long long>(streamId == 0 ? 1 : streamId)) + "/"
                          : streamUrl.m_path;
    utf8 doc;
    doc += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    doc += "<yp version=\"2\">\n";
    doc += "<cmd op=\"add\" seq=\"1\">\n";
    doc += "<url>\n";
    doc += "<protocol>" + esc(scheme) + "</protocol>\n";
    doc += "<port>" + esc(utf8(streamUrl.portText())) + "</port>\n";
    doc += "<path>" + esc(path) + "</path>\n";
    doc += "</url>\n";
    doc += "<bitrate>" + num(avgBitrate) + "</bitrate>\n";
    doc += "<mimetype>" + esc(contentType) + "</mimetype>\n";
    doc += "<maxclients>" + num(maxListeners) + "</maxclients>\n";
    doc += "<authhash>" + esc(authHash) + "</authhash>\n";
    doc += "<source>" + sourceText(encoder) + "</source>\n";
    // Present only for a relay; the other elements are sent in every add.
    if (!relaySourceUrl.empty()) doc += "<relayurl>" + esc(relaySourceUrl) + "</relayurl>\n";
    doc += "</cmd>\n";
    doc += "</yp>";
    return doc;
}

// Builds the update command. All texts but the metadata are escaped here; the metadata must
// already have passed through metadataFragment.
utf8 updateDocument(const utf8 &serverId, const utf8 &authHash, const utf8 &encoder, int listeners, int averageTime,
                    int longListeners, int newListeners, const utf8 &metadata)
{
    utf8 doc;
    doc += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    doc += "<yp version=\"2\">\n";
    doc += "<cmd op=\"update\" seq=\"1\">\n";
    doc += "<id>" + esc(serverId) + "</id>\n";
    doc += "<authhash>" + esc(authHash) + "</authhash>\n";
    doc += "<source>" + sourceText(encoder) + "</source>\n";
    doc += "<stats>\n";
    doc += "<listeners>" + num(listeners) + "</listeners>\n";
    doc += "<avglistentime>" + num(averageTime) + "</avglistentime>\n";
    // The element names differ from the parameter names: longListeners goes out as newsessions and
    // newListeners as connects.
    doc += "<newsessions>" + num(longListeners) + "</newsessions>\n";
    doc += "<connects>" + num(newListeners) + "</connects>\n";
    doc += "</stats>\n";
    doc += "<metadata>\n";
    doc += metadata + "</metadata>\n";
    doc += "</cmd>\n";
    doc += "</yp>";
    return doc;
}

// Names the listing by the id from the add reply, so it can be built only once that reply has
// arrived.
utf8 removeDocument(const utf8 &serverId, const utf8 &authHash)
{
    utf8 doc;
    doc += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    doc += "<yp version=\"2\">\n";
    doc += "<cmd op=\"remove\" seq=\"1\">\n";
    doc += "<id>" + esc(serverId) + "</id>\n";
    doc += "<authhash>" + esc(authHash) + "</authhash>\n";
    doc += "</cmd>\n";
    doc += "</yp>";
    return doc;
}

////////////////////////////////////////////////////////////////////////////
// Reading replies

// The whole reply as a tree whose root is "yp"; throws on anything else.
std::unique_ptr<xmlNode> parseReply(const std::string &body)
{
    std::unique_ptr<xmlNode> doc(xmlNode::parse(body));
    // The root test matters because a missing status code is later read as 200: without it, some
    // other XML document could pass for a success.
    if (!doc || doc->name() != "yp") throw std::runtime_error("Reply is not a yp document");
    return doc;
}

// Station data from a reply is taken as the directory sent it: refusing the
// reply would post the add again and again and keep listeners out all the
// while. An over-long value is cut (not inside a UTF-8 sequence); control
// bytes are kept out where the texts are written, on header lines and pages.
utf8 replyValue(const utf8 &value)
{
    if (value.size() <= yp2::maxReplyValueBytes) return value;
    // If the first byte to be dropped is a continuation byte, the cut would fall inside a
    // character, so it moves back to that character's lead byte and drops it whole. A two-byte
    // character lying across the limit makes the result one byte shorter than the limit.
    size_t cut = yp2::maxReplyValueBytes;
    while (cut > 0 && (value[cut] & 0xC0) == 0x80) --cut;
    return value.substr(0, cut);
}

// The listing's id goes back in every update and the remove, and into log
// lines: one that is over-long or holds control bytes is refused, since a
// changed id would name no listing.
utf8 checkedServerId(const utf8 &value)
{
    if (value.size() > yp2::maxReplyValueBytes) throw std::runtime_error("/yp/resp/id too long");
    // The unsigned type keeps bytes of 0x80 and above, as in UTF-8 text, from comparing as
    // negative and being refused.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) throw std::runtime_error("/yp/resp/id holds control characters");
    return value;
}

// Throws with the path in the text, so the log line written by the caller's catch tells which
// element was absent.
const xmlNode *requiredNode(const xmlNode *doc, const std::string &path)
{
    if (!doc) throw std::runtime_error("node NULL");
    const xmlNode *node = xmlNode::findNode(doc, path);
    if (!node) throw std::runtime_error(path + " missing");
    return node;
}

utf8 requiredText(const xmlNode *doc, const std::string &path)
{
    return replyValue(requiredNode(doc, path)->textUtf8());
}

int requiredInt(const xmlNode *doc, const std::string &path) { return requiredNode(doc, path)->intValue(); }

// The length limit applies to the default as well as to a value from the reply.
utf8 optionalText(const xmlNode *doc, const std::string &path, const utf8 &defaultValue)
{
    return replyValue(xmlGetString(doc, path, defaultValue));
}

// Fills the station data that add and update replies carry; absent optional
// values keep what `info` held.
void readStation(const xmlNode *doc, yp2::streamInfo &info, bool required)
{
    // Filled in full before it replaces info, so a missing element that throws midway leaves the
    // old data whole.
    yp2::streamInfo next = info;
    // An add reply describes a new listing: interval, name and genre must be present, and other
    // absent values become empty so that nothing of an earlier listing survives.
    if (required) {
        next.m_updateInterval = requiredInt(doc, "/yp/resp/updatefreq");
        next.m_backupServer = optionalText(doc, "/yp/resp/backupserver", "");
        next.m_name = requiredText(doc, "/yp/resp/station/name");
        next.m_genre = requiredText(doc, "/yp/resp/station/genre");
        next.m_url = optionalText(doc, "/yp/resp/station/url", "");
        next.m_irc = optionalText(doc, "/yp/resp/station/irc", "");
        next.m_kwep = optionalText(doc, "/yp/resp/station/kwep", "");
        next.m_plix = optionalText(doc, "/yp/resp/station/plix", "");
    } else {
        // An update reply may carry only some of the values; the current one is the default for
        // each.
        next.m_updateInterval = xmlGetInt(doc, "/yp/resp/updatefreq", info.m_updateInterval);
        next.m_backupServer = optionalText(doc, "/yp/resp/backupserver", info.m_backupServer);
        next.m_name = optionalText(doc, "/yp/resp/station/name", info.m_name);
        next.m_genre = optionalText(doc, "/yp/resp/station/genre", info.m_genre);
        next.m_url = optionalText(doc, "/yp/resp/station/url", info.m_url);
        next.m_irc = optionalText(doc, "/yp/resp/station/irc", info.m_irc);
        next.m_kwep = optionalText(doc, "/yp/resp/station/kwep", info.m_kwep);
        next.m_plix = optionalText(doc, "/yp/resp/station/plix", info.m_plix);
    }
    info = next;
}

} // namespace

yp2::yp2() : webClient(kPrefix)
{
    stackLock sl(s_classLock);
    s_instance = this;
}

yp2::~yp2()
{
    stackLock sl(s_classLock);
    // Leaves the pointer alone if a newer instance has registered since.
    if (s_instance == this) s_instance = nullptr;
}

uniString::utf8 yp2::keyText(uint32_t key) { return "key=" + num(key); }

// For log lines: leaves out the authhash and passes the station texts through forLog.
uniString::utf8 yp2::entryToString(const serverMapEntry &entry)
{
    return keyText(entry.m_streamKey) + " state=" + num(entry.m_state) + " serverId=" + entry.m_serverId + " " +
           "title=" + safeText::forLog(entry.m_info.m_name) + " genre=" + safeText::forLog(entry.m_info.m_genre);
}

webClient::request yp2::directoryRequest(int command, uint32_t key, const uniString::utf8 &document) const
{
    request r;
    r.m_method = POST;
    r.m_host = gOptions.ypAddr();
    r.m_port = gOptions.ypPort();
    r.m_path = gOptions.ypPath();
    r.m_contentType = kDocumentType;
    r.m_body.assign(document.begin(), document.end());
    r.m_command = command;
    // The field is a signed int, and the reply handlers cast back to uint32_t. A key such as
    // 3000000000 is negative in between but comes back unchanged.
    r.m_key = static_cast<int>(key);
    return r;
}

int yp2::addRetryDelay()
{
    // A negative value means not yet set. The timeout is then read once and kept, so a later
    // change of that option does not alter the delay.
    if (m_addRetryDelay < 0) m_addRetryDelay = gOptions.ypTimeout();
    return m_addRetryDelay;
}

////////////////////////////////////////////////////////////////////////////
// Static operations

size_t yp2::queueEntries()
{
    stackLock sl(s_classLock);
    // The base class's count needs the qualified name; otherwise this static function would call
    // itself.
    return s_instance ? s_instance->webClient::queueEntries() : 0;
}

yp2::addResult yp2::add(uint32_t key, const uniString::utf8 &authHash, size_t streamId, int avgBitrate,
                        const urlInfo &streamUrl, int maxListeners, const uniString::utf8 &contentType,
                        const uniString::utf8 &relaySourceUrl, const uniString::utf8 &encoder)
{
    stackLock sl(s_classLock);
    // The directory is never asked to list a stream without an authhash; the caller gets a default
    // result and the log names the stream.
    if (authHash.empty()) {
        serverLog::error(utf8(kPrefix) + "No authhash found for stream config #" + num(static_cast<long long>(streamId)) +
                         ". Aborting registering stream with YP.");
        return addResult();
    }
    if (isStopRequested() || !s_instance) return addResult();
    try {
        stackLock il(s_instance->m_instanceLock);
        // The pvt_ steps report trouble by throwing. The static operations log it and return a
        // default result, so no std::exception from them reaches a stream thread.
        return s_instance->pvt_add(key, authHash, streamId, avgBitrate, streamUrl, maxListeners, contentType,
                                   relaySourceUrl, encoder);
    } catch (const std::exception &ex) {
        serverLog::error(utf8(kPrefix) + ex.what());
    }
    return addResult();
}

yp2::updateResult yp2::update(uint32_t key, const uniString::utf8 &authHash, int listeners, int averageTime,
                              int longListeners, int newListeners, const uniString::utf8 &metadata,
                              const uniString::utf8 &encoder)
{
    stackLock sl(s_classLock);
    if (!s_instance) return updateResult();
    try {
        stackLock il(s_instance->m_instanceLock);
        // The step runs with both locks held, so no reply can change the entry between the check
        // of its state and the queueing.
        return s_instance->pvt_update(key, authHash, listeners, averageTime, longListeners, newListeners, metadata,
                                      encoder);
    } catch (const std::exception &ex) {
        serverLog::error(utf8(kPrefix) + ex.what());
    }
    return updateResult();
}

void yp2::remove(uint32_t key, const uniString::utf8 &authHash)
{
    stackLock sl(s_classLock);
    // There is no test for a stop request here, so a listing can still be taken down during a
    // shutdown.
    if (!s_instance) return;
    try {
        stackLock il(s_instance->m_instanceLock);
        s_instance->pvt_remove(key, authHash);
    } catch (const std::exception &ex) {
        serverLog::error(utf8(kPrefix) + ex.what());
    }
}

// Returns the entry's state, or 0 when there is no instance or no entry for the key.
int32_t yp2::getStreamInfo(uint32_t key, streamInfo &info)
{
    stackLock sl(s_classLock);
    if (!s_instance) return 0;
    stackLock il(s_instance->m_instanceLock);
    const auto it = s_instance->m_serverMap.find(key);
    if (it == s_instance->m_serverMap.end()) return 0;
    // Outside the listed state info is left untouched, so callers must check the returned state
    // before using it.
    if (it->second.m_state == STATE_LISTED) info = it->second.m_info;
    return it->second.m_state;
}

////////////////////////////////////////////////////////////////////////////
// Add, update and remove steps

yp2::addResult yp2::pvt_add(uint32_t key, const uniString::utf8 &authHash, size_t streamId, int avgBitrate,
                            const urlInfo &streamUrl, int maxListeners, const uniString::utf8 &contentType,
                            const uniString::utf8 &relaySourceUrl, const uniString::utf8 &encoder)
{
    // May be called again and again for one stream: the result always carries the key, and an add
    // is queued only when the entry's state allows it.
    addResult result;
    // Key 0 asks for a new key, which the caller must pass in from then on. The counter skips 0
    // when it wraps, or a stream could be given the value that means "none yet".
    if (key == 0) {
        key = m_keyCounter++;
        if (m_keyCounter == 0) m_keyCounter = 1;
    }
    result.m_key = key;

    auto it = m_serverMap.find(key);
    if (it == m_serverMap.end()) {
        if (gOptions.yp2Debug()) serverLog::debug(utf8(kPrefix) + "pvt_add" + " No entry for " + keyText(key));
        it = m_serverMap.emplace(key, serverMapEntry()).first;
    }
    serverMapEntry &entry = it->second;
    // Kept because response_add needs it to send a remove that was asked for while the add was
    // pending.
    entry.m_authHash = authHash;
    entry.m_streamKey = key;

    const int64_t now = serverClock::steadyMs();
    bool send = entry.m_state == STATE_KNOWN;
    // A failed entry waits out the delay, counted from its last add. With 30 seconds and an add at
    // 100000 ms, a call at 129999 sends nothing and one at 130000 sends. Entries that are pending
    // or listed never send.
    if (entry.m_state == STATE_FAILED) send = now - entry.m_lastAddTime >= int64_t(addRetryDelay()) * 1000;
    if (!send) return result;

    const utf8 doc = addDocument(authHash, streamId, avgBitrate, streamUrl, maxListeners, contentType,
                                 relaySourceUrl, encoder);
    // The document is built a second time with a masked hash, so the real one stays out of the
    // log.
    if (gOptions.yp2Debug())
        serverLog::debug(utf8(kPrefix) + "pvt_add" + " add for " + keyText(key) + " [" + num(entry.m_addCount) +
                         "]" + "\n" +
                         addDocument(maskedAuthHash(authHash), streamId, avgBitrate, streamUrl, maxListeners,
                                     contentType, relaySourceUrl, encoder));
    ++entry.m_addCount;
    entry.m_previousState = entry.m_state;
    // Changed under m_instanceLock before the request is queued. The reply handler takes the same
    // lock and so finds the entry pending, however fast the answer comes.
    entry.m_state = STATE_ADD_PENDING;
    entry.m_lastAddTime = now;
    queueRequest(directoryRequest(CMD_ADD, key, doc));
    result.m_queued = true;
    return result;
}

// Queues an update only for a listed entry; in other states it just returns the interval. A key
// without an entry throws, which update logs.
yp2::updateResult yp2::pvt_update(uint32_t key, const uniString::utf8 &authHash, int listeners, int averageTime,
                                  int longListeners, int newListeners, const uniString::utf8 &metadata,
                                  const uniString::utf8 &encoder)
{
    const auto it = m_serverMap.find(key);
    if (it == m_serverMap.end())
        throw std::runtime_error(("Internal error. " + keyText(key) + " does not exist in server map.").toStdString());
    serverMapEntry &entry = it->second;

    updateResult result;
    if (entry.m_state == STATE_LISTED) {
        // response_add refuses an empty id before it sets the listed state, so this guards an
        // invariant and not an expected case.
        if (entry.m_serverId.empty())
            throw std::runtime_error(("Internal error. serverID for " + keyText(key) + " is empty.").toStdString());
        bool wellFormed = true;
        // Done before the document is built, because updateDocument inserts the fragment without
        // escaping it.
        const utf8 fragment = metadataFragment(metadata, wellFormed);
        const utf8 doc = updateDocument(entry.m_serverId, authHash, encoder, listeners, averageTime, longListeners,
                                        newListeners, fragment);
        if (gOptions.yp2Debug()) {
            if (!wellFormed)
                serverLog::debug(utf8(kPrefix) + "pvt_update" + " metadata of " + keyText(key) +
                                 " is not well-formed XML; sent as text");
            serverLog::debug(utf8(kPrefix) + "pvt_update" + " " + keyText(key) + "\n" +
                             updateDocument(entry.m_serverId, maskedAuthHash(authHash), encoder, listeners,
                                            averageTime, longListeners, newListeners, fragment));
        }
        queueRequest(directoryRequest(CMD_UPDATE, key, doc));
        result.m_queued = true;
    } else if (entry.m_state != entry.m_previousState) {
        // Makes the two states equal so that the debug line appears once per change. After an add
        // they are, for instance, known and add pending: the first update logs, and the next ones
        // stay silent.
        entry.m_previousState = entry.m_state;
        if (gOptions.yp2Debug())
            serverLog::debug(utf8(kPrefix) + "pvt_update" + " add still pending for " + keyText(key) + " [" +
                             num(entry.m_state) + "] [" + num(entry.m_addCount) + "]");
        ++entry.m_addCount;
    }
    // Comes from the latest reply that was stored, not from the update just queued.
    result.m_interval = entry.m_info.m_updateInterval;
    return result;
}

// What a remove does depends on how far the listing has come: it is put off, sent, or reduced to
// erasing the entry.
void yp2::pvt_remove(uint32_t key, const uniString::utf8 &authHash)
{
    const auto it = m_serverMap.find(key);
    if (it == m_serverMap.end())
        throw std::runtime_error(("Internal error. " + keyText(key) + " does not exist in server map.").toStdString());
    serverMapEntry &entry = it->second;

    switch (entry.m_state) {
    case STATE_ADD_PENDING:
        // Sent once the add reply brings the server id.
        entry.m_previousState = STATE_ADD_PENDING;
        // No server id is known yet, so nothing can be sent. This state tells response_add to send
        // the remove, or to erase the entry if the add failed.
        entry.m_state = STATE_REMOVE_PENDING;
        break;
    case STATE_LISTED:
        if (entry.m_serverId.empty())
            throw std::runtime_error(("Internal error. serverID for " + keyText(key) + " is empty.").toStdString());
        if (gOptions.yp2Debug()) serverLog::debug("[YP2] Sending remove for " + entryToString(entry));
        // The entry stays in the map, still listed, until response_remove or gotFailure erases it.
        pvt_queue_remove(key, entry.m_serverId, authHash);
        break;
    case STATE_KNOWN:
    case STATE_FAILED:
        if (gOptions.yp2Debug())
            serverLog::debug(utf8(kPrefix) + "pvt_remove" + " erasing map entry for key=" + num(key));
        // No request goes out in these two states. The reference entry is invalid from here on.
        m_serverMap.erase(it);
        break;
    // This includes an entry whose remove is already pending, so a second remove in that time
    // throws and ends as a log line.
    default:
        throw std::runtime_error(std::string(kPrefix) + "pvt_remove" + " Internal error. Bad state");
    }
}

// Takes the server id as a parameter because response_add calls it with an id that was never
// stored in the entry.
void yp2::pvt_queue_remove(uint32_t key, const uniString::utf8 &serverId, const uniString::utf8 &authHash)
{
    const utf8 doc = removeDocument(serverId, authHash);
    if (gOptions.yp2Debug())
        serverLog::debug(utf8(kPrefix) + "pvt_queue_remove" + " " + keyText(key) + "\n" +
                         removeDocument(serverId, maskedAuthHash(authHash)));
    queueRequest(directoryRequest(CMD_REMOVE, key, doc));
}

////////////////////////////////////////////////////////////////////////////
// Replies

void yp2::gotResponse(const request &r, const response &resp)
{
    // Held for the whole dispatch; response_add, response_update and response_remove take no lock
    // of their own and rely on it.
    stackLock il(m_instanceLock);
    // Undoes the cast to int made in directoryRequest.
    const uint32_t key = static_cast<uint32_t>(r.m_key);
    const std::string body(resp.m_body.begin(), resp.m_body.end());
    if (gOptions.yp2Debug())
        serverLog::debug(utf8("gotResponse") + "Request " + keyText(key) + " cmd=" + num(r.m_command) + "\n" +
                         "Response body=[" + "\n" + maskAuthHashElements(utf8(body)) + "]" + "\n" +
                         "Response code=[" + num(resp.m_resultCode) + "]");
    switch (r.m_command) {
    case CMD_ADD:
        response_add(key, body);
        break;
    case CMD_REMOVE:
        response_remove(key, body);
        break;
    case CMD_UPDATE:
        response_update(key, body);
        break;
    case CMD_CREATE_AUTHHASH:
    case CMD_CHECK_AUTHHASH:
    case CMD_UPDATE_AUTHHASH:
    case CMD_REMOVE_AUTHHASH:
        response_authhash(r.m_key, resp);
        break;
    default:
        // An unknown command is only logged; no entry is changed.
        serverLog::error("[YP2] Internal error. Unknown cmd value in response (" + num(r.m_command) + ")");
        break;
    }
}

// Ends a pending add in one of four ways: listed, failed, followed at once by the postponed
// remove, or erased because that remove has nothing left to take down.
void yp2::response_add(uint32_t key, const std::string &body)
{
    const auto it = m_serverMap.find(key);
    if (it == m_serverMap.end())
        throw std::runtime_error(
            ("Internal error in " + utf8("response_add") + " serverMap entry missing for " + keyText(key))
                .toStdString());
    serverMapEntry &entry = it->second;

    // Declared outside the try block so that the handler can still read the directory's error code
    // and message from it. It is null there if the reply could not be parsed.
    std::unique_ptr<xmlNode> doc;
    try {
        doc = parseReply(body);
        // A reply without a status code counts as a success, so only an explicit other code is a
        // refusal.
        const int status = xmlGetInt(doc.get(), "/yp/resp/status/statuscode", 200);
        const utf8 text = xmlGetString(doc.get(), "/yp/resp/status/statustext", "");
        if (status != 200)
            throw std::runtime_error(
                ("add error. " + keyText(key) + " code=" + num(status) + " text=" + safeText::forLog(text))
                    .toStdString());

        // Tested after the status: a refused add created no listing, so that case goes to the
        // handler below, which erases the entry instead of sending a remove.
        if (entry.m_state == STATE_REMOVE_PENDING) {
            serverLog::warning("[YP2] Remove called while add was pending. Reissuing remove. " + keyText(key));
            const utf8 serverId = checkedServerId(xmlGetString(doc.get(), "/yp/resp/id", ""));
            // Uses the hash stored by pvt_add. The entry remains until the reply to this remove
            // arrives.
            pvt_queue_remove(key, serverId, entry.m_authHash);
            return;
        }

        // Works on a copy, since the station data and the id can both still be refused. The entry
        // changes only after the last check has passed.
        streamInfo info = entry.m_info;
        readStation(doc.get(), info, true);
        const utf8 serverId = checkedServerId(requiredNode(doc.get(), "/yp/resp/id")->textUtf8());
        // Updates and the remove name the listing by this id; without one
        // the listing could never be kept or taken down.
        if (serverId.empty()) throw std::runtime_error("/yp/resp/id empty");

        entry.m_info = info;
        entry.m_serverId = serverId;
        entry.m_addCount = 0;
        entry.m_previousState = entry.m_state;
        entry.m_state = STATE_LISTED;
        serverLog::info("[YP2] Connected to " + gOptions.ypAddr() +
                        ". The station should now be listed in the Corvane Radio Directory (YP).");
    } catch (const std::exception &ex) {
        serverLog::error(utf8(kPrefix) + ex.what());
        // With a remove waiting, a failed add ends the entry for good. Otherwise the entry stays
        // as failed, and pvt_add may try again after the delay.
        if (entry.m_state == STATE_REMOVE_PENDING) {
            m_serverMap.erase(it);
            serverLog::warning("[YP2] Remove called while add was pending. Deleting serverMap entry " + keyText(key));
        } else {
            entry.m_previousState = entry.m_state;
            entry.m_state = STATE_FAILED;
            serverLog::error("[YP2] Connection attempt failed. YP2 error code is " +
                             safeText::forLog(xmlGetString(doc.get(), "/yp/resp/error/code", "")) + " (" +
                             safeText::forLog(xmlGetString(doc.get(), "/yp/resp/error/message", "")) + ")");
        }
    }
}

void yp2::response_update(uint32_t key, const std::string &body)
{
    const auto it = m_serverMap.find(key);
    // The entry may have been erased or marked failed while the update was on its way; such a late
    // reply is dropped.
    if (it == m_serverMap.end() || it->second.m_state != STATE_LISTED) return;
    serverMapEntry &entry = it->second;
    try {
        std::unique_ptr<xmlNode> doc = parseReply(body);
        const int status = xmlGetInt(doc.get(), "/yp/resp/status/statuscode", 200);
        const utf8 text = xmlGetString(doc.get(), "/yp/resp/status/statustext", "");
        if (status != 200)
            throw std::runtime_error(
                ("update error. " + keyText(key) + " code=" + num(status) + " msg=" + safeText::forLog(text))
                    .toStdString());
        // Refreshes the stored station data in place and leaves the server id alone.
        readStation(doc.get(), entry.m_info, false);
    } catch (const std::exception &ex) {
        serverLog::error(utf8(kPrefix) + ex.what());
        entry.m_previousState = entry.m_state;
        // From here pvt_add may list the stream anew. The delay counts from the last add and not
        // from this failure, so a stream listed for longer than that can be added again at once.
        entry.m_state = STATE_FAILED;
    }
}

void yp2::response_remove(uint32_t key, const std::string &body)
{
    if (gOptions.yp2Debug())
        serverLog::debug(utf8(kPrefix) + "response_remove" + " Erasing serverMap entry for " + keyText(key));
    // Erased before the reply is read, so the entry goes whatever the directory answers; the reply
    // only decides what is logged. Erasing by key does nothing if the entry is already gone.
    m_serverMap.erase(key);
    try {
        std::unique_ptr<xmlNode> doc = parseReply(body);
        const int status = xmlGetInt(doc.get(), "/yp/resp/status/statuscode", 200);
        const utf8 text = xmlGetString(doc.get(), "/yp/resp/status/statustext", "");
        if (status != 200)
            throw std::runtime_error(
                ("remove error. " + keyText(key) + " code=" + num(status) + " text=" + safeText::forLog(text))
                    .toStdString());
        utf8 line = "[YP2] Disconnected from " + gOptions.ypAddr();
        // An error code below 400, or none at all, counts as de-listed; otherwise the line says
        // only that the server disconnected.
        if (xmlGetInt(doc.get(), "/yp/resp/error/code", 0) < 400)
            line += ". The station should now be de-listed from the Corvane Radio Directory (YP).";
        serverLog::info(line);
    } catch (const std::exception &ex) {
        serverLog::error(utf8(kPrefix) + ex.what());
    }
}

// Handles a request that brought no usable reply, moving the entry as a refused one would.
void yp2::gotFailure(const request &r)
{
    stackLock il(m_instanceLock);
    const uint32_t key = static_cast<uint32_t>(r.m_key);
    if (gOptions.yp2Debug())
        serverLog::debug(utf8("gotFailure") + "Request " + keyText(key) + " cmd=" + num(r.m_command) + "\n");
    // A dropped authhash request keeps its result pending.
    if (r.m_command > CMD_UPDATE) return;

    const auto it = m_serverMap.find(key);
    if (it == m_serverMap.end()) return;
    serverMapEntry &entry = it->second;
    switch (r.m_command) {
    case CMD_ADD:
        // The waiting remove depended on an id from this add, so nothing is left to send.
        if (entry.m_state == STATE_REMOVE_PENDING) {
            m_serverMap.erase(it);
        } else {
            entry.m_previousState = entry.m_state;
            entry.m_state = STATE_FAILED;
        }
        break;
    case CMD_UPDATE:
        // An entry in any other state has moved on since the update was queued and is left as it
        // is.
        if (entry.m_state == STATE_LISTED) {
            entry.m_previousState = entry.m_state;
            entry.m_state = STATE_FAILED;
        }
        break;
    case CMD_REMOVE:
        // A failed remove is not queued again here; the stream is simply forgotten.
        m_serverMap.erase(it);
        break;
    default:
        break;
    }
}
