/*
 * Implements the stream registry and the life of a stream object. A source enters through
 * createIcyStream or createQuavStream, which pack their arguments into one sourceArgs;
 * _createStreamOfType then refuses it, lets it take over a stream left without a source, or builds
 * a new one. Death and deletion are separate steps: a killed stream leaves the active map and
 * wakes its waiters at once, but the object stays until its last reference is given back. Code
 * that needs both locks takes the registry lock before the stream lock.
 */
#include "core/streamData.h"

#include <climits>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "core/serverLog.h"
#include "core/streamConfiguration.h"
#include "runtime/stringUtil.h"

namespace {


// "icy-br" is kbit/s; a source may send anything, so the bits per second
// are kept inside the 32-bit field rather than wrapping.
int32_t kbitToBits(int kbit)
{
    // Widened before the multiplication, so the product cannot overflow an int: 128 gives 128000,
    // while 3000000 gives 3000000000, which is cut to INT32_MAX.
    const long long bits = static_cast<long long>(kbit) * 1000;
    if (bits > INT32_MAX) return INT32_MAX;
    if (bits < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(bits);
}

uniString::utf8 normalisedIcyContentType(const streamData::headerMap_t &headers)
{
    // A source that sends no type counts as MPEG. Folding the mp3 spellings into one lets
    // _isSameFormat recognise a source that comes back with the other spelling.
    uniString::utf8 type = stringUtil::mapGet(headers, "content-type", "audio/mpeg");
    if (type == "mp3" || type == "audio/mp3") type = "audio/mpeg";
    return type;
}

int dataTypeOf(const uniString::utf8 &contentType)
{
    // ICY types arrive here already folded, but a Quavera mimeType comes as sent, so "audio/mp3"
    // has to be matched too. A type not listed here ends as 0x8003.
    if (contentType == "audio/mp3" || contentType == "audio/mpeg" || contentType.empty()) return 0x7000;
    if (contentType == "audio/ogg") return 0x8004;
    return 0x8003;
}

bool publicServerRule(streamData::streamID_t id, bool announced)
{
    // The stream's own option wins and the server-wide one is asked only when that is empty. Any
    // value but "always" and "never" leaves the source's wish standing: empty for the stream and
    // "never" for the server gives false even when the source announced true.
    uniString::utf8 mode = stringUtil::toLower(gOptions.streamPublicServer(id));
    if (mode.empty()) mode = stringUtil::toLower(gOptions.publicServer());
    if (mode == "always") return true;
    if (mode == "never") return false;
    return announced;
}

// A stream that goes frees its rings and metadata tables (megabytes, after
// a source that flooded it with titles), mostly in small pieces the
// allocator would otherwise keep for the process; hand back what it can.
void returnFreedMemory()
{
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

} // namespace

// The registry: built before main, one per process.
Zorvek_namespace::mutex streamData::s_registryLock;
std::map<streamData::streamID_t, streamData *> streamData::s_activeStreams;
// This set and the two maps below hold the same streams: _createNewStream enters a stream in all
// three and _reduceReferenceCount removes it from all three. Dead streams stay in them while
// referenced, but not in the active map.
std::set<streamData *> streamData::s_allStreams;
std::map<streamData *, int32_t> streamData::s_refCounts;
std::map<streamData *, bool> streamData::s_sourceFlags;

// ---------------------------------------------------------------- object

streamData::streamData(streamID_t id, const sourceArgs &args)
    : m_ID(id), m_lastYpReportTime(::time(nullptr)), m_introFile("intro"), m_backupFile("backup")
{
    {
        // The lock ends with this block because _ypAdd must be entered without it; the details
        // have to be filled by then.
        stackLock sl(m_streamLock);
        _fillDetails(args);
    }
    _setupBuffers();
    _ypAdd();
}

streamData::~streamData()
{
    {
        // Runs from _reduceReferenceCount with the registry lock held, so taking the stream lock
        // here follows the lock order.
        stackLock sl(m_streamLock);
        _ypRemoveLocked();
    }
    delete[] m_icy.ring.m_data;
    delete[] m_quav20.ring.m_data;
    delete[] m_quav21.ring.m_data;
}

std::string streamData::logPrefix() const
{
    return stringUtil::tos(static_cast<long long>(reinterpret_cast<intptr_t>(this))) + " ";
}

void streamData::_fillDetails(const sourceArgs &args)
{
    // Runs for a new stream and again when a returning source takes over an old one, so the new
    // source's name, genre and limits replace the former ones. Fields not assigned here, such as
    // m_redirectUrl, keep their value.
    streamDetails &d = m_details;
    d.m_allowPublicRelay = args.m_allowPublicRelay;
    d.m_maxUsers = args.m_maxUsers;
    d.m_authHash = args.m_authHash;
    d.m_streamUrl = args.m_streamUrl;
    d.m_sourceHost = args.m_sourceHost;
    d.m_sourcePort = args.m_sourcePort;
    d.m_relaySourceUrl = args.m_relaySourceUrl;

    if (args.m_kind == kIcySource) {
        // Only the pointer that fits m_kind is set in sourceArgs; the other one is null.
        const headerMap_t &h = *args.m_headers;
        d.m_name = stringUtil::mapGet(h, "icy-name", "");
        d.m_genre = stringUtil::mapGet(h, "icy-genre", "");
        d.m_url = stringUtil::mapGet(h, "icy-url", "");
        d.m_plix = stringUtil::mapGet(h, "icy-plix", "");
        d.m_kwep = stringUtil::mapGet(h, "icy-kwep", "");
        d.m_irc = stringUtil::mapGet(h, "icy-irc", "");
        d.m_bitrate = stringUtil::mapGetInt(h, "icy-br", 0);
        d.m_contentType = normalisedIcyContentType(h);
        d.m_public = publicServerRule(m_ID, stringUtil::mapGetBool(h, "icy-pub", false));
        d.m_icyReset = stringUtil::mapGetBool(h, "icy-reset", false);
        d.m_prebuffer = stringUtil::mapGetInt(h, "icy-prebuffer", 0);
        // 0 marks an ICY stream; _isSameFormat relies on it to tell ICY from Quavera.
        d.m_quavType = 0;
        d.m_maxPayloadSize = 16377;
        d.m_avgBitrate = kbitToBits(d.m_bitrate);
        d.m_maxBitrate = d.m_avgBitrate;
    } else {
        const streamConfiguration &c = *args.m_config;
        d.m_name = c.icyName;
        d.m_genre = c.icyGenre;
        // Whole kbit/s, rounded toward zero: 127999 gives 127. The exact figure stays in
        // m_avgBitrate, which _isSameFormat compares for Quavera.
        d.m_bitrate = c.avgBitrate / 1000;
        d.m_url = c.icyURL;
        d.m_plix.clear();
        d.m_kwep.clear();
        d.m_contentType = c.mimeType;
        d.m_public = publicServerRule(m_ID, c.icyPub != 0);
        d.m_prebuffer = 0;
        d.m_icyReset = false;
        d.m_quavType = c.type;
        d.m_avgBitrate = c.avgBitrate;
        d.m_maxBitrate = c.maxBitrate;
        d.m_maxPayloadSize = c.maxPayloadSize;
    }

    d.m_dataType = dataTypeOf(d.m_contentType);
    if (d.m_contentType.empty())
        serverLog::warning("Content type of stream " + stringUtil::tos(m_ID) +
                           " is empty. Intro and backup files may not work.");
}

bool streamData::_isSameFormat(const sourceArgs &args)
{
    // Only what shapes the audio counts; a changed name or genre does not matter. An ICY stream of
    // "audio/mpeg" at 128 matches a source sending "audio/mp3" at 128, but not one at 192. A
    // Quavera source of type 1 never matches an ICY stream, whose m_quavType is 0.
    const streamDetails &d = m_details;
    if (args.m_kind == kQuavSource) {
        const streamConfiguration &c = *args.m_config;
        return d.m_quavType == c.type && d.m_contentType == c.mimeType && d.m_maxPayloadSize == c.maxPayloadSize &&
               d.m_avgBitrate == c.avgBitrate && d.m_maxBitrate == c.maxBitrate;
    }
    const headerMap_t &h = *args.m_headers;
    return d.m_quavType == 0 && d.m_contentType == normalisedIcyContentType(h) &&
           d.m_bitrate == stringUtil::mapGetInt(h, "icy-br", 0);
}

void streamData::_markDeadLocked()
{
    // The directory entry goes while ID() still returns the real id; once the flag is set it
    // returns 0. The flag in turn is set before the wake-ups, so that whoever wakes finds the
    // stream dead.
    _ypRemoveLocked();
    m_dead.store(true);
    // The source and the listeners learn of the death now, whatever they
    // wait for.
    _wakeSourceLocked();
    _wakeAllWaiters();
}

void streamData::_wakeAllWaiters()
{
    for (ringState *r : {&m_icy, &m_quav20, &m_quav21}) r->waiters.signalAll();
}

void streamData::_wakeSourceLocked()
{
    if (m_sourceSignal) m_sourceSignal->signalAlways();
}

void streamData::watchAsSource(waiter_t *signal)
{
    // _markDeadLocked runs under the same lock, so a death either finds the signal registered or
    // is seen by the check below.
    stackLock sl(m_streamLock);
    m_sourceSignal = signal;
    // A death before the source looked must not go unnoticed.
    if (m_dead.load()) _wakeSourceLocked();
}

void streamData::stopWatchingAsSource(waiter_t *signal)
{
    stackLock sl(m_streamLock);
    // A later source may have registered its own signal on this stream by now; that one must stay.
    if (m_sourceSignal == signal) m_sourceSignal = nullptr;
}

void streamData::wakeEveryStream()
{
    // Held for the whole loop, so no stream can be deleted under it. Dead streams are not visited;
    // their waiters were woken when they died.
    stackLock sl(s_registryLock);
    for (const auto &entry : s_activeStreams) {
        streamData *s = entry.second;
        {
            stackLock streamLock(s->m_streamLock);
            s->_wakeSourceLocked();
        }
        s->_wakeAllWaiters();
    }
}

// ---------------------------------------------------------------- registry


streamData *streamData::_activeStream(streamID_t id)
{
    const auto it = s_activeStreams.find(id);
    return it == s_activeStreams.end() ? nullptr : it->second;
}

void streamData::_moveToDeadPool()
{
    // Read before the stream is marked dead, because ID() returns 0 afterwards and the map entry
    // would not be found.
    const streamID_t id = ID();
    {
        stackLock sl(m_streamLock);
        _markDeadLocked();
    }
    const auto it = s_activeStreams.find(id);
    // The entry is erased only if it still points to this stream, so another stream under the same
    // id is left alone.
    if (it != s_activeStreams.end() && it->second == this) s_activeStreams.erase(it);
}

streamData *streamData::_createNewStream(streamID_t id, const sourceArgs &args)
{
    // Constructed before anything is entered, so a constructor that throws
    // (a ring that cannot be allocated) leaves the registry as it was.
    streamData *s = new streamData(id, args);
    s_activeStreams[id] = s;
    s_allStreams.insert(s);
    // The one reference belongs to the source that asked for the stream.
    s_refCounts[s] = 1;
    s_sourceFlags[s] = true;
    s->m_sourceConnected.store(true);
    if (gOptions.streamDataDebug())
        serverLog::debug(uniString::utf8("_createNewStream") + " Creating new stream for ID " + stringUtil::tos(id));
    return s;
}

streamData *streamData::_createStreamOfType(streamID_t id, const sourceArgs &args)
{
    streamData *s = _activeStream(id);
    if (s) {
        // One source per id: the newcomer is refused while the flag is set. Otherwise the stream
        // lives on by its listeners' references, and a source of the same format takes it over, so
        // they keep their rings and read positions.
        if (s_sourceFlags[s]) return nullptr;
        bool same;
        {
            stackLock sl(s->m_streamLock);
            same = s->_isSameFormat(args);
            if (same) s->_fillDetails(args);
        }
        if (same) {
            s_sourceFlags[s] = true;
            s->m_sourceConnected.store(true);
            ++s_refCounts[s];
            // Listeners on the backup go back to the live audio.
            s->_wakeAllWaiters();
            return s;
        }
        if (gOptions.streamDataDebug())
            serverLog::debug(uniString::utf8("_createStreamOfType") + " Source has changed. Moving old stream " +
                             stringUtil::tos(id) + " to dead pool and creating a new one.");
        // Its listeners keep the old object until they release it; only the id is freed for the
        // new stream.
        s->_moveToDeadPool();
    }
    return _createNewStream(id, args);
}

streamData *streamData::createQuavStream(streamID_t id, const uniString::utf8 &authHash,
                                         const streamConfiguration &cfg, const uniString::utf8 &sourceHost,
                                         int sourcePort, const urlInfo &streamUrl,
                                         const uniString::utf8 &relaySourceUrl, uint64_t maxUsers,
                                         bool allowPublicRelay)
{
    // The strings are copied before the lock is taken. The configuration is only pointed to, so
    // args must not outlive this call.
    const sourceArgs args{kQuavSource, nullptr,        &cfg,           authHash, sourceHost, sourcePort,
                          streamUrl,   relaySourceUrl, maxUsers, allowPublicRelay};
    stackLock sl(s_registryLock);
    return _createStreamOfType(id, args);
}

streamData *streamData::createIcyStream(streamID_t id, const uniString::utf8 &authHash, const headerMap_t &headers,
                                        const uniString::utf8 &sourceHost, int sourcePort, const urlInfo &streamUrl,
                                        const uniString::utf8 &relaySourceUrl, uint64_t maxUsers,
                                        bool allowPublicRelay)
{
    const sourceArgs args{kIcySource, &headers,       nullptr,  authHash, sourceHost, sourcePort,
                          streamUrl,  relaySourceUrl, maxUsers, allowPublicRelay};
    stackLock sl(s_registryLock);
    return _createStreamOfType(id, args);
}

streamData *streamData::_accessStream(streamID_t id)
{
    streamData *s = _activeStream(id);
    if (s) ++s_refCounts[s];
    return s;
}

streamData *streamData::accessStream(streamID_t id)
{
    stackLock sl(s_registryLock);
    return _accessStream(id);
}

streamData *streamData::accessStreamWithState(streamID_t id, bool &available)
{
    stackLock sl(s_registryLock);
    available = false;
    streamData *s = _accessStream(id);
    if (s) {
        // With yp2 on, a public stream also needs its confirmed listing: connected but not yet
        // listed gives false, though the stream is still returned with a reference. A private
        // stream needs only its source.
        available = s_sourceFlags[s];
        if (gOptions.yp2()) {
            stackLock ssl(s->m_streamLock);
            if (s->m_details.m_public) available = available && s->_yp2ListedLocked();
        }
    }
    return s;
}

streamData *streamData::_reduceReferenceCount(streamData *stream)
{
    // The count is looked up by address before the object is touched: a
    // stream without a count may already be gone.
    const auto count = s_refCounts.find(stream);
    if (count == s_refCounts.end())
        throw std::logic_error(std::string("_reduceReferenceCount") +
                               " Fatal internal error. Stream reference counts corrupted");
    // Kept in a local because the debug line below needs it after the delete. For a dead stream it
    // is 0, and the active map is then left alone.
    const streamID_t id = stream->ID();
    if (--count->second > 0) return stream;

    if (id != 0) {
        const auto it = s_activeStreams.find(id);
        if (it != s_activeStreams.end() && it->second == stream) s_activeStreams.erase(it);
    }
    s_refCounts.erase(count);
    s_sourceFlags.erase(stream);
    s_allStreams.erase(stream);
    delete stream;
    if (gOptions.streamDataDebug())
        serverLog::debug(uniString::utf8("_reduceReferenceCount") + " Cleaning up stream ID " + stringUtil::tos(id));
    return nullptr;
}

void streamData::releaseStream(streamData *stream) noexcept
{
    try {
        bool deleted = false;
        {
            stackLock sl(s_registryLock);
            deleted = !_reduceReferenceCount(stream);
        }
        // Trimming the heap can take a while, so it waits until the registry lock is released.
        if (deleted) returnFreedMemory();
    } catch (const std::exception &e) {
        serverLog::error(e.what());
    } catch (...) {
    }
}

void streamData::streamSourceLost(streamData *stream) noexcept
{
    try {
        bool deleted = false;
        {
            stackLock sl(s_registryLock);
            deleted = !_reduceReferenceCount(stream);
            // Only a stream that outlives its source gets here. With a source and two listeners
            // the count goes from 3 to 2 and the stream lives on; with the source alone it goes
            // from 1 to 0 and the stream is already deleted.
            if (!deleted) _sourceGoneLocked(stream);
        }
        if (deleted) returnFreedMemory();
    } catch (const std::exception &e) {
        serverLog::error(e.what());
    } catch (...) {
    }
}

void streamData::_sourceGoneLocked(streamData *stream)
{
    s_sourceFlags[stream] = false;
    // Cleared before any waiter is woken, since a woken listener asks isSourceConnected, which
    // reads this copy.
    stream->m_sourceConnected.store(false);
    const streamID_t id = stream->ID();
    if (id == 0) return; // died already; nothing of the id is its own
    // The stream's own setting decides when there is one, else the server-wide one. Without a dump
    // the stream stays active, so a returning source of the same format can take it over.
    const bool dump =
        gOptions.streamAutoDumpUsersIsSet(id) ? gOptions.streamAutoDumpUsers(id) : gOptions.autoDumpUsers();
    if (dump)
        stream->_moveToDeadPool();
    else
        stream->_wakeAllWaiters(); // so waiting listeners move on to the backup audio
}

void streamData::killStream(streamID_t id)
{
    stackLock sl(s_registryLock);
    streamData *s = _activeStream(id);
    // This takes no reference away; the object goes when its source and listeners have released
    // it.
    if (s) s->_moveToDeadPool();
}

void streamData::killAllSources()
{
    stackLock sl(s_registryLock);
    for (streamData *s : s_allStreams) {
        stackLock ssl(s->m_streamLock);
        // The set also holds streams that died earlier; skipping them avoids a second directory
        // removal.
        if (!s->m_dead.load()) s->_markDeadLocked();
    }
    s_activeStreams.clear();
}

// ---------------------------------------------------------------- queries

void streamData::getStreamInfo(streamID_t id, bool &sourceConnected, bool &listed, streamDetails &details)
{
    stackLock sl(s_registryLock);
    listed = false;
    streamData *s = _activeStream(id);
    if (!s) {
        sourceConnected = false;
        return;
    }
    sourceConnected = s_sourceFlags[s];
    stackLock ssl(s->m_streamLock);
    // A stream that is not public is reported as unlisted without asking either directory client.
    if (s->m_details.m_public) listed = gOptions.yp2() ? s->_yp2ListedLocked() : s->_yp1Listed();
    details = s->m_details;
}

bool streamData::isSourceConnected(streamData *stream)
{
    // Every waiting listener asks this on each pass: the copy of its flag
    // spares them all the registry lock.
    return stream && stream->m_sourceConnected.load();
}

bool streamData::isSourceConnectedById(streamID_t id)
{
    stackLock sl(s_registryLock);
    streamData *s = _activeStream(id);
    return s && s_sourceFlags[s];
}

bool streamData::isRelaying(streamID_t id)
{
    stackLock sl(s_registryLock);
    streamData *s = _activeStream(id);
    if (!s) return false;
    stackLock ssl(s->m_streamLock);
    // Stays true after the relay is lost, for as long as the stream remains active.
    return !s->m_details.m_relaySourceUrl.empty();
}

uniString::utf8 streamData::getContentType(streamID_t id)
{
    stackLock sl(s_registryLock);
    streamData *s = _activeStream(id);
    if (!s) return uniString::utf8();
    stackLock ssl(s->m_streamLock);
    return s->m_details.m_contentType;
}

size_t streamData::totalStreams()
{
    stackLock sl(s_registryLock);
    // Counts dead streams that somebody still holds, so the result can exceed the number of ids
    // getStreamIdFromIndex gives out.
    return s_allStreams.size();
}

size_t streamData::getStreamIdFromIndex(size_t index)
{
    stackLock sl(s_registryLock);
    // The index follows ascending ids: with 1, 4 and 9 active, index 1 gives 4 and index 3 gives
    // 0. Indexes shift when a stream comes or goes between two calls.
    if (index >= s_activeStreams.size()) return 0;
    auto it = s_activeStreams.begin();
    std::advance(it, static_cast<long>(index));
    return it->first;
}

// ---------------------------------------------------------------- details

#define VN_DETAIL_GETTER(type, name, field) \
    type streamData::name()                 \
    {                                       \
        stackLock sl(m_streamLock);         \
        return m_details.field;             \
    }

// Each getter locks for itself, so two calls in a row may see the details of two different
// sources; getStreamInfo copies them all at once.
VN_DETAIL_GETTER(uniString::utf8, streamName, m_name)
VN_DETAIL_GETTER(uniString::utf8, streamGenre, m_genre)
VN_DETAIL_GETTER(uniString::utf8, streamURL, m_url)
VN_DETAIL_GETTER(uniString::utf8, streamContentType, m_contentType)
VN_DETAIL_GETTER(int, streamBitrate, m_bitrate)
VN_DETAIL_GETTER(bool, streamPublic, m_public)
VN_DETAIL_GETTER(bool, streamAllowPublicRelay, m_allowPublicRelay)
VN_DETAIL_GETTER(uniString::utf8, streamRedirectURL, m_redirectUrl)
VN_DETAIL_GETTER(int, streamClassType, m_dataType)
VN_DETAIL_GETTER(int, streamAvgBitrate, m_avgBitrate)
VN_DETAIL_GETTER(int, streamMaxBitrate, m_maxBitrate)
VN_DETAIL_GETTER(uint64_t, streamMaxPayloadSize, m_maxPayloadSize)
VN_DETAIL_GETTER(uint64_t, getMaxUsers, m_maxUsers)
VN_DETAIL_GETTER(bool, getIcyReset, m_icyReset)

#undef VN_DETAIL_GETTER

void streamData::setContentType(const uniString::utf8 &contentType)
{
    stackLock sl(m_streamLock);
    // _isSameFormat compares the next source's type with this new value.
    m_details.m_contentType = contentType;
}
