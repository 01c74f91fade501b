#pragma once
// A DNS name server for tests, UDP and TCP on one port, run on a thread of
// its own until the object goes. A silent one reads every query and never
// answers, like a name server that is down or cut off; an answering one
// replies from its two tables (A records for names, PTR records for
// addresses) after a delay, and with "no such name" to anything else.
//
// It listens on port 53 (needs root) of a loopback address of its own,
// which is what a resolv.conf can name: the real binary's (see
// loopbackServer::options::nameServer) or the test's own (ownNameService).

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testSupport {

class fakeNameServer {
public:
    explicit fakeNameServer(bool answers);
    ~fakeNameServer();
    fakeNameServer(const fakeNameServer &) = delete;
    fakeNameServer &operator=(const fakeNameServer &) = delete;

    bool ok() const { return m_udp >= 0 && m_tcp >= 0; }
    int port() const { return m_port; }
    const std::string &address() const { return m_address; }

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
    std::string m_address;
    int m_port = 53;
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

// The calling thread's own view of the name service, for a resolver that
// runs in the test itself: a mount namespace of its own (needs root) in
// which /etc/resolv.conf names only `address` (port 53, see fakeNameServer's
// standardPort) and /etc/hosts is empty, so that nothing of this machine
// answers. Threads the caller starts later see it too; the files are
// mounted back when the object goes.
class ownNameService {
public:
    explicit ownNameService(const std::string &address);
    ~ownNameService();
    ownNameService(const ownNameService &) = delete;
    ownNameService &operator=(const ownNameService &) = delete;

    bool ok() const { return m_ok; }

private:
    std::string m_resolvConf;
    std::string m_hosts;
    bool m_ok = false;
};

} // namespace testSupport
