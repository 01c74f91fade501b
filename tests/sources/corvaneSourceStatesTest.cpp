// The legacy ICY source driven in-process over a socket pair: the password
// check, the header rules and, with the stream registry, the stream it feeds.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "config/logCapture.h"
#include "core/streamData.h"
#include "sources/protocol_corvaneSource.h"
#include "support/sliceDriver.h"
#include "support/testSupport.h"

namespace {

const char kAccepted[] = "OK2\r\nicy-caps:11\r\n\r\n";
const char kRefused[] = "invalid password\r\n";

// One source object on one end of a socket pair, run the way a network
// thread runs it: time slices until it waits on something that is not
// ready, finishes (and is deleted) or throws (and is deleted).
class drivenSource {
public:
    explicit drivenSource(const std::string &passwordLine)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
        m_peer = fds[1];
        m_sourceFd = fds[0];
        m_source.reset(
            new protocol_corvaneSource(connection(fds[0], peerName("127.0.0.1"), "127.0.0.1", 40000), passwordLine));
    }
    ~drivenSource()
    {
        m_source.reset();
        ::close(m_peer);
    }

    // quietMs: how long a wait may find nothing before control comes back.
    void pump(int quietMs = 100) { testSupport::pumpSlices(m_source, m_outcome, quietMs); }

    void send(const std::string &bytes)
    {
        ASSERT_TRUE(testSupport::sendAll(m_peer, bytes));
        pump();
    }
    std::string received(size_t count) { return testSupport::recvFor(m_peer, count, 1000); }
    // True when the source's end is gone (read returns end of file).
    bool peerSeesClose()
    {
        pollfd p{m_peer, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) return false;
        char c;
        return ::recv(m_peer, &c, 1, MSG_DONTWAIT) == 0;
    }

    // One time slice, as a network thread runs it between its other
    // connections; a slice that throws or finishes is not expected here.
    runnable::timeSliceResult slice() { return m_source->timeSlice(); }
    // Bytes waiting in the source's socket.
    int pending() const
    {
        int n = 0;
        ::ioctl(m_sourceFd, FIONREAD, &n);
        return n;
    }

    bool alive() const { return m_source != nullptr; }
    bool done() const { return m_outcome.done; }
    const std::string &error() const { return m_outcome.error; }
    int peer() const { return m_peer; }

private:
    std::unique_ptr<protocol_corvaneSource> m_source;
    int m_peer = -1;
    int m_sourceFd = -1;
    testSupport::sliceOutcome m_outcome;
};

class corvaneSourceStates : public ::testing::Test {
protected:
    void SetUp() override
    {
        gOptions.clearAll();
        gOptions.setOption("password", "Hunter2");
        // Keep streams private so that nothing tries to reach a directory.
        gOptions.setOption("publicserver", "never");
        gOptions.setOption("ypaddr", "127.0.0.1");
        gOptions.setOption("ypport", std::to_string(testSupport::freePort()));
    }
    void TearDown() override { gOptions.clearAll(); }

    // A source that logged in and is reading headers.
    std::unique_ptr<drivenSource> loggedIn()
    {
        std::unique_ptr<drivenSource> s(new drivenSource("Hunter2"));
        s->pump();
        EXPECT_EQ(s->received(sizeof(kAccepted) - 1), kAccepted);
        EXPECT_TRUE(s->alive());
        return s;
    }
};

