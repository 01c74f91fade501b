// The legacy ICY source end to end: the real vn_dore2 on loopback ports, an
// encoder speaking the legacy protocol over a real socket, and the server's
// own log to see what it made of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/audioTraffic.h"
#include "support/testSupport.h"

namespace {

const std::string kAccepted = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string kRefused = "invalid password\r\n";

// A connected encoder that sent its password line (on the source port
// unless `port` says otherwise).
int encoder(testSupport::loopbackServer &server, const std::string &password, int port = 0)
{
    return server.open(password + "\r\n", port ? port : server.sourcePort());
}

// An encoder past the password, ready for its header lines.
int loggedInEncoder(testSupport::loopbackServer &server)
{
    const int fd = server.legacyLogin();
    EXPECT_GE(fd, 0) << "the password was not taken";
    return fd;
}

// True when the server closed the connection within the time; any bytes
// before the close are dropped.
bool closedWithin(int fd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return true;
    }
}

std::string prefixOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return "[SRC 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " sid=1]";
}

TEST(corvaneSourceE2E, legacyLoginTable)
{
    testSupport::loopbackServer server("");
    ASSERT_SERVER_UP(server);
    struct row {
        const char *line;
        bool accepted;
        bool mainPort; // the shared port accepts legacy sources too
    };
    const row rows[] = {
        {"Hunter2", true, false}, {"hunter2", false, false}, {"HUNTER2", false, false},
        {"Hunter2x", false, false}, {"  Hunter2  ", true, false}, {"Hunter2", true, true},
        {"AdminPw", false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.line) + (r.mainPort ? " on portbase" : " on portbase+1"));
        const int fd = encoder(server, r.line, r.mainPort ? server.port() : 0);
        ASSERT_GE(fd, 0);
        const std::string prefix = prefixOf(fd);
        if (r.accepted) {
            EXPECT_EQ(testSupport::recvFor(fd, kAccepted.size() + 1, 500), kAccepted);
            EXPECT_FALSE(closedWithin(fd, 200));
        } else {
            EXPECT_EQ(testSupport::recvFor(fd, kRefused.size()), kRefused);
            EXPECT_TRUE(closedWithin(fd, 2000));
            EXPECT_TRUE(server.logHas(prefix + " connection denied. Bad password."));
        }
        EXPECT_TRUE(server.logHas(prefix + " Corvane 1 source connection."));
        ::shutdown(fd, SHUT_RDWR);
    }
    // Neither a guess nor the real password is ever written to the log.
    EXPECT_EQ(server.logCount("hunter2"), 0u);
    EXPECT_EQ(server.logCount("Hunter2x"), 0u);
}

TEST(corvaneSourceE2E, emptySourcePasswordAdmitsNobody)
{
    // Only the admin password is set; start-up allows that.
    testSupport::loopbackServer server("password=\n");
    ASSERT_SERVER_UP(server);
    for (const char *line : {"", "AdminPw", "Hunter2"}) {
        SCOPED_TRACE(line);
        const int fd = encoder(server, line);
        EXPECT_EQ(testSupport::recvFor(fd, kRefused.size()), kRefused);
        EXPECT_TRUE(closedWithin(fd, 2000));
    }
    EXPECT_TRUE(server.logHas("No source password is set for stream 1"));
    EXPECT_EQ(server.logCount("No source password is set for stream 1"), 1u);
}

