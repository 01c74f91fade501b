/*
 * Turns the text of a request line into the method, URL, protocol and query fields of a request
 * record, cutting at the raw delimiters before any percent-decoding.
 */
#include "listeners/httpRequestInfo.h"

#include <vector>

#include "runtime/urlUtils.h"

bool parseRequestLine(const std::string &line, httpRequestInfo &request)
{
    // Only blanks separate the tokens; a tab belongs to the token it is in.
    const std::vector<std::string> tokens = stringUtil::tokenize(line, ' ');
    if (tokens.size() != 3) return false;
    const std::string::size_type slash = tokens[2].find('/');
    if (slash == std::string::npos) return false;

    // The copy carries headers and body over unchanged when it replaces the caller's record at the
    // end.
    httpRequestInfo parsed = request;
    parsed.m_method = tokens[0];
    parsed.m_protocol = tokens[2];
    parsed.m_protocolName = tokens[2].substr(0, slash);
    parsed.m_version = tokens[2].substr(slash + 1);

    const std::string &rawUrl = tokens[1];
    const std::string::size_type question = rawUrl.find('?');
    // Without a "?" the position is npos, so substr takes the whole token.
    parsed.m_url = urlUtils::unescape(rawUrl.substr(0, question));
    parsed.m_queryParams.clear();
    if (question != std::string::npos) {
        for (const std::string &piece : stringUtil::tokenize(rawUrl.substr(question + 1), '&')) {
            // The first "=" divides: "a=b=c" gives "a" the value "b=c", and "a=b%26c" gives it
            // "b&c".
            const std::string::size_type equals = piece.find('=');
            if (equals == std::string::npos)
                parsed.m_queryParams[urlUtils::unescape(piece)] = uniString::utf8();
            else
                parsed.m_queryParams[urlUtils::unescape(piece.substr(0, equals))] =
                    urlUtils::unescape(piece.substr(equals + 1));
        }
    }
    request = parsed;
    return true;
}
