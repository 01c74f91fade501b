#include <algorithm>
#include <cmath>
#include <cstring>

#include "config/config.h"
#include "core/quavMessage.h"
#include "core/serverLog.h"
#include "core/streamData.h"
#include "runtime/stringUtil.h"

namespace {

// Above this a request could not be raised to a power of two in 64 bits.
constexpr uint64_t kMaxRingSize = 1ULL << 62;

// The configuration's floor for the ring size counts on this.
static_assert(config::kSmallestRingSize >= 4 * streamData::kMaxWriteStep, "a listener's start needs four write steps");

// The legacy framing buffer: one whole frame of the largest payload.
constexpr size_t kFrameBufferSize = 16384;

// Modulo-2^64 window of what the ring still holds: [w - size, w], or
// [0, w] before the ring has been filled once.
bool inWindow(uint64_t pos, uint64_t w, uint64_t size)
{
    if (w < size) return pos <= w;
    return pos >= w - size && pos <= w;
}

} // namespace

// ---------------------------------------------------------------- sizing

// Steps one to three of the sizing: the request, from the fixed size or
// from seconds of audio, cut to the hard limit (and to kMaxRingSize).
static uint64_t requestedRingSize(uint64_t fixedSize, int bufferType, int bitrate, double adaptiveSeconds,
                                  uint64_t hardLimit)
{
    uint64_t size = fixedSize;
    if (bufferType == 1 && bitrate != 0) {
        const double bytes = static_cast<double>(bitrate) * adaptiveSeconds * 1024.0 * 0.125;
        // Out of range (negative, NaN, huge) cannot become an integer safely.
        if (!(bytes > 0.0))
            size = 0;
        else if (bytes >= static_cast<double>(kMaxRingSize))
            size = kMaxRingSize;
        else
            size = static_cast<uint64_t>(bytes);
    }
    return std::min({size, hardLimit, kMaxRingSize});
}

uint64_t streamData::computeRingSize(uint64_t fixedSize, int bufferType, int bitrate, double adaptiveSeconds,
                                     uint64_t hardLimit)
{
    const uint64_t size = requestedRingSize(fixedSize, bufferType, bitrate, adaptiveSeconds, hardLimit);
    uint64_t c = 2;
    while (c < size) c *= 2;
    return c;
}

void streamData::_setupBuffers()
{
    int bitrate;
    uint64_t maxPayload;
    int dataType;
    {
        stackLock sl(m_streamLock);
        bitrate = m_details.m_bitrate;
        maxPayload = m_details.m_maxPayloadSize;
        dataType = m_details.m_dataType;
    }
    const uniString::utf8 intro =
        gOptions.streamIntroFileIsSet(m_ID) ? gOptions.streamIntroFile(m_ID) : gOptions.introFile();
    const uniString::utf8 backup =
        gOptions.streamBackupFileIsSet(m_ID) ? gOptions.streamBackupFile(m_ID) : gOptions.backupFile();
    m_introFile.loadFromFile(intro, bitrate, maxPayload, dataType);
    m_backupFile.loadFromFile(backup, bitrate, maxPayload, dataType);

    const bool debug = gOptions.streamDataDebug();
    const std::string prefix = logPrefix() + "_setupBuffers";
    const int bufferType = gOptions.bufferType();
    const uint64_t fixedSize = gOptions.fixedBufferSize();
    const double seconds = gOptions.adaptiveBufferSize();
    const uint64_t hardLimit = gOptions.bufferHardLimit();
    if (debug && bufferType == 1 && bitrate != 0) serverLog::debug(prefix + " Calculating buffer size from time");
    if (debug)
        serverLog::debug(prefix + " Requested fixed size of " +
                         stringUtil::tos(requestedRingSize(fixedSize, bufferType, bitrate, seconds, hardLimit)));
    const uint64_t size = computeRingSize(fixedSize, bufferType, bitrate, seconds, hardLimit);
    if (debug) serverLog::debug(prefix + " Using fixed buffer size of " + stringUtil::tos(size));

    for (ringState *r : {&m_icy, &m_quav20, &m_quav21}) {
        stackLock sl(r->lock);
        r->ring.m_data = new uint8_t[size];
        r->ring.m_writePosition = 0;
        r->ring.m_bufferSize = size;
        r->ring.m_ptrMask = size - 1;
    }
}

// ---------------------------------------------------------------- writing

void streamData::writeRing(const uint8_t *data, size_t length, ringState &r, bool record)
{
    // Only this (the writer's) thread moves the write position, so it may
    // read it without the lock.
    uint64_t w = r.writePosition.load(std::memory_order_relaxed);
    const uint64_t size = r.ring.m_bufferSize;
    const uint64_t mask = r.ring.m_ptrMask;
    uint8_t *const base = r.ring.m_data;
    if (record) {
        stackLock sl(r.lock);
        r.packetStarts.push_back(w);
        while (!r.packetStarts.empty() && !inWindow(r.packetStarts.front(), w, size))
            r.packetStarts.pop_front();
    }
    // Readers are told (ringBuffer::isSafeToRead) to stay a step behind
    // what the array holds, so no step may be larger than that.
    const uint64_t step = ringBuffer::writeStep(size);
    while (length > 0) {
        const uint64_t off = w & mask;
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>({length, size - off, step}));
        std::memcpy(base + off, data, chunk);
        data += chunk;
        length -= chunk;
        w += chunk;
        // Release: a reader that sees the new position sees the bytes.
        stackLock sl(r.lock);
        r.writePosition.store(w, std::memory_order_release);
    }
}

