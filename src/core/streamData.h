#pragma once
// One stream: everything the server keeps for one stream id (details, intro
// and backup audio, three rings of equal power-of-two size, metadata tables,
// listener waiter sets, directory state), plus the process-wide registry
// that creates, hands out, counts and destroys stream objects.
//
// Ownership: the registry owns every stream object. Each holder (its one
// source, every listener, an admin request) holds one counted reference and
// gives it back exactly once: a source through streamSourceLost, everybody
// else through releaseStream. Whoever gives back the last reference of a
// stream deletes it on its own thread.
//
// Threads and locks: sources, relays, listeners and the admin interface call
// in from any network thread; the main thread calls killAllSources,
// totalStreams and getStreamIdFromIndex at shutdown.
//   - the registry lock (static) guards the active map, the all-streams set,
//     the reference counts and the source flags;
//   - m_streamLock guards m_details, the dead flag's writes, the directory
//     fields and the album art;
//   - each ring lock guards its packet-start list and is held while the
//     write position moves (readers load the position atomically);
//   - each waiter set its members (waiterSet.h); each metadata table its
//     own lock.
// Lock order: statistics lock, registry lock, a stream's m_streamLock, then a
// directory client's locks, or (last, one at a time) a ring, metadata-table
// or waiter-set lock. A ring lock and a waiter-set lock are never held
// together, and none of the last group is held while another lock is taken
// (but a member's own signal lock, under a waiter-set lock).
//
// One thread writes a stream's rings: that of its source or relay.
//
// Reading contract for listeners (ring readers):
//   1. Take a copy of the ring record (icyRingInfo, quav20RingInfo,
//      quav21RingInfo) and keep an absolute read position p (start it at the
//      ring's get...ClientStartPosition).
//   2. Before sending, check ringBuffer::isSafeToRead(p) on that copy. When
//      it is false the reader has fallen behind: count a lag and restart at a
//      fresh start position. The writer copies at most guard() bytes ahead
//      of the write position it has published, so a position that passes
//      is outside the part of the array being overwritten at that moment,
//      and stays so while the writer adds less than guard() bytes more.
//   3. Send the bytes from p up to the copy's m_writePosition, byte q at
//      m_data[q & m_ptrMask], straight out of the array and without any lock
//      (a run ends at the end of the array; continue at m_data[0]).
//   4. A reader that copies bytes out (rather than sending them) and must be
//      sure of them takes a fresh record after the copy and checks
//      isSafeToRead(p) once more: bytes copied while that still holds are
//      intact; otherwise they are discarded as in step 2.
//   5. With nothing left, call waitFor...Data with the wake-up signal and p
//      (or a later position, to be woken only once that much is waiting);
//      when woken, clear the signal and take a fresh record. Call
//      stopWaiting... before the signal goes away.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/metadataTable.h"
#include "core/specialFileData.h"
#include "core/streamDetails.h"
#include "core/waiterSet.h"
#include "runtime/mutex.h"
#include "runtime/pipeDrivenSignal.h"
#include "runtime/uniString.h"
#include "runtime/urlInfo.h"

class streamConfiguration;

class streamData {
public:
    typedef size_t streamID_t;
    using streamDetails = ::streamDetails;
    using specialFileData = ::specialFileData;
    typedef std::map<uniString::utf8, uniString::utf8> headerMap_t;
    typedef pipeDrivenSignal<Zorvek_namespace::mutex> waiter_t;

    // Largest number of bytes the writer copies into a ring before it
    // publishes them: one whole Quavera frame.
    static constexpr uint64_t kMaxWriteStep = 16384;

    // A ring record. Copies handed out are snapshots; m_data stays valid for
    // as long as the holder keeps its stream reference.
    struct ringBuffer {
        uint8_t *m_data = nullptr;
        uint64_t m_writePosition = 0; // bytes ever written; only grows
        uint64_t m_ptrMask = 0;       // m_bufferSize - 1
        uint64_t m_bufferSize = 0;    // power of two, at least 2

