#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "core/connectionIO.h"

namespace {

// A connected pair: the server side non-blocking, as handlers hold it.
struct socketPair {
    int server = -1;
    int peer = -1;
    socketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        server = fds[0];
        peer = fds[1];
        ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
    }
    ~socketPair()
    {
        if (server != -1) ::close(server);
        if (peer != -1) ::close(peer);
    }
    void send(const std::string &s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), ::write(peer, s.data(), s.size())); }
    void closePeer()
    {
        ::close(peer);
        peer = -1;
    }
};

// Sets options for one test and puts the defaults back.
struct optionScope {
    optionScope(const char *name, const char *value) : m_name(name) { gOptions.setOption(name, value); }
    ~optionScope() { gOptions.setOption(m_name, m_default); }
    std::string m_name;
    std::string m_default = m_name == "maxheaderlinesize" ? "2048" : "30";
};

std::string errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

const uniString::utf8 kPrefix("[SRC 1.2.3.4:5]");

} // namespace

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
    EXPECT_EQ("err=" + socketOps::errMsg(EPIPE) + "(" + std::to_string(EPIPE) + ")", socketErrorString(EPIPE));
}

TEST(connectionIOTest, headerLineInTwoPiecesKeepsWhatFollows)
{
    socketPair p;
    uniString::utf8 line;
    time_t last = ::time(nullptr);
    p.send("icy-name:te");
    const int wait = getHeaderLine(p.server, line, last, kPrefix);
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 30);
    EXPECT_EQ("icy-name:te", line.toStdString());
    p.send("st\r\nNEXT");
    EXPECT_EQ(0, getHeaderLine(p.server, line, last, kPrefix));
    EXPECT_EQ("icy-name:test\r\n", line.toStdString());

    std::vector<uint8_t> rest;
    EXPECT_GT(getHeaderLineBytes(p.server, rest, last, kPrefix), 0); // "NEXT" stayed in the socket
    EXPECT_EQ((std::vector<uint8_t>{'N', 'E', 'X', 'T'}), rest);
}

TEST(connectionIOTest, lineLimitIsInclusiveOfTheLineFeed)
{
    optionScope limit("maxheaderlinesize", "8");
    {
        socketPair p;
        uniString::utf8 line;
        time_t last = ::time(nullptr);
        p.send("1234567\n"); // exactly 8 bytes
        EXPECT_EQ(0, readHeaderLine(p.server, line, last, kPrefix));
    }
    {
        socketPair p;
        uniString::utf8 line;
        time_t last = ::time(nullptr);
        p.send("123456789"); // 9 bytes, no line feed
        EXPECT_EQ(kPrefix.toStdString() + " protocol header line is too large",
                  errorOf([&] { readHeaderLine(p.server, line, last, kPrefix); }));
    }
}

TEST(connectionIOTest, closesTimeoutsAndDisabledTimeout)
{
    {
        socketPair p;
        uniString::utf8 line;
        time_t last = ::time(nullptr);
        p.send("half");
        p.closePeer();
        EXPECT_EQ(kPrefix.toStdString() + " Remote socket closed while waiting for data",
                  errorOf([&] { readHeaderLine(p.server, line, last, kPrefix); }));
    }
    {
        socketPair p;
        uniString::utf8 line;
        time_t last = ::time(nullptr) - 31;
        const std::string e = errorOf([&] { readHeaderLine(p.server, line, last, kPrefix); });
        EXPECT_EQ(0u, e.find(kPrefix.toStdString() + " Timeout waiting for data ("));
        EXPECT_NE(std::string::npos, e.find("[31] )"));
    }
    {
        optionScope off("autodumpsourcetime", "0");
        socketPair p;
        std::vector<uint8_t> big(8 << 20, 'x');
        const uint8_t *data = big.data();
        size_t left = big.size();
        time_t last = ::time(nullptr) - 1000; // long idle, but the limit is off
        EXPECT_LT(sendDataChecked(p.server, data, left, last, kPrefix), 0);
        EXPECT_LT(left, big.size());
        EXPECT_EQ(big.data() + (big.size() - left), data);
    }
    {
        socketPair p;
        const char *text = "hello";
        size_t left = 5;
        time_t last = ::time(nullptr) - 40;
        const std::string e = errorOf([&] { sendDataBuffer(p.server, text, left, last, kPrefix); });
        EXPECT_EQ(0u, e.find(kPrefix.toStdString() + " Timeout waiting to send data ("));
    }
}

TEST(connectionIOTest, sendDataFailuresAndSuccess)
{
    socketPair p;
    const char *text = "OK2\r\n";
    size_t left = 5;
    time_t last = ::time(nullptr);
    EXPECT_EQ(0, sendDataBuffer(p.server, text, left, last, kPrefix));
    EXPECT_EQ(0u, left);
    char got[8] = {0};
    EXPECT_EQ(5, ::read(p.peer, got, sizeof(got)));
    EXPECT_STREQ("OK2\r\n", got);

    p.closePeer();
    text = "more";
    left = 4;
    const std::string e = errorOf([&] { sendDataBuffer(p.server, text, left, last, kPrefix); });
    EXPECT_EQ(0u, e.find(kPrefix.toStdString() + " Socket error while waiting to send data. err="));
}

TEST(connectionIOTest, exactBytesAndPackets)
{
    {
        socketPair p;
        uint8_t buffer[16] = {0};
        size_t left = 10;
        time_t last = ::time(nullptr);
        p.send("abcd");
        p.send("efghij");
        EXPECT_EQ(0, readExactBytes(p.server, buffer, 3, left, last, kPrefix));
        EXPECT_EQ(0u, left);
        EXPECT_EQ("abcdefghij", std::string(reinterpret_cast<char *>(buffer) + 3, 10));
        EXPECT_EQ(0, buffer[2]);
    }
    {
        socketPair p;
        uint8_t buffer[16] = {0};
        size_t left = 10;
        time_t last = ::time(nullptr);
        p.send("abcd");
        EXPECT_GT(readExactBytes(p.server, buffer, 0, left, last, kPrefix), 0);
        EXPECT_EQ(6u, left);
        p.send("efghij");
        EXPECT_EQ(0, readExactBytes(p.server, buffer, 10 - left, left, last, kPrefix));
        EXPECT_EQ("abcdefghij", std::string(reinterpret_cast<char *>(buffer), 10));
    }
    {
        socketPair p;
        std::vector<uint8_t> packet;
        time_t last = ::time(nullptr);
        std::string data(4500, 'q');
        p.send(data + "tail");
        EXPECT_EQ(0, readPacket(p.server, packet, 4500, last, kPrefix));
        EXPECT_EQ(4500u, packet.size());
        std::vector<uint8_t> rest;
        EXPECT_EQ(0, readPacket(p.server, rest, 4, last, kPrefix)); // nothing beyond the size was taken
        EXPECT_EQ((std::vector<uint8_t>{'t', 'a', 'i', 'l'}), rest);

        std::vector<uint8_t> tooBig(10, 0);
        EXPECT_EQ(kPrefix.toStdString() + " protocol data packet is too large",
                  errorOf([&] { readPacket(p.server, tooBig, 4, last, kPrefix); }));
        p.closePeer();
        std::vector<uint8_t> none;
        EXPECT_EQ(kPrefix.toStdString() + " Remote socket closed while waiting for data",
                  errorOf([&] { readPacket(p.server, none, 4, last, kPrefix); }));
    }
}
