/*
 * Runs the server's single polling thread, which gives every listener a turn and then sleeps in
 * poll() until a descriptor is ready. The sleep happens with the list lock held, so a thread that
 * wants to change the listener list first writes to the unlock pipe to end it, then queues on the
 * turnstile lock. The destructor ends the loop through the done pipe and the stop flag, after
 * which run() tells the listeners to stop and keeps serving them for a limited grace time.
 */
#include "http/httpServer_Runner.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "http/sliceAll.h"
#include "runtime/stringUtil.h"

namespace {

const char wakeByte = 0x13;

void writeByte(int fd)
{
    ssize_t written;
    do {
        written = ::write(fd, &wakeByte, 1);
    } while (written < 0 && errno == EINTR);
}

void readByte(int fd)
{
    char byte;
    ssize_t got;
    do {
        got = ::read(fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
}

std::string listenerText(const char *signature, const socketOps::endpoint &where, const char *what)
{
    // The caller's last part brings its own leading space: address "host", port 80 and " already
    // exists" end the text with "Listener for host:80 already exists".
    return std::string(signature) + " - " + " Listener for " + where.m_address + ":" +
           stringUtil::tos<int>(where.m_port) + what;
}

} // namespace

httpServer_Runner::httpServer_Runner(int graceMicroseconds) : m_graceTime(graceMicroseconds)
{
    try {
        if (::pipe2(m_donePipe, O_CLOEXEC) != 0) {
            // Marks the pair as not open, so closePipes() in the handler below skips it.
            m_donePipe[0] = m_donePipe[1] = -1;
            throw std::runtime_error(std::string("httpServer_Runner") + " error creating 'done' pipe");
        }
        if (::pipe2(m_unlockPipe, O_CLOEXEC) != 0) {
            m_unlockPipe[0] = m_unlockPipe[1] = -1;
            throw std::runtime_error(std::string("httpServer_Runner") + " error creating 'unlock' pipe");
        }
        // Started last, because the new thread polls both pipes at once.
        start();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the pipes are closed here.
        closePipes();
        throw;
    }
}

httpServer_Runner::~httpServer_Runner()
{
    // This byte is never read back, so from now on every poll() returns at once. The runner
    // therefore cannot fall asleep again, even if it wakes before the flag below is set.
    writeByte(m_donePipe[1]);
    {
        stackLock guard(m_stopLock);
        m_stop = true;
    }
    join();
    // Only after join(), since the runner polls these descriptors until it ends.
    closePipes();
}

void httpServer_Runner::closePipes()
{
    for (int *fd : {&m_donePipe[0], &m_donePipe[1], &m_unlockPipe[0], &m_unlockPipe[1]}) {
        if (*fd != -1) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

uint64_t httpServer_Runner::nowMilliseconds()
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

bool httpServer_Runner::hasListener(const socketOps::endpoint &where) const
{
    for (const auto &listener : m_listeners) {
        if (listener->getEndpoint() == where) {
            return true;
        }
    }
    return false;
}

void httpServer_Runner::addListener(listenerPtr listener)
{
    static const char signature[] =
        "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
    if (listener.isNull()) {
        throw std::logic_error(std::string(signature) + " - null listener");
    }
    // The order matters. The byte ends the runner's poll() so that it lets go of the list lock;
    // holding the turnstile then stops the runner from starting another pass before this thread
    // has the list.
    writeByte(m_unlockPipe[1]);
    stackLock turnstile(m_turnstileLock);
    stackLock list(m_listLock);
    // Taken back before any check can throw, so a failed call leaves no byte behind to keep poll()
    // from sleeping.
    readByte(m_unlockPipe[0]);
    if (hasListener(listener->getEndpoint())) {
        throw std::logic_error(listenerText(signature, listener->getEndpoint(), " already exists"));
    }
    // Done before the insertion, so if this throws the list is unchanged.
    listener->resetSocket();
    m_listeners.push_back(listener);
}

httpServer_Runner::listenerPtr
httpServer_Runner::createListener(const socketOps::endpoint &where,
                                  const httpServer_SocketListener::addressList &whiteList,
                                  const httpServer_SocketListener::addressList &blackList)
{
    listenerPtr listener(new listener_t(where, whiteList, blackList));
    addListener(listener);
    return listener;
}

void httpServer_Runner::removeListener(listenerPtr listener)
{
    static const char signature[] =
        "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
    if (listener.isNull()) {
        throw std::logic_error(std::string(signature) + " - null listener");
    }
    writeByte(m_unlockPipe[1]);
    stackLock turnstile(m_turnstileLock);
    stackLock list(m_listLock);
    readByte(m_unlockPipe[0]);
    const auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it == m_listeners.end()) {
        throw std::logic_error(listenerText(signature, listener->getEndpoint(), " does not exist"));
    }
    (*it)->closeSocket();
    // Others may still hold a reference, such as the caller of createListener(), so erasing need
    // not destroy the listener; hence the explicit close first.
    m_listeners.erase(it);
}

void httpServer_Runner::removeListener(const socketOps::endpoint &where)
{
    static const char signature[] = "void httpServer_Runner::removeListener(const socketOps::endpoint&)";
    writeByte(m_unlockPipe[1]);
    stackLock turnstile(m_turnstileLock);
    stackLock list(m_listLock);
    readByte(m_unlockPipe[0]);
    const auto it = std::find_if(m_listeners.begin(), m_listeners.end(),
                                 [&where](const listenerPtr &l) { return l->getEndpoint() == where; });
    if (it == m_listeners.end()) {
        throw std::logic_error(listenerText(signature, where, " does not exist"));
    }
    (*it)->closeSocket();
    m_listeners.erase(it);
}

bool httpServer_Runner::stopRequested()
{
    stackLock guard(m_stopLock);
    return m_stop;
}

int httpServer_Runner::operator()()
{
    run();
    return 0;
}

void httpServer_Runner::pass()
{
    // Both pipes are in every wait, since poll() has no timeout and other threads have no other
    // way to end it. The caller must hold the list lock.
    std::vector<int> readFds{m_donePipe[0], m_unlockPipe[0]};
    std::vector<int> writeFds;
    sliceAll(m_listeners, readFds, writeFds);
    waitForActivity(readFds, writeFds);
}

void httpServer_Runner::run()
{
    while (!stopRequested()) {
        m_listLock.lock();
        try {
            pass();
        } catch (...) {
            // The states catch their own failures; this only keeps a stray
            // one from leaving the list locked.
        }
        m_listLock.unlock();
        // Waits here while a thread changing the list holds the turnstile. The list lock must be
        // released first: those threads take the turnstile and then the list, so the opposite
        // order here could deadlock.
        m_turnstileLock.lock();
        m_turnstileLock.unlock();
    }

    {
        stackLock guard(m_listLock);
        for (auto &listener : m_listeners) {
            listener->stop();
        }
    }
    uint32_t start = static_cast<uint32_t>(nowMilliseconds());
    // Microseconds to whole milliseconds: 2500000 gives 2500, while anything from 0 to 999 gives 0
    // and ends the drain before its first pass.
    const uint32_t grace = static_cast<uint32_t>(m_graceTime) / 1000;
    for (;;) {
        const uint32_t now = static_cast<uint32_t>(nowMilliseconds());
        // The wall clock can be set back and the 32-bit value wraps. With start 4294967290 and now
        // 5, start becomes 5 and the grace time counts afresh, instead of the unsigned difference
        // being taken across the jump.
        if (now < start) {
            start = now;
        }
        if (now - start >= grace) {
            return;
        }
        stackLock guard(m_listLock);
        try {
            pass();
        } catch (...) {
        }
        if (m_listeners.empty()) {
            return;
        }
    }
}

// poll() rather than select(): no limit on descriptor values. Its result is
// not looked at: the next pass asks every object anyway.
void httpServer_Runner::waitForActivity(const std::vector<int> &readFds, const std::vector<int> &writeFds)
{
    std::vector<pollfd> fds;
    fds.reserve(readFds.size() + writeFds.size());
    for (int fd : readFds) {
        fds.push_back(pollfd{fd, POLLIN | POLLPRI, 0});
    }
    for (int fd : writeFds) {
        fds.push_back(pollfd{fd, POLLOUT | POLLPRI, 0});
    }
    ::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
}
