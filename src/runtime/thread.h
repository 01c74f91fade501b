#pragma once

#include <cstdint>
#include <pthread.h>
#include <utility>

// Adds the nine signals the process handles (SIGPIPE, SIGTERM, SIGHUP,
// SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2) to the calling
// thread's blocked mask, so that only the signal thread, which sigwaits for
// them, receives them. Returns the mask call's result (0 on success).
int blockSignals();

// The thread record of a thread object: whether it runs and its handle.
// start, join and destruction are called by the owning thread only, never by
// the thread itself. Destroying a started record joins the thread, so owners
// ask the body to end and join before they destroy the object.
class thread_CORE {
public:
    thread_CORE() {}
    ~thread_CORE();
    thread_CORE(const thread_CORE &) = delete;
    thread_CORE &operator=(const thread_CORE &) = delete;

    // Waits for the thread to end; the object may be started again after.
    void join();
    bool started() const { return m_started; }
    pthread_t threadHandle() const { return m_thread; }

protected:
    // Creates a joinable thread running entry(arg).
    void startThread(void *(*entry)(void *), void *arg);

private:
    bool m_started = false;
    pthread_t m_thread{};
};

// A body supplied by a derived class that overrides operator().
class vthread_stub {
public:
    virtual int operator()() = 0;
    virtual ~vthread_stub() {}
};

// A body that is a plain function without arguments.
class threadFunction {
public:
    typedef long (*function_t)();
    explicit threadFunction(function_t f) : m_function(f) {}
    int operator()() { return static_cast<int>(m_function()); }

private:
    function_t m_function;
};

// A thread object: the thread record joined with its body T, whose
// operator() the new thread runs after blocking the handled signals. The
// body is destroyed before the record, whose destructor joins a started
// thread.
template <typename T>
class Tthread : public thread_CORE, public T {
public:
    template <typename... Args>
    explicit Tthread(Args &&...args) : thread_CORE(), T(std::forward<Args>(args)...) {}

    // Throws "thread::start() - Already exists" when running and
    // "thread::start() - Could not start thread" when creation fails.
    void start() { startThread(&Tthread::entry, this); }

private:
    static void *entry(void *arg) {
        blockSignals();
        Tthread *self = static_cast<Tthread *>(arg);
        const int result = static_cast<T &>(*self)();
        return reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint32_t>(result)));
    }
};
