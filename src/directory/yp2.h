#pragma once
// The XML directory client: lists public streams with the station directory
// through add documents, keeps each listing alive with update documents and
// de-lists it with remove documents, all POSTed to `yppath`. The same client
// carries the authhash requests of the admin interface. One instance per
// process, registered by its constructor; the static operations work on it
// and do nothing (returning their defaults) without one.
//
// Threads and locks: the statics run on source and relay threads (holding
// their stream's lock) and on admin threads; each holds s_classLock for its
// whole run. gotResponse and gotFailure run on the client's network thread.
// Lock order: s_classLock, m_instanceLock, then the base class's
// queue lock (taken inside queueRequest).
// Ownership: the network thread owns the instance; its destructor
// unregisters it.

#include <cstddef>
#include <cstdint>
#include <map>

#include "core/streamDirectory.h"
#include "directory/webClient.h"
#include "runtime/mutex.h"
#include "runtime/uniString.h"
#include "runtime/urlInfo.h"

// The outcome of one authhash request, polled by the admin interface.
struct ypResult {
    int m_requestType = 0; // the yp2 command, 3 to 6
    int m_status = 0;      // HTTP status of the reply; 0 while pending
    uniString::utf8 m_body;
};

class yp2 : public webClient {
public:
    // The command field of the requests this client queues.
    enum command_t {
        CMD_ADD = 0,
        CMD_REMOVE = 1,
        CMD_UPDATE = 2,
        CMD_CREATE_AUTHHASH = 3,
        CMD_CHECK_AUTHHASH = 4,
        CMD_UPDATE_AUTHHASH = 5,
        CMD_REMOVE_AUTHHASH = 6
    };

    // The state of one stream's listing.
    enum entryState_t {
        STATE_KNOWN = 0,          // no add sent yet
        STATE_ADD_PENDING = 1,    // add sent, reply pending
        STATE_LISTED = 2,         // the directory gave a server id
        STATE_FAILED = 3,         // last add or update failed; re-add after `yptimeout`
        STATE_REMOVE_PENDING = 4  // remove asked for while the add was pending
    };

    typedef yp2AddResult addResult;
    typedef yp2UpdateResult updateResult;
    // Station information of a listed stream.
    typedef yp2StreamInfo streamInfo;
    struct serverMapEntry {
        streamInfo m_info;
        int m_state = STATE_KNOWN;
        int m_previousState = STATE_KNOWN;
        int m_addCount = 0;
        uniString::utf8 m_serverId;
        uniString::utf8 m_authHash;
        uint32_t m_streamKey = 0;
        int64_t m_lastAddTime = 0; // steady milliseconds of the last add sent
    };

    // Texts from a reply that become station data are cut to this length.
    static constexpr size_t maxReplyValueBytes = 1024;

    yp2();
    ~yp2() override;
    yp2(const yp2 &) = delete;
    yp2 &operator=(const yp2 &) = delete;

    uniString::utf8 name() const override { return "yp2"; }

    static size_t queueEntries();
    // A returned key of 0 means nothing was registered; callers keep the key
    // and pass it again.
    static addResult add(uint32_t key, const uniString::utf8 &authHash, size_t streamId, int avgBitrate,
                         const urlInfo &streamUrl, int maxListeners, const uniString::utf8 &contentType,
                         const uniString::utf8 &relaySourceUrl, const uniString::utf8 &encoder);
    static updateResult update(uint32_t key, const uniString::utf8 &authHash, int listeners, int averageTime,
                               int longListeners, int newListeners, const uniString::utf8 &metadata,
                               const uniString::utf8 &encoder);
    static void remove(uint32_t key, const uniString::utf8 &authHash);
    // The entry's state (0 without an entry or an instance); the station
    // information is copied out only for a listed entry.
    static int32_t getStreamInfo(uint32_t key, streamInfo &info);

    // Authhash requests (yp2_authhash.cpp). The result is filed under the
    // number text read as an integer; nothing happens for an empty number
    // or an empty parameter map.
    static void runAuthHashAction(const uniString::utf8 &number, int type, const uniString::utf8 &path,
                                  const textMap &parameters);
    static bool getAuthHashActionResult(const uniString::utf8 &number, ypResult &result, bool erase);

    static uniString::utf8 keyText(uint32_t key);
    static uniString::utf8 entryToString(const serverMapEntry &entry);

protected:
    void gotResponse(const request &r, const response &resp) override;
    void gotFailure(const request &r) override;

private:
    // Errors are thrown as runtime errors.
    addResult pvt_add(uint32_t key, const uniString::utf8 &authHash, size_t streamId, int avgBitrate,
                      const urlInfo &streamUrl, int maxListeners, const uniString::utf8 &contentType,
                      const uniString::utf8 &relaySourceUrl, const uniString::utf8 &encoder)
        REQUIRES(m_instanceLock);
    updateResult pvt_update(uint32_t key, const uniString::utf8 &authHash, int listeners, int averageTime,
                            int longListeners, int newListeners, const uniString::utf8 &metadata,
                            const uniString::utf8 &encoder) REQUIRES(m_instanceLock);
    void pvt_remove(uint32_t key, const uniString::utf8 &authHash) REQUIRES(m_instanceLock);
    void pvt_queue_remove(uint32_t key, const uniString::utf8 &serverId, const uniString::utf8 &authHash)
        REQUIRES(m_instanceLock);
    void pvt_runAuthHashAction(const uniString::utf8 &number, int type, const uniString::utf8 &path,
                               const textMap &parameters) REQUIRES(m_instanceLock);

    void response_add(uint32_t key, const std::string &body) REQUIRES(m_instanceLock);
    void response_update(uint32_t key, const std::string &body) REQUIRES(m_instanceLock);
    void response_remove(uint32_t key, const std::string &body) REQUIRES(m_instanceLock);
    void response_authhash(int number, const response &resp) REQUIRES(m_instanceLock);

    request directoryRequest(int command, uint32_t key, const uniString::utf8 &document) const;
    int addRetryDelay() REQUIRES(m_instanceLock);

    static Zorvek_namespace::mutex s_classLock;
    static yp2 *s_instance GUARDED_BY(s_classLock);

    Zorvek_namespace::mutex m_instanceLock;
    std::map<int, ypResult> m_authHashResults GUARDED_BY(m_instanceLock);
    uint32_t m_keyCounter GUARDED_BY(m_instanceLock) = 1;
    std::map<uint32_t, serverMapEntry> m_serverMap GUARDED_BY(m_instanceLock);
    int m_addRetryDelay GUARDED_BY(m_instanceLock) = -1; // `yptimeout` as first read
};
