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

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "runtime/mutex.h"

template <typename T>
class metadataTable {
public:
    typedef std::shared_ptr<const T> value_t;

    metadataTable() = default;
    metadataTable(const metadataTable &) = delete;
    metadataTable &operator=(const metadataTable &) = delete;

    // Enters `value` as in force from `writePos` on, for a ring of
    // `ringSize` bytes whose write position is `writePos`. A second value at
    // the same position replaces the first (a lookup there would find the
    // later one anyway), so titles arriving without audio between them do
    // not pile up. Then trims: of the entries older than what the ring still
    // holds, only the newest stays, as the metadata of the ring's oldest
    // bytes.
    void insert(uint64_t writePos, uint64_t ringSize, value_t value)
    {
        stackLock sl(m_lock);
        if (!m_entries.empty() && m_entries.back().first == writePos)
            m_entries.back().second = std::move(value);
        else
            m_entries.emplace_back(writePos, std::move(value));

        size_t outside = 0;
        for (const entry_t &e : m_entries) {
            // Modulo 2^64, like the positions themselves.
            if (writePos - e.first <= ringSize) break;
            ++outside;
        }
        if (outside > 1) m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<long>(outside - 1));
    }

    // The value in force at `readPos`: that of the newest entry at or before
    // it; null when the table is empty or `readPos` lies before the first
    // entry.
    value_t lookup(uint64_t readPos) const
    {
        stackLock sl(m_lock);
        if (m_entries.empty()) return value_t();
        const uint64_t first = m_entries.front().first;
        const uint64_t last = m_entries.back().first;
        auto it = m_entries.begin();
        value_t result;
        if (first > last) {
            // The positions wrapped past 2^64 somewhere in the table.
            if (first <= readPos) {
                for (; it != m_entries.end() && it->first >= first && it->first <= readPos; ++it)
                    result = it->second;
                return result;
            }
            if (last < readPos) return m_entries.back().second;
            // readPos lies after the wrap: whatever was newest before the
            // wrap is in force until the first entry after it.
            for (; it != m_entries.end() && it->first >= first; ++it) result = it->second;
        }
        for (; it != m_entries.end() && it->first <= readPos; ++it) result = it->second;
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
        }
        // Large values (album art) are freed here, outside the lock.
    }

    size_t size() const
    {
        stackLock sl(m_lock);
        return m_entries.size();
    }

private:
    typedef std::pair<uint64_t, value_t> entry_t;

    mutable Zorvek_namespace::mutex m_lock;
    std::deque<entry_t> m_entries; // guarded by m_lock; oldest first
    value_t m_pending;             // guarded by m_lock
};