TEST_F(corvaneSourceStates, passwordTable)
{
    struct row {
        const char *streamPassword; // nullptr: streampassword_1 unset
        const char *line;
        bool accepted;
    };
    const row rows[] = {
        {nullptr, "Hunter2", true},       // global password when stream 1 has none
        {nullptr, "hunter2", false},      // letter case counts
        {nullptr, "Hunter22", false},     // so does length
        {nullptr, "Hunter", false},
        {nullptr, "", false},
        {"Stream1Pw", "Stream1Pw", true}, // stream 1's own password wins
        {"Stream1Pw", "Hunter2", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.line) + " / " + (r.streamPassword ? r.streamPassword : "(unset)"));
        gOptions.clearAll();
        gOptions.setOption("password", "Hunter2");
        if (r.streamPassword) gOptions.setOption("streampassword_1", r.streamPassword);
        drivenSource s(r.line);
        s.pump();
        if (r.accepted) {
            EXPECT_EQ(s.received(sizeof(kAccepted) - 1), kAccepted);
            EXPECT_TRUE(s.alive());
        } else {
            EXPECT_EQ(s.received(sizeof(kRefused) - 1), kRefused);
            EXPECT_TRUE(s.done());
            EXPECT_EQ(s.error(), "");
            EXPECT_TRUE(s.peerSeesClose());
        }
    }
}

TEST_F(corvaneSourceStates, emptyExpectedPasswordAdmitsNobodyAndNeverLogsPasswords)
{
    gOptions.clearAll();
    gOptions.setOption("adminpassword", "AdminOnly");
    configTestSupport::logCapture log;
    for (const char *line : {"", "anything", "AdminOnly"}) {
        SCOPED_TRACE(line);
        drivenSource s(line);
        s.pump();
        EXPECT_EQ(s.received(sizeof(kRefused) - 1), kRefused);
        EXPECT_TRUE(s.done());
    }
    // A wrong password is logged as such, but its text never is.
    gOptions.setOption("password", "Hunter2");
    {
        drivenSource s("SecretGuess");
        s.pump();
        EXPECT_EQ(s.received(sizeof(kRefused) - 1), kRefused);
    }
    {
        drivenSource s("Hunter2");
        s.pump();
        EXPECT_EQ(s.received(sizeof(kAccepted) - 1), kAccepted);
    }
    size_t advice = 0, denials = 0;
    for (const std::string &l : log.lines()) {
        EXPECT_EQ(l.find("SecretGuess"), std::string::npos) << l;
        EXPECT_EQ(l.find("Hunter2"), std::string::npos) << l;
        EXPECT_EQ(l.find("AdminOnly"), std::string::npos) << l;
        if (l.find("No source password is set for stream 1") != std::string::npos) ++advice;
        if (l.find("[SRC 127.0.0.1:40000 sid=1] connection denied. Bad password.") != std::string::npos) ++denials;
    }
    EXPECT_EQ(advice, 1u);
    EXPECT_EQ(denials, 4u);
}

