#pragma once
// A fake upstream server for the relay tests: a loopback listening socket and
// a thread that reads each request head and hands the connection to the
// test's handler, one connection at a time. Only 127.0.0.1 is used.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/testSupport.h"

class fakeUpstream {
public:
    typedef std::chrono::steady_clock clock_type;
    // index: 0 for the first connection, and so on.
    typedef std::function<void(fakeUpstream &, int fd, int index, const std::string &request)> handler_t;

    explicit fakeUpstream(handler_t handler) : m_handler(std::move(handler))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::listen(m_listen, 16);
        m_thread = std::thread([this] { run(); });
    }
    ~fakeUpstream()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }

    int port() const { return m_port; }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    bool stopping() const { return m_stop; }

    int connections()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return static_cast<int>(m_requests.size());
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }
    std::vector<clock_type::time_point> acceptTimes()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_times;
    }
    bool waitConnections(int count, int timeoutMs)
    {
        const auto deadline = clock_type::now() + std::chrono::milliseconds(timeoutMs);
        while (connections() < count)
            if (clock_type::now() >= deadline) return false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }

    // Sleeps for the time or until the server stops; false when stopping.
    bool pause(int ms)
    {
        const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
        while (!m_stop && clock_type::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !m_stop;
    }

    // Sends `chunk` every 50 ms until the peer goes away or the server stops;
    // an empty chunk keeps the connection open without sending. (Sending
    // nothing succeeds with 0 bytes, which must not read as a peer gone:
    // the connection would end after 50 ms, and with it the relayed stream
    // a test is still looking at.)
    void streamUntilClosed(int fd, const std::string &chunk)
    {
        while (pause(50)) {
            if (!chunk.empty()) {
                if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
                continue;
            }
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        }
    }

private:
    void run()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            const std::string request = testSupport::recvHeaders(fd, 2000);
            int index;
            {
                std::lock_guard<std::mutex> g(m_lock);
                index = static_cast<int>(m_requests.size());
                m_requests.push_back(request);
                m_times.push_back(clock_type::now());
            }
            m_handler(*this, fd, index, request);
            ::close(fd);
        }
    }

    handler_t m_handler;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::vector<clock_type::time_point> m_times;
    std::thread m_thread;
};

