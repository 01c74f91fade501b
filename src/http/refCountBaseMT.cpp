/*
 * Raises and lowers a shared object's reference count in single atomic steps.
 */
#include "http/refCountBaseMT.h"

#include <stdexcept>

void refCountBaseMT::addRef()
{
    m_count.fetch_add(1, std::memory_order_relaxed);
}

int refCountBaseMT::release()
{
    int current = m_count.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the check for 0 is repeated before each retry.
    do {
        if (current <= 0) {
            throw std::logic_error("refCountBaseMT::release() - object has no references");
        }
    } while (!m_count.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
    return current - 1;
}
