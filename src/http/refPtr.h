#pragma once
// Intrusive shared pointer to a refCountBaseMT object. It shares the object,
// never copies it; the holder whose release takes the count to 0 deletes it.
// One refPtr object is not locked: it must not be assigned in one thread
// while another reads or copies it. Different refPtr to the same object may
// live in different threads.

#include <stdexcept>
#include <type_traits>

#include "http/refCountBaseMT.h"

template <typename T>
class refPtr {
public:
    refPtr() = default;
    // A fresh object reaches count 1 with its first refPtr.
    refPtr(T *object) : m_object(object) { acquire(m_object); }
    refPtr(const refPtr &other) : m_object(other.m_object) { acquire(m_object); }
    // From a refPtr to a derived class.
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U *, T *>>>
    refPtr(const refPtr<U> &other) : m_object(other.get()) { acquire(m_object); }

    ~refPtr() { drop(m_object); }

    refPtr &operator=(const refPtr &other) {
        if (other.m_object == m_object) {
            return *this;
        }
        // The new object gains its reference before the old one may go, and
        // this pointer already holds the new one when the old is deleted, so
        // a destructor that reaches back here never sees a freed object.
        T *old = m_object;
        acquire(other.m_object);
        m_object = other.m_object;
        drop(old);
        return *this;
    }

    T *get() const { return m_object; }
    // Following a null refPtr is a caller's bug, reported, not undefined.
    T *operator->() const { return checked(); }
    T &operator*() const { return *checked(); }

    bool isNull() const { return m_object == nullptr; }
    bool operator==(const refPtr &other) const { return m_object == other.m_object; }
    bool operator!=(const refPtr &other) const { return m_object != other.m_object; }

private:
    static void acquire(T *object) {
        if (object) {
            static_cast<refCountBaseMT *>(object)->addRef();
        }
    }
    static void drop(T *object) {
        if (object && static_cast<refCountBaseMT *>(object)->release() == 0) {
            delete object;
        }
    }
    T *checked() const {
        if (!m_object) {
            throw std::logic_error("refPtr - dereference of a null pointer");
        }
        return m_object;
    }

    T *m_object = nullptr;
};
