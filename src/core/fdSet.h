#pragma once
// The descriptors one time slice waits on: almost always one, never more
// than a handful. A set (each descriptor once, ascending) kept inline, so
// that the tens of thousands of time slices a second of a busy server
// allocate nothing for it. A plain value, copied with its result.

#include <algorithm>
#include <cstddef>
#include <vector>

class fdSet {
public:
    typedef const int *const_iterator;

    void insert(int fd)
    {
        int *const first = data();
        int *const last = first + m_size;
        int *const at = std::lower_bound(first, last, fd);
        if (at != last && *at == fd) return;
        const size_t index = static_cast<size_t>(at - first);
        if (m_size < kInline) {
            std::copy_backward(at, last, last + 1);
            m_inline[index] = fd;
        } else {
            if (m_size == kInline) m_more.assign(m_inline, m_inline + kInline);
            m_more.insert(m_more.begin() + static_cast<std::ptrdiff_t>(index), fd);
        }
        ++m_size;
    }
    size_t count(int fd) const { return std::binary_search(begin(), end(), fd) ? 1 : 0; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const_iterator begin() const { return m_size > kInline ? m_more.data() : m_inline; }
    const_iterator end() const { return begin() + m_size; }

private:
    static constexpr size_t kInline = 4;
    int *data() { return m_size > kInline ? m_more.data() : m_inline; }

    int m_inline[kInline] = {};
    size_t m_size = 0;
    std::vector<int> m_more; // all of them, once there are more than kInline
};
