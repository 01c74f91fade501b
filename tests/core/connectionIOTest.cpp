/*
 * Compares the [SRC ...] and [DST ...] log prefixes, with and without a sid, and the text for a
 * socket error with their exact wording.
 */
#include <gtest/gtest.h>
#include <string>

#include "core/connectionIO.h"
#include "runtime/socketOps.h"

TEST(connectionIOTest, logPrefixesAndErrorText)
{
    struct {
        uniString::utf8 got;
        const char *want;
    } cases[] = {
        {addressPortString("10.0.0.1", 8000), "10.0.0.1:8000"},
        {srcLogString("10.0.0.1", 8000), "[SRC 10.0.0.1:8000]"},
        {srcLogStringWithSid("10.0.0.1", 8000, 3), "[SRC 10.0.0.1:8000 sid=3]"},
        {dstLogString("host.example", 51000), "[DST host.example:51000]"},
        {dstLogStringWithSid("host.example", 51000, 12), "[DST host.example:51000 sid=12]"},
    };
    for (const auto &c : cases) EXPECT_EQ(std::string(c.want), c.got.toStdString());
    // The system's wording is fetched through errMsg, so only the "err=...(number)" frame is fixed
    // here.
    EXPECT_EQ("err=" + socketOps::errMsg(EPIPE) + "(" + std::to_string(EPIPE) + ")", socketErrorString(EPIPE));
}
