/*
 * Builds the text of one HTTP request and carries its answers from the runner thread to a waiting
 * caller. The constructors fill the URL first and then call setDefaults, which reads the host back
 * out of it. pushResponse is the producer's end of the answer queue. waitForResponse is the
 * consumer's end: it hands the request to a connection, then sleeps on the event and drains the
 * queue until an error or a response turns up.
 */
#include "http/httpClient_Request.h"

#include <stdexcept>

#include "http/httpClient_Connection.h"
#include "runtime/stringUtil.h"
#include "runtime/urlUtils.h"

httpClient_Request::httpClient_Request(const std::string &host, const std::string &path)
    : m_url(host, "80", path)
{
    setDefaults();
}

httpClient_Request::httpClient_Request(const std::string &host, int port, const std::string &path)
    : m_url(host, std::to_string(port), path)
{
    setDefaults();
}

httpClient_Request::httpClient_Request(const std::string &host, int port, const std::string &method,
                                       const std::string &path)
    : m_url(host, std::to_string(port), path), m_method(method)
{
    setDefaults();
}

httpClient_Request::httpClient_Request(const httpClient_hostAddress &host, int port, const std::string &method,
                                       const std::string &path)
    : m_url(host.m_hostName, std::to_string(port), path), m_method(method)
{
    setDefaults();
}

httpClient_Request::httpClient_Request(const urlInfo &url, const std::string &method)
    : m_url(url), m_method(method)
{
    setDefaults();
}

// Must run after m_url is set, because host() reads it. A later setHeader with the same name
// replaces either default, as the map holds one value per name. The Host value carries no port.
void httpClient_Request::setDefaults()
{
    m_headers["Accept"] = "*/*";
    m_headers["Host"] = host();
}

int httpClient_Request::port() const
{
    return stringUtil::atoi(m_url.portText());
}

// The map sorts its keys, so header lines go out in name order, not in the order they were set.
std::string httpClient_Request::requestText() const
{
    std::string text = m_method + " " + urlUtils::pathAndQueryToString(m_url) + " HTTP/1.1\r\n";
    for (const auto &header : m_headers) {
        text += header.first + ": " + header.second + "\r\n";
    }
    // Always last and always present, whatever the header map holds.
    text += "Content-Length:" + std::to_string(m_body.size()) + "\r\n";
    text += "\r\n";
    text += m_body;
    return text;
}

void httpClient_Request::pushResponse(refPtr<httpClient_RequestResponseEntry> entry)
{
    // Push before set: a waiter woken by the event must already find the entry.
    m_responses.pushBack(entry);
    m_responseEvent.set();
}

bool httpClient_Request::responsesEmpty()
{
    return m_responses.empty();
}

refPtr<httpClient_RequestResponseEntry> httpClient_Request::takeResponse()
{
    refPtr<httpClient_RequestResponseEntry> first;
    m_responses.takeFront(first);
    return first;
}

refPtr<httpClient_RequestResponseEntry> httpClient_Request::waitForResponse(connectionPtr connection)
{
    // Wrapping this in a new refPtr shares the count kept inside the object. Without an earlier
    // holder, releasing the last such pointer would delete the request during the wait.
    connection->queueRequest(refPtr<httpClient_Request>(this));
    for (;;) {
        m_responseEvent.wait();
        // The event is auto-reset: empty the queue before waiting again so
        // that entries pushed between two wake-ups are not left behind.
        while (!responsesEmpty()) {
            refPtr<httpClient_RequestResponseEntry> entry = takeResponse();
            if (entry.isNull()) {
                break;
            }
            // A progress note matches neither test below, so it is dropped and the loop goes on.
            if (entry->kind() == httpClient_RequestResponseEntry::kindError) {
                throw std::runtime_error(entry->message());
            }
            if (entry->kind() == httpClient_RequestResponseEntry::kindResponse) {
                return entry;
            }
        }
    }
}

refPtr<httpClient_Request> httpClient_makeRequest(const httpClient_hostAddress &host, const std::string &method,
                                                  const std::string &path)
{
    return refPtr<httpClient_Request>(new httpClient_Request(host, host.m_port, method, path));
}
