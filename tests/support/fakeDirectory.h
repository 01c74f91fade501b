#pragma once
// A fake directory server on a loopback port, run on its own thread, for
// the directory clients' tests and for servers whose public streams must be
// able to leave the directory when they stop.
//
// The server accepts one connection at a time, reads one request (headers
// and a Content-Length body), records it, sends what the reply function
// returns for it and closes the connection. The recorded requests are guarded
// by m_mutex; the reply function runs on the server thread.

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/testSupport.h"

class fakeDirectoryServer {
public:
    // Gets the request text and its 0-based number; returns the bytes to
    // send before closing (empty: close without a reply).
    typedef std::function<std::string(const std::string &request, int index)> replyFn;

    explicit fakeDirectoryServer(replyFn reply, int port = 0) : m_reply(std::move(reply))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            ::listen(m_listener, 16) != 0) {
            ::close(m_listener);
            m_listener = -1;
            return;
        }
        socklen_t len = sizeof(addr);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
    }

    ~fakeDirectoryServer()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listener != -1) ::close(m_listener);
    }

    fakeDirectoryServer(const fakeDirectoryServer &) = delete;
    fakeDirectoryServer &operator=(const fakeDirectoryServer &) = delete;

    bool ok() const { return m_listener != -1; }
    int port() const { return m_port; }

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_requests;
    }
    size_t requestCount()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_requests.size();
    }
    int connections() const { return m_connections.load(); }

    // The request line ("GET /p?x HTTP/1.1") of a recorded request.
    static std::string requestLine(const std::string &request) { return request.substr(0, request.find("\r\n")); }

private:
    void run()
    {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) continue;
            ++m_connections;
            const std::string req = readRequest(fd);
            if (req.empty()) { // a client that connected and gave up
                ::close(fd);
                continue;
            }
            int index = 0;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                index = static_cast<int>(m_requests.size());
                m_requests.push_back(req);
            }
            const std::string reply = m_reply(req, index);
            if (!reply.empty()) testSupport::sendAll(fd, reply);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }

    static std::string readRequest(int fd)
    {
        std::string data;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        size_t want = std::string::npos;
        while (std::chrono::steady_clock::now() < deadline) {
            const size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos && want == std::string::npos) {
                size_t length = 0;
                const size_t cl = data.find("Content-Length:");
                if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 15));
                want = end + 4 + length;
            }
            if (want != std::string::npos && data.size() >= want) return data;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
        }
        return data;
    }

    replyFn m_reply;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// A reply of status 200 with the body given its Content-Length.
inline std::string okReply(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first-generation directory's yes to every request: listed (id 1),
// touched every five minutes, de-listed.
inline std::string yp1Accepts(const std::string &, int)
{
    return okReply("icy-response:ack\nicy-id:1\nicy-tchfrq:5\n");
}