        // Bytes the writer may be overwriting beyond the published write
        // position: what it copies in one step.
        uint64_t guard() const { return writeStep(m_bufferSize); }
        // True while the bytes from readPos up to m_writePosition are still
        // intact: the reader is at most m_bufferSize - guard() behind (and
        // not ahead of the writer).
        bool isSafeToRead(uint64_t readPos) const
        {
            return readPos <= m_writePosition && m_writePosition - readPos <= m_bufferSize - guard();
        }
        static uint64_t writeStep(uint64_t size) { return size / 2 < kMaxWriteStep ? (size / 2 ? size / 2 : 1) : kMaxWriteStep; }
    };

    // ---- creation (registry lock held throughout; the caller gets the
    // stream with one reference, or null when the id already has a source)
    static streamData *createQuavStream(streamID_t id, const uniString::utf8 &authHash,
                                        const streamConfiguration &cfg, const uniString::utf8 &sourceHost,
                                        int sourcePort, const urlInfo &streamUrl,
                                        const uniString::utf8 &relaySourceUrl, uint64_t maxUsers,
                                        bool allowPublicRelay);
    static streamData *createIcyStream(streamID_t id, const uniString::utf8 &authHash,
                                       const headerMap_t &headers, const uniString::utf8 &sourceHost,
                                       int sourcePort, const urlInfo &streamUrl,
                                       const uniString::utf8 &relaySourceUrl, uint64_t maxUsers,
                                       bool allowPublicRelay);

    // ---- access and release
    static streamData *accessStream(streamID_t id);
    // The caller holds a reference whenever the result is not null.
    static streamData *accessStreamWithState(streamID_t id, bool &available);
    // Never throws: a stream the registry does not count is logged as an
    // error and left alone, so listener destructors can always call it.
    static void releaseStream(streamData *stream) noexcept;
    // The source's release; never throws either.
    static void streamSourceLost(streamData *stream) noexcept;

    // ---- kill and shutdown
    static void killStream(streamID_t id);
    static void killAllSources();
    // Wakes every source and listener of every stream, so that each reads
    // the options that concern it again (the configuration was reloaded).
    static void wakeEveryStream();

    // The source's own signal, raised when the stream dies (a kick, a
    // reload, shutdown), which nothing else tells a source that waits on its
    // socket. Set by the source once it holds the stream; cleared before the
    // signal goes away.
    void watchAsSource(waiter_t *signal);
    void stopWatchingAsSource(waiter_t *signal);

    // ---- queries (registry lock)
    // Details are left untouched when the id has no active stream.
    static void getStreamInfo(streamID_t id, bool &sourceConnected, bool &listed, streamDetails &details);
    // The caller holds a reference to the stream; takes no lock.
    static bool isSourceConnected(streamData *stream);
    static bool isSourceConnectedById(streamID_t id);
    static bool isRelaying(streamID_t id);
    static uniString::utf8 getContentType(streamID_t id);
    static size_t totalStreams();
    static size_t getStreamIdFromIndex(size_t index);

    // The id, or 0 once the stream is dead. Takes no lock.
    streamID_t ID() const { return m_dead.load() ? 0 : m_ID; }
    bool isDead() const { return m_dead.load(); }

    // ---- locked accessors of the details (stream lock)
    uniString::utf8 streamName();
    uniString::utf8 streamGenre();
    uniString::utf8 streamURL();
    uniString::utf8 streamContentType();
    void setContentType(const uniString::utf8 &contentType);
    int streamBitrate();
    bool streamPublic();
    bool streamAllowPublicRelay();
    uniString::utf8 streamRedirectURL();
    int streamClassType();
    int streamAvgBitrate();
    int streamMaxBitrate();
    uint64_t streamMaxPayloadSize();
    uint64_t getMaxUsers();
    bool getIcyReset();

    specialFileData &getIntroFile() { return m_introFile; }
    specialFileData &getBackupFile() { return m_backupFile; }

