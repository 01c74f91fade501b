// The administration interface of the running server, spoken to over
// loopback sockets: the login, title updates that a listener hears, kicking
// a source, bans, the log view and rotation, and the reload.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "adminTestDriver.h"
#include "support/testSupport.h"

namespace {

using adminTest::basic;
using adminTest::redirect;

const char kConfigTail[] = "streamid_1=1\n"
                           "streamid_2=2\n"
                           "streampassword_2=TwoSrc\n"
                           "streamadminpassword_2=TwoAdmin\n";

class adminServer {
public:
    adminServer()
    {
        // A free port can be taken by another test program before the
        // server binds it: try again on fresh ports.
        for (int attempt = 0; attempt < 3 && !m_up; ++attempt) {
            m_port = testSupport::freePort(true);
            writeConfig(kConfigTail);
            m_process.reset(new testSupport::serverProcess(m_dir.file("vn.conf"), {}, m_dir.path()));
            m_up = m_process->waitForPort(m_port + 1) && m_process->waitForPort(m_port) && m_process->running();
        }
    }
    ~adminServer()
    {
        for (int fd : m_fds) ::close(fd);
    }
    void writeConfig(const std::string &tail)
    {
        testSupport::writeFile(m_dir.file("vn.conf"),
                               "portbase=" + std::to_string(m_port) + "\n" +
                                   "srcip=127.0.0.1\n"
                                   "destip=127.0.0.1\n"
                                   "password=SrcPw\n"
                                   "adminpassword=AdminPw\n"
                                   "cpucount=2\n"
                                   "logfile=" + m_dir.file("vn.log") + "\n" +
                                   "w3clog=" + m_dir.file("w3c.log") + "\n" +
                                   "banfile=" + m_dir.file("vn.ban") + "\n" +
                                   "ripfile=" + m_dir.file("vn.rip") + "\n" +
                                   "publicserver=never\n"
                                   "ypaddr=127.0.0.1\n"
                                   "ypport=" + std::to_string(m_ypPort) + "\n" + tail);
    }
    bool up() const { return m_up; }
    std::string file(const std::string &name) const { return m_dir.file(name); }
    std::string output() const { return m_process->output(); }

