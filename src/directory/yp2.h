#pragma once
// The XML directory client: queues add, update and remove documents for
// public streams (and the authhash requests of the admin interface) and
// sends them from its own time slices. One instance per process, registered
// by its constructor; the static operations work on it and do nothing
// without one.
//
// The class lock (s_classLock) guards the instance pointer and the request
// queue; the stream registry and the admin interface call the statics from
// any network thread, the instance runs on one. The network thread owns the
// instance; its destructor unregisters it.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/runnable.h"
#include "core/urlInfo.h"
#include "runtime/mutex.h"
#include "runtime/uniString.h"

class yp2 : public runnable {
public:
    struct addResult {
        uint32_t m_key = 0;
        bool m_queued = false;
    };
    struct updateResult {
        int m_interval;
        bool m_queued = false;
        updateResult();
    };
    // Station information of a listed stream.
    struct streamInfo {
        uniString::utf8 m_name;
        uniString::utf8 m_genre;
        uniString::utf8 m_url;
        uniString::utf8 m_irc;
        uniString::utf8 m_kwep;
        uniString::utf8 m_plix;
        int m_updateInterval;
        uniString::utf8 m_backupServer;
        streamInfo();
    };

    yp2();
    ~yp2() override;
    yp2(const yp2 &) = delete;
    yp2 &operator=(const yp2 &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "yp2"; }

    static size_t queueEntries();
    static addResult add(uint32_t key, const uniString::utf8 &authHash, size_t streamId, int avgBitrate,
                         const urlInfo &streamUrl, int maxListeners, const uniString::utf8 &contentType,
                         const uniString::utf8 &relaySourceUrl, const uniString::utf8 &encoder);
    static updateResult update(uint32_t key, const uniString::utf8 &authHash, int listeners, int averageTime,
                               int longListeners, int newListeners, const uniString::utf8 &metadata,
                               const uniString::utf8 &encoder);
    static void remove(uint32_t key, const uniString::utf8 &authHash);
    // 2 = listed; 0 without a client instance.
    static int32_t getStreamInfo(uint32_t key, streamInfo &info);

private:
    static Zorvek_namespace::mutex s_classLock;
    static yp2 *s_instance;
    std::deque<uniString::utf8> m_queue; // guarded by s_classLock
};
