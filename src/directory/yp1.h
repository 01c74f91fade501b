#pragma once
// The first-generation directory client: lists a public stream with
// "/addsrv", refreshes it with "/tchsrv" and de-lists it with "/remsrv", all
// data in the query string; the directory answers with body lines of a name,
// ":" and a value. One instance per process, registered by its constructor;
// the static operations work on it and do nothing without one.
//
// Threads and locks: the statics run on source and relay threads (holding
// their stream's lock) and hold s_classLock for their whole run;
// prepareRequest and gotResponse run on the client's network thread.
// Lock order: s_classLock, m_instanceLock, then the base class's queue lock.
// Ownership: the network thread owns the instance; its destructor
// unregisters it.

#include <cstddef>
#include <map>

#include "core/streamDirectory.h"
#include "directory/webClient.h"
#include "runtime/mutex.h"
#include "runtime/uniString.h"

class streamData;

class yp1 : public webClient {
public:
    // A stream object: a new object for the same stream id (after a source
    // reconnects) gets a record of its own.
    struct streamKey {
        uniString::utf8 m_tag; // text form of the stream object's address
        size_t m_streamId = 0;
        bool operator<(const streamKey &other) const
        {
            if (m_streamId != other.m_streamId) return m_streamId < other.m_streamId;
            return m_tag < other.m_tag;
        }
    };

    // The directory's record of one stream.
    typedef yp1StreamRecord streamRecord;

    yp1();
    ~yp1() override;
    yp1(const yp1 &) = delete;
    yp1 &operator=(const yp1 &) = delete;

    uniString::utf8 name() const override { return "yp1"; }

    static size_t queueEntries();
    // Whether the record of the request prepared last is listed.
    static bool isListed();
    // Whether this stream object's record is listed; creates no record.
    static bool isListed(const streamData *stream, size_t streamId);
    static void add(streamData *stream, size_t streamId, int bitrate, int port, int maxListeners,
                    const uniString::utf8 &name, const uniString::utf8 &genre, const uniString::utf8 &contentType,
                    const uniString::utf8 &url, const uniString::utf8 &irc, const uniString::utf8 &kwep,
                    const uniString::utf8 &plix, const uniString::utf8 &relayHost, int relayPort);
    static streamRecord touch(streamData *stream, size_t streamId, int port, int listeners, int averageTime,
                              int longListeners, int newListeners, const uniString::utf8 &title);
    static void remove(streamData *stream, size_t streamId, int port);

protected:
    void gotResponse(const request &r, const response &resp) override;
    void prepareRequest(request &r) override;

private:
    static uniString::utf8 tagOf(const streamData *stream);
    static request makeRequest(const char *path, const streamData *stream);

    static Zorvek_namespace::mutex s_classLock;
    static yp1 *s_instance GUARDED_BY(s_classLock);

    Zorvek_namespace::mutex m_instanceLock;
    std::map<streamKey, streamRecord> m_records GUARDED_BY(m_instanceLock);
    streamKey m_currentKey GUARDED_BY(m_instanceLock);
};
