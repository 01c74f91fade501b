#pragma once
// Base of every object of the embedded HTTP framework that threads share.
// The count is the number of refPtr holding the object. It is an atomic, so
// refPtr copies of one object may be made and dropped in different threads
// at the same time; nothing else of the object is guarded here. The object
// never deletes itself: the refPtr whose release brings the count to 0 does,
// through the virtual destructor.

#include <atomic>

class refCountBaseMT {
public:
    refCountBaseMT() = default;
    virtual ~refCountBaseMT() = default;
    // A copy is a new object with its own holders.
    refCountBaseMT(const refCountBaseMT &) : m_count(0) {}
    refCountBaseMT &operator=(const refCountBaseMT &) { return *this; }

    void addRef();
    // The count after this release, taken from the same atomic step, so that
    // exactly one releasing thread ever sees 0. Releasing an object nobody
    // holds throws std::logic_error and leaves the count at 0.
    int release();

    int refCount() const { return m_count.load(std::memory_order_acquire); }

private:
    std::atomic<int> m_count{0};
};
