#pragma once
// A DNS name server for tests, UDP and TCP on one port, run on a thread of
// its own until the object goes. A silent one reads every query and never
// answers, like a name server that is down or cut off; an answering one
// replies from its two tables (A records for names, PTR records for
// addresses) after a delay, and with "no such name" to anything else.
//
// It listens on 127.0.0.1 and a free port, for a resolver in the test
// itself; or, for the real binary, on port 53 (needs root) of a loopback
// address of its own, which is what a resolv.conf can name (see
// loopbackServer::options::nameServer).

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testSupport {

class fakeNameServer {
public:
    explicit fakeNameServer(bool answers, bool standardPort = false);
    ~fakeNameServer();
    fakeNameServer(const fakeNameServer &) = delete;
    fakeNameServer &operator=(const fakeNameServer &) = delete;

    bool ok() const { return m_udp >= 0 && m_tcp >= 0; }
    int port() const { return m_port; }
    const std::string &address() const { return m_address; }
    // As nameResolver::setServersForTests takes it.
    std::string servers() const { return m_address + ":" + std::to_string(m_port); }

    // Before or while it runs.
    void addAddress(const std::string &name, const std::string &dotted);
    void addName(const std::string &dotted, const std::string &name);
    void setDelayMs(int ms);

    // Every question so far as "name type" (type 1 for A, 12 for PTR), in
    // arrival order, repeats included.
    std::vector<std::string> questions() const;

private:
    struct pending {
        long long m_dueMs;
        std::string m_reply;
        std::vector<unsigned char> m_peer; // sockaddr_in bytes
    };

    void run();
    // The reply to one query, or empty when it is not one this server reads.
    std::string replyTo(const std::string &query);

    bool m_answers;
    std::string m_address = "127.0.0.1";
    int m_port = 0;
    int m_udp = -1;
    int m_tcp = -1;
    int m_stopPipe[2] = {-1, -1};
    mutable std::mutex m_lock;
    std::map<std::string, std::string> m_addresses; // guarded by m_lock
    std::map<std::string, std::string> m_names;     // guarded by m_lock
    std::vector<std::string> m_questions;           // guarded by m_lock
    int m_delayMs = 0;                              // guarded by m_lock
    std::vector<pending> m_pending;                 // the thread's own
    std::vector<int> m_tcpClients;                  // the thread's own
    std::thread m_thread;
};

} // namespace testSupport