void streamData::signalWaiters(ringState &r)
{
    r.waiters.signalWritten(r.writePosition.load(std::memory_order_acquire));
}

void streamData::_writeMessageToFramedRing(ringState &r, std::vector<uint8_t> pending, const uint8_t *message,
                                           size_t length)
{
    if (!pending.empty()) writeRing(pending.data(), pending.size(), r, false);
    writeRing(message, length, r, true);
    signalWaiters(r);
}

void streamData::_writeAlbumArtToQuav21Ring(const std::vector<uint8_t> &messages)
{
    writeRing(messages.data(), messages.size(), m_quav21, false);
}

void streamData::writeIcyData(const uint8_t *data, size_t length)
{
    writeRing(data, length, m_icy, true);
    if (length != 0) signalWaiters(m_icy);

    const uint64_t maxPayload = streamMaxPayloadSize();
    const uint16_t dataType = static_cast<uint16_t>(streamClassType());
    for (int n = 0; n < 2; ++n) {
        ringState &r = n == 0 ? m_quav20 : m_quav21;
        const std::vector<uint8_t> pending = n == 0 ? _takePending3901() : _takePending3902();
        if (!pending.empty()) writeRing(pending.data(), pending.size(), r, false);
        const uint8_t *p = data;
        size_t remaining = length;
        while (remaining > 0) {
            uint8_t frame[kFrameBufferSize];
            const size_t left = formDataMessage(p, remaining, static_cast<size_t>(maxPayload), dataType, frame,
                                                sizeof(frame));
            if (left >= remaining) break; // a payload limit of 0 frames nothing
            const size_t taken = remaining - left;
            writeRing(frame, taken + kQuavFrameOverhead, r, true);
            p += taken;
            remaining = left;
        }
        if (!pending.empty() || length != 0) signalWaiters(r);
    }
    _ypReport();
}

void streamData::writeQuavData(const uint8_t *message, size_t length)
{
    if (length != 0) {
        // A frame that is shorter than its length field says never makes
        // the ICY write read past it.
        const size_t declared = length >= 6 ? (static_cast<size_t>(message[4]) << 8) | message[5] : 0;
        const size_t payload = std::min(declared, length >= 6 ? length - 6 : 0);
        if (payload != 0) {
            writeRing(message + 6, payload, m_icy, true);
            signalWaiters(m_icy);
        }
        writeQuavMessageToFramedRings(message, length);
    }
    _ypReport();
}

void streamData::writeQuavMessageToFramedRings(const uint8_t *message, size_t length)
{
    if (length == 0) return;
    _writeMessageToFramedRing(m_quav20, _takePending3901(), message, length);
    _writeMessageToFramedRing(m_quav21, _takePending3902(), message, length);
}

// ---------------------------------------------------------------- reading

streamData::ringBuffer streamData::ringInfo(ringState &r)
{
    // The rest of the record is fixed once the stream is handed out.
    ringBuffer out = r.ring;
    out.m_writePosition = r.writePosition.load(std::memory_order_acquire);
    return out;
}

streamData::ringBuffer streamData::icyRingInfo() { return ringInfo(m_icy); }
streamData::ringBuffer streamData::quav20RingInfo() { return ringInfo(m_quav20); }
streamData::ringBuffer streamData::quav21RingInfo() { return ringInfo(m_quav21); }

uint64_t streamData::ringStartPosition(ringState &r)
{
    stackLock sl(r.lock);
    const uint64_t n = r.packetStarts.size();
    if (n == 0) return 0;
    const uint64_t newest = r.packetStarts.back();
    const uint64_t oldest = r.packetStarts.front();
    if (newest == oldest) return newest;
    const uint64_t k = (n + 1) * (r.ring.m_bufferSize / 4) / (newest - oldest);
    const uint64_t index = n - std::min(n, k);
    return index < n ? r.packetStarts[static_cast<size_t>(index)] : newest;
}

uint64_t streamData::getIcyClientStartPosition() { return ringStartPosition(m_icy); }
uint64_t streamData::getQuav20ClientStartPosition() { return ringStartPosition(m_quav20); }
uint64_t streamData::getQuav21ClientStartPosition() { return ringStartPosition(m_quav21); }

// ---------------------------------------------------------------- waiting

void streamData::waitForData(waiter_t *signal, uint64_t readPos, ringState &r)
{
    if (readPos < r.writePosition.load(std::memory_order_acquire)) {
        signal->signal();
        r.waiters.erase(signal);
        return;
    }
    // A write between the first check and the registration was matched
    // against the member's earlier position, or not at all: look once more.
    r.waiters.insert(signal, readPos);
    if (readPos < r.writePosition.load(std::memory_order_acquire)) signal->signal();
}

void streamData::waitForIcyData(waiter_t *signal, uint64_t readPos) { waitForData(signal, readPos, m_icy); }
void streamData::waitForQuav20Data(waiter_t *signal, uint64_t readPos) { waitForData(signal, readPos, m_quav20); }
void streamData::waitForQuav21Data(waiter_t *signal, uint64_t readPos) { waitForData(signal, readPos, m_quav21); }

void streamData::stopWaitingIcy(waiter_t *signal) { m_icy.waiters.erase(signal); }
void streamData::stopWaitingQuav20(waiter_t *signal) { m_quav20.waiters.erase(signal); }
void streamData::stopWaitingQuav21(waiter_t *signal) { m_quav21.waiters.erase(signal); }
void streamData::stopWaitingRtmp(waiter_t *signal) { m_rtmpWaiters.erase(signal); }
