#include "core/threadedRunner.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <exception>
#include <functional>
#include <stdexcept>
#include <unistd.h>

#include "config/config.h"
#include "core/serverLog.h"
#include "runtime/socketOps.h"
#include "runtime/stringUtil.h"

Zorvek_namespace::mutex gRunnersLock;
std::set<threadedRunner *, runnerOrder> gRunners;

namespace {

uint64_t gNextThreadNumber GUARDED_BY(gRunnersLock) = 0;

// Enough for a busy pass; more ready descriptors are simply reported by the
// next wait.
const size_t kEventsPerWait = 1024;

bool runnerDebug() { return gOptions.threadRunnerDebug(); }

int64_t nowMs() { return serverClock::steadyMs(); }

// The descriptors of a result with their epoll events, ascending; the wake
// channel, which every signal of this thread rides on, is left out: a signal
// wakes its object by id.
void wantedFds(const runnable::timeSliceResult &r, int wakeFd, std::vector<std::pair<int, uint32_t>> &out)
{
    out.clear();
    fdSet::const_iterator rd = r.m_readSet.begin(), wr = r.m_writeSet.begin();
    while (rd != r.m_readSet.end() || wr != r.m_writeSet.end()) {
        int fd;
        uint32_t events = 0;
        if (wr == r.m_writeSet.end() || (rd != r.m_readSet.end() && *rd < *wr)) {
            fd = *rd++;
            events = EPOLLIN;
        } else if (rd == r.m_readSet.end() || *wr < *rd) {
            fd = *wr++;
            events = EPOLLOUT;
        } else {
            fd = *rd++;
            ++wr;
            events = EPOLLIN | EPOLLOUT;
        }
        if (fd >= 0 && fd != wakeFd) out.emplace_back(fd, events);
    }
}

} // namespace

threadedRunner::threadedRunner() : m_channel(std::make_shared<wakeChannel>())
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll == -1)
        throw std::runtime_error("Could not create the network thread's readiness set because " +
                                 socketOps::lastErrorMessage());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_channel->fd();
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_channel->fd(), &ev) == -1) {
        const std::string reason = socketOps::lastErrorMessage();
        ::close(m_epoll);
        throw std::runtime_error("Could not create the network thread's readiness set because " + reason);
    }
    m_events.resize(kEventsPerWait);
    stackLock sl(gRunnersLock);
    m_threadNumber = gNextThreadNumber++;
    gRunners.insert(this);
}

threadedRunner::~threadedRunner()
{
    if (started()) {
        stop(true);
        join();
    }
    deleteAll(); // objects handed to a runner whose thread never ran
    {
        stackLock sl(gRunnersLock);
        gRunners.erase(this);
    }
    ::close(m_epoll);
}

bool threadedRunner::scheduleRunnable(runnable *r)
{
    stackLock sl(gRunnersLock);
    if (gRunners.empty()) return false;

    const bool debug = runnerDebug();
    threadedRunner *best = nullptr;
    size_t bestLoad = 0;
    for (threadedRunner *runner : gRunners) {
        const size_t amount = runner->load();
        if (debug)
            serverLog::debug("[THREADRUNNER] thread " + stringUtil::tos(runner->threadNumber()) +
                             " amt=" + stringUtil::tos(amount));
        if (!best || amount < bestLoad) {
            best = runner;
            bestLoad = amount;
        }
    }
    if (best->addRunnable(r)) return true;

    if (debug) serverLog::debug("[THREADRUNNER] schedule failure, trying any thread");
    for (threadedRunner *runner : gRunners)
        if (runner->addRunnable(r)) return true;
    return false;
}

void threadedRunner::removeFromAll(runnable *r)
{
    stackLock sl(gRunnersLock);
    for (threadedRunner *runner : gRunners)
        if (runner->removeRunnable(r)) return;
}

void threadedRunner::wakeEveryObject()
{
    stackLock sl(gRunnersLock);
    for (threadedRunner *runner : gRunners) runner->m_channel->wakeEveryone();
}