TEST(corvaneSourceE2E, headerRules)
{
    testSupport::loopbackServer server("maxheaderlinecount=4\n"
                        "corvanesourcedebug=1\n"
                        "titleformat=Best of %s! %s\n"
                        "urlformat=http://site.invalid/\n");
    ASSERT_SERVER_UP(server);

    const std::string bad = " connection rejected. Bad icy header string [";
    struct rejectedRow {
        std::string lines;
        std::string logText;
    };
    const rejectedRow rejected[] = {
        {"icy-name:Fine\r\nno colon here\r\n", bad + "no colon here]"},
        {"  :value\r\n", bad + ":value]"},
        {"icy-name:a\r\nicy-genre:b\r\nicy-url:c\r\nicy-pub:0\r\n\r\n", " Max icy header lines exceeded"},
        {"icy-irc:\r\nicy-irc:\r\nicy-irc:\r\nicy-irc:\r\n\r\n", " Max icy header lines exceeded"},
    };
    for (const rejectedRow &r : rejected) {
        SCOPED_TRACE(r.lines);
        const int fd = loggedInEncoder(server);
        const std::string prefix = prefixOf(fd);
        testSupport::sendAll(fd, r.lines);
        EXPECT_TRUE(closedWithin(fd, 2000));
        EXPECT_TRUE(server.logHas(prefix + r.logText));
    }

    // Exempt empty values, a mixed-case name, a CR inside a value and both
    // formats; four lines, the empty one included, are within the limit.
    const int fd = loggedInEncoder(server);
    const std::string prefix = prefixOf(fd);
    testSupport::sendAll(fd, "ICY-Name:  My\rRadio  \r\n");
    testSupport::sendAll(fd, "icy-irc:\r\n");
    testSupport::sendAll(fd, "icy-kwep:\r\n\r\n");
    EXPECT_TRUE(server.logHas(prefix + " icy header [icy-irc:N/A]"));
    EXPECT_TRUE(server.logHas(prefix + " icy header [icy-kwep:0]"));
    EXPECT_TRUE(server.logHas(prefix + " icy header [icy-name:Best of MyRadio! %s]"));
    EXPECT_TRUE(server.logHas(prefix + " icy header [icy-url:http://site.invalid/]"));
    EXPECT_FALSE(closedWithin(fd, 300));
    testSupport::sendAll(fd, std::string(5000, 'a'));
    EXPECT_FALSE(closedWithin(fd, 300));
    EXPECT_EQ(server.logCount(prefix + " connection rejected"), 0u);
}

// The login of an encoder built on the common source library whose user
// set no messenger contacts, byte for byte: it broadcasts, and a player
// gets its station details and its audio.
TEST(corvaneSourceE2E, loginWithEmptyMessengerLinesBroadcasts)
{
    testSupport::loopbackServer::options o;
    o.password = "srcpass";
    o.extra = "corvanesourcedebug=1\n";
    testSupport::loopbackServer server(o);
    ASSERT_SERVER_UP(server);
    const int fd = server.open("srcpass\nicy-name:Ez Radio\nicy-url:http://example.invalid/\nicy-irc:\nicy-aim:\n"
                               "icy-icq:\nicy-pub:0\nicy-genre:Test\nicy-br:128\n\n",
                               server.sourcePort());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testSupport::recvFor(fd, kAccepted.size(), 2000), kAccepted);
    const std::string prefix = prefixOf(fd);
    ASSERT_TRUE(server.logHas(prefix + " icy header [icy-aim:]")) << server.log();
    EXPECT_TRUE(server.logHas(prefix + " icy header [icy-irc:N/A]"));

    std::string audio(40000, '\0');
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(testSupport::patternByte(i));
    int player = -1;
    const std::string head = server.firstHeader("/stream/1/", "User-Agent: ExamplePlayer/1.0\r\n", player);
    ASSERT_EQ(head.compare(0, 10, "ICY 200 OK"), 0) << head << server.log();
    EXPECT_NE(head.find("\r\nicy-name:Ez Radio\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nicy-genre:Test\r\n"), std::string::npos) << head;
    ASSERT_TRUE(testSupport::sendAll(fd, audio));
    const std::string heard = testSupport::recvFor(player, 1000, 3000);
    ASSERT_EQ(heard.size(), 1000u);
    EXPECT_NE(audio.find(heard), std::string::npos) << "the player got bytes the encoder never sent";
    EXPECT_FALSE(closedWithin(fd, 200));
    EXPECT_EQ(server.logCount(prefix + " connection rejected"), 0u);
}

// An MP3 file as the common source library sends it: without the ID3v2 tag
// at its front.
std::string withoutId3v2(const std::string &file)
{
    if (file.size() < 10 || file.compare(0, 3, "ID3") != 0) return file;
    size_t size = 0;
    for (int i = 6; i < 10; ++i) size = (size << 7) | (static_cast<unsigned char>(file[i]) & 0x7F);
    return file.substr(std::min(file.size(), 10 + size));
}

