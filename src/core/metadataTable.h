#pragma once
// Metadata keyed by the absolute ring position at which it took effect, so a
// listener far behind the newest audio still gets the metadata that belongs
// to the bytes it is about to send. Oldest entry first.
//
// Threads: the stream's one writer (its source, relay or an admin title
// update) inserts; listener threads look up; the source clears. m_lock
// guards the entries and the pending value and is a leaf lock: nothing else
// is taken while it is held. Values are immutable and shared, so a lookup
// only copies a pointer under the lock and a value stays held once however
// many listeners hold it.
//
// The pending value serves the tables of the framed rings: the newest
// metadata not yet written into the ring, taken (and emptied) by the next
// ring write.
//
// A table is bounded by count and by bytes as well as by its ring: a source
// may send a title after every audio byte, and a ring of a megabyte would
// otherwise hold a million of them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/mutex.h"

// The bytes a value holds, as the byte bound counts them.
template <typename C>
auto metadataBytes(const C &value) -> decltype(value.size())
{
    return value.size();
}

template <typename A, typename B>
size_t metadataBytes(const std::pair<A, B> &value)
{
    return metadataBytes(value.first) + metadataBytes(value.second);
}

template <typename T>
class metadataTable {
public:
    typedef std::shared_ptr<const T> value_t;

    // Enough for a title change every few seconds over the longest ring, and
    // for album art.
    static constexpr size_t kMaxEntries = 1024;
    static constexpr size_t kMaxBytes = 1 << 20;
    // What an entry costs besides its value's bytes, so that empty values
    // count too.
    static constexpr size_t kEntryOverhead = 64;

    explicit metadataTable(size_t maxEntries = kMaxEntries, size_t maxBytes = kMaxBytes)
        : m_maxEntries(maxEntries), m_maxBytes(maxBytes)
    {
    }
    metadataTable(const metadataTable &) = delete;
    metadataTable &operator=(const metadataTable &) = delete;

    // Enters `value` as in force from `writePos` on, for a ring of
    // `ringSize` bytes whose write position is `writePos`. A second value at
    // the same position replaces the first (a lookup there would find the
    // later one anyway), so titles arriving without audio between them do
    // not pile up. Then trims: of the entries older than what the ring still
    // holds, only the newest stays, as the metadata of the ring's oldest
    // bytes. Past the bounds, the oldest of the other entries go until the
    // table is within them again; that one and the newest entry always
    // stay.
    void insert(uint64_t writePos, uint64_t ringSize, value_t value)
    {
        const size_t bytes = (value ? metadataBytes(*value) : 0) + kEntryOverhead;
        // Declared before the lock, so the values dropped are freed after
        // it is released.
        std::vector<value_t> dropped;
        stackLock sl(m_lock);
        if (!m_entries.empty() && m_entries.back().m_position == writePos) {
            dropped.push_back(std::move(m_entries.back().m_value));
            m_bytes -= m_entries.back().m_bytes;
            m_entries.back().m_value = std::move(value);
            m_entries.back().m_bytes = bytes;
        } else {
            m_entries.push_back(entry_t{writePos, std::move(value), bytes});
        }
        m_bytes += bytes;

        size_t outside = 0;
        for (const entry_t &e : m_entries) {
            // Modulo 2^64, like the positions themselves.
            if (writePos - e.m_position <= ringSize) break;
            ++outside;
        }
        if (outside > 1) dropRange(0, outside - 1, dropped);

        // Index of the oldest entry that may go: the one in force for the
        // ring's oldest bytes stays.
        const size_t first = outside > 0 ? 1 : 0;
        size_t excess = 0;
        size_t bytesLeft = m_bytes;
        while (m_entries.size() - excess > first + 1 &&
               (m_entries.size() - excess > m_maxEntries || bytesLeft > m_maxBytes)) {
            bytesLeft -= m_entries[first + excess].m_bytes;
            ++excess;
        }
        if (excess > 0) dropRange(first, excess, dropped);
    }

    // The value in force at `readPos`: that of the newest entry at or before
    // it; null when the table is empty or `readPos` lies before the first
    // entry.
    value_t lookup(uint64_t readPos) const
    {
        stackLock sl(m_lock);
        if (m_entries.empty()) return value_t();
        const uint64_t first = m_entries.front().m_position;
        const uint64_t last = m_entries.back().m_position;
        auto it = m_entries.begin();
        value_t result;
        if (first > last) {
            // The positions wrapped past 2^64 somewhere in the table.
            if (first <= readPos) {
                for (; it != m_entries.end() && it->m_position >= first && it->m_position <= readPos; ++it)
                    result = it->m_value;
                return result;
            }
            if (last < readPos) return m_entries.back().m_value;
            // readPos lies after the wrap: whatever was newest before the
            // wrap is in force until the first entry after it.
            for (; it != m_entries.end() && it->m_position >= first; ++it) result = it->m_value;
        }
        for (; it != m_entries.end() && it->m_position <= readPos; ++it) result = it->m_value;
        return result;
    }

    void setPending(value_t value)
    {
        stackLock sl(m_lock);
        m_pending = std::move(value);
    }

    // The pending value (null when none), leaving none behind.
    value_t takePending()
    {
        stackLock sl(m_lock);
        value_t v = std::move(m_pending);
        m_pending.reset();
        return v;
    }

    // Empties the entries and the pending value.
    void clear()
    {
        std::deque<entry_t> entries;
        value_t pending;
        {
            stackLock sl(m_lock);
            entries.swap(m_entries);
            pending.swap(m_pending);
            m_bytes = 0;
        }
        // Large values (album art) are freed here, outside the lock.
    }

    size_t size() const
    {
        stackLock sl(m_lock);
        return m_entries.size();
    }

    // What the entries count against the byte bound.
    size_t bytes() const
    {
        stackLock sl(m_lock);
        return m_bytes;
    }

private:
    struct entry_t {
        uint64_t m_position;
        value_t m_value;
        size_t m_bytes; // metadataBytes of the value plus kEntryOverhead
    };

    // Moves `count` entries from index `from` on into `dropped`.
    void dropRange(size_t from, size_t count, std::vector<value_t> &dropped) REQUIRES(m_lock)
    {
        const auto begin = m_entries.begin() + static_cast<long>(from);
        const auto end = begin + static_cast<long>(count);
        for (auto it = begin; it != end; ++it) {
            m_bytes -= it->m_bytes;
            dropped.push_back(std::move(it->m_value));
        }
        m_entries.erase(begin, end);
    }

    const size_t m_maxEntries;
    const size_t m_maxBytes;
    mutable Zorvek_namespace::mutex m_lock;
    std::deque<entry_t> m_entries GUARDED_BY(m_lock); // oldest first
    size_t m_bytes GUARDED_BY(m_lock) = 0;            // the sum of the entries' m_bytes
    value_t m_pending GUARDED_BY(m_lock);
};
