#include "core/waiterSet.h"

#include <algorithm>
#include <atomic>
#include <functional>

namespace {

// Network threads start together and live as long as the process, so the
// first sixteen threads to wait get a part each.
size_t threadPartIndex(size_t parts)
{
    static std::atomic<size_t> next{0};
    thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed);
    return index % parts;
}

template <typename Member>
typename std::vector<Member>::iterator findSorted(std::vector<Member> &v, waiterSet::waiter_t *w)
{
    return std::lower_bound(v.begin(), v.end(), w, [](const Member &m, waiterSet::waiter_t *key) {
        return std::less<waiterSet::waiter_t *>()(m.signal, key);
    });
}

} // namespace

waiterSet::part &waiterSet::ownPart() { return m_parts[threadPartIndex(kParts)]; }

bool waiterSet::insert(waiter_t *w, uint64_t position)
{
    part &p = ownPart();
    stackLock sl(p.lock);
    const auto at = findSorted(p.members, w);
    if (at != p.members.end() && at->signal == w) {
        at->position = position;
        return false;
    }
    p.members.insert(at, member{w, position});
    return true;
}

void waiterSet::erase(waiter_t *w)
{
    // Every part, not only the caller's: a signal registered from another
    // thread must not stay behind after it is gone.
    for (part &p : m_parts) {
        stackLock sl(p.lock);
        const auto at = findSorted(p.members, w);
        if (at != p.members.end() && at->signal == w) p.members.erase(at);
    }
}

void waiterSet::signalWritten(uint64_t writePosition)
{
    for (part &p : m_parts) {
        stackLock sl(p.lock);
        for (const member &m : p.members)
            if (m.position < writePosition) m.signal->signal();
    }
}

void waiterSet::signalAll()
{
    for (part &p : m_parts) {
        stackLock sl(p.lock);
        for (const member &m : p.members) m.signal->signalAlways();
    }
}

size_t waiterSet::size()
{
    size_t n = 0;
    for (part &p : m_parts) {
        stackLock sl(p.lock);
        n += p.members.size();
    }
    return n;
}
