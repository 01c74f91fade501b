// The front door's decisions without sockets: header lines, the stream a
// request names, the path table, the listener choice and the access rules.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "config/banList.h"
#include "config/config.h"
#include "config/ripList.h"
#include "core/protocolMask.h"
#include "listeners/frontDoorRules.h"

using namespace frontDoorRules;

namespace {

std::string txt(const uniString::utf8 &t) { return t.toStdString(); }

// Passed to takeHeaderLine and decide as the start of their messages. The tests put it in front of
// the expected text and compare the whole line, so a lost or doubled prefix fails them.
const uniString::utf8 kPrefix("[DST 127.0.0.1:4000]");

// Runs f and gives back the text of the std::runtime_error it throws, or "" when nothing is
// thrown. Since the expected messages are not empty, a missing throw fails the comparison too.
// Exceptions of another type are not caught here and fail the test directly.
std::string errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

// Builds a request the way the server would, through parseRequestLine. A line that does not parse
// is reported, but the request is still returned and the test goes on. The agent is stored under
// the lower-case name that takeHeaderLine would use; an empty agent leaves the header out
// altogether.
httpRequestInfo requestFor(const std::string &line, const std::string &agent = "")
{
    httpRequestInfo r;
    EXPECT_TRUE(parseRequestLine(line, r)) << line;
    if (!agent.empty()) r.m_headers["user-agent"] = agent;
    return r;
}

} // namespace

TEST(frontDoorRulesTest, getHeaderLinesAreTrimmedLowerCasedAndReplaced)
{
    httpRequestInfo r;
    int state = kGet;
    // Blanks around both the name and the value are dropped. The value keeps its case; only the
    // name is lowered.
    EXPECT_EQ(headerStep::readMore, takeHeaderLine("  User-Agent :  ExamplePlayer 1.0 \r\n", state, r, 100, kPrefix));
    EXPECT_EQ(headerStep::readMore, takeHeaderLine("Host: example.org:8000\r\n", state, r, 100, kPrefix));
    // The name differs in case from the first line's, yet both become "user-agent", so this value
    // replaces the earlier one. It also shows that a lone line feed ends a line.
    EXPECT_EQ(headerStep::readMore, takeHeaderLine("user-agent: second\n", state, r, 100, kPrefix));
    EXPECT_EQ(headerStep::readMore, takeHeaderLine("X-Empty:\r\n", state, r, 100, kPrefix));
    // For a GET, a line holding nothing but blanks ends the request, just as an empty line would.
    EXPECT_EQ(headerStep::complete, takeHeaderLine(" \t\r\n", state, r, 100, kPrefix));
    // Four header lines were taken, but the two user-agent lines share one entry, which leaves
    // three.
    EXPECT_EQ(3u, r.m_headers.size());
    EXPECT_EQ("second", txt(r.m_headers["user-agent"]));
    EXPECT_EQ("example.org:8000", txt(r.m_headers["host"]));
    EXPECT_EQ("", txt(r.m_headers["x-empty"]));
    EXPECT_TRUE(r.m_body.empty());
}

// The message quotes the line after trimming: "  : value" is reported as [: value]. The last case
// runs in the POST header state, where a line without a colon is accepted but an empty name before
// the colon is still refused.
TEST(frontDoorRulesTest, badHeaderLinesFailWithTheirText)
{
    struct {
        const char *line;
        int state;
        const char *error;
    } cases[] = {
        {"no colon here\r\n", kGet, " connection rejected. Bad HTTP header string [no colon here]"},
        {"  : value\r\n", kGet, " connection rejected. Bad HTTP header string [: value]"},
        {":value\r\n", kPostHeaders, " connection rejected. Bad HTTP header string [:value]"},
    };
    for (const auto &c : cases) {
        httpRequestInfo r;
        // takeHeaderLine can move the state on, so it needs a variable of its own for each case
        // rather than the value in the table.
        int state = c.state;
        EXPECT_EQ(txt(kPrefix) + c.error, errorOf([&] { takeHeaderLine(c.line, state, r, 100, kPrefix); }))
            << c.line;
    }
}