// ezstream broadcasting three tagged MP3 files over the legacy protocol: a
// player gets the files' audio and their titles, in order.
TEST(corvaneSourceE2E, ezstreamBroadcastsAudioAndTitles)
{
    NEED_PROGRAM("ezstream");
    NEED_PROGRAM("ffmpeg");
    testSupport::loopbackServer::options o;
    o.password = "srcpass";
    testSupport::loopbackServer server(o);
    ASSERT_SERVER_UP(server);

    std::string expected;
    std::string playlist;
    std::vector<std::string> wanted;
    for (int i = 1; i <= 3; ++i) {
        wanted.push_back("StreamTitle='Ez Artist - Song " + std::to_string(i) + "';");
        const std::string song = server.file("song" + std::to_string(i) + ".mp3");
        const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=" + std::to_string(440 * i) +
                                 ":duration=2 -ac 2 -ar 44100 -c:a libmp3lame -b:a 128k -metadata 'artist=Ez Artist' "
                                 "-metadata 'title=Song " + std::to_string(i) + "' " + song;
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        expected += withoutId3v2(testSupport::readFile(song));
        playlist += song + "\n";
    }
    testSupport::writeFile(server.file("playlist.m3u"), playlist);
    // TLS off: told it may use TLS, the library first asks the listener port
    // for an upgrade with an OPTIONS request, which this server does not
    // speak.
    const std::string config = server.file("ezstream.xml");
    testSupport::writeFile(
        config, "<ezstream><servers><server><protocol>ICY</protocol><hostname>127.0.0.1</hostname><port>" +
                    std::to_string(server.port()) +
                    "</port><password>srcpass</password><tls>None</tls></server></servers>"
                    "<streams><stream><mountpoint>/stream</mountpoint><format>MP3</format>"
                    "<stream_name>Ez Radio</stream_name><stream_url>http://example.invalid/</stream_url>"
                    "<stream_genre>Test</stream_genre><stream_bitrate>128</stream_bitrate></stream></streams>"
                    "<intakes><intake><type>playlist</type><filename>" + server.file("playlist.m3u") +
                    "</filename><stream_once>Yes</stream_once></intake></intakes>"
                    "<metadata><format_str>@a@ - @t@</format_str></metadata></ezstream>\n");
    ::chmod(config.c_str(), 0600); // ezstream refuses a configuration others may read
    const std::string encoderLog = server.file("ezstream.log");
    int status = -1;
    std::thread encoder([&] {
        status = std::system(("timeout -k 5 60 ezstream -v -c " + config + " >" + encoderLog + " 2>&1").c_str());
    });

    int player = -1;
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (head.compare(0, 10, "ICY 200 OK") != 0 && std::chrono::steady_clock::now() < deadline)
        head = server.firstHeader("/stream/1/", "Icy-MetaData:1\r\nUser-Agent: ExamplePlayer/1.0\r\n", player);
    // Until the encoder is done and the stream has been quiet a while.
    const std::string body = head.empty() ? std::string() : testSupport::recvFor(player, 1 << 20, 5000);
    encoder.join();
    const std::string said = testSupport::readFile(encoderLog);
    ASSERT_EQ(head.compare(0, 10, "ICY 200 OK"), 0) << head << said << server.log();
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(head.find("\r\nicy-name:Ez Radio\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nicy-genre:Test\r\n"), std::string::npos) << head;
    EXPECT_NE(said.find("streaming: Ez Artist - Song 3"), std::string::npos) << said;
    // No failed login, send or reconnect ("error -N: ...").
    EXPECT_EQ(said.find("error -"), std::string::npos) << said;

    std::string audio;
    std::vector<std::string> blocks;
    testSupport::splitIcy(body, 8192, audio, blocks);
    std::vector<std::string> titles;
    for (const std::string &block : blocks)
        if (titles.empty() || titles.back() != block) titles.push_back(block);
    // The first title goes out on a connection of its own right after the
    // login: on a busy machine it can come before the source's headers have
    // made the stream, and is then refused as for a stream that is not
    // there. The later ones come while the stream plays.
    const bool firstRefused =
        server.log().find("[ADMINCGI] title rejected. Stream does not exist") != std::string::npos;
    if (firstRefused) wanted.erase(wanted.begin());
    EXPECT_EQ(titles, wanted) << server.log();
    // Every title taken is a title update that worked for ezstream: its log
    // names a failed one ("shout_set_metadata: ...") only for a refusal.
    size_t failedUpdates = 0;
    for (size_t at = said.find("shout_set_metadata"); at != std::string::npos;
         at = said.find("shout_set_metadata", at + 1))
        ++failedUpdates;
    EXPECT_EQ(failedUpdates, firstRefused ? 1u : 0u) << said;
    EXPECT_GT(audio.size(), expected.size() / 2);
    EXPECT_NE(expected.find(audio), std::string::npos) << "the player got bytes the files do not hold";
}