    // ---- directory (streamData_directory.cpp); registry lock inside
    void setYpParameters(const uniString::utf8 &authHash, uint64_t maxUsers);

    // ---- rings (streamData_rings.cpp); called by the stream's one writer
    void writeIcyData(const uint8_t *data, size_t length);
    void writeQuavData(const uint8_t *message, size_t length);
    void writeQuavData(const std::vector<uint8_t> &message) { writeQuavData(message.data(), message.size()); }
    void writeQuavMessageToFramedRings(const uint8_t *message, size_t length);
    void writeQuavMessageToFramedRings(const std::vector<uint8_t> &message)
    {
        writeQuavMessageToFramedRings(message.data(), message.size());
    }

    ringBuffer icyRingInfo();
    ringBuffer quav20RingInfo();
    ringBuffer quav21RingInfo();
    uint64_t getIcyClientStartPosition();
    uint64_t getQuav20ClientStartPosition();
    uint64_t getQuav21ClientStartPosition();

    // Signals at once when the ring holds data beyond readPos, else
    // registers the signal: every later write of that ring that takes it
    // beyond readPos signals it (and so do the loss of the source and the
    // stream's death), until it is found with data or removed with
    // stopWaiting... A reader that gathers several writes before it sends
    // passes a position past its own read position.
    void waitForIcyData(waiter_t *signal, uint64_t readPos);
    void waitForQuav20Data(waiter_t *signal, uint64_t readPos);
    void waitForQuav21Data(waiter_t *signal, uint64_t readPos);
    void stopWaitingIcy(waiter_t *signal);
    void stopWaitingQuav20(waiter_t *signal);
    void stopWaitingQuav21(waiter_t *signal);
    void stopWaitingRtmp(waiter_t *signal);

    // The ring size _setupBuffers uses: the request clamped to the hard
    // limit (and to 2^62, so raising it to a power of two cannot overflow),
    // then raised to a power of two of at least 2.
    static uint64_t computeRingSize(uint64_t fixedSize, int bufferType, int bitrate, double adaptiveSeconds,
                                    uint64_t hardLimit);

    // ---- metadata tables (streamData_metadata.cpp) ----
public:
    // ICY title ("StreamTitle='...';") and extension text.
    typedef std::pair<uniString::utf8, uniString::utf8> icyMetadata_t;

    // The title in all three forms, in force from the rings' current write
    // positions; also a history entry.
    void updateSongTitle(const uniString::utf8 &title);
    // One assembled cacheable metadata message (types 0x3000 to 0x4FFF).
    // Never throws: what cannot be read is logged and dropped, so bad
    // metadata never takes the source off the air.
    void addQuavMetadata(uint16_t type, const std::vector<uint8_t> &payload);
    void clearCachedMetadata();
    // Takes the stream lock.
    void _trimSongHistory();
    // The lookups: what is in force at a listener's read position in the
    // table's ring (ICY ring; 2.0 ring; 2.1 ring for the last three).
    icyMetadata_t getIcyMetadata(uint64_t readPos);
    std::vector<uint8_t> getQuav3901Metadata(uint64_t readPos);
    std::vector<uint8_t> getQuav3902Metadata(uint64_t readPos);
    std::vector<uint8_t> getQuavMetadataTable4(uint64_t readPos);
    std::vector<uint8_t> getQuavMetadataTable5(uint64_t readPos);
    std::vector<uint8_t> getStreamAlbumArt();
    std::vector<uint8_t> getPlayingAlbumArt();
    int getStreamAlbumArtMimeType();
    int getPlayingAlbumArtMimeType();

private:
    typedef metadataTable<icyMetadata_t> icyMetadataTable_t;
    typedef metadataTable<std::vector<uint8_t>> quavMetadataTable_t;
    typedef std::shared_ptr<const std::vector<uint8_t>> sharedBytes_t;

