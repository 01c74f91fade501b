// The real vn_dore2 listed by a scripted station directory on loopback: a
// listing whose station name and genre hold line breaks and a tab is
// taken, listeners play, and no control byte of those texts reaches a
// header line or a page.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "directory/webClientFakeServer.h"
#include "support/testSupport.h"

namespace {

const char kListing[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><resp>"
    "<status><statuscode>200</statuscode><statustext>OK</statustext></status>"
    "<id>station-1</id><updatefreq>120</updatefreq>"
    "<station><name>Morning&#9;Show&#13;&#10;X-Injected: 1</name><genre>Jazz&#10;&#10;Blues</genre>"
    "<url>http://127.0.0.1/</url></station></resp></yp>";
const char kOk[] = "<yp version=\"2\"><resp><status><statuscode>200</statuscode></status></resp></yp>";

// What the texts become once the control bytes are out.
const char kName[] = "MorningShowX-Injected: 1";
const char kGenre[] = "JazzBlues";

class listedServer {
public:
    listedServer()
        : m_directory([](const std::string &request, int) {
              return okReply(request.find("op=\"add\"") != std::string::npos ? kListing : kOk);
          })
    {
        m_port = testSupport::freePort(true);
        const std::string cfg = m_dir.file("vn.conf");
        testSupport::writeFile(cfg, testSupport::loopbackConfig(m_dir, m_port, "Hunter2", m_directory.port()) +
                                        "publicserver=always\nyp2=1\nstreamid_1=1\nstreamauthhash_1=hash123\n");
        m_process.reset(new testSupport::serverProcess(cfg, {}, m_dir.path()));
        m_up = m_directory.ok() && m_process->waitForPort(m_port + 1) && m_process->waitForPort(m_port);
    }
    ~listedServer()
    {
        if (m_source >= 0) ::close(m_source);
    }
    bool up() const { return m_up; }
    std::string log() const { return m_process->output(); }

    bool startSource()
    {
        m_source = testSupport::legacySource(m_port + 1, "Hunter2",
                                             "icy-name:Own Name\r\nicy-genre:Own Genre\r\nicy-pub:1\r\n"
                                             "icy-br:128\r\ncontent-type:audio/mpeg\r\n");
        return m_source >= 0 && testSupport::sendAll(m_source, std::string(4000, '\x55'));
    }
    // The header block of a player's answer.
    std::string playerHeaders(const std::string &agent) const
    {
        const int fd = testSupport::connectLoopback(m_port);
        if (fd < 0) return std::string();
        testSupport::sendAll(fd, "GET /stream/1/ HTTP/1.0\r\nUser-Agent:" + agent + "\r\n\r\n");
        const std::string headers = testSupport::recvHeaders(fd);
        ::close(fd);
        return headers;
    }
    // The whole answer to a page request.
    std::string page(const std::string &path) const
    {
        const int fd = testSupport::connectLoopback(m_port);
        if (fd < 0) return std::string();
        testSupport::sendAll(fd, "GET " + path + " HTTP/1.0\r\nUser-Agent:ExampleBrowser/1.0\r\n\r\n");
        const std::string answer = testSupport::recvFor(fd, 1 << 20);
        ::close(fd);
        return answer;
    }

private:
    fakeDirectoryServer m_directory;
    testSupport::tempDir m_dir;
    int m_port = 0;
    std::unique_ptr<testSupport::serverProcess> m_process;
    bool m_up = false;
    int m_source = -1;
};

// No header line that the texts could have added, and the texts on their
// own lines without control bytes.
void expectCleanHeaders(const std::string &headers, const std::string &nameLine, const std::string &genreLine)
{
    EXPECT_NE(headers.find("\r\n" + nameLine + kName + "\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("\r\n" + genreLine + kGenre + "\r\n"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("\nX-Injected"), std::string::npos) << headers;
    EXPECT_EQ(headers.find('\t'), std::string::npos) << headers;
}

} // namespace

TEST(yp2E2E, aListingWithControlBytesIsTakenAndListenersPlay)
{
    listedServer server;
    ASSERT_TRUE(server.up()) << server.log();
    ASSERT_TRUE(server.startSource()) << server.log();

    // Until the directory has answered, a public stream is not available.
    std::string icy;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        icy = server.playerHeaders("ExamplePlayer/1.0");
        if (icy.compare(0, 10, "ICY 200 OK") == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(icy.compare(0, 10, "ICY 200 OK"), 0) << icy << server.log();
    // The log is written by the server's logger thread: give it time.
    EXPECT_TRUE(eventually([&] { return server.log().find("The station should now be listed") != std::string::npos; }))
        << server.log();
    expectCleanHeaders(icy, "icy-name:", "icy-genre:");
    expectCleanHeaders(server.playerHeaders("ExamplePlayer/1.0 Quavera/2.1"), "Quavera-Title:", "Quavera-Genre:");

    // The pages show the texts without their control bytes.
    struct pageRow {
        const char *path;
        const char *name;
        const char *genre;
    };
    const pageRow pages[] = {
        {"/index.html?sid=1", kName, kGenre},
        {"/stats?sid=1", kName, kGenre},
        {"/admin.cgi?pass=AdminPw&sid=1", kName, kGenre},
        {"/admin.cgi?pass=AdminPw&sid=1&mode=viewxml&page=1", kName, kGenre},
    };
    for (const pageRow &row : pages) {
        SCOPED_TRACE(row.path);
        const std::string answer = server.page(row.path);
        const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        EXPECT_NE(body.find(row.name), std::string::npos) << answer;
        EXPECT_NE(body.find(row.genre), std::string::npos) << answer;
        for (const char *raw : {"Morning\t", "Show\r", "Show\n", "Jazz\n"})
            EXPECT_EQ(body.find(raw), std::string::npos) << raw;
    }
}
