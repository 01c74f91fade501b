#pragma once
// Test helpers for the directory clients: the fake directory server
// (support/fakeDirectory.h) and a driver that runs a client's time slices on
// the test thread, waiting on what each slice asks for.

#include <poll.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/runnable.h"
#include "support/fakeDirectory.h"

// Runs time slices of `client` until `done` holds or `timeoutMs` passed;
// between slices waits (at most 20 ms at a time) on what the slice asked for.
// The result of the last slice goes to `last` when given.
inline bool driveUntil(runnable &client, const std::function<bool()> &done, int timeoutMs = 5000,
                       runnable::timeSliceResult *last = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const runnable::timeSliceResult r = client.timeSlice();
        if (last) *last = r;
        if (done()) return true;
        if (r.m_runAgain) continue;
        std::vector<pollfd> fds;
        for (int fd : r.m_readSet) fds.push_back(pollfd{fd, POLLIN, 0});
        for (int fd : r.m_writeSet) {
            auto it = std::find_if(fds.begin(), fds.end(), [fd](const pollfd &p) { return p.fd == fd; });
            if (it != fds.end())
                it->events |= POLLOUT;
            else
                fds.push_back(pollfd{fd, POLLOUT, 0});
        }
        ::poll(fds.data(), fds.size(), 20);
    }
    return done();
}

// Polls `condition` for up to `timeoutMs`.
inline bool eventually(const std::function<bool()> &condition, int timeoutMs = 2000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Open descriptors of this process.
inline int openDescriptorCount()
{
    int count = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++count;
        ::closedir(d);
    }
    return count;
}
