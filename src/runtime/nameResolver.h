#pragma once
// Name look-ups that never block the calling thread: a host name to its
// first IPv4 address, an IPv4 address to its host name. They go through
// c-ares, whose sockets and timeout the caller adds to its own wait (a
// network thread's poll()), so that a slow or silent name server holds up
// only the look-up, never the other work of that thread. No thread of its
// own.
//
// Use: start look-ups with addressOf or nameOf; while busy(), wait on what
// waiting() names and call process() on every turn; each look-up ends with
// one call of its answer function, from inside process() (or from inside the
// start call, when the answer is known at once: a dotted address, a name
// from the hosts file, a resolver that could not start).
//
// Threads: an object belongs to the thread that drives it; nothing in it is
// shared. The answer functions run on that thread and must not destroy the
// resolver. Owns its c-ares channel and with it the resolver's sockets; the
// channel is closed once no look-up is left, by cancel() and by the
// destructor, which drop the look-ups in progress without answering them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ares_channeldata;

class nameResolver {
public:
    // found false: the look-up failed and text is empty.
    typedef std::function<void(bool found, const std::string &text)> answer_t;

    // What the look-ups in progress wait for. A plain record.
    struct waitSet {
        std::vector<int> m_readFds;
        std::vector<int> m_writeFds;
        // When the resolver must be run again whatever arrives (0: never).
        int64_t m_timeoutMicroseconds = 0;

        // The earlier of the resolver's timeout and `microseconds` (not
        // positive: no limit of the caller's own).
        void limitTo(int64_t microseconds);
        // The resolver's timeout as a moment of the steady clock
        // (milliseconds, rounded up; 0: none), for a network thread's wait.
        int64_t deadline() const;
    };

    nameResolver() = default;
    ~nameResolver();
    nameResolver(const nameResolver &) = delete;
    nameResolver &operator=(const nameResolver &) = delete;

    // A dotted IPv4 address is its own answer, given at once.
    void addressOf(const std::string &hostName, answer_t answer);
    // The answer is the name the address maps back to.
    void nameOf(const std::string &address, answer_t answer);

    bool busy() const { return m_pending > 0; }
    // Reads the replies that arrived and acts on the timeouts that came;
    // never waits. Call it whenever the thread runs this resolver's work.
    void process();
    waitSet waiting() const;
    // Drops every look-up in progress; their answers never come.
    void cancel();

private:
    struct query;
    static void hostAnswered(void *arg, int status, int timeouts, struct hostent *host);

    // False, with the answer given, when no channel can be made.
    bool openChannel(const answer_t &answer);
    void closeChannelWhenIdle();

    ares_channeldata *m_channel = nullptr;
    int m_pending = 0;
    // Set while the channel is torn down: its look-ups end unanswered.
    bool m_dropping = false;
};

// One forward look-up at a time with its answer kept: what a connector
// needs before it connects. Same threads and ownership as nameResolver.
class addressLookUp {
public:
    // Drops a look-up still running.
    void start(const std::string &hostName);
    // Runs the resolver (call it on every turn while waiting); true once
    // the answer is in.
    bool answered();
    // The address found; empty when the look-up failed.
    const std::string &address() const { return m_address; }
    nameResolver::waitSet waiting() const { return m_resolver.waiting(); }
    void cancel() { m_resolver.cancel(); }

private:
    bool m_answered = false;
    std::string m_address;
    // Answers into the two above, so it goes first.
    nameResolver m_resolver;
};