TEST(frontDoorRulesTest, postHeadersThenOneRawBodyLine)
{
    httpRequestInfo r;
    int state = kPostHeaders;
    EXPECT_EQ(headerStep::readMore, takeHeaderLine("Content-Type: x\r\n", state, r, 100, kPrefix));
    // Without a colon the POST header phase keeps the line as name and value.
    EXPECT_EQ(headerStep::readMore, takeHeaderLine("Odd Line\r\n", state, r, 100, kPrefix));
    // The name is lowered for the lookup while the value stays as it was sent.
    EXPECT_EQ("Odd Line", txt(r.m_headers["odd line"]));
    EXPECT_EQ(headerStep::readMore, takeHeaderLine("\r\n", state, r, 100, kPrefix));
    // The empty line does not complete a POST. It switches the state to kPostBody, and the next
    // line is then taken as the body instead of a header.
    EXPECT_EQ(kPostBody, state);
    // Unlike a header line, the body keeps its leading and trailing spaces, so form data reaches
    // its handler unchanged. One body line is enough to complete the request.
    EXPECT_EQ(headerStep::complete, takeHeaderLine("  mode=updinfo&song=a b \r\n", state, r, 100, kPrefix));
    EXPECT_EQ("  mode=updinfo&song=a b ", txt(r.m_body)); // the line end is not part of it

    // Each bare line end ends the POST headers; a blank line with spaces
    // ends the request without a body.
    for (const char *end : {"\n", "\r"}) {
        httpRequestInfo p;
        int s = kPostHeaders;
        EXPECT_EQ(headerStep::readMore, takeHeaderLine(end, s, p, 100, kPrefix));
        EXPECT_EQ(kPostBody, s);
    }
    httpRequestInfo p;
    int s = kPostHeaders;
    // A line of spaces is not a bare line end, so the state stays at kPostHeaders and the request
    // is complete at once, with no body line awaited.
    EXPECT_EQ(headerStep::complete, takeHeaderLine("  \r\n", s, p, 100, kPrefix));
    EXPECT_EQ(kPostHeaders, s);
}

// -1 stands for "no usable length" and is distinct from 0, which is a valid empty body. Signs,
// inner blanks and trailing letters are refused rather than read up to the bad character.
// 9999999999999999999 has digits only, but exceeds 9223372036854775807, the largest signed 64-bit
// number.
TEST(frontDoorRulesTest, announcedBodyLengthTakesDigitsOnly)
{
    struct {
        const char *value;
        long long length;
    } cases[] = {{"0", 0}, {"17", 17}, {"", -1}, {"-5", -1}, {"12a", -1}, {"1 2", -1}, {"9999999999999999999", -1}};
    for (const auto &c : cases) {
        httpRequestInfo r;
        r.m_headers["content-length"] = c.value;
        EXPECT_EQ(c.length, announcedBodyLength(r)) << c.value;
    }
    // A request without the header gives the same result as one with a bad value.
    EXPECT_EQ(-1, announcedBodyLength(httpRequestInfo()));
}