TEST(corvaneSourceE2E, secondEncoderIsDroppedAndFirstStreamsOn)
{
    testSupport::loopbackServer server("");
    ASSERT_SERVER_UP(server);
    const int first = loggedInEncoder(server);
    testSupport::sendAll(first, "icy-name:First\r\nicy-br:128\r\n\r\n");
    testSupport::sendAll(first, std::string(20000, 'x'));
    // The first one's stream is there once a player is let in; until then
    // the second could come first on another network thread.
    int player = -1;
    ASSERT_EQ(server.firstHeader("/stream/1/", "", player).compare(0, 10, "ICY 200 OK"), 0) << server.log();

    const int second = loggedInEncoder(server);
    const std::string secondPrefix = prefixOf(second);
    testSupport::sendAll(second, "icy-name:Second\r\n\r\n");
    EXPECT_TRUE(closedWithin(second, 2000));
    EXPECT_TRUE(server.logHas(secondPrefix + " Could not create stream, a source is probably already connected."));

    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(testSupport::sendAll(first, std::string(8000, 'y')));
        EXPECT_FALSE(closedWithin(first, 100));
    }
    EXPECT_EQ(server.logCount(prefixOf(first) + " Remote socket closed"), 0u);
    EXPECT_EQ(server.logCount(prefixOf(first) + " Timeout"), 0u);
}

TEST(corvaneSourceE2E, silentEncoderTimesOutAndFreesTheStream)
{
    // Two seconds: the same limit covers the header lines, and one second
    // could pass its boundary between the login and the headers.
    testSupport::loopbackServer server("streamautodumpsourcetime_1=2\n");
    ASSERT_SERVER_UP(server);
    const int quiet = loggedInEncoder(server);
    const std::string prefix = prefixOf(quiet);
    testSupport::sendAll(quiet, "icy-name:Quiet\r\n\r\n");
    testSupport::sendAll(quiet, std::string(1000, 'q'));
    EXPECT_TRUE(closedWithin(quiet, 5000));
    EXPECT_TRUE(server.logHas(prefix + " Timeout waiting for stream data ("));

    // The stream lost its source, so the next encoder gets it.
    const int next = loggedInEncoder(server);
    testSupport::sendAll(next, "icy-name:Next\r\n\r\n");
    testSupport::sendAll(next, std::string(1000, 'n'));
    EXPECT_FALSE(closedWithin(next, 500));
    EXPECT_EQ(server.logCount(prefixOf(next) + " Could not create stream"), 0u);
}

TEST(corvaneSourceE2E, requiredStreamConfigs)
{
    testSupport::loopbackServer server("requirestreamconfigs=1\n");
    ASSERT_SERVER_UP(server);
    const int fd = loggedInEncoder(server);
    const std::string prefix = prefixOf(fd);
    testSupport::sendAll(fd, "icy-name:Nobody\r\n\r\n");
    EXPECT_TRUE(closedWithin(fd, 2000));
    EXPECT_TRUE(server.logHas(prefix + " Source rejected. Stream 1 must be defined in config file"));
}

} // namespace
