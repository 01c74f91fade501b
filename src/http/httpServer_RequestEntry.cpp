/*
 * Turns a handler's result into response text and signals it twice, through an event that holds
 * the state and through one byte in a per-entry pipe that a poll loop can wait on, so each
 * complete() needs one drainResponsePipe() to take its byte back.
 */
#include "http/httpServer_RequestEntry.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "runtime/stringUtil.h"

httpServer_RequestEntry::httpServer_RequestEntry()
{
    if (::pipe2(m_responsePipe, O_CLOEXEC) != 0) {
        m_responsePipe[0] = m_responsePipe[1] = -1;
        throw std::runtime_error(std::string("httpServer_RequestEntry") + " error creating response pipe");
    }
}

httpServer_RequestEntry::~httpServer_RequestEntry()
{
    for (int &fd : m_responsePipe) {
        if (fd != -1) {
            ::close(fd);
            fd = -1;
        }
    }
}

const std::string &httpServer_RequestEntry::header(const std::string &name) const
{
    // Static because a reference is returned. An absent header and one with an empty value look
    // alike here; hasHeader() tells them apart.
    static const std::string empty;
    const auto it = m_headers.find(name);
    return it == m_headers.end() ? empty : it->second;
}

bool httpServer_RequestEntry::hasHeader(const std::string &name) const
{
    return m_headers.find(name) != m_headers.end();
}

void httpServer_RequestEntry::respond(const void *data, size_t length, const std::string &contentType)
{
    m_response = "HTTP/1.1 200 OK\r\nContent-Type:" + contentType + "\r\nContent-Length:" +
                 stringUtil::tos(length) + "\r\n\r\n";
    m_response.append(static_cast<const char *>(data), length);
    complete();
}

void httpServer_RequestEntry::complete()
{
    // Set before the write, so a thread woken by the byte already finds the event set.
    m_completion.set();
    const char wake = 0x13;
    ssize_t written;
    do {
        written = ::write(m_responsePipe[1], &wake, 1);
    } while (written < 0 && errno == EINTR);
}

void httpServer_RequestEntry::drainResponsePipe()
{
    // The pipe is in blocking mode, so calling this before complete() has written would wait.
    char byte;
    ssize_t got;
    do {
        got = ::read(m_responsePipe[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
}