TEST(frontDoorRulesTest, headerCountLimitCountsDistinctNamesAndAppliesToTheEndLine)
{
    // Sends the given number of distinct headers, then repeats of h0, then the empty line, and
    // returns the step for that last line. A throw from an earlier line leaves the lambda as well,
    // so errorOf sees it wherever it happens.
    const auto readAll = [](int names, int repeats, int state) {
        httpRequestInfo r;
        for (int i = 0; i < names; ++i)
            takeHeaderLine("h" + std::to_string(i) + ": v\r\n", state, r, 100, kPrefix);
        for (int i = 0; i < repeats; ++i) takeHeaderLine("h0: again\r\n", state, r, 100, kPrefix);
        return takeHeaderLine("\r\n", state, r, 100, kPrefix);
    };
    EXPECT_EQ(headerStep::complete, readAll(99, 0, kGet));
    // 599 header lines pass under a limit of 100, because the 500 repeats all fall on the existing
    // h0 entry and only 99 names are held.
    EXPECT_EQ(headerStep::complete, readAll(99, 500, kGet));
    // With 100 names the limit is reached, so 99 distinct names are the most that still leave room
    // for the end line.
    EXPECT_EQ(txt(kPrefix) + " Max HTTP header lines exceeded", errorOf([&] { readAll(100, 0, kGet); }));
    // For a POST the body line due after the headers counts as well.
    EXPECT_EQ(txt(kPrefix) + " Max HTTP header lines exceeded", errorOf([&] { readAll(100, 0, kPostHeaders); }));
}

// A missing, zero or non-numeric sid falls back to stream 1 and sets m_noSid. A negative one sets
// m_noSid too but keeps its number, so -2 yields the path /stream/-2/. Streams without a
// configured path get /stream/<id>/.
TEST(frontDoorRulesTest, sidParameterChoosesTheStreamAndItsPath)
{
    config opts;
    opts.setOption("streamid_3", "3");
    // Set without a leading slash on purpose: the expected path is "/radio". The path of stream 4
    // already has its slashes and comes back unchanged.
    opts.setOption("streampath_3", "radio");
    opts.setOption("streamid_4", "4");
    opts.setOption("streampath_4", "/four/");
    const config::streamConfigs_t configs = opts.getStreamConfigs();
    struct {
        const char *line;
        int id;
        bool noSid;
        const char *path;
    } cases[] = {
        {"GET /x HTTP/1.0", 1, true, "/stream/1/"},
        {"GET /x?sid HTTP/1.0", 1, true, "/stream/1/"},
        {"GET /x?sid=0 HTTP/1.0", 1, true, "/stream/1/"},
        {"GET /x?sid=abc HTTP/1.0", 1, true, "/stream/1/"},
        {"GET /x?sid=2 HTTP/1.0", 2, false, "/stream/2/"},
        {"GET /x?sid=3 HTTP/1.0", 3, false, "/radio"},
        {"GET /x?sid=4 HTTP/1.0", 4, false, "/four/"},
        {"GET /x?sid=-2 HTTP/1.0", -2, true, "/stream/-2/"},
    };
    for (const auto &c : cases) {
        const streamChoice s = chooseStream(requestFor(c.line), configs);
        EXPECT_EQ(c.id, s.m_streamId) << c.line;
        EXPECT_EQ(c.noSid, s.m_noSid) << c.line;
        EXPECT_EQ(c.path, txt(s.m_streamPath)) << c.line;
    }
}

// A configured path matches when it is followed by the end, a slash or a semicolon, so
// /radiostation does not reach stream 5 and falls back to 1. A /stream/ part counts further inside
// the path as well, and its number need not be configured, as 7 shows. Where no number follows,
// the result is 0 and not the default 1.
TEST(frontDoorRulesTest, listenerStreamComesFromThePath)
{
    config opts;
    opts.setOption("streamid_5", "5");
    opts.setOption("streampath_5", "/radio");
    const config::streamConfigs_t configs = opts.getStreamConfigs();
    struct {
        const char *url;
        int id;
    } cases[] = {
        {"/", 1}, {"/;", 1}, {"/anything", 1}, {"/stream/1/", 1}, {"/stream/2/", 2}, {"/stream/7;x", 7},
        {"/stream/0/", 0}, {"/stream/abc/", 0}, {"/radio", 5}, {"/radio/", 5}, {"/radio;stream", 5},
        {"/radiostation", 1}, {"/a/stream/3/", 3},
    };
    for (const auto &c : cases) EXPECT_EQ(c.id, listenerStreamId(c.url, configs)) << c.url;
}