bool threadedRunner::addRunnable(runnable *r)
{
    if (!r) return false;
    stackLock sl(m_lock);
    if (m_stopping) return false;
    m_toAdd.insert(r);
    m_wakeSignal.signal();
    if (runnerDebug())
        serverLog::debug("[THREADRUNNER] Adding " + r->name() + " to thread " + stringUtil::tos(m_threadNumber));
    return true;
}

bool threadedRunner::addRunnables(const std::set<runnable *> &objects)
{
    stackLock sl(m_lock);
    if (m_stopping) return false;
    const bool debug = runnerDebug();
    for (runnable *r : objects) {
        if (!r) continue;
        m_toAdd.insert(r);
        if (debug)
            serverLog::debug("[THREADRUNNER] Adding " + r->name() + " to thread " +
                             stringUtil::tos(m_threadNumber));
    }
    m_wakeSignal.signal();
    return true;
}

bool threadedRunner::removeRunnable(runnable *r)
{
    if (!r) return false;
    stackLock sl(m_lock);
    if (m_running.find(r) == m_running.end()) return false;
    m_toRemove.insert(r);
    m_wakeSignal.signal();
    if (runnerDebug())
        serverLog::debug("[THREADRUNNER] Removing " + r->name() + " from thread " +
                         stringUtil::tos(m_threadNumber));
    return true;
}

void threadedRunner::stop(bool value)
{
    stackLock sl(m_lock);
    m_stopping = value;
    m_wakeSignal.signal();
}

size_t threadedRunner::load()
{
    stackLock sl(m_lock);
    const size_t up = m_running.size() + m_toAdd.size();
    return up > m_toRemove.size() ? up - m_toRemove.size() : 0;
}

void threadedRunner::deleteAll()
{
    // Destructors run outside the lock: they may schedule or remove work.
    std::set<runnable *> waiting;
    {
        stackLock sl(m_lock);
        waiting.swap(m_toAdd);
    }
    for (runnable *r : waiting) delete r;

    std::set<runnable *> running;
    {
        stackLock sl(m_lock);
        running.swap(m_running);
        m_toRemove.clear();
    }
    // The epoll set forgets a descriptor by itself once it is closed.
    m_slots.clear();
    m_freeSlots.clear();
    m_slotOf.clear();
    m_watchers.clear();
    m_deadlines.clear();
    m_due.clear();
    for (runnable *r : running) delete r;
}

// ---- waiting

threadedRunner::slot *threadedRunner::find(uint64_t id)
{
    const uint64_t index = id & 0xFFFFFFFFu;
    if (index >= m_slots.size()) return nullptr;
    slot &s = m_slots[index];
    return s.object && s.id == id ? &s : nullptr;
}

void threadedRunner::queue(uint64_t id)
{
    slot *found = find(id);
    if (!found) return;
    slot &s = *found;
    if (s.queued || s.finished) return;
    s.queued = true;
    m_due.push_back(id);
}

void threadedRunner::applyWatch(int fd)
{
    const auto it = m_watchers.find(fd);
    if (it == m_watchers.end()) return;
    uint32_t events = 0;
    for (const auto &w : it->second) events |= w.second;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0) return;
    // Not in the set: new, or closed (which drops it from the set) and its
    // number given to a new descriptor since.
    if (errno == ENOENT && ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0) return;
    // A descriptor epoll cannot wait on (closed, or a plain file) counts as
    // ready, as poll() would report it: its watchers run and see for
    // themselves.
    for (const auto &w : it->second) queue(w.first);
}

void threadedRunner::setWatch(int fd, uint64_t id, uint32_t events)
{
    std::vector<std::pair<uint64_t, uint32_t>> &watchers = m_watchers[fd];
    bool found = false;
    for (auto &w : watchers)
        if (w.first == id) {
            w.second = events;
            found = true;
        }
    if (!found) watchers.emplace_back(id, events);
    applyWatch(fd);
}

