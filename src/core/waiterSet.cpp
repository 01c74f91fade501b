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

bool insertSorted(std::vector<waiterSet::waiter_t *> &v, waiterSet::waiter_t *w)
{
    const auto at = std::lower_bound(v.begin(), v.end(), w, std::less<waiterSet::waiter_t *>());
    if (at != v.end() && *at == w) return false;
    v.insert(at, w);
    return true;
}

void eraseSorted(std::vector<waiterSet::waiter_t *> &v, waiterSet::waiter_t *w)
{
    const auto at = std::lower_bound(v.begin(), v.end(), w, std::less<waiterSet::waiter_t *>());
    if (at != v.end() && *at == w) v.erase(at);
}

} // namespace

waiterSet::part &waiterSet::ownPart() { return m_parts[threadPartIndex(kParts)]; }

bool waiterSet::insert(waiter_t *w)
{
    part &p = ownPart();
    stackLock sl(p.lock);
    return insertSorted(p.members, w);
}

void waiterSet::erase(waiter_t *w)
{
    // Every part, not only the caller's: a signal registered from another
    // thread must not stay behind after it is gone.
    for (part &p : m_parts) {
        stackLock sl(p.lock);
        eraseSorted(p.members, w);
    }
}

void waiterSet::signalAll()
{
    for (part &p : m_parts) {
        stackLock sl(p.lock);
        for (waiter_t *w : p.members) w->signal();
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