TEST_F(corvaneSourceStates, headerLinesThatRejectTheSource)
{
    struct row {
        const char *line;
        const char *quoted; // the line as the error quotes it
    };
    const row rows[] = {
        {"icy-name Radio\r\n", "icy-name Radio"}, // no colon
        {":Radio\r\n", ":Radio"},              // no name
        {"  : x \r\n", ": x"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        auto s = loggedIn();
        s->send("icy-name:Fine\r\n");
        ASSERT_TRUE(s->alive());
        s->send(r.line);
        EXPECT_FALSE(s->alive());
        EXPECT_EQ(s->error(), std::string("[SRC 127.0.0.1:40000 sid=1] connection rejected. Bad icy header string [") +
                                  r.quoted + "]");
    }
}

TEST_F(corvaneSourceStates, repeatedNamesCountAgain)
{
    gOptions.setOption("maxheaderlinecount", "3");
    auto s = loggedIn();
    // A name sent again counts again: an encoder repeating one line without
    // end must not hold its thread.
    s->send("icy-irc:\r\n");
    s->send("icy-kwep:\r\n");
    s->send("icy-kwep:\r\n");
    ASSERT_TRUE(s->alive()) << s->error();
    // The limit is tested before every line, the empty line included.
    s->send("\r\n");
    EXPECT_FALSE(s->alive());
    EXPECT_EQ(s->error(), "[SRC 127.0.0.1:40000 sid=1] Max icy header lines exceeded");
}

TEST_F(corvaneSourceStates, lineLimitsOfTheSharedReaderApply)
{
    gOptions.setOption("maxheaderlinesize", "64");
    auto s = loggedIn();
    s->send("icy-name:" + std::string(100, 'x') + "\r\n");
    EXPECT_FALSE(s->alive());
    EXPECT_EQ(s->error(), "[SRC 127.0.0.1:40000 sid=1] protocol header line is too large");
}

TEST_F(corvaneSourceStates, requiredStreamConfigRejectsAfterTheHeaders)
{
    gOptions.setOption("requirestreamconfigs", "1");
    auto s = loggedIn();
    s->send("icy-name:Radio\r\n\r\n");
    EXPECT_FALSE(s->alive());
    EXPECT_EQ(s->error(), "[SRC 127.0.0.1:40000 sid=1] Source rejected. Stream 1 must be defined in config file");
    EXPECT_FALSE(streamData::isSourceConnectedById(1));
}

// ---- with the stream registry

struct streamFacts {
    bool sourceConnected = false;
    streamDetails details;
};

streamFacts streamOne()
{
    streamFacts f;
    bool listed = false;
    streamData::getStreamInfo(1, f.sourceConnected, listed, f.details);
    return f;
}

TEST_F(corvaneSourceStates, headersBecomeTheStreamDetails)
{
    gOptions.setOption("titleformat", "Best of %s radio (%s)");
    gOptions.setOption("urlformat", "http://example.invalid/");
    auto s = loggedIn();
    s->send("ICY-Name:  My Station  \r\n"
            "icy-genre:Jazz\tBlues\r\n"
            "icy-irc:\r\n"
            "icy-plix:\r\n"
            "icy-kwep:\r\n"
            "icy-url:http://station.invalid\r\n"
            "icy-br:128\r\n"
            "content-type:audio/ogg\r\n"
            "x-unknown:kept\r\n"
            "\r\n");
    ASSERT_TRUE(s->alive()) << s->error();
    const streamFacts f = streamOne();
    EXPECT_TRUE(f.sourceConnected);
    EXPECT_EQ(f.details.m_name.toStdString(), "Best of My Station radio (%s)");
    EXPECT_EQ(f.details.m_genre.toStdString(), "Jazz\tBlues");
    EXPECT_EQ(f.details.m_url.toStdString(), "http://example.invalid/");
    EXPECT_EQ(f.details.m_irc.toStdString(), "N/A");
    EXPECT_EQ(f.details.m_plix.toStdString(), "N/A");
    EXPECT_EQ(f.details.m_kwep.toStdString(), "0");
    EXPECT_EQ(f.details.m_contentType.toStdString(), "audio/ogg");
    EXPECT_EQ(f.details.m_bitrate, 128);
    EXPECT_EQ(f.details.m_sourceHost.toStdString(), "127.0.0.1");
    EXPECT_EQ(f.details.m_sourcePort, 40000);

    // Audio reaches the ICY ring as sent, however it is cut up.
    streamData *stream = streamData::accessStream(1);
    ASSERT_NE(stream, nullptr);
    const uint64_t before = stream->icyRingInfo().m_writePosition;
    std::string audio(70000, '\0');
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
    s->send(audio);
    s->pump();
    const streamData::ringBuffer ring = stream->icyRingInfo();
    EXPECT_EQ(ring.m_writePosition - before, audio.size());
    const uint64_t last = ring.m_writePosition - 1;
    EXPECT_EQ(ring.m_data[last & ring.m_ptrMask], static_cast<uint8_t>(audio.back()));
    streamData::releaseStream(stream);

    // The source's end gives the stream's source back.
    ::shutdown(s->peer(), SHUT_WR);
    s->pump();
    EXPECT_FALSE(s->alive());
    EXPECT_EQ(s->error(), "[SRC 127.0.0.1:40000 sid=1] Remote socket closed while waiting for stream data");
    EXPECT_FALSE(streamData::isSourceConnectedById(1));
}

TEST_F(corvaneSourceStates, emptyValuesAreTaken)
{
    // An encoder built on the common source library sends every messenger
    // line, empty when its user set none, with bare line ends; white space
    // alone is empty too. The messenger names as written get the values the
    // pages show for "not given", any other spelling stays empty.
    auto s = loggedIn();
    s->send("icy-name:Ez Radio\nicy-url:http://example.invalid/\nicy-irc:\nicy-aim:\nicy-icq:\nicy-pub:0\n"
            "icy-genre:   \nicy-br:\nicy-plix:\nIcy-Kwep:\n\n");
    ASSERT_TRUE(s->alive()) << s->error();
    const streamFacts f = streamOne();
    EXPECT_TRUE(f.sourceConnected);
    EXPECT_EQ(f.details.m_name.toStdString(), "Ez Radio");
    EXPECT_EQ(f.details.m_genre.toStdString(), "");
    EXPECT_EQ(f.details.m_bitrate, 0);
    EXPECT_EQ(f.details.m_irc.toStdString(), "N/A");
    EXPECT_EQ(f.details.m_plix.toStdString(), "N/A");
    EXPECT_EQ(f.details.m_kwep.toStdString(), "");
}

TEST_F(corvaneSourceStates, formatsWithoutStationNameAndWithoutPlaceholder)
{
    struct row {
        const char *titleFormat;
        const char *headers;
        const char *name;
    };
    const row rows[] = {
        {"Live: %s!", "icy-genre:Pop\r\n", "Live: !"},            // no icy-name: "%s" simply goes
        {"Fixed name", "icy-name:Ignored\r\n", "Fixed name"},     // no "%s": replaced outright
        {"", "icy-name:As sent\r\n", "As sent"},                  // no format: untouched
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.titleFormat);
        gOptions.setOption("titleformat", r.titleFormat);
        auto s = loggedIn();
        s->send(std::string(r.headers) + "\r\n");
        ASSERT_TRUE(s->alive()) << s->error();
        EXPECT_EQ(streamOne().details.m_name.toStdString(), r.name);
    }
}

