// The administration interface of the running server, spoken to over
// loopback sockets: the login, title updates that a listener hears, kicking
// a source, bans, the log view and rotation, and the reload.

#include <gtest/gtest.h>

#include <dirent.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "adminTestDriver.h"
#include "config/config.h"
#include "support/testSupport.h"

namespace {

using adminTest::basic;
using adminTest::redirect;

const char kConfigTail[] = "streamid_1=1\n"
                           "streamid_2=2\n"
                           "streampassword_2=TwoSrc\n"
                           "streamadminpassword_2=TwoAdmin\n";

// The real server with the source password "SrcPw" and the `tail` lines.
testSupport::loopbackServer::options adminServer(const std::string &tail = kConfigTail)
{
    testSupport::loopbackServer::options o;
    o.password = "SrcPw";
    o.extra = tail;
    return o;
}

// What the legacy encoder on stream 1 announces.
const char kAdminFm[] = "icy-name:Admin FM\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n";

// A page asked from the given loopback address: all the server sent.
std::string page(testSupport::loopbackServer &server, const std::string &target, const char *from = "127.0.0.1")
{
    return server.get(target, "Host: 127.0.0.1\r\n", from);
}

// A player asking for titles, let in; its reply headers are read already.
int titledPlayer(testSupport::loopbackServer &server)
{
    int fd = -1;
    const std::string header = server.firstHeader("/stream/1/", "Icy-MetaData:1\r\n", fd);
    return header.compare(0, 10, "ICY 200 OK") == 0 ? fd : -1;
}

// A legacy encoder on stream 1 that sent some audio, and a player of it
// that was let in; -1 for what could not be had.
struct onAir {
    int source = -1;
    int player = -1;
};

onAir goOnAir(testSupport::loopbackServer &server)
{
    onAir air;
    air.source = server.legacySource(kAdminFm);
    if (air.source < 0) return air;
    testSupport::sendAll(air.source, std::string(20000, 'a'));
    air.player = titledPlayer(server);
    return air;
}

bool fileHas(const testSupport::loopbackServer &server, const std::string &name, const std::string &text)
{
    for (int i = 0; i < 100; ++i) {
        if (testSupport::readFile(server.file(name)).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}

std::vector<std::string> fileNames(const testSupport::loopbackServer &server)
{
    std::vector<std::string> names;
    DIR *d = ::opendir(server.dir().path().c_str());
    if (!d) return names;
    while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

// Descriptors the server holds now.
size_t openDescriptors(testSupport::loopbackServer &server)
{
    size_t n = 0;
    DIR *d = ::opendir(("/proc/" + std::to_string(server.process().pid()) + "/fd").c_str());
    if (!d) return 0;
    while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

bool admitted(const std::string &answer) { return answer.rfind("HTTP/1.1 200 OK", 0) == 0; }

TEST(adminEndToEnd, LoginByPassAndBasic)
{
    testSupport::loopbackServer server(adminServer());
    ASSERT_SERVER_UP(server);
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
    EXPECT_NE(page(server, "/index.html", "127.0.0.6").find("200 OK"), std::string::npos);
}

TEST(adminEndToEnd, UpdinfoTitleReachesTheListener)
{
    testSupport::loopbackServer server(adminServer());
    ASSERT_SERVER_UP(server);
    const onAir air = goOnAir(server);
    ASSERT_GE(air.player, 0);
    const int src = air.source, player = air.player;

    // An encoder's title update, as libshout sends it: the answer tells it
    // that the title was taken.
    EXPECT_EQ(server.exchange("GET /admin.cgi?mode=updinfo&pass=SrcPw&charset=UTF%2d8&song=%E2%82%AC%20Caf%E9 "
                              "HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                              "\r\nUser-Agent: ExampleEncoder/1.0 (Mozilla compatible)\r\n\r\n"),
              adminTest::kTitleUpdated);
    const std::string wanted = "StreamTitle='\xE2\x82\xAC Caf\xC3\xA9';";
    std::string heard;
    for (int i = 0; i < 60 && heard.find(wanted) == std::string::npos; ++i) {
        testSupport::sendAll(src, std::string(8192, 'b'));
        heard += testSupport::recvFor(player, 1 << 20, 100);
    }
    EXPECT_NE(heard.find(wanted), std::string::npos) << heard.size();
    EXPECT_NE(page(server, "/currentsong?sid=1").find("\xE2\x82\xAC Caf\xC3\xA9"), std::string::npos);
    EXPECT_EQ(server.admin("sid=1&pass=SrcPw&mode=updinfo&song="), adminTest::kNoTitleGiven);
    EXPECT_EQ(server.admin("sid=1&pass=Wrong&mode=updinfo&song=Refused"), adminTest::kUnauthorized);
    EXPECT_NE(page(server, "/currentsong?sid=1").find("\xE2\x82\xAC Caf\xC3\xA9"), std::string::npos);
    EXPECT_TRUE(fileHas(server, "vn.log", "[ADMINCGI] Title update [\xE2\x82\xAC Caf\xC3\xA9]"));
    EXPECT_NE(server.admin("sid=1&pass=AdminPw&mode=viewxml&page=4").find("<TITLE>\xE2\x82\xAC Caf\xC3\xA9</TITLE>"),
              std::string::npos);
    // The access log line of the listener names the title it heard.
    ::shutdown(player, SHUT_RDWR);
    for (int i = 0; i < 50 && testSupport::readFile(server.file("w3c.log")).empty(); ++i) {
        testSupport::sendAll(src, std::string(4096, 'c'));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_TRUE(fileHas(server, "w3c.log", " /stream?title=%E2%82%AC%20Caf%C3%A9 200 "));
}

TEST(adminEndToEnd, KicksrcEndsTheSource)
{
    testSupport::loopbackServer server(adminServer());
    ASSERT_SERVER_UP(server);
    // The stream is up once a player is let in.
    const onAir air = goOnAir(server);
    ASSERT_GE(air.player, 0) << server.log();
    const int src = air.source;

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
    EXPECT_GE(server.legacySource(kAdminFm), 0);
}

TEST(adminEndToEnd, BanMakesTheAddressRefused)
{
    testSupport::loopbackServer server(adminServer());
    ASSERT_SERVER_UP(server);
    EXPECT_NE(page(server, "/index.html", "127.0.0.5").find("200 OK"), std::string::npos);
    EXPECT_EQ(server.admin("sid=1&pass=AdminPw&mode=bandst&bandst=127.0.0.5&banmsk=255"),
              redirect("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_EQ(page(server, "/index.html", "127.0.0.5"),
              "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n");
    EXPECT_NE(page(server, "/index.html", "127.0.0.7").find("200 OK"), std::string::npos);
    EXPECT_NE(server.admin("sid=1&pass=AdminPw&mode=viewban").find("<b>127.0.0.5</b>"), std::string::npos);
    EXPECT_TRUE(fileHas(server, "vn.log", "[127.0.0.5/255 (0)] Added to ban list"));
}

TEST(adminEndToEnd, LogViewAndRotation)
{
    testSupport::loopbackServer server(adminServer());
    ASSERT_SERVER_UP(server);
    EXPECT_EQ(server.admin("pass=AdminPw&mode=updinfo&song=%3Cb%3E%26"), adminTest::kNoSuchStream);
    ASSERT_TRUE(fileHas(server, "vn.log", "[ADMINCGI] Title update [<b>&]"));
    const std::string page = server.admin("sid=1&pass=AdminPw&mode=viewlog");
    EXPECT_NE(page.find("[ADMINCGI] Title update [&lt;b&gt;&amp;]"), std::string::npos) << page.size();
    const std::string foot = "</pre></font></body></html>";
    EXPECT_EQ(page.size() - page.rfind(foot), foot.size());

    EXPECT_EQ(server.admin("pass=AdminPw&mode=rotate&files=log"), redirect("/admin.cgi"));
    EXPECT_TRUE(fileHas(server, "vn_1.log", "Title update"));
    EXPECT_TRUE(fileHas(server, "vn.log", "[ADMINCGI] Rotated log file(s)"));
}

TEST(adminEndToEnd, ATailedLogEndsWhenItsViewerHangsUp)
{
    testSupport::loopbackServer server(adminServer());
    ASSERT_SERVER_UP(server);
    server.admin("pass=AdminPw&mode=viewxml&page=1"); // settle what one request opens
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t before = openDescriptors(server);
    ASSERT_GT(before, 0u);
    for (int viewer = 0; viewer < 3; ++viewer) {
        const int fd = testSupport::connectLoopback(server.port());
        ASSERT_GE(fd, 0);
        testSupport::sendAll(fd, std::string("GET /admin.cgi?sid=1&mode=viewlog&viewlog=tail HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                     "Authorization: Basic " + basic("admin", "AdminPw") + "\r\n\r\n");
        EXPECT_NE(testSupport::recvFor(fd, 1 << 20, 1000).find("(Tailing)"), std::string::npos);
        ::close(fd);
    }
    // Nothing new is logged, so only noticing the hang-up frees the
    // connection and the open log.
    size_t after = 0;
    for (int i = 0; i < 50 && (after = openDescriptors(server)) > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(after, before);
}

// The body of a reply after checking its Content-Length, with the values
// that depend on the clock or on addresses in the server replaced: each
// must be there and be a number (UID a hexadecimal one).
std::string steadyXml(const std::string &reply)
{
    const size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return "<no header>";
    std::string doc = reply.substr(end + 4);
    const std::string length = "Content-Length:" + std::to_string(doc.size()) + "\r\n";
    if (reply.find(length) == std::string::npos) return "<wrong length>";
    for (const char *name : {"AVERAGETIME", "CONNECTTIME", "PLAYEDAT", "UID"}) {
        const std::string open = std::string("<") + name + ">", close = std::string("</") + name + ">";
        for (size_t at = doc.find(open); at != std::string::npos; at = doc.find(open, at + 1)) {
            const size_t from = at + open.size(), to = doc.find(close, from);
            if (to == std::string::npos) return "<unclosed " + open + ">";
            std::string value = doc.substr(from, to - from);
            if (open == "<UID>" && value.compare(0, 2, "0x") == 0) value = value.substr(2);
            const char *digits = open == "<UID>" ? "0123456789abcdef" : "0123456789";
            if (value.empty() || value.find_first_not_of(digits) != std::string::npos) return "<bad " + open + ">";
            doc.replace(from, to - from, "#");
        }
    }
    return doc;
}

TEST(adminEndToEnd, XmlViewsOfAStreamWithListenersAndHistory)
{
    testSupport::loopbackServer server(adminServer());
    ASSERT_SERVER_UP(server);
    const onAir air = goOnAir(server);
    ASSERT_GE(air.player, 0);
    const int src = air.source, player = air.player;
    EXPECT_EQ(server.admin("pass=SrcPw&mode=updinfo&song=First%20%26%20Early"), adminTest::kTitleUpdated);
    EXPECT_EQ(server.admin("pass=SrcPw&mode=updinfo&song=Second%20%3CNow%3E"), adminTest::kTitleUpdated);

    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><CORVANESERVER>";
    const std::string block =
        "<CURRENTLISTENERS>1</CURRENTLISTENERS><PEAKLISTENERS>1</PEAKLISTENERS><MAXLISTENERS>32</MAXLISTENERS>"
        "<UNIQUELISTENERS>1</UNIQUELISTENERS><AVERAGETIME>#</AVERAGETIME><SERVERGENRE></SERVERGENRE>"
        "<SERVERURL></SERVERURL><SERVERTITLE>Admin FM</SERVERTITLE><SONGTITLE>Second &lt;Now&gt;</SONGTITLE>"
        "<NEXTTITLE></NEXTTITLE><STREAMHITS>1</STREAMHITS><STREAMSTATUS>1</STREAMSTATUS>"
        "<STREAMPATH>/stream/1/</STREAMPATH><BITRATE>128</BITRATE><CONTENT>audio/mpeg</CONTENT><VERSION>" +
        getVersionBuildString().toStdString() + " (posix(linux x64))</VERSION>";
    const std::string listeners = "<LISTENERS><LISTENER><HOSTNAME>127.0.0.1</HOSTNAME><USERAGENT></USERAGENT>"
                                  "<CONNECTTIME>#</CONNECTTIME><UID>#</UID></LISTENER></LISTENERS>";
    const std::string history = "<SONGHISTORY><SONG><PLAYEDAT>#</PLAYEDAT><TITLE>Second &lt;Now&gt;</TITLE></SONG>"
                                "<SONG><PLAYEDAT>#</PLAYEDAT><TITLE>First &amp; Early</TITLE></SONG></SONGHISTORY>";
    std::string record;
    for (const char *id : {"1", "2"})
        record += std::string("<STREAMCONFIG id=\"") + id + "\"><STREAMAUTHHASH></STREAMAUTHHASH><STREAMPATH>/stream/" +
                  id + "/</STREAMPATH><STREAMRELAYURL></STREAMRELAYURL><STREAMMAXLISTENERS>SERVERMAXLISTENERS"
                  "</STREAMMAXLISTENERS><STREAMPUBLIC>never</STREAMPUBLIC><STREAMALLOWRELAY>1</STREAMALLOWRELAY>"
                  "<STREAMPUBLICRELAY>1</STREAMPUBLICRELAY></STREAMCONFIG>";
    const std::string configs = "<STREAMCONFIGS><REQUIRECONFIGS>0</REQUIRECONFIGS><SERVERMAXLISTENERS>32"
                                "</SERVERMAXLISTENERS><TOTALCONFIGS>2</TOTALCONFIGS>" + record + "</STREAMCONFIGS>";
    const std::string pages[] = {
        block + listeners + history, block, "", listeners, history,
        "<SONGMETADATA><TIT2>Second &lt;Now&gt;</TIT2></SONGMETADATA>", configs,
    };
    const std::string view = "sid=1&pass=AdminPw&mode=viewxml&page=";
    for (int page = 0; page <= 6; ++page) {
        if (page == 2) continue;
        EXPECT_EQ(steadyXml(server.admin(view + std::to_string(page))), head + pages[page] + "</CORVANESERVER>")
            << page;
    }
    EXPECT_EQ(server.admin(view + "2"), "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nConnection:close\r\n\r\n");
    // The UID shown is the one a kick takes back.
    const std::string list = server.admin(view + "3");
    const size_t uid = list.find("<UID>") + 5;
    EXPECT_EQ(server.admin("sid=1&pass=AdminPw&mode=kickdst&kickdst=" + list.substr(uid, list.find("</UID>") - uid)),
              redirect("/admin.cgi?sid=1"));
    // The listener ends within a second, audio still flowing.
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        testSupport::sendAll(src, std::string(1024, 'k'));
        char buffer[65536];
        ssize_t got;
        while ((got = ::recv(player, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
        }
        ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended);

    // A stream administrator sees the stream, not every stream's record.
    EXPECT_EQ(server.admin("sid=2&pass=TwoAdmin&mode=viewxml&page=6"), adminTest::kUnauthorized);
    EXPECT_NE(server.admin("sid=2&pass=TwoAdmin&mode=viewxml&page=1").find("<CURRENTLISTENERS>"), std::string::npos);
}

TEST(adminEndToEnd, ReloadTakesAChangedStreamPassword)
{
    testSupport::loopbackServer server(adminServer());
    ASSERT_SERVER_UP(server);
    EXPECT_TRUE(admitted(server.admin("sid=2&pass=TwoSrc")));
    EXPECT_EQ(server.admin("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0"));

    server.rewriteConfig("streamid_1=1\nstreamid_2=2\nstreampassword_2=TwoNew\nstreamadminpassword_2=TwoAdmin\n");
    EXPECT_EQ(server.admin("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0"));
    EXPECT_TRUE(admitted(server.admin("sid=2&pass=TwoNew")));
    EXPECT_EQ(server.admin("sid=2&pass=TwoSrc"), adminTest::kUnauthorized);
    EXPECT_TRUE(fileHas(server, "vn.log", "[CONFIG] Completed stream config reload from `"));
}

// Records added, removed and changed while a source plays on stream 1; an
// unreadable file and an emptied global password change nothing.
TEST(adminEndToEnd, ReloadFollowsTheEditedFile)
{
    testSupport::loopbackServer server(adminServer());
    ASSERT_SERVER_UP(server);
    const int src = server.legacySource(kAdminFm);
    ASSERT_GE(src, 0);
    testSupport::sendAll(src, std::string(5000, 'a'));
    const std::string configs = "sid=1&pass=AdminPw&mode=viewxml&page=6";
    const std::string relayPort = std::to_string(testSupport::freePort());
    const std::string relay = "http://127.0.0.1:" + relayPort + "/one";

    server.rewriteConfig("streamid_1=1\nstreamid_3=3\nstreamrelayurl_3=" + relay + "\nstreampassword_3=Three\n");
    EXPECT_EQ(server.admin("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0&refresh=1"));
    std::string view = server.admin(configs);
    EXPECT_EQ(view.find("<STREAMCONFIG id=\"2\">"), std::string::npos);
    EXPECT_NE(view.find("<STREAMCONFIG id=\"3\"><STREAMAUTHHASH></STREAMAUTHHASH><STREAMPATH>/stream/3/</STREAMPATH>"
                        "<STREAMRELAYURL>" + relay + "</STREAMRELAYURL>"),
              std::string::npos);
    EXPECT_TRUE(admitted(server.admin("sid=3&pass=Three")));
    EXPECT_EQ(server.admin("sid=2&pass=TwoAdmin"), adminTest::kUnauthorized);
    // Stream 1's record did not change: its source plays on.
    EXPECT_NE(server.admin("sid=1&pass=AdminPw&mode=viewxml&page=1").find("<STREAMSTATUS>1</STREAMSTATUS>"),
              std::string::npos);

    const std::string moved = "http://127.0.0.1:" + relayPort + "/two";
    server.rewriteConfig("streamid_1=1\nstreamid_3=3\nstreamrelayurl_3=" + moved + "\nstreampassword_3=Three\n");
    server.admin("pass=AdminPw&mode=reload");
    view = server.admin(configs);
    EXPECT_NE(view.find("<STREAMRELAYURL>" + moved + "</STREAMRELAYURL>"), std::string::npos);

    ::unlink(server.file("vn.conf").c_str());
    EXPECT_EQ(server.admin("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0"));
    EXPECT_EQ(server.admin(configs), view);
    EXPECT_TRUE(fileHas(server, "vn.log", "failed: the file could not be read; nothing was changed."));

    // A file that empties the global password: every other change is taken,
    // the password stays.
    server.rewriteConfig("password=\nstreamid_1=1\nstreamid_3=3\nstreampassword_3=Three\n");
    server.admin("pass=AdminPw&mode=reload");
    EXPECT_TRUE(admitted(server.admin("sid=1&pass=SrcPw")));
    EXPECT_EQ(server.admin("sid=1&pass=YWRtaW46"), adminTest::kUnauthorized);
    EXPECT_NE(server.admin(configs).find("<STREAMRELAYURL></STREAMRELAYURL>"), std::string::npos);
    EXPECT_NE(server.admin("sid=1&pass=AdminPw&mode=viewxml&page=1").find("<STREAMSTATUS>1</STREAMSTATUS>"),
              std::string::npos);
}

// A listening socket standing in for a relay's upstream; -1 on failure.
int upstreamListener(int &port)
{
    port = testSupport::freePort();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool acceptedWithin(int listener, int ms)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// The list actions, the counter reset, the W3C rotation and a relay start,
// each with its redirect; the lists on disk follow at exit.
TEST(adminEndToEnd, ListCounterRotateAndRelayActions)
{
    int upstreamPort = 0;
    const int upstream = upstreamListener(upstreamPort);
    ASSERT_GE(upstream, 0);
    testSupport::loopbackServer server(
        adminServer(std::string(kConfigTail) + "streamrelayurl_2=http://127.0.0.1:" + std::to_string(upstreamPort) + "/up\n"));
    ASSERT_SERVER_UP(server);
    const std::string stream1 = "sid=1&pass=AdminPw&mode=";

    // The relay of stream 2 is tried at start-up; the start action tries again.
    acceptedWithin(upstream, 2000);
    EXPECT_EQ(server.admin("sid=2&pass=TwoAdmin&mode=startrelay"), redirect("/admin.cgi?sid=2&refresh=1"));
    EXPECT_TRUE(acceptedWithin(upstream, 3000));
    ::close(upstream);

    EXPECT_EQ(server.admin(stream1 + "bandst&bandst=127.0.0.5&banmsk=255"), redirect("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_EQ(server.admin(stream1 + "bandst&bandst=127.0.0.6&banmsk=255"), redirect("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_EQ(server.admin(stream1 + "unbandst&bandst=127.0.0.6&banmsk=255"),
              redirect("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_EQ(page(server, "/index.html", "127.0.0.5"),
              "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n");
    EXPECT_NE(page(server, "/index.html", "127.0.0.6").find("200 OK"), std::string::npos);

    EXPECT_EQ(server.admin(stream1 + "ripdst&ripdst=127.0.0.8"), redirect("/admin.cgi?mode=viewrip&sid=1"));
    EXPECT_EQ(server.admin(stream1 + "ripdst&ripdst=127.0.0.9"), redirect("/admin.cgi?mode=viewrip&sid=1"));
    EXPECT_EQ(server.admin(stream1 + "unripdst&ripdst=127.0.0.9"), redirect("/admin.cgi?mode=viewrip&sid=1"));
    const std::string reserved = server.admin(stream1 + "viewrip");
    EXPECT_NE(reserved.find("<b>127.0.0.8</b>"), std::string::npos);
    EXPECT_EQ(reserved.find("<b>127.0.0.9</b>"), std::string::npos);

    // A listener's visit counts as a hit; the reset takes it back to zero.
    const onAir air = goOnAir(server);
    ASSERT_GE(air.player, 0);
    const int src = air.source, player = air.player;
    server.hangUp(player);
    // The server sees the player gone at its next write.
    std::string block;
    for (int i = 0; i < 100; ++i) {
        testSupport::sendAll(src, std::string(4096, 'b'));
        block = server.admin(stream1 + "viewxml&page=1");
        if (block.find("<CURRENTLISTENERS>0</CURRENTLISTENERS>") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_NE(block.find("<CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>1</PEAKLISTENERS>"), std::string::npos)
        << block;
    EXPECT_NE(block.find("<STREAMHITS>1</STREAMHITS>"), std::string::npos);
    EXPECT_EQ(server.admin(stream1 + "resetxml"), redirect("/admin.cgi?sid=1"));
    block = server.admin(stream1 + "viewxml&page=1");
    EXPECT_NE(block.find("<PEAKLISTENERS>0</PEAKLISTENERS>"), std::string::npos);
    EXPECT_NE(block.find("<STREAMHITS>0</STREAMHITS>"), std::string::npos);

    EXPECT_TRUE(fileHas(server, "w3c.log", "/stream?title="));
    EXPECT_EQ(server.admin("pass=AdminPw&mode=rotate&files=w3c"), redirect("/admin.cgi"));
    EXPECT_TRUE(fileHas(server, "w3c_1.log", "/stream?title="));
    // Only the access log went: the message log still holds the bans.
    EXPECT_TRUE(fileHas(server, "vn.log", "[127.0.0.5/255 (0)] Added to ban list"));

    EXPECT_EQ(server.stop(), 0);
    const std::string bans = testSupport::readFile(server.file("vn.ban"));
    EXPECT_NE(bans.find("127.0.0.5"), std::string::npos) << bans;
    EXPECT_EQ(bans.find("127.0.0.6"), std::string::npos) << bans;
    const std::string rips = testSupport::readFile(server.file("vn.rip"));
    EXPECT_NE(rips.find("127.0.0.8"), std::string::npos) << rips;
    EXPECT_EQ(rips.find("127.0.0.9"), std::string::npos) << rips;
}

size_t lineCount(const std::string &path)
{
    const std::string text = testSupport::readFile(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct stat statOf(const std::string &path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

// Large lists, as a busy station collects them: a change through admin.cgi
// is on disk before the answer, written beside the file and moved over it
// (a new file with the old one's mode), so neither a crash nor a kill in the
// middle of the exit save can leave a shortened list behind.
TEST(adminEndToEnd, ListChangesAreSavedAtOnceAndWhole)
{
    testSupport::loopbackServer server(adminServer());
    ASSERT_SERVER_UP(server);
    ASSERT_EQ(server.stop(), 0);
    const size_t entries = 5000;
    std::string bans, rips;
    for (size_t i = 0; i < entries; ++i) {
        const std::string ip = "10." + std::to_string(i / 254 / 256) + "." + std::to_string(i / 254 % 256) + "." +
                               std::to_string(i % 254 + 1);
        bans += ip + ";255;listed\n";
        rips += ip + "\n";
    }
    testSupport::writeFile(server.file("vn.ban"), bans);
    testSupport::writeFile(server.file("vn.rip"), rips);
    ::chmod(server.file("vn.ban").c_str(), 0640);
    ::chmod(server.file("vn.rip").c_str(), 0604);
    ASSERT_TRUE(server.restart()) << server.log();

    const struct stat banBefore = statOf(server.file("vn.ban"));
    const struct stat ripBefore = statOf(server.file("vn.rip"));
    const std::string stream1 = "sid=1&pass=AdminPw&mode=";
    EXPECT_EQ(server.admin(stream1 + "bandst&bandst=127.0.0.5&banmsk=255"), redirect("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_EQ(server.admin(stream1 + "ripdst&ripdst=127.0.0.8"), redirect("/admin.cgi?mode=viewrip&sid=1"));
    EXPECT_EQ(lineCount(server.file("vn.ban")), entries + 1);
    EXPECT_EQ(lineCount(server.file("vn.rip")), entries + 1);
    const struct stat banAfter = statOf(server.file("vn.ban"));
    const struct stat ripAfter = statOf(server.file("vn.rip"));
    EXPECT_NE(banAfter.st_ino, banBefore.st_ino);
    EXPECT_NE(ripAfter.st_ino, ripBefore.st_ino);
    EXPECT_EQ(banAfter.st_mode & 07777, 0640u);
    EXPECT_EQ(ripAfter.st_mode & 07777, 0604u);
    // An unban is saved too, and no temporary file stays behind.
    EXPECT_EQ(server.admin(stream1 + "unbandst&bandst=10.0.0.1&banmsk=255"), redirect("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_EQ(lineCount(server.file("vn.ban")), entries);
    for (const std::string &name : fileNames(server)) EXPECT_EQ(name.find(".rewrite"), std::string::npos) << name;

    // Killed at moments throughout its exit save, the server always leaves
    // the whole list: each round's ban is on disk already.
    size_t expected = entries;
    int round = 0;
    for (int delayMs : {0, 20, 60, 150}) {
        SCOPED_TRACE(delayMs);
        if (round++ > 0) {
            ASSERT_TRUE(server.restart()) << server.log();
        }
        const std::string address = "127.0.1." + std::to_string(round);
        EXPECT_EQ(server.admin(stream1 + "bandst&bandst=" + address + "&banmsk=255"),
                  redirect("/admin.cgi?mode=viewban&sid=1"));
        ++expected;
        ::kill(server.process().pid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        server.stop(SIGKILL);
        const std::string list = testSupport::readFile(server.file("vn.ban"));
        EXPECT_EQ(lineCount(server.file("vn.ban")), expected);
        EXPECT_NE(list.find(address + ";255;"), std::string::npos);
        EXPECT_EQ(lineCount(server.file("vn.rip")), entries + 1);
    }
}


// A refused login that offered a credential leaves a line with the client's
// address and the credential's form, never its text; a guesser gets a few
// lines a second, each counting those left out since the last.
TEST(adminEndToEnd, RefusedLoginsAreLoggedAFewLinesASecond)
{
    testSupport::loopbackServer server(adminServer());
    ASSERT_SERVER_UP(server);
    // A visit without a credential is asked to log in; that is no failure.
    EXPECT_EQ(server.admin("sid=1&mode=reload"), adminTest::kUnauthorized);

    const auto started = std::chrono::steady_clock::now();
    const int guesses = 150;
    for (int i = 0; i < guesses; ++i) {
        const std::string guess = "Guess" + std::to_string(i);
        const std::string answer =
            i % 2 == 0 ? server.admin("sid=1&mode=reload", "Authorization: Basic " + basic("admin", guess) + "\r\n")
                       : server.admin("sid=1&pass=" + guess + "&mode=reload");
        ASSERT_EQ(answer, adminTest::kUnauthorized);
    }
    // A stream's own password opens no server-wide mode: refused alike.
    EXPECT_EQ(server.admin("sid=2&pass=TwoSrc&mode=reload"), adminTest::kUnauthorized);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // In a later second, the next refusal is logged with the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(server.admin("sid=3&pass=LastGuess"), adminTest::kUnauthorized);

    const std::regex line("\\[ADMINCGI\\] Login refused from 127\\.0\\.0\\.1 \\((pass=|Basic), sid=([0-9]+)\\)"
                          "(?: \\(([0-9]+) more like it left out\\))?\n");
    size_t lines = 0, accounted = 0;
    std::string forms, log;
    for (int i = 0; i < 100 && accounted < guesses + 2u; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = server.log();
        lines = accounted = 0;
        forms.clear();
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
            ++lines;
            accounted += 1 + ((*it)[3].matched ? std::stoul((*it)[3].str()) : 0);
            if (forms.find((*it)[1].str()) == std::string::npos) forms += (*it)[1].str() + " ";
        }
    }
    EXPECT_EQ(accounted, guesses + 2u) << log;
    EXPECT_LE(lines, 4u * (static_cast<size_t>(seconds.count()) + 3)) << log;
    EXPECT_EQ(forms, "Basic pass= ");
    EXPECT_NE(log.find("Login refused from 127.0.0.1 (pass=, sid=3)"), std::string::npos);
    for (const std::string &secret : {std::string("Guess"), std::string("TwoSrc"), basic("admin", "Guess0")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(adminEndToEnd, AForcedReloadLogsEachSourceItEnds)
{
    testSupport::loopbackServer server(adminServer());
    ASSERT_SERVER_UP(server);
    const onAir air = goOnAir(server);
    ASSERT_GE(air.player, 0);
    const int src = air.source, player = air.player;

    EXPECT_EQ(server.admin("pass=AdminPw&mode=reload&force=1"), redirect("/admin.cgi?sid=0&refresh=1"));
    EXPECT_TRUE(server.logHas("[CONFIG] Killing source for stream#1 due to forced reload.")) << server.log();
    // Its listener is cut off with it.
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        testSupport::sendAll(src, std::string(1000, 'b'));
        char buffer[4096];
        pollfd p{player, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) ended = ::recv(player, buffer, sizeof(buffer), 0) <= 0;
    }
    EXPECT_TRUE(ended);
}

// With stream 1 guarded by passwords of its own, a script holding the
// server's admin password still reads the server's log and every stream's
// configuration without naming a stream; with sid=1 it is refused as before.
TEST(adminEndToEnd, TheServerAdminReadsTheLogWithoutAStream)
{
    testSupport::loopbackServer server(
        adminServer(std::string(kConfigTail) + "streampassword_1=OneSrc\nstreamadminpassword_1=OneAdmin\n"));
    ASSERT_SERVER_UP(server);
    ASSERT_TRUE(fileHas(server, "vn.log", "[MAIN] Loaded config from"));
    for (const std::string &target : {std::string("pass=AdminPw&"), std::string("sid=0&pass=AdminPw&")}) {
        const std::string log = server.admin(target + "mode=viewlog");
        EXPECT_EQ(log.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << log;
        EXPECT_NE(log.find("<b>Corvane Log</b><pre>"), std::string::npos) << log;
        EXPECT_NE(log.find("[MAIN] Loaded config from"), std::string::npos) << log;
        const std::string tail = server.exchangeHead("GET /admin.cgi?" + target +
                                                     "mode=viewlog&viewlog=tail HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(tail.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << tail;
        EXPECT_NE(server.admin(target + "mode=viewxml&page=6").find("<STREAMCONFIG id=\"1\">"), std::string::npos);
    }
    EXPECT_EQ(server.admin("sid=1&pass=AdminPw&mode=viewlog"), adminTest::kUnauthorized);
    EXPECT_EQ(server.admin("sid=-1&pass=AdminPw&mode=viewlog"), redirect("/index.html"));
}

} // namespace
