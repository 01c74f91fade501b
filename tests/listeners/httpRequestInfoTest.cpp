// The request-line parser of the front door's request record.

#include <gtest/gtest.h>

#include <string>

#include "listeners/httpRequestInfo.h"

namespace {

std::string txt(const uniString::utf8 &t) { return t.toStdString(); }

} // namespace

TEST(httpRequestInfoTest, defaultRecordIsEmpty)
{
    const httpRequestInfo r;
    EXPECT_TRUE(r.m_method.empty() && r.m_url.empty() && r.m_protocol.empty() && r.m_protocolName.empty() &&
                r.m_version.empty() && r.m_queryParams.empty() && r.m_headers.empty() && r.m_body.empty());
}

TEST(httpRequestInfoTest, tokensUrlAndProtocolHalves)
{
    httpRequestInfo r;
    ASSERT_TRUE(parseRequestLine("GET   /stream%2F1/a%20b?x=1    HTTP/1.1", r));
    EXPECT_EQ("GET", r.m_method);
    EXPECT_EQ("/stream/1/a b", txt(r.m_url));
    EXPECT_EQ("HTTP/1.1", r.m_protocol);
    EXPECT_EQ("HTTP", r.m_protocolName);
    EXPECT_EQ("1.1", r.m_version);

    // Whatever the client calls its method and protocol is kept as sent;
    // a tab is part of a token.
    ASSERT_TRUE(parseRequestLine("BREW /\tx ICY/2/3", r));
    EXPECT_EQ("BREW", r.m_method);
    EXPECT_EQ("/\tx", txt(r.m_url));
    EXPECT_EQ("ICY", r.m_protocolName);
    EXPECT_EQ("2/3", r.m_version);
}

TEST(httpRequestInfoTest, malformedLinesAreRefusedAndLeaveTheRecordAlone)
{
    const char *bad[] = {"GET /", "GET / HTTP/1.1 extra", "GET / HTTP", "GET", "", "GET\t/\tHTTP/1.0"};
    for (const char *line : bad) {
        httpRequestInfo r;
        r.m_method = "untouched";
        EXPECT_FALSE(parseRequestLine(line, r)) << line;
        EXPECT_EQ("untouched", r.m_method) << line;
    }
}

TEST(httpRequestInfoTest, queryParametersAreDecodedOneValuePerName)
{
    httpRequestInfo r;
    ASSERT_TRUE(parseRequestLine("GET /admin.cgi?sid&pass=a%26b&&mode=x+y&sid=3&t%3D1=v=w&bad=%zz HTTP/1.0", r));
    EXPECT_EQ("/admin.cgi", txt(r.m_url));
    // "sid" without "=" first gives an empty value, the later one replaces it.
    EXPECT_EQ("3", txt(r.m_queryParams["sid"]));
    EXPECT_EQ("a&b", txt(r.m_queryParams["pass"]));
    EXPECT_EQ("x+y", txt(r.m_queryParams["mode"]));
    EXPECT_EQ("v=w", txt(r.m_queryParams["t=1"]));
    EXPECT_EQ("%zz", txt(r.m_queryParams["bad"]));
    EXPECT_EQ(5u, r.m_queryParams.size());

    ASSERT_TRUE(parseRequestLine("GET /index.html?sid HTTP/1.0", r));
    ASSERT_EQ(1u, r.m_queryParams.count("sid"));
    EXPECT_TRUE(r.m_queryParams["sid"].empty());

    // Only the first "?" splits the URL.
    ASSERT_TRUE(parseRequestLine("GET /a?b=c?d HTTP/1.0", r));
    EXPECT_EQ("/a", txt(r.m_url));
    EXPECT_EQ("c?d", txt(r.m_queryParams["b"]));
}