TEST(frontDoorRulesTest, pathTable)
{
    const int all = protocolMask::kEverything;
    // Both listener bits without the pages bit, which turns page paths such as /played into stream
    // requests.
    const int listenersOnly = protocolMask::kIcyListener | protocolMask::kQuavListener;
    struct {
        const char *url;
        // Given in lower case, as routeFor expects it. The two "metadata puller" agents are let
        // through to the stream on /stream/3, where other agents are redirected to the index page.
        const char *agent;
        int mask;
        // True when the request names no stream. Pages about one stream, such as /index.html and
        // /played, then become the summary.
        bool noSid;
        // Turns /stats into the summary even when a stream was named.
        bool hideStats;
        action what;
        page answer;
        const char *redirect;
    } cases[] = {
        {"/robots.txt", "", all, true, false, action::sendPage, page::robots, ""},
        {"/favicon.ico", "", all, true, false, action::sendPage, page::icon, ""},
        {"/index.css", "", all, true, false, action::sendPage, page::styleSheet, ""},
        {"/index.html", "", all, false, false, action::sendPage, page::index, ""},
        {"/index.html", "", all, true, false, action::sendPage, page::summary, ""},
        {"/crossdomain.xml", "", all, true, false, action::sendPage, page::crossDomain, ""},
        {"/played.html", "", all, false, false, action::sendPage, page::played, ""},
        {"/played", "", all, true, false, action::sendPage, page::summary, ""},
        {"/home", "", all, false, false, action::sendPage, page::home, ""},
        {"/currentsong", "", all, false, false, action::sendPage, page::currentSong, ""},
        {"/nextsong", "", all, false, false, action::sendPage, page::nextSong, ""},
        {"/nextsongs", "", all, true, false, action::sendPage, page::summary, ""},
        {"/stats", "", all, false, false, action::sendPage, page::stats, ""},
        {"/stats", "", all, false, true, action::sendPage, page::summary, ""},
        {"/admin.cgi", "", all, true, false, action::admin, page::index, ""},
        {"/listen", "", all, true, false, action::sendPage, page::pls, ""},
        {"/listen.m3u", "", all, true, false, action::sendPage, page::m3u, ""},
        {"/Index.html", "", all, true, false, action::streamRequest, page::index, ""},
        // Without the pages bit a page path is a stream request; "/" is
        // redirected on every socket.
        {"/played", "", listenersOnly, false, false, action::streamRequest, page::index, ""},
        {"/admin.cgi", "", listenersOnly, false, false, action::streamRequest, page::index, ""},
        {"/", "", listenersOnly, true, false, action::redirect, page::index, "/index.html"},
        {"/", "", all, true, false, action::redirect, page::index, "/index.html"},
        {"/stream/1", "", all, true, false, action::redirect, page::index, "/index.html?sid=1"},
        {"/stream/3", "exampleplayer/1.0", all, true, false, action::redirect, page::index, "/index.html?sid=3"},
        {"/stream/3", "quavera metadata puller", all, true, false, action::streamRequest, page::index, ""},
        {"/stream/3", "corvane metadata puller", all, true, false, action::streamRequest, page::index, ""},
        {"/stream/0", "", all, true, false, action::streamRequest, page::index, ""},
        {"/stream/3/", "", all, true, false, action::streamRequest, page::index, ""},
        {"/stream/1/", "", all, true, false, action::streamRequest, page::index, ""},
        {"/x/stream/3", "", all, true, false, action::streamRequest, page::index, ""},
        {"/;", "", all, true, false, action::streamRequest, page::index, ""},
    };
    for (const auto &c : cases) {
        const route r = routeFor(c.url, c.agent, c.mask, c.noSid, c.hideStats);
        EXPECT_EQ(c.what, r.m_action) << c.url << " mask " << c.mask;
        // The page means something only for sendPage; in the other rows page::index just fills the
        // column.
        if (c.what == action::sendPage) {
            EXPECT_EQ(c.answer, r.m_page) << c.url;
        }
        // Checked for all rows, so a route that is not a redirect must leave its url empty.
        EXPECT_EQ(c.redirect, txt(r.m_redirectUrl)) << c.url;
    }
}

