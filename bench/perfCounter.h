// Counts how often the threads of one process hit given perf events, opened
// through perf_event_open on each of its threads (threads they start later
// are counted with them): the kernel's syscall tracepoints, or a uprobe on a
// function of the process's binary. Needs root or a low
// kernel.perf_event_paranoid; when an event cannot be opened the counter
// says why and counts nothing.
//
// While any syscall tracepoint is enabled every system call on the machine
// takes the kernel's slower traced path, and every hit of a uprobe traps
// into the kernel, so a caller measuring CPU time keeps its CPU window and
// the counting window apart.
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
    // What to count; `error` says why it cannot be, and then nothing is.
    struct event {
        std::string name;
        perf_event_attr attr{};
        std::string binary; // a uprobe's file; the kernel reads the path at open
        std::string error;
    };

    // Entries into the system call `call`, such as "sendto".
    static event syscallEntry(const std::string &call)
    {
        event e;
        e.name = call;
        const long id = tracepointId("sys_enter_" + call);
        if (id < 0) {
            e.error = "no tracepoint syscalls:sys_enter_" + call + " (is tracefs mounted?)";
            return e;
        }
        e.attr.type = PERF_TYPE_TRACEPOINT;
        e.attr.config = uint64_t(id);
        return e;
    }

    // Entries into the code at `fileOffset` of the ELF file `binary`.
    static event uprobe(const std::string &name, const std::string &binary, uint64_t fileOffset)
    {
        event e;
        e.name = name;
        e.binary = binary;
        std::ifstream f("/sys/bus/event_source/devices/uprobe/type");
        int type = -1;
        if (!(f >> type)) {
            e.error = "no uprobe event source (/sys/bus/event_source/devices/uprobe)";
            return e;
        }
        e.attr.type = uint32_t(type);
        e.attr.config2 = fileOffset;
        return e;
    }

    perfCounter(const perfCounter &) = delete;
    perfCounter &operator=(const perfCounter &) = delete;

    // The events are opened disabled.
    perfCounter(int pid, const std::vector<event> &events)
    {
        for (const event &e : events) m_names.push_back(e.name);
        std::vector<int> tids = threadsOf(pid);
        if (tids.empty()) {
            m_error = "cannot list the threads of process " + std::to_string(pid);
            return;
        }
        for (const event &e : events) {
            if (!e.error.empty()) {
                m_error = e.error;
                return;
            }
            perf_event_attr attr = e.attr;
            attr.size = sizeof(attr);
            attr.disabled = 1;
            attr.inherit = 1;
            if (!e.binary.empty()) attr.config1 = uint64_t(reinterpret_cast<uintptr_t>(e.binary.c_str()));
            std::vector<int> fds;
            for (int tid : tids) {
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

    // One count per event, in the order given; empty when not ok().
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
    std::vector<std::vector<int>> m_fds; // per event, one per thread
    std::string m_error;
};
