#pragma once
// The first-generation directory client: queues "/addsrv", "/tchsrv" and
// "/remsrv" requests for public streams and sends them from its own time
// slices. One instance per process, registered by its constructor; the
// static operations work on it and do nothing without one.
//
// The class lock (s_classLock) guards the instance pointer and the request
// queue; the stream registry and the admin interface call the statics from
// any network thread, the instance runs on one. The network thread owns the
// instance; its destructor unregisters it.

#include <cstddef>
#include <deque>

#include "core/runnable.h"
#include "runtime/mutex.h"
#include "runtime/uniString.h"

class streamData;

class yp1 : public runnable {
public:
    // The directory's record of one stream.
    struct streamRecord {
        int m_touchInterval; // seconds; the directory's value times 60
        uniString::utf8 m_backupServer;
        int m_dirId = 0; // 0: not listed
        streamRecord();
    };

    yp1();
    ~yp1() override;
    yp1(const yp1 &) = delete;
    yp1 &operator=(const yp1 &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "yp1"; }

    static size_t queueEntries();
    static bool isListed();
    static void add(streamData *stream, size_t streamId, int bitrate, int port, int maxListeners,
                    const uniString::utf8 &name, const uniString::utf8 &genre, const uniString::utf8 &contentType,
                    const uniString::utf8 &url, const uniString::utf8 &irc, const uniString::utf8 &kwep,
                    const uniString::utf8 &plix, const uniString::utf8 &relayHost, int relayPort);
    static streamRecord touch(streamData *stream, size_t streamId, int port, int listeners, int averageTime,
                              int longListeners, int newListeners, const uniString::utf8 &title);
    static void remove(streamData *stream, size_t streamId, int port);

private:
    static Zorvek_namespace::mutex s_classLock;
    static yp1 *s_instance;
    std::deque<uniString::utf8> m_queue; // guarded by s_classLock
};
