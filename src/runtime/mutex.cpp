/*
 * Turns the return codes of the pthread mutex calls into exceptions, so a caller that goes on
 * after lock or unlock knows the call succeeded. timedLock falls back on lock for the unlimited
 * case and on trylock for the rest.
 */
#include "runtime/mutex.h"

#include <cerrno>
#include <stdexcept>
#include <unistd.h>

namespace Zorvek_namespace {

mutex::mutex() {
    if (pthread_mutex_init(&m_mutex, nullptr) != 0) {
        throw std::runtime_error("Could not create mutex");
    }
}

mutex::~mutex() { pthread_mutex_destroy(&m_mutex); }

void mutex::lock() {
    if (pthread_mutex_lock(&m_mutex) != 0) {
        throw std::runtime_error("Could not lock mutex");
    }
}

void mutex::unlock() {
    if (pthread_mutex_unlock(&m_mutex) != 0) {
        throw std::runtime_error("Could not unlock mutex");
    }
}

bool mutex::timedLock(int timeoutMs) {
    if (timeoutMs == -1) {
        lock();
        return true;
    }
    if (timeoutMs == 0) {
        const int rc = pthread_mutex_trylock(&m_mutex);
        if (rc == 0) return true;
        // EBUSY just means that the mutex is held; any other code is an error and throws.
        if (rc == EBUSY) return false;
        throw std::runtime_error("Could not trylock mutex");
    }
    // Whole steps only: 250 gives 2 tries, 99 gives 0 and returns false without a try, as does a
    // negative value other than -1.
    const int attempts = timeoutMs / 100;
    if (attempts <= 0) return false;
    for (int attempt = 1;; ++attempt) {
        const int rc = pthread_mutex_trylock(&m_mutex);
        if (rc == 0) return true;
        ::usleep(100000);
        if (rc != EBUSY) throw std::runtime_error("Could not trylock mutex");
        // The pause comes after each failed try, the last one included, so 250 gives up after
        // about 200 ms.
        if (attempt >= attempts) return false;
    }
}

} // namespace Zorvek_namespace