    // Take and empty the pending 0x3901 / 0x3902 messages (each under its
    // table's lock); the framed-ring writes call them.
    std::vector<uint8_t> _takePending3901();
    std::vector<uint8_t> _takePending3902();
    // The three forms into the tables and pending lists; empty ones are
    // skipped. Takes the ring and table locks one at a time.
    void _storeMetadataForms(const uniString::utf8 &songXml, const uniString::utf8 &frameXml,
                             const uniString::utf8 &icyTitle, const uniString::utf8 &extension);
    void _addQuavAlbumArt(uint16_t type, const std::vector<uint8_t> &payload);
    // Takes the stream lock.
    void _addSongHistoryEntry(const uniString::utf8 &title);
    size_t _songHistoryLimit() const;

    // Each table guards itself (and its pending value) with its own lock.
    icyMetadataTable_t m_icyMetadata;          // ICY ring positions
    quavMetadataTable_t m_3901Metadata;        // 2.0 ring; pending 0x3901
    quavMetadataTable_t m_3902Metadata;        // 2.1 ring; pending 0x3902
    quavMetadataTable_t m_streamAlbumArtTable; // 2.1 ring
    quavMetadataTable_t m_playingAlbumArtTable; // 2.1 ring
    // The pictures themselves, held once and copied out only by the getters.
    sharedBytes_t m_streamAlbumArt GUARDED_BY(m_streamLock);
    int m_streamAlbumArtType GUARDED_BY(m_streamLock) = 0;
    sharedBytes_t m_playingAlbumArt GUARDED_BY(m_streamLock);
    int m_playingAlbumArtType GUARDED_BY(m_streamLock) = 0;
    // ---- end metadata tables ----

private:
    enum sourceKind { kIcySource, kQuavSource };
    // What a creating source brings; the fill rules read it.
    struct sourceArgs {
        sourceKind m_kind;
        const headerMap_t *m_headers;
        const streamConfiguration *m_config;
        uniString::utf8 m_authHash;
        uniString::utf8 m_sourceHost;
        int m_sourcePort;
        urlInfo m_streamUrl;
        uniString::utf8 m_relaySourceUrl;
        uint64_t m_maxUsers;
        bool m_allowPublicRelay;
    };

    streamData(streamID_t id, const sourceArgs &args);
    ~streamData();
    streamData(const streamData &) = delete;
    streamData &operator=(const streamData &) = delete;

    // Registry internals; the registry lock is held by the caller.
    static streamData *_createStreamOfType(streamID_t id, const sourceArgs &args) REQUIRES(s_registryLock);
    static streamData *_createNewStream(streamID_t id, const sourceArgs &args) REQUIRES(s_registryLock);
    static streamData *_accessStream(streamID_t id) REQUIRES(s_registryLock);
    static streamData *_reduceReferenceCount(streamData *stream) REQUIRES(s_registryLock);
    // What a source's release does to a stream that lives on.
    static void _sourceGoneLocked(streamData *stream) REQUIRES(s_registryLock);
    static streamData *_activeStream(streamID_t id) REQUIRES(s_registryLock);
    void _moveToDeadPool() REQUIRES(s_registryLock) EXCLUDES(m_streamLock);

    // Stream lock held by the caller.
    void _fillDetails(const sourceArgs &args) REQUIRES(m_streamLock);
    bool _isSameFormat(const sourceArgs &args) REQUIRES(m_streamLock);
    void _markDeadLocked() REQUIRES(m_streamLock);
    // Wakes every listener waiting on any of the three rings.
    void _wakeAllWaiters();
    // Wakes the source (stream lock held by the caller).
    void _wakeSourceLocked() REQUIRES(m_streamLock);

    // Rings (streamData_rings.cpp). One ring with everything that goes
    // with it: `lock` guards `packetStarts` and serialises changes of the
    // write position; `waiters` has locks of its own, never held together
    // with `lock`. The array, mask and size in `ring` are set before the
    // stream is handed out and never change; the write position lives in
    // `writePosition`, so that thousands of readers per write take a copy
    // of the record without queueing for the lock (`ring.m_writePosition`
    // itself stays 0).
    struct ringState {
        Zorvek_namespace::mutex lock;
        ringBuffer ring;
        std::atomic<uint64_t> writePosition{0};
        std::deque<uint64_t> packetStarts GUARDED_BY(lock);
        waiterSet waiters;
    };

