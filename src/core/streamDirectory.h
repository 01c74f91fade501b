#pragma once
// What the stream registry asks of the directory clients, and the answers it
// keeps. The clients (directory/yp1, directory/yp2) are built above the core;
// the program installs the directory that forwards to them at start-up
// (server/programAssembly.cpp). Until then this base stands in: it lists
// nothing, and every call returns what a client without its instance does.
//
// Installed by the main thread before any network thread starts, then only
// read; the directory installed lives to the end of the process. Its calls
// run on source, relay and admin threads with their stream's lock held, and
// take only the clients' own locks, which come after it.

#include <cstddef>
#include <cstdint>

#include "runtime/uniString.h"
#include "runtime/urlInfo.h"

class streamData;

// The XML directory's answer to an add: the key to pass again (0: nothing
// was registered), and whether a request was queued.
struct yp2AddResult {
    uint32_t m_key = 0;
    bool m_queued = false;
};

// The XML directory's answer to an update.
struct yp2UpdateResult {
    int m_interval; // seconds until the next update
    bool m_queued = false;
    yp2UpdateResult();
};

// Station information of a stream the XML directory lists.
struct yp2StreamInfo {
    uniString::utf8 m_name;
    uniString::utf8 m_genre;
    uniString::utf8 m_url;
    uniString::utf8 m_irc;
    uniString::utf8 m_kwep;
    uniString::utf8 m_plix;
    int m_updateInterval;
    uniString::utf8 m_backupServer;
    yp2StreamInfo();
};

// The first-generation directory's record of one stream.
struct yp1StreamRecord {
    int m_touchInterval; // seconds; the directory's value times 60
    uniString::utf8 m_backupServer;
    int m_dirId = 0; // 0: not listed
    yp1StreamRecord();
};

class streamDirectory {
public:
    virtual ~streamDirectory() {}

    // The XML directory (`yp2`=1), keyed by the client's key.
    virtual yp2AddResult yp2Add(uint32_t key, const uniString::utf8 &authHash, size_t streamId, int avgBitrate,
                                const urlInfo &streamUrl, int maxListeners, const uniString::utf8 &contentType,
                                const uniString::utf8 &relaySourceUrl, const uniString::utf8 &encoder);
    virtual yp2UpdateResult yp2Update(uint32_t key, const uniString::utf8 &authHash, int listeners, int averageTime,
                                      int longListeners, int newListeners, const uniString::utf8 &metadata,
                                      const uniString::utf8 &encoder);
    virtual void yp2Remove(uint32_t key, const uniString::utf8 &authHash);
    // The entry's state (0 without an entry); the station information is
    // copied out only for a listed entry (2).
    virtual int32_t yp2GetStreamInfo(uint32_t key, yp2StreamInfo &info);

    // The first-generation directory (`yp2`=0), keyed by the stream object.
    virtual bool yp1IsListed(const streamData *stream, size_t streamId);
    virtual void yp1Add(streamData *stream, size_t streamId, int bitrate, int port, int maxListeners,
                        const uniString::utf8 &name, const uniString::utf8 &genre, const uniString::utf8 &contentType,
                        const uniString::utf8 &url, const uniString::utf8 &irc, const uniString::utf8 &kwep,
                        const uniString::utf8 &plix, const uniString::utf8 &relayHost, int relayPort);
    virtual yp1StreamRecord yp1Touch(streamData *stream, size_t streamId, int port, int listeners, int averageTime,
                                     int longListeners, int newListeners, const uniString::utf8 &title);
    virtual void yp1Remove(streamData *stream, size_t streamId, int port);

    // The installed directory, or this base when none is.
    static streamDirectory &installed();
    static void install(streamDirectory *directory);
};