// With one listener bit set, the icy listener takes whatever agent comes, while the Quavera one
// wants its token in the agent. The token must follow something: "quavera/2.1" on its own gets
// none, "player quavera/2.1" gets the Quavera listener. With both bits set, the agent decides.
TEST(frontDoorRulesTest, listenerChoiceByAgentAndMask)
{
    const int icy = protocolMask::kIcyListener, quav = protocolMask::kQuavListener;
    struct {
        const char *agentLower;
        int mask;
        listenerKind kind;
    } cases[] = {
        {"vn_dore2 quavera/2.1 corvane 2.0", quav, listenerKind::quavera},
        {"exampleplayer/1.0", quav, listenerKind::none},
        {"quavera/2.1", quav, listenerKind::none},
        {"exampleplayer/1.0", icy, listenerKind::icy},
        {"vn_dore2", icy, listenerKind::icy},
        {"quavera/2.1", icy, listenerKind::icy},
        {"exampleplayer/1.0", icy | quav, listenerKind::icy},
        {"player quavera/2.1", icy | quav, listenerKind::quavera},
        {"", protocolMask::kPages, listenerKind::none},
    };
    for (const auto &c : cases) EXPECT_EQ(c.kind, chooseListener(c.agentLower, c.mask)) << c.agentLower << " " << c.mask;
}

// The access and user-agent rules, through the whole decision.
class frontDoorDecideTest : public ::testing::Test {
protected:
    // Runs the whole decision against the fixture's options and lists as they stand at the call,
    // so a test can change them between two calls and see the effect. The googletest fixture is
    // built anew for each test, so nothing carries over.
    decision decideFor(const std::string &line, const std::string &agent = "", const char *address = "10.0.0.5",
                       int mask = protocolMask::kEverything)
    {
        return decide(requestFor(line, agent), address, mask, kPrefix, m_options, m_bans, m_reserved);
    }
    // Ban and reserved-list refusals are logged with the bare address in front, unlike the agent
    // refusals, which start with kPrefix.
    static std::string banLine(const char *address) { return std::string("[") + address + "] IP in ban list. Disconnecting"; }
    static std::string ripLine(const char *address)
    {
        return std::string("[") + address + "] IP not in rip list. Disconnecting";
    }

    config m_options;
    banList m_bans;
    ripList m_reserved;
};

TEST_F(frontDoorDecideTest, globalBanHoldsWhateverSidSays)
{
    m_bans.add("10.0.0.5", 255, "global", 0);
    const char *lines[] = {"GET /stream/1/?sid=7 HTTP/1.0", "GET /stream/1/ HTTP/1.0", "GET /index.html?sid=2 HTTP/1.0",
                           "GET /robots.txt HTTP/1.0", "GET /admin.cgi?sid=3 HTTP/1.0"};
    for (const char *line : lines) {
        const decision d = decideFor(line);
        EXPECT_EQ(action::refuse, d.m_action) << line;
        EXPECT_EQ(banLine("10.0.0.5"), txt(d.m_logLine)) << line;
    }
    EXPECT_EQ(action::streamRequest, decideFor("GET /stream/1/ HTTP/1.0", "", "10.0.0.6").m_action);
}