TEST_F(corvaneSourceStates, lineBreaksAndNulsNeverReachTheDetails)
{
    auto s = loggedIn();
    s->send(std::string("icy-name:Evil\rRadio\r\n") + "icy-genre:Rock" + std::string(1, '\0') + "Pop\r\n" +
            "icy-url:http://x.invalid/\r\r\n" + "content-type:audio/mpeg\rX-Injected: yes\r\n" + "\r\n");
    ASSERT_TRUE(s->alive()) << s->error();
    const streamFacts f = streamOne();
    EXPECT_EQ(f.details.m_name.toStdString(), "EvilRadio");
    EXPECT_EQ(f.details.m_genre.toStdString(), "RockPop");
    EXPECT_EQ(f.details.m_url.toStdString(), "http://x.invalid/");
    EXPECT_EQ(f.details.m_contentType.toStdString(), "audio/mpegX-Injected: yes");
}

TEST_F(corvaneSourceStates, hugeBitrateCannotOverflow)
{
    const struct {
        const char *value;
        int kbps;
    } rows[] = {{"99999999999", INT_MAX / 1000}, {"2147484", INT_MAX / 1000}, {"2147483", 2147483},
                {"-99999999", -(INT_MAX / 1000)}, {"320", 320}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value);
        auto s = loggedIn();
        s->send(std::string("icy-br:") + r.value + "\r\n\r\n");
        ASSERT_TRUE(s->alive()) << s->error();
        streamData *stream = streamData::accessStream(1);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->streamBitrate(), r.kbps);
        EXPECT_EQ(stream->streamAvgBitrate(), r.kbps * 1000);
        EXPECT_EQ(stream->streamMaxBitrate(), r.kbps * 1000);
        streamData::releaseStream(stream);
    }
}