void threadedRunner::dropWatch(int fd, uint64_t id)
{
    const auto it = m_watchers.find(fd);
    if (it == m_watchers.end()) return;
    std::vector<std::pair<uint64_t, uint32_t>> &watchers = it->second;
    for (size_t i = 0; i < watchers.size(); ++i)
        if (watchers[i].first == id) {
            watchers[i] = watchers.back();
            watchers.pop_back();
            break;
        }
    if (!watchers.empty()) {
        applyWatch(fd);
        return;
    }
    m_watchers.erase(it);
    // Fails harmlessly for a descriptor closed meanwhile: the set dropped it.
    epoll_event ev{};
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ev);
}

void threadedRunner::setDeadline(slot &s, int64_t deadline)
{
    // Most objects push their deadline later on every run (a source's idle
    // limit counts from its last byte): the entry in m_deadlines stays where
    // it is, and when it comes due the later deadline takes its place. Only
    // an earlier deadline makes a new entry.
    s.deadline = deadline;
    if (deadline == 0 || (s.entered != 0 && s.entered <= deadline)) return;
    s.entered = deadline;
    m_deadlines.emplace_back(deadline, s.id);
    std::push_heap(m_deadlines.begin(), m_deadlines.end(), std::greater<std::pair<int64_t, uint64_t>>());
}

void threadedRunner::watch(slot &s, const runnable::timeSliceResult &result)
{
    std::vector<std::pair<int, uint32_t>> &wanted = m_wanted;
    wantedFds(result, m_channel->fd(), wanted);
    for (const auto &had : s.watched) {
        bool kept = false;
        for (const auto &want : wanted) kept |= want.first == had.first;
        if (!kept) dropWatch(had.first, s.id);
    }
    for (const auto &want : wanted) setWatch(want.first, s.id, want.second);
    s.watched.assign(wanted.begin(), wanted.end());
    setDeadline(s, result.m_deadline > 0 ? result.m_deadline : 0);
}

void threadedRunner::unwatchAll(slot &s)
{
    for (const auto &had : s.watched) dropWatch(had.first, s.id);
    s.watched.clear();
    s.deadline = 0;
    s.entered = 0;
}

void threadedRunner::waitAndCollect()
{
    {
        // Binds the wake signal to this thread's channel on first use.
        stackLock sl(m_lock);
        m_wakeSignal.readFd();
    }

    // An entry left behind would only wake the thread for nothing.
    const std::greater<std::pair<int64_t, uint64_t>> later;
    while (!m_deadlines.empty()) {
        const slot *s = find(m_deadlines.front().second);
        if (s && s->entered == m_deadlines.front().first) break;
        std::pop_heap(m_deadlines.begin(), m_deadlines.end(), later);
        m_deadlines.pop_back();
    }

    int timeoutMs = -1;
    if (!m_due.empty()) {
        timeoutMs = 0;
    } else if (!m_deadlines.empty()) {
        const int64_t left = m_deadlines.front().first - nowMs();
        timeoutMs = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }

    const int wakeFd = m_channel->fd();
    bool woken = false;
    const int n = ::epoll_wait(m_epoll, m_events.data(), static_cast<int>(m_events.size()), timeoutMs);
    for (int i = 0; i < n; ++i) {
        const int fd = m_events[i].data.fd;
        const uint32_t got = m_events[i].events;
        if (fd == wakeFd) {
            woken = true;
            continue;
        }
        const auto it = m_watchers.find(fd);
        if (it == m_watchers.end()) {
            // Nobody waits on it any more (its file lives on elsewhere).
            epoll_event ev{};
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ev);
            continue;
        }
        for (const auto &w : it->second)
            if (got & (w.second | EPOLLERR | EPOLLHUP)) queue(w.first);
    }

    if (woken) {
        // Drained before the tokens are taken: a signal raised after the
        // take writes the channel again, so the next wait returns for it.
        m_channel->drain();
        if (m_channel->takeWoken(m_woken))
            for (const slot &each : m_slots)
                if (each.object) queue(each.id);
        for (wakeChannel::token_t token : m_woken) queue(token);
    }

    const int64_t now = nowMs();
    while (!m_deadlines.empty() && m_deadlines.front().first <= now) {
        const std::pair<int64_t, uint64_t> entry = m_deadlines.front();
        std::pop_heap(m_deadlines.begin(), m_deadlines.end(), later);
        m_deadlines.pop_back();
        slot *found = find(entry.second);
        if (!found) continue;
        slot &s = *found;
        if (s.entered != entry.first) continue; // left behind
        s.entered = 0;
        if (s.deadline == 0) continue; // no timeout any more
        if (s.deadline > now) {
            setDeadline(s, s.deadline); // moved later meanwhile
            continue;
        }
        s.deadline = 0;
        queue(entry.second);
    }
}