    // One request from the given loopback address; all the server sent.
    std::string request(const std::string &target, const std::string &headers = "",
                        const char *from = "127.0.0.1")
    {
        const int fd = connectFrom(from);
        if (fd < 0) return "<no connection>";
        testSupport::sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
        const std::string answer = testSupport::recvFor(fd, 1 << 20, 3000);
        ::close(fd);
        return answer;
    }
    std::string admin(const std::string &query, const std::string &headers = "")
    {
        return request("/admin.cgi?" + query, headers);
    }
    // A legacy encoder on stream 1 past its headers, or -1.
    int source()
    {
        const int fd = keep(testSupport::connectLoopback(m_port + 1));
        if (fd < 0) return -1;
        testSupport::sendAll(fd, "SrcPw\r\n");
        if (testSupport::recvFor(fd, 21) != "OK2\r\nicy-caps:11\r\n\r\n") return -1;
        testSupport::sendAll(fd, "icy-name:Admin FM\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
        return fd;
    }
    // A player asking for titles; its reply headers are read already.
    int titledPlayer()
    {
        for (int i = 0; i < 40; ++i) {
            const int fd = keep(testSupport::connectLoopback(m_port));
            testSupport::sendAll(fd, "GET /stream/1/ HTTP/1.0\r\nIcy-MetaData:1\r\n\r\n");
            const std::string h = testSupport::recvHeaders(fd, 2000);
            if (h.compare(0, 10, "ICY 200 OK") == 0) return fd;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    bool fileHas(const std::string &name, const std::string &text) const
    {
        for (int i = 0; i < 100; ++i) {
            if (testSupport::readFile(file(name)).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return false;
    }

private:
    int connectFrom(const char *from)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(m_port));
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    int keep(int fd)
    {
        if (fd >= 0) m_fds.push_back(fd);
        return fd;
    }

    testSupport::tempDir m_dir;
    std::unique_ptr<testSupport::serverProcess> m_process;
    int m_port = 0;
    int m_ypPort = testSupport::freePort();
    bool m_up = false;
    std::vector<int> m_fds;
};

bool admitted(const std::string &answer) { return answer.rfind("HTTP/1.1 200 OK", 0) == 0; }

TEST(adminEndToEnd, LoginByPassAndBasic)
{
    adminServer server;
    ASSERT_TRUE(server.up()) << server.output();
    EXPECT_EQ(server.admin("sid=1"), adminTest::kUnauthorized);
    EXPECT_EQ(server.admin("sid=1&pass=wrong"), adminTest::kUnauthorized);
    EXPECT_EQ(server.admin("pass=YWRtaW46"), adminTest::kUnauthorized);

    EXPECT_TRUE(admitted(server.admin("pass=AdminPw")));
    EXPECT_TRUE(admitted(server.admin("sid=1&pass=SrcPw")));
    EXPECT_TRUE(admitted(server.admin("sid=2&pass=TwoSrc")));
    EXPECT_TRUE(admitted(server.admin("sid=2&pass=TwoAdmin")));
    EXPECT_TRUE(admitted(server.admin("", "Authorization: Basic " + basic("admin", "AdminPw") + "\r\n")));
    EXPECT_TRUE(admitted(server.admin("sid=2", "Authorization: Basic " + basic("admin", "TwoAdmin") + "\r\n")));
    EXPECT_EQ(server.admin("sid=2", "Authorization: Basic " + basic("admin", "AdminPw") + "\r\n"),
              adminTest::kUnauthorized);
    // A refused login changes nothing: the action is not done.
    EXPECT_EQ(server.admin("sid=1&mode=bandst&bandst=127.0.0.6"), adminTest::kUnauthorized);
    EXPECT_NE(server.request("/index.html", "", "127.0.0.6").find("200 OK"), std::string::npos);
}

TEST(adminEndToEnd, UpdinfoTitleReachesTheListener)
{
    adminServer server;
    ASSERT_TRUE(server.up()) << server.output();
    const int src = server.source();
    ASSERT_GE(src, 0);
    testSupport::sendAll(src, std::string(20000, 'a'));
    const int player = server.titledPlayer();
    ASSERT_GE(player, 0);

    // Nothing comes back: the connection just closes.
    EXPECT_EQ(server.admin("sid=1&pass=SrcPw&mode=updinfo&song=%E2%82%AC%20Caf%E9"), "");
    const std::string wanted = "StreamTitle='\xE2\x82\xAC Caf\xC3\xA9';";
    std::string heard;
    for (int i = 0; i < 60 && heard.find(wanted) == std::string::npos; ++i) {
        testSupport::sendAll(src, std::string(8192, 'b'));
        heard += testSupport::recvFor(player, 1 << 20, 100);
    }
    EXPECT_NE(heard.find(wanted), std::string::npos) << heard.size();
    EXPECT_NE(server.request("/currentsong?sid=1").find("\xE2\x82\xAC Caf\xC3\xA9"), std::string::npos);
    EXPECT_TRUE(server.fileHas("vn.log", "[ADMINCGI] Title update [\xE2\x82\xAC Caf\xC3\xA9]"));
}

TEST(adminEndToEnd, KicksrcEndsTheSource)
{
    adminServer server;
    ASSERT_TRUE(server.up()) << server.output();
    const int src = server.source();
    ASSERT_GE(src, 0);
    testSupport::sendAll(src, std::string(5000, 'a'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    EXPECT_EQ(server.admin("sid=1&pass=AdminPw&mode=kicksrc"), redirect("/admin.cgi?sid=1"));
    // The source finds its connection closed once it sends again.
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        if (::send(src, "cccc", 4, MSG_NOSIGNAL) < 0) closed = true;
        char byte;
        if (!closed && ::recv(src, &byte, 1, MSG_DONTWAIT) == 0) closed = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed);
    // And a new source may connect.
    EXPECT_GE(server.source(), 0);
}

TEST(adminEndToEnd, BanMakesTheAddressRefused)
{
    adminServer server;
    ASSERT_TRUE(server.up()) << server.output();
    EXPECT_NE(server.request("/index.html", "", "127.0.0.5").find("200 OK"), std::string::npos);
    EXPECT_EQ(server.admin("sid=1&pass=AdminPw&mode=bandst&bandst=127.0.0.5&banmsk=255"),
              redirect("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_EQ(server.request("/index.html", "", "127.0.0.5"),
              "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n");
    EXPECT_NE(server.request("/index.html", "", "127.0.0.7").find("200 OK"), std::string::npos);
    EXPECT_NE(server.admin("sid=1&pass=AdminPw&mode=viewban").find("<b>127.0.0.5</b>"), std::string::npos);
    EXPECT_TRUE(server.fileHas("vn.log", "[127.0.0.5/255 (0)] Added to ban list"));
}

TEST(adminEndToEnd, LogViewAndRotation)
{
    adminServer server;
    ASSERT_TRUE(server.up()) << server.output();
    EXPECT_EQ(server.admin("pass=AdminPw&mode=updinfo&song=%3Cb%3E%26"), "");
    ASSERT_TRUE(server.fileHas("vn.log", "[ADMINCGI] Title update [<b>&]"));
    const std::string page = server.admin("sid=1&pass=AdminPw&mode=viewlog");
    EXPECT_NE(page.find("[ADMINCGI] Title update [&lt;b&gt;&amp;]"), std::string::npos) << page.size();
    const std::string foot = "</pre></font></body></html>";
    EXPECT_EQ(page.size() - page.rfind(foot), foot.size());

    EXPECT_EQ(server.admin("pass=AdminPw&mode=rotate&files=log"), redirect("/admin.cgi"));
    EXPECT_TRUE(server.fileHas("vn_1.log", "Title update"));
    EXPECT_TRUE(server.fileHas("vn.log", "[ADMINCGI] Rotated log file(s)"));
}

TEST(adminEndToEnd, ReloadTakesAChangedStreamPassword)
{
    adminServer server;
    ASSERT_TRUE(server.up()) << server.output();
    EXPECT_TRUE(admitted(server.admin("sid=2&pass=TwoSrc")));
    EXPECT_EQ(server.admin("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0"));

    server.writeConfig("streamid_1=1\nstreamid_2=2\nstreampassword_2=TwoNew\nstreamadminpassword_2=TwoAdmin\n");
    EXPECT_EQ(server.admin("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0"));
    EXPECT_TRUE(admitted(server.admin("sid=2&pass=TwoNew")));
    EXPECT_EQ(server.admin("sid=2&pass=TwoSrc"), adminTest::kUnauthorized);
    EXPECT_TRUE(server.fileHas("vn.log", "[CONFIG] Completed stream config reload from `"));
}

} // namespace
