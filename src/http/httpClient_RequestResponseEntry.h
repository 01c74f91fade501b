#pragma once
// One answer a client connection hands back for a request: the response
// itself, or, on the blocking path, a progress note or the final error.
// Written only by the runner thread that fills it in; once handed on it is
// read-only, so it carries no lock of its own (only the count's).

#include <map>
#include <string>

#include "http/refCountBaseMT.h"

class httpClient_RequestResponseEntry : public refCountBaseMT {
public:
    enum kind_t { kindProgress = 0, kindError = 1, kindResponse = 2 };
    typedef std::map<std::string, std::string> headerMap;

    httpClient_RequestResponseEntry() = default;
    httpClient_RequestResponseEntry(int kind, const std::string &message) : m_kind(kind), m_message(message) {}

    int kind() const { return m_kind; }
    // The reason phrase of a response; the text of a note or an error.
    const std::string &message() const { return m_message; }
    const std::string &version() const { return m_version; }
    int status() const { return m_status; }
    // Header lines, and trailers after a chunked body, names as received.
    const headerMap &headers() const { return m_headers; }
    const std::string &body() const { return m_body; }

private:
    friend class httpClient_Connection;

    int m_kind = kindProgress;
    std::string m_message;
    std::string m_version;
    int m_status = 0;
    headerMap m_headers;
    std::string m_body;
};
