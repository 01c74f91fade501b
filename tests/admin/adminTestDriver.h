#pragma once
// Runs one admin request through a real protocol_admincgi in this process,
// over a connected loopback TCP pair, and returns all it sent before it
// closed. The handler's time slices are called here in a loop, the way a
// network thread would call them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/connection.h"
#include "admin/protocol_admincgi.h"
#include "listeners/httpRequestInfo.h"
#include "support/testSupport.h"

namespace adminTest {

typedef std::vector<std::pair<std::string, std::string>> headerList;

// A connected pair: first the server side (non-blocking), then the client.
inline std::pair<int, int> loopbackPair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(listener);
        return {-1, -1};
    }
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(client);
        ::close(listener);
        return {-1, -1};
    }
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
    return {server, client};
}

// query: what follows "?" in the request URL (already in wire form).
inline std::string run(const std::string &query, const headerList &headers = {}, const std::string &method = "GET")
{
    const std::pair<int, int> sockets = loopbackPair();
    if (sockets.first < 0) return "<no connection>";
    httpRequestInfo request;
    parseRequestLine(method + " /admin.cgi" + (query.empty() ? "" : "?" + query) + " HTTP/1.1", request);
    for (const auto &header : headers) request.m_headers[header.first] = header.second;

    protocol_admincgi *handler = new protocol_admincgi(connection(sockets.first, peerName("127.0.0.1"), "127.0.0.1", 40000), request);
    std::string answer;
    try {
        for (int i = 0; i < 10000; ++i) {
            const runnable::timeSliceResult result = handler->timeSlice();
            if (result.m_done) break;
            // The reply of a page never fills the loopback buffers, so a
            // step that waits can simply be called again.
        }
    } catch (const std::exception &e) {
        answer = std::string("<exception ") + e.what() + ">";
    }
    delete handler;
    answer += testSupport::recvFor(sockets.second, 1 << 22, 2000);
    ::close(sockets.second);
    return answer;
}

inline std::string basic(const std::string &user, const std::string &password)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string in = user + ":" + password;
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned int chunk = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) chunk |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) chunk |= static_cast<unsigned char>(in[i + 2]);
        out += alphabet[(chunk >> 18) & 63];
        out += alphabet[(chunk >> 12) & 63];
        out += i + 1 < in.size() ? alphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < in.size() ? alphabet[chunk & 63] : '=';
    }
    return out;
}

const char kUnauthorized[] = "HTTP/1.0 401 Unauthorized\r\nServer:Corvane VEXA\r\n"
                             "WWW-authenticate:basic realm=\"Corvane Server\"\r\nContent-type:text/html\r\n\r\n"
                             "<html><head>Unauthorized<title>Corvane Administrator</title></head></html>";

// The answers to a title update (mode=updinfo).
inline std::string titleAnswer(const std::string &status, const std::string &message)
{
    const std::string page =
        "<html><head><title>Corvane Server</title></head><body><h3>" + message + "</h3>\n</body></html>";
    return "HTTP/1.0 " + status + "\r\nContent-Type:text/html\r\nContent-Length:" + std::to_string(page.size()) +
           "\r\n\r\n" + page;
}
const std::string kTitleUpdated = titleAnswer("200 OK", "Title updated");
const std::string kNoTitleGiven = titleAnswer("200 OK", "No title given");
const std::string kNoSuchStream = titleAnswer("404 Not Found", "Stream does not exist");

inline std::string redirect(const std::string &url)
{
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:" + url +
           "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + url +
           "\">HERE</a> for redirect.</body></html>";
}

} // namespace adminTest