// Header lines are read a block at a time: audio that came in the same
// packets as the last of them is the stream's first audio, not something
// that waits for the encoder's next bytes.
TEST_F(corvaneSourceStates, audioSentWithTheHeadersIsNotHeldBack)
{
    auto s = loggedIn();
    s->send("icy-name:Eager\r\n\r\nFIRSTAUDIO");
    ASSERT_TRUE(s->alive()) << s->error();
    streamData *stream = streamData::accessStream(1);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->icyRingInfo().m_writePosition, 10u);
    EXPECT_EQ(stream->streamName(), "Eager");
    streamData::releaseStream(stream);
}

TEST_F(corvaneSourceStates, secondEncoderIsDroppedAfterItsHeaders)
{
    auto first = loggedIn();
    first->send("icy-name:First\r\n\r\n");
    ASSERT_TRUE(first->alive()) << first->error();

    auto second = loggedIn();
    second->send("icy-name:Second\r\n\r\n");
    EXPECT_FALSE(second->alive());
    EXPECT_EQ(second->error(),
              "[SRC 127.0.0.1:40000 sid=1] Could not create stream, a source is probably already connected.");

    first->send("more audio");
    EXPECT_TRUE(first->alive()) << first->error();
    EXPECT_EQ(streamOne().details.m_name.toStdString(), "First");
}

TEST_F(corvaneSourceStates, silentEncoderTimesOutAndLosesTheStream)
{
    auto s = loggedIn();
    s->send("icy-name:Quiet\r\n\r\n");
    ASSERT_TRUE(s->alive()) << s->error();
    // Shortened only now, so that a second boundary crossed while the
    // headers were read cannot end the source early.
    gOptions.setStreamAutoDumpSourceTime(1, 1);
    EXPECT_TRUE(streamData::isSourceConnectedById(1));
    s->pump(4000);
    EXPECT_FALSE(s->alive());
    EXPECT_EQ(s->error().rfind("[SRC 127.0.0.1:40000 sid=1] Timeout waiting for stream data (", 0), 0u)
        << s->error();
    EXPECT_FALSE(streamData::isSourceConnectedById(1));
}

TEST_F(corvaneSourceStates, fastEncoderLetsItsThreadGoBetweenSlices)
{
    auto s = loggedIn();
    s->send("icy-name:Fast\r\n\r\n");
    ASSERT_TRUE(s->alive()) << s->error();
    streamData *stream = streamData::accessStream(1);
    ASSERT_NE(stream, nullptr);
    const uint64_t before = stream->icyRingInfo().m_writePosition;

    // Far more audio than one slice may take, kept coming while it runs.
    const size_t total = 1 << 20;
    std::thread encoder([&] { testSupport::sendAll(s->peer(), std::string(total, 'f')); });
    for (int i = 0; i < 200 && s->pending() <= 2 * 65536; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(s->pending(), 2 * 65536) << "the socket never held enough to show the cap";

    const runnable::timeSliceResult r = s->slice();
    const uint64_t taken = stream->icyRingInfo().m_writePosition - before;
    EXPECT_GT(taken, 0u);
    EXPECT_LE(taken, 65536u);
    // Running again at once would keep the thread; waiting on the socket,
    // which is still readable, lets the others go first.
    EXPECT_FALSE(r.m_runAgain);
    EXPECT_FALSE(r.m_done);
    EXPECT_EQ(r.m_readSet.size(), 1u);

    // Nothing is lost on the way: further slices take the rest.
    for (int i = 0; i < 400 && stream->icyRingInfo().m_writePosition - before < total; ++i) s->pump(20);
    encoder.join();
    s->pump(20);
    EXPECT_EQ(stream->icyRingInfo().m_writePosition - before, total);
    streamData::releaseStream(stream);
}

TEST_F(corvaneSourceStates, killedStreamEndsTheSource)
{
    auto s = loggedIn();
    s->send("icy-name:Kicked\r\n\r\n");
    ASSERT_TRUE(s->alive()) << s->error();
    streamData::killStream(1);
    s->pump();
    EXPECT_TRUE(s->done());
    EXPECT_TRUE(s->peerSeesClose());
}

} // namespace