void threadedRunner::bookkeeping()
{
    std::set<runnable *> added;
    std::set<runnable *> finished;
    {
        stackLock sl(m_lock);
        m_running.insert(m_toAdd.begin(), m_toAdd.end());
        added.swap(m_toAdd);
        for (runnable *r : m_toRemove) m_running.erase(r);
        finished.swap(m_toRemove);
        m_wakeSignal.clearSignal();
    }
    for (runnable *r : added) {
        uint32_t index;
        uint64_t uses = 0;
        if (!m_freeSlots.empty()) {
            index = m_freeSlots.back();
            m_freeSlots.pop_back();
            uses = m_slots[index].id >> 32;
        } else {
            index = static_cast<uint32_t>(m_slots.size());
            m_slots.emplace_back();
        }
        slot &s = m_slots[index];
        s = slot();
        s.object = r;
        // Never 0, which names nobody.
        s.id = ((uses + 1) << 32) | index;
        m_slotOf[r] = index;
        queue(s.id);
    }
    for (runnable *r : finished) {
        const auto it = m_slotOf.find(r);
        if (it != m_slotOf.end()) {
            // Forgotten before the destructor closes the descriptors, so no
            // number is dropped from the set after another object took it.
            slot &s = m_slots[it->second];
            unwatchAll(s);
            s.object = nullptr;
            s.queued = false;
            s.finished = false;
            std::vector<std::pair<int, uint32_t>>().swap(s.watched);
            m_freeSlots.push_back(it->second);
            m_slotOf.erase(it);
        }
    }
    for (runnable *r : finished) delete r;
}

// ---- running

void threadedRunner::runSlot(slot &s)
{
    // Signals bound during the slice belong to this object.
    struct currentToken {
        explicit currentToken(uint64_t id) { wakeChannel::setCurrentToken(id); }
        ~currentToken() { wakeChannel::setCurrentToken(0); }
    } bound(s.id);

    for (;;) {
        runnable::timeSliceResult result;
        bool failed = false;
        try {
            result = s.object->timeSlice();
        } catch (const std::exception &ex) {
            serverLog::error(uniString::utf8(ex.what()));
            failed = true;
        }
        if (failed || result.m_done) {
            s.finished = true;
            unwatchAll(s);
            removeRunnable(s.object);
            return;
        }
        if (!result.m_runAgain) {
            watch(s, result);
            return;
        }
    }
}

void threadedRunner::runPass()
{
    m_passDue.clear();
    m_passDue.swap(m_due);
    for (uint64_t id : m_passDue) {
        slot *found = find(id);
        if (!found) continue;
        slot &s = *found;
        s.queued = false;
        if (!s.finished) runSlot(s);
    }
    waitAndCollect();
    bookkeeping();
}

int threadedRunner::operator()()
{
    wakeChannel::setCurrent(m_channel);
    try {
        for (;;) {
            {
                stackLock sl(m_lock);
                if (m_stopping) break;
            }
            runPass();
        }
    } catch (const std::exception &ex) {
        serverLog::error("[THREADRUNNER] " + uniString::utf8(ex.what()));
    } catch (...) {
        serverLog::error("[THREADRUNNER] Unknown exception");
    }
    {
        // A thread that ended on a failure takes no more work, so nothing
        // is scheduled onto a loop that no longer runs.
        stackLock sl(m_lock);
        m_stopping = true;
    }
    deleteAll();
    wakeChannel::setCurrent(nullptr);
    return 0;
}