TEST_F(frontDoorDecideTest, theStreamThatPlaysAnswersToItsOwnLists)
{
    m_bans.add("10.0.0.5", 255, "stream 2", 2);
    // The played stream is taken from the path, not from sid.
    EXPECT_EQ(action::refuse, decideFor("GET /stream/2/ HTTP/1.0").m_action);
    // Naming stream 1 in sid does not help, because the path still plays stream 2 and its ban list
    // is asked.
    EXPECT_EQ(action::refuse, decideFor("GET /stream/2/?sid=1 HTTP/1.0").m_action);
    // This path plays no stream 2, so here it is the sid that leads to the ban.
    EXPECT_EQ(action::refuse, decideFor("GET /index.html?sid=2 HTTP/1.0").m_action);
    EXPECT_EQ(action::streamRequest, decideFor("GET /stream/1/?sid=1 HTTP/1.0").m_action);
    EXPECT_EQ(action::sendPage, decideFor("GET /index.html?sid=1 HTTP/1.0").m_action);

    // A configured path leads to its stream's lists as well.
    m_options.setOption("streamid_2", "2");
    m_options.setOption("streampath_2", "/two");
    EXPECT_EQ(action::refuse, decideFor("GET /two;x HTTP/1.0").m_action);

    // Reserved on the stream that plays outweighs that stream's ban and
    // the global one.
    m_bans.add("10.0.0.5", 255, "global", 0);
    // Added last, with both bans in force, so the following request passes only if the reservation
    // wins over the two of them.
    m_reserved.add("10.0.0.5", 2);
    EXPECT_EQ(action::streamRequest, decideFor("GET /stream/2/?sid=2 HTTP/1.0").m_action);
}

TEST_F(frontDoorDecideTest, reservedAddressesAndReservedOnlyStreams)
{
    m_bans.add("10.0.0.0", 0, "everyone", 0);
    m_reserved.add("10.0.0.5", 0);
    m_options.setOption("riponly", "1");
    EXPECT_EQ(action::streamRequest, decideFor("GET /stream/1/ HTTP/1.0").m_action);
    EXPECT_EQ(action::sendPage, decideFor("GET /index.html HTTP/1.0").m_action);

    // Not reserved, banned, reserved-only: the reserved-only line.
    decision d = decideFor("GET /index.html HTTP/1.0", "", "10.0.0.9");
    EXPECT_EQ(action::refuse, d.m_action);
    // The log line tells which rule refused: the reserved-only check is reported although the
    // address is banned as well.
    EXPECT_EQ(ripLine("10.0.0.9"), txt(d.m_logLine));

    // A stream's own setting outweighs the global one, for the stream that
    // plays too.
    m_options.setOption("riponly", "0");
    m_options.setStreamRipOnly(3, true);
    // An address outside 10.0.0.x is used from here on, so that the ban set above cannot be the
    // reason for a refusal.
    d = decideFor("GET /stream/3/ HTTP/1.0", "", "11.0.0.1");
    EXPECT_EQ(action::refuse, d.m_action);
    EXPECT_EQ(ripLine("11.0.0.1"), txt(d.m_logLine));
    // The path /x would play stream 1, which is open; the refusal comes from stream 3, named by
    // sid. Both streams are checked.
    EXPECT_EQ(action::refuse, decideFor("GET /x?sid=3 HTTP/1.0", "", "11.0.0.1").m_action);
    EXPECT_EQ(action::streamRequest, decideFor("GET /stream/1/ HTTP/1.0", "", "11.0.0.1").m_action);
}

