#pragma once
// One parsed HTTP request as the front door read it: a plain record copied
// by value into the handler that serves the request (administration
// interface or listener). Each copy belongs to the thread of its holder.

#include <string>

#include "runtime/stringUtil.h"
#include "runtime/uniString.h"

class httpRequestInfo {
public:
    std::string m_method;               // first token of the request line, as sent
    uniString::utf8 m_url;              // path before the first "?", percent-decoded
    std::string m_protocol;             // third token, e.g. "HTTP/1.1"
    std::string m_protocolName;         // m_protocol before its first "/"
    std::string m_version;              // m_protocol after its first "/"
    stringUtil::textMap m_queryParams;  // decoded; a later name replaces an earlier one
    stringUtil::textMap m_headers;      // lower-cased, trimmed names; trimmed values
    uniString::utf8 m_body;             // a POST's body, without a trailing line end
};

// Fills method, URL, protocol, its two halves and the query parameters from
// a request line; headers and body are left alone. False (and the record
// untouched) unless the line holds exactly three tokens split by runs of
// blanks and the third one contains "/".
bool parseRequestLine(const std::string &line, httpRequestInfo &request);
