#include "core/threadedRunner.h"

#include <cerrno>
#include <climits>
#include <exception>
#include <map>
#include <poll.h>
#include <vector>

#include "config/config.h"
#include "core/serverLog.h"
#include "runtime/stringUtil.h"

std::set<threadedRunner *, runnerOrder> gRunners;
Zorvek_namespace::mutex gRunnersLock;

namespace {

uint64_t gNextThreadNumber = 0; // guarded by gRunnersLock

bool runnerDebug() { return gOptions.threadRunnerDebug(); }

// The larger of two requested timeouts, seconds first.
void mergeTimeout(runnable::timeSliceResult::timeout_t &into, const runnable::timeSliceResult::timeout_t &t)
{
    if (t.m_seconds > into.m_seconds || (t.m_seconds == into.m_seconds && t.m_microseconds > into.m_microseconds))
        into = t;
}

int toMilliseconds(const runnable::timeSliceResult::timeout_t &t)
{
    if (t.m_seconds <= 0 && t.m_microseconds <= 0) return -1;
    const int64_t seconds = t.m_seconds > 0 ? t.m_seconds : 0;
    const int64_t micros = t.m_microseconds > 0 ? t.m_microseconds : 0;
    if (seconds > INT_MAX / 1000 - 1) return INT_MAX;
    const int64_t ms = seconds * 1000 + (micros + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace

threadedRunner::threadedRunner() : m_channel(std::make_shared<wakeChannel>())
{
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
    stackLock sl(gRunnersLock);
    gRunners.erase(this);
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
        m_passOrder.clear();
        m_passOrderStale = false;
    }
    for (runnable *r : running) delete r;
}

void threadedRunner::addPollFds(const fdSet &fds, short events)
{
    const int wakeFd = m_channel->fd();
    for (int fd : fds)
        if (fd >= 0 && fd != wakeFd) m_pollFds.push_back(pollfd{fd, events, 0});
}

bool threadedRunner::waitForReadiness(int timeoutMs)
{
    // Errors and hang-ups are always reported by poll(), which stands in for
    // an exception set holding every descriptor. A descriptor wanted for
    // reading and writing may stand twice; poll() answers each entry.
    const int wakeFd = m_channel->fd();
    m_pollFds.push_back(pollfd{wakeFd, POLLIN, 0});
    const int n = ::poll(m_pollFds.data(), m_pollFds.size(), timeoutMs);
    if (n <= 0) return false; // timeout or EINTR: the next pass looks again
    return m_pollFds.back().revents != 0;
}

void threadedRunner::runPass()
{
    m_pollFds.clear();
    runnable::timeSliceResult::timeout_t timeout;
    if (m_passOrderStale) {
        m_passOrder.assign(m_running.begin(), m_running.end());
        m_passOrderStale = false;
    }

    for (runnable *r : m_passOrder) {
        runnable::timeSliceResult result;
        for (;;) {
            result.reset();
            bool failed = false;
            try {
                result = r->timeSlice();
            } catch (const std::exception &ex) {
                serverLog::error(uniString::utf8(ex.what()));
                failed = true;
            }
            if (failed || result.m_done) {
                removeRunnable(r);
                break;
            }
            if (!result.m_runAgain) {
                addPollFds(result.m_readSet, POLLIN);
                addPollFds(result.m_writeSet, POLLOUT);
                mergeTimeout(timeout, result.m_timeout);
                break;
            }
        }
    }

    {
        // Binds the wake signal to this thread's channel on first use.
        stackLock sl(m_lock);
        m_wakeSignal.readFd();
    }

    // The channel is shared with every wake-up signal of this thread's
    // objects, none of which drains it: empty it before the bookkeeping
    // below, so a change made after that is seen by the next wait.
    if (waitForReadiness(toMilliseconds(timeout))) m_channel->drain();

    std::set<runnable *> finished;
    {
        stackLock sl(m_lock);
        if (!m_toAdd.empty() || !m_toRemove.empty()) m_passOrderStale = true;
        m_running.insert(m_toAdd.begin(), m_toAdd.end());
        m_toAdd.clear();
        for (runnable *r : m_toRemove) m_running.erase(r);
        finished.swap(m_toRemove);
        m_wakeSignal.clearSignal();
    }
    for (runnable *r : finished) delete r;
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
