/*
 * Blocks signals for the calling thread and keeps a pthread's start and join in step through
 * m_started, which decides whether join waits, whether the destructor joins and whether a new
 * start is refused.
 */
#include "runtime/thread.h"

#include <csignal>
#include <stdexcept>

int blockSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGWINCH);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

thread_CORE::~thread_CORE() {
    if (m_started) join();
}

void thread_CORE::join() {
    if (!m_started) return;
    pthread_join(m_thread, nullptr);
    m_started = false;
}

void thread_CORE::startThread(void *(*entry)(void *), void *arg) {
    if (m_started) throw std::runtime_error("thread::start() - Already exists");
    pthread_t handle;
    if (pthread_create(&handle, nullptr, entry, arg) != 0) {
        throw std::runtime_error("thread::start() - Could not start thread");
    }
    // Recorded only after creation succeeds, so a failed start leaves nothing to join.
    m_thread = handle;
    m_started = true;
}