    void _setupBuffers();
    // Copies the bytes in, publishing at most ringBuffer::writeStep bytes
    // at a time; with `record` the write's start becomes a packet start.
    static void writeRing(const uint8_t *data, size_t length, ringState &r, bool record);
    // Pending metadata (when any), then the whole message recorded, then
    // the waiters: one framed-ring step of a Quavera message write.
    void _writeMessageToFramedRing(ringState &r, std::vector<uint8_t> pending, const uint8_t *message,
                                   size_t length);
    // For the metadata tables: album-art messages go into the 2.1 ring at
    // once, without a packet start and without waking anybody.
    void _writeAlbumArtToQuav21Ring(const std::vector<uint8_t> &messages);
    static ringBuffer ringInfo(ringState &r);
    static uint64_t ringStartPosition(ringState &r);
    static void waitForData(waiter_t *signal, uint64_t readPos, ringState &r);
    // The waiters the ring's writes so far have reached.
    static void signalWaiters(ringState &r);

    // Directory (streamData_directory.cpp).
    void _ypAdd() EXCLUDES(m_streamLock); // the add of the option's client; locks as it needs
    void _yp2AddLocked() REQUIRES(m_streamLock);
    void _yp1Add() EXCLUDES(m_streamLock);
    void _ypRemoveLocked() REQUIRES(m_streamLock);
    bool _yp2ListedLocked() REQUIRES(m_streamLock); // confirmed yp2 listing
    // Whether the yp1 client holds a listed record for this stream.
    bool _yp1Listed() const;
    void _ypReport() EXCLUDES(m_streamLock); // end of every audio write
    uint64_t _ypListenerLimitLocked() REQUIRES(m_streamLock);

    // The registry (streamData.cpp).
    static Zorvek_namespace::mutex s_registryLock;
    static std::map<streamID_t, streamData *> s_activeStreams GUARDED_BY(s_registryLock); // ascending id
    static std::set<streamData *> s_allStreams GUARDED_BY(s_registryLock);
    static std::map<streamData *, int32_t> s_refCounts GUARDED_BY(s_registryLock);
    static std::map<streamData *, bool> s_sourceFlags GUARDED_BY(s_registryLock);

    // The prefix of a stream's own log lines: its address as a signed
    // decimal number and a blank.
    std::string logPrefix() const;

    // ---- fields, in the order of the stream object
    Zorvek_namespace::mutex m_streamLock;
    streamDetails m_details GUARDED_BY(m_streamLock);
    const streamID_t m_ID;
    std::atomic<bool> m_dead{false}; // written under m_streamLock; read anywhere
    waiter_t *m_sourceSignal GUARDED_BY(m_streamLock) = nullptr;
    // The stream's entry of the source flags: written with it under the
    // registry lock, read anywhere.
    std::atomic<bool> m_sourceConnected{false};

    // Directory fields.
    time_t m_lastYpReportTime GUARDED_BY(m_streamLock) = 0;
    int64_t m_ypReportInterval GUARDED_BY(m_streamLock) = 0;
    bool m_yp1Added GUARDED_BY(m_streamLock) = false;
    bool m_yp1Removed GUARDED_BY(m_streamLock) = false;
    uniString::utf8 m_lastReportedTitle GUARDED_BY(m_streamLock);
    uint32_t m_ypDirectoryKey GUARDED_BY(m_streamLock) = 0; // the yp2 client's key, 0 while none

    specialFileData m_introFile;
    specialFileData m_backupFile;

    // The three rings, all of one size; their arrays are freed with the
    // stream.
    ringState m_icy;
    ringState m_quav20;
    ringState m_quav21;

    // RTMP listeners' waiter set: nothing adds to it, no write signals it.
    waiterSet m_rtmpWaiters;
};
