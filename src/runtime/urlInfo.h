#pragma once
// A URL record copied by value: a stream's public URL, and the target of each
// request of the embedded HTTP client. Plain data; the copy belongs to its
// holder and carries no lock. It lives in the runtime because the URL text
// helpers here and the HTTP framework, which may use nothing but the
// runtime, read it too.

#include <string>
#include <utility>
#include <vector>

#include "runtime/uniString.h"

class urlInfo {
public:
    struct location {
        uniString::utf8 m_host;
        std::string m_port; // decimal text; callers read it with atoi
        uniString::utf8 m_userInfo; // empty in every record the server builds
    };

    typedef std::vector<std::pair<uniString::utf8, uniString::utf8>> queryParameters;

    // Every text empty, scheme included.
    urlInfo() = default;
    // An "http" URL without user info or query parameters.
    urlInfo(const uniString::utf8 &host, const std::string &port, const uniString::utf8 &path)
        : m_scheme("http"), m_location{host, port, uniString::utf8()}, m_path(path) {}

    void setPath(const uniString::utf8 &path) { m_path = path; }
    const std::string &portText() const { return m_location.m_port; }

    std::string m_scheme;
    location m_location;
    uniString::utf8 m_path;
    queryParameters m_queryParameters;
};