// Saver words are found anywhere in the agent and in either case: "Tripod" contains "rip" and
// "xCOPYx" contains "copy". An agent naming Corvane counts as a relay, except for the directory
// tester.
TEST_F(frontDoorDecideTest, relayAndStreamSaverAgents)
{
    struct {
        const char *agent;
        const char *line;
        bool refused;
        const char *log;
    } cases[] = {
        {"Corvane Directory Tester", "GET /stream/1/ HTTP/1.0", false, ""},
        {"vn_dore2 Quavera/2.1 Corvane 2.0", "GET /stream/1/ HTTP/1.0", true, " Relay not allowed"},
        {"CORVANE relay", "GET /index.html HTTP/1.0", true, " Relay not allowed"},
        {"Corvane relay", "GET /stream/2/?sid=2 HTTP/1.0", false, ""},
        {"Corvane relay", "GET /stream/2/ HTTP/1.0", true, " Relay not allowed"},
        {"ExampleRipper/1.0", "GET /robots.txt HTTP/1.0", true, " Stream savers not allowed"},
        {"Tripod", "GET /stream/2/ HTTP/1.0", true, " Stream savers not allowed"},
        {"xCOPYx", "GET /stream/2/ HTTP/1.0", true, " Stream savers not allowed"},
        {"ExamplePlayer/1.0", "GET /stream/1/ HTTP/1.0", false, ""},
    };
    // Only stream 1 refuses relays. That is why /stream/2/ with sid=2 passes while /stream/2/
    // without a sid is refused: the missing sid falls back to stream 1, whose setting is checked
    // too.
    m_options.setStreamAllowRelay(1, false);
    for (const auto &c : cases) {
        const decision d = decideFor(c.line, c.agent);
        EXPECT_EQ(c.refused, d.m_action == action::refuse) << c.agent << " " << c.line;
        if (c.refused) {
            EXPECT_EQ(txt(kPrefix) + c.log, txt(d.m_logLine)) << c.agent;
        }
    }
    // The relay setting of the stream that plays holds whatever sid says.
    m_options.setStreamAllowRelay(1, true);
    m_options.setStreamAllowRelay(4, false);
    EXPECT_EQ(action::refuse, decideFor("GET /stream/4/?sid=1 HTTP/1.0", "corvane").m_action);
    EXPECT_EQ(action::sendPage, decideFor("GET /index.html?sid=1 HTTP/1.0", "corvane").m_action);
    m_options.setOption("allowrelay", "0");
    // Stream 1, the fallback for the missing sid, allows relays by its own setting. Stream 2 has
    // none, so the global "0" applies to it and refuses.
    EXPECT_EQ(action::refuse, decideFor("GET /stream/2/ HTTP/1.0", "corvane").m_action);
}

TEST_F(frontDoorDecideTest, decisionCarriesStreamHostAndListener)
{
    httpRequestInfo r = requestFor("GET /listen.pls?sid=2 HTTP/1.0");
    r.m_headers["host"] = "radio.example:8000";
    decision d = decide(r, "10.0.0.1", protocolMask::kEverything, kPrefix, m_options, m_bans, m_reserved);
    EXPECT_EQ(action::sendPage, d.m_action);
    EXPECT_EQ(page::pls, d.m_page);
    EXPECT_EQ(2, d.m_stream.m_streamId);
    EXPECT_EQ("/stream/2/", txt(d.m_stream.m_streamPath));
    // The port is cut from the Host header.
    EXPECT_EQ("radio.example", txt(d.m_host));

    d = decideFor("GET /stream/2/ HTTP/1.1", "Player Quavera/2.1");
    EXPECT_EQ(action::streamRequest, d.m_action);
    EXPECT_EQ(listenerKind::quavera, d.m_listener);
    // Taken from the path: the request has no sid, so the fallback to stream 1 must not show here.
    EXPECT_EQ(2, d.m_playedStream);
    // The mask lacks the pages bit, so /played is a stream request, and no listener fits because
    // the agent does not carry the Quavera token.
    d = decideFor("GET /played HTTP/1.1", "ExamplePlayer/1.0", "10.0.0.1", protocolMask::kQuavListener);
    EXPECT_EQ(action::streamRequest, d.m_action);
    EXPECT_EQ(listenerKind::none, d.m_listener);
}

// Both answers are compared byte for byte, including the blank line that ends the headers.
TEST(frontDoorRulesTest, fixedAnswers)
{
    EXPECT_EQ("HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n", std::string(kForbiddenResponse));
    EXPECT_EQ("HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:/a?b=<c>\r\n\r\n"
              "<html><head><title>Redirect</title></head><body>Click <a href=\"/a?b=<c>\">HERE</a> for "
              "redirect.</body></html>",
              txt(redirectResponse("/a?b=<c>")));
}
