// Counts how often one process enters given system calls, with the kernel's
// syscall tracepoints opened through perf_event_open on each of its threads
// (threads they start later are counted with them). Needs root or a low
// kernel.perf_event_paranoid; when the tracepoints cannot be opened the
// counter says so and counts nothing.
//
// While any syscall tracepoint is enabled every system call on the machine
// takes the kernel's slower traced path, so a caller measuring CPU time
// keeps its CPU window and the counting window apart.
//
// Not thread-safe: one thread opens, starts, stops and reads it.

#pragma once

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

class perfCounter {
public:
    perfCounter(const perfCounter &) = delete;
    perfCounter &operator=(const perfCounter &) = delete;

    // `names` are syscall names such as "sendto"; they are opened disabled.
    perfCounter(int pid, const std::vector<std::string> &names) : m_names(names)
    {
        std::vector<int> tids = threadsOf(pid);
        if (tids.empty()) {
            m_error = "cannot list the threads of process " + std::to_string(pid);
            return;
        }
        for (const std::string &name : names) {
            const long id = tracepointId("sys_enter_" + name);
            if (id < 0) {
                m_error = "no tracepoint syscalls:sys_enter_" + name + " (is tracefs mounted?)";
                return;
            }
            std::vector<int> fds;
            for (int tid : tids) {
                perf_event_attr attr{};
                attr.type = PERF_TYPE_TRACEPOINT;
                attr.size = sizeof(attr);
                attr.config = uint64_t(id);
                attr.disabled = 1;
                attr.inherit = 1;
                const int fd = int(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
                // A thread that ended since the listing has nothing left to count.
                if (fd < 0 && errno == ESRCH) continue;
                if (fd < 0) {
                    m_error = std::string("perf_event_open: ") + std::strerror(errno) +
                              " (needs root or kernel.perf_event_paranoid <= -1)";
                    for (int open : fds) ::close(open);
                    return;
                }
                fds.push_back(fd);
            }
            m_fds.push_back(fds);
        }
    }

    ~perfCounter()
    {
        for (const std::vector<int> &fds : m_fds)
            for (int fd : fds) ::close(fd);
    }

    bool ok() const { return m_error.empty(); }
    const std::string &error() const { return m_error; }
    const std::vector<std::string> &names() const { return m_names; }

    void start() { each(PERF_EVENT_IOC_ENABLE); }
    void stop() { each(PERF_EVENT_IOC_DISABLE); }

    // One count per name, in the order given; empty when not ok().
    std::vector<uint64_t> counts() const
    {
        std::vector<uint64_t> out;
        if (!ok()) return out;
        for (const std::vector<int> &fds : m_fds) {
            uint64_t sum = 0;
            for (int fd : fds) {
                uint64_t v = 0;
                if (::read(fd, &v, sizeof(v)) == ssize_t(sizeof(v))) sum += v;
            }
            out.push_back(sum);
        }
        return out;
    }

private:
    static std::vector<int> threadsOf(int pid)
    {
        std::vector<int> tids;
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        DIR *d = ::opendir(dir.c_str());
        if (!d) return tids;
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.') tids.push_back(std::atoi(e->d_name));
        ::closedir(d);
        return tids;
    }

    static long tracepointId(const std::string &event)
    {
        for (const char *root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
            std::ifstream f(std::string(root) + "/events/syscalls/" + event + "/id");
            long id = -1;
            if (f >> id) return id;
        }
        return -1;
    }

    void each(unsigned long request)
    {
        for (const std::vector<int> &fds : m_fds)
            for (int fd : fds) ::ioctl(fd, request, 0);
    }

    std::vector<std::string> m_names;
    std::vector<std::vector<int>> m_fds; // per name, one per thread
    std::string m_error;
};
