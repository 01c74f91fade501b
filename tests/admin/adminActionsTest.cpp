// The administration actions run through a real handler in this process:
// title updates, kicks, the ban and reserved lists, the log view, relay
// starts and the configuration reload, checked against the stream
// registry, the statistics, the lists and the live configuration.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/connection.h"
#include "admin/protocol_admincgi.h"
#include "adminTestDriver.h"
#include "config/banList.h"
#include "config/config.h"
#include "config/ripList.h"
#include "core/clientProtocol.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

using adminTest::redirect;
using adminTest::run;

// Stream 1 has no passwords of its own and falls under the global ones, while stream 2 has its own
// source and admin passwords. The permission tests rest on this difference.
const char kBaseConfig[] = "password=SrcPw\n"
                           "adminpassword=AdminPw\n"
                           "streamid_1=1\n"
                           "streamid_2=2\n"
                           "streampassword_2=TwoSrc\n"
                           "streamadminpassword_2=TwoAdmin\n";

// A stream fed by a pretend source, gone again at the end of the test.
class testStream {
public:
    // Created directly in the registry with no connection behind it. get() is null when creation
    // failed, so tests that need the stream assert on it first.
    explicit testStream(size_t id)
        : m_id(id), m_stream(streamData::createIcyStream(id, "", {{"icy-name", "Test"}}, "127.0.0.1", 4000,
                                                         urlInfo("127.0.0.1", "8000", "/s"), "", 0, true))
    {
    }
    ~testStream()
    {
        // The test may already have killed the stream, or another may run under the id, so it is
        // killed only if the registry still names this one. The reference from accessStream is
        // given back either way, and the source's own reference last.
        streamData *current = streamData::accessStream(m_id);
        if (current == m_stream) streamData::killStream(m_id);
        if (current) streamData::releaseStream(current);
        if (m_stream) streamData::streamSourceLost(m_stream);
    }
    streamData *get() const { return m_stream; }

private:
    size_t m_id;
    streamData *m_stream;
};

// After the release the pointer is only compared with null, never followed.
bool isActive(size_t id)
{
    streamData *stream = streamData::accessStream(id);
    if (stream) streamData::releaseStream(stream);
    return stream != nullptr;
}

// Empty when the stream has no title history; otherwise the entry at the front of it.
std::string newestTitle(size_t id)
{
    bool connected = false, listed = false;
    streamDetails details;
    streamData::getStreamInfo(id, connected, listed, details);
    return details.m_songHistory.empty() ? "" : details.m_songHistory.front().m_title.toStdString();
}

// The form the kick parameters are sent in: 31 becomes "0x1f".
std::string hex(uintptr_t id)
{
    std::ostringstream out;
    out << "0x" << std::hex << id;
    return out.str();
}

// Gives each test a fresh directory and a freshly loaded base configuration. Options and lists are
// global to the process, so whatever a test changes in them must be reset here.
class adminActionsTest : public ::testing::Test {
protected:
    void SetUp() override { loadConfig(kBaseConfig); }
    void TearDown() override
    {
        // Entries left behind would reach the next test and upset exact counts such as the single
        // ban expected in BanListActions. Id 0 is the list all streams share, 2 is stream 2's own.
        gBanList.remove("", 0, 0, true);
        gBanList.remove("", 0, 2, true);
        gRipList.remove("", 0, true);
        gRipList.remove("", 2, true);
    }
    // Writes the file and makes it the live configuration.
    void loadConfig(const std::string &text)
    {
        writeConfig(text);
        // Cleared first, so that settings of an earlier text which the new one leaves out do not
        // survive.
        gOptions.clearAll();
        gOptions.load(m_dir.file("vn.conf"));
        // Works on the stream records, so it has to follow the load.
        gOptions.setupPasswords(gOptions.getStreamConfigs());
    }
    // Changes the file only, as an operator would before a reload.
    void writeConfig(const std::string &text)
    {
        // The log path is added to every text, which keeps the log view inside the test's own
        // directory.
        testSupport::writeFile(m_dir.file("vn.conf"), text + "logfile=" + m_dir.file("vn.log") + "\n");
    }

    testSupport::tempDir m_dir;
};

// Valid UTF-8 sequences pass through, and each byte outside one is taken as a Latin-1 character
// and encoded by itself.
TEST(adminTitleText, ValidUtf8StaysAndOtherBytesAreLatin1)
{
    struct row {
        const char *in;
        const char *out;
    };
    // In the overlong row, C0 is no valid lead byte, so it becomes U+00C0 (C3 80) and AF becomes
    // U+00AF (C2 AF). The cut-short row works alike: E2 gives C3 A2 and 82 gives C2 82.
    const row rows[] = {
        {"Plain Title", "Plain Title"},
        {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},               // a euro sign stays a euro sign
        {"Caf\xE9", "Caf\xC3\xA9"},                         // Latin-1 e acute
        {"\xE2\x82\xAC caf\xE9", "\xE2\x82\xAC caf\xC3\xA9"}, // mixed: only the stray byte changes
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                   // an overlong form is no UTF-8
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},       // nor is a surrogate
        {"ab\xE2\x82", "ab\xC3\xA2\xC2\x82"},               // a sequence cut short
        {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},           // four-byte characters stay
    };
    for (const row &r : rows) EXPECT_EQ(protocol_admincgi::titleToUtf8(r.in).toStdString(), r.out) << r.in;
}

// Covers both forms of the escaping: a whole text, and a chunk of bytes with its length.
TEST(adminTitleText, LogTextIsEscapedWhole)
{
    EXPECT_EQ(protocol_admincgi::escapeLogText("a<b>&'\"c").toStdString(), "a&lt;b&gt;&amp;&apos;&quot;c");
    // A NUL byte neither cuts the text short nor lets the rest through raw.
    const uint8_t chunk[] = {0, '<', 'x', 0, '&'};
    // Both zero bytes vanish, and the markup after each of them is still escaped.
    EXPECT_EQ(protocol_admincgi::escapeLogText(chunk, sizeof(chunk)).toStdString(), "&lt;x&amp;");
}

// The prefix is optional, letter case does not matter and reading stops at the first other
// character, but at least one digit must be there.
TEST(adminTitleText, KickIdsAreHexadecimal)
{
    struct row {
        const char *text;
        bool ok;
        uintptr_t id;
    };
    // "0X10zz" counts as 0x10. Seventeen f digits need 68 bits, more than a 64-bit id holds, and
    // are refused rather than cut.
    const row rows[] = {
        {"0x1f", true, 0x1f}, {"1F", true, 0x1f}, {"0X10zz", true, 0x10},
        {"zz", false, 0},     {"0x", false, 0},   {"fffffffffffffffff", false, 0},
    };
    for (const row &r : rows) {
        uintptr_t id = 0;
        EXPECT_EQ(protocol_admincgi::parseKickId(r.text, id), r.ok) << r.text;
        // The id is compared only for accepted texts; a refusal promises nothing about it.
        if (r.ok) {
            EXPECT_EQ(id, r.id) << r.text;
        }
    }
}

// Titles arrive percent-encoded and then pass through the same conversion to UTF-8 that the table
// above checks byte by byte.
TEST_F(adminActionsTest, UpdinfoSetsTheStreamTitleAndSaysSo)
{
    testStream one(1);
    ASSERT_NE(one.get(), nullptr);
    // Sent with sid=0, yet the title reaches stream 1, the one that is running.
    EXPECT_EQ(run("sid=0&pass=AdminPw&mode=updinfo&song=%E2%82%AC%20Song"), adminTest::kTitleUpdated);
    EXPECT_EQ(newestTitle(1), "\xE2\x82\xAC Song");
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=updinfo&song=Caf%E9"), adminTest::kTitleUpdated);
    // %E9 alone is no UTF-8, so it is stored as the two bytes C3 A9.
    EXPECT_EQ(newestTitle(1), "Caf\xC3\xA9");
    // An empty title changes nothing; a stream that is not there neither,
    // and the encoder is told.
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=updinfo&song="), adminTest::kNoTitleGiven);
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=updinfo"), adminTest::kNoTitleGiven);
    // Neither the empty nor the absent song parameter has replaced the earlier title.
    EXPECT_EQ(newestTitle(1), "Caf\xC3\xA9");
    EXPECT_EQ(run("sid=5&pass=AdminPw&mode=updinfo&song=x"), adminTest::kNoSuchStream);
    // Without a login it is refused like everything else.
    EXPECT_EQ(run("sid=1&mode=updinfo&song=Nope"), adminTest::kUnauthorized);
    EXPECT_EQ(run("sid=1&pass=wrong&mode=updinfo&song=Nope"), adminTest::kUnauthorized);
    // The refused requests must also leave no trace, so the title is read again and not just the
    // answer.
    EXPECT_EQ(newestTitle(1), "Caf\xC3\xA9");
}

// Redirects look the same whether or not somebody was kicked, so the effect is checked on the
// listeners themselves.
TEST_F(adminActionsTest, KicksAndCounterReset)
{
    testStream one(1);
    ASSERT_NE(one.get(), nullptr);

    // Two listeners, so that a kick reaching more than the one named would show.
    clientProtocol listener, other;
    ASSERT_TRUE(stats::addClient(1, &listener, "127.0.0.9", 1, "agent", false));
    ASSERT_TRUE(stats::addClient(1, &other, "127.0.0.8", 2, "agent", false));
    std::vector<stats::clientData> clients;
    stats::getClientData(1, clients);
    uintptr_t listenerId = 0;
    // Matched by pointer, as the order in which the statistics return the clients is not relied
    // on.
    for (const auto &c : clients)
        if (c.m_listener == &listener) listenerId = c.kickId();

    // An id that names no listener of the stream reaches nobody.
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=kickdst&kickdst=0xdeadbeef"), redirect("/admin.cgi?sid=1"));
    // A valid id, but sent under stream 2: its administrator cannot reach a listener of stream 1.
    EXPECT_EQ(run("sid=2&pass=TwoAdmin&mode=kickdst&kickdst=" + hex(listenerId)), redirect("/admin.cgi?sid=2"));
    EXPECT_FALSE(listener.isKicked());
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=kickdst&kickdst=" + hex(listenerId)), redirect("/admin.cgi?sid=1"));
    EXPECT_TRUE(listener.isKicked());
    EXPECT_FALSE(other.isKicked());

    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=resetxml"), redirect("/admin.cgi?sid=1"));
    size_t current, average, over300, fresh, peak, unique, connects;
    stats::getStats(1, current, average, over300, fresh, peak, unique, connects, false);
    // After the reset the connection count equals the listeners still present, so it does not
    // simply drop to zero.
    EXPECT_EQ(connects, current);
    // The statistics hold pointers to these local objects, so both must be taken out before the
    // function ends.
    stats::removeClient(1, &listener);
    stats::removeClient(1, &other);

    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=kicksrc"), redirect("/admin.cgi?sid=1"));
    EXPECT_FALSE(isActive(1));
    // The registry no longer returns the stream, but the test's source reference keeps the object
    // usable for this question.
    EXPECT_TRUE(one.get()->isDead());
}

// Walks one list through adding, repeating, refusing, showing and removing. A change that was
// accepted redirects to the list page, a refused one to the stream page.
TEST_F(adminActionsTest, BanListActions)
{
    const std::string page = "/admin.cgi?mode=viewban&sid=1";
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=bandst&bandst=10.0.0.1&banmsk=255"), redirect(page));
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=bandst&bandst=10.0.0.1&banmsk=255"), redirect(page));
    std::vector<banList::banEntry> entries;
    gBanList.get(entries, 0);
    // Asserted, not just expected: the second identical request must have left a single entry.
    ASSERT_EQ(entries.size(), 1u); // not added twice
    EXPECT_TRUE(gBanList.isBanned("10.0.0.1", 0));

    // banip builds the address from its four parts.
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=banip&ip1=10&ip2=0&ip3=1&ip4=0&banmsk=0"), redirect(page));
    EXPECT_TRUE(gBanList.isBanned("10.0.1.77", 0));

    // Invalid addresses and masks go back to the stream page.
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=bandst&bandst=10.0.0.300"), redirect("/admin.cgi?sid=1"));
    // 255 is the largest mask, and 256 is refused instead of being wrapped round to 0, which would
    // ban the whole subnet.
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=bandst&bandst=10.0.0.2&banmsk=256"), redirect("/admin.cgi?sid=1"));

    const std::string list = run("sid=1&pass=AdminPw&mode=viewban");
    EXPECT_NE(list.find("<b>Ban Entry List:</b>"), std::string::npos) << list;
    // The link must carry address, mask and stream, as the unban request below names all three.
    EXPECT_NE(list.find("single ip ban - <a href=\"/admin.cgi?mode=unbandst&bandst=10.0.0.1&banmsk=255&sid=1\">"),
              std::string::npos);
    // The entry added with mask 0 is shown under this label.
    EXPECT_NE(list.find("subnet ban"), std::string::npos);

    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=unbandst&bandst=10.0.0.1&banmsk=255"), redirect(page));
    EXPECT_FALSE(gBanList.isBanned("10.0.0.1", 0));
    // Removing what is not there answers the same.
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=unbandst&bandst=10.9.9.9&banmsk=255"), redirect(page));
}

// One request with both parameters bans the address and kicks the listener named by the id.
TEST_F(adminActionsTest, BanWithKickDisconnectsTheListener)
{
    testStream one(1);
    clientProtocol listener;
    ASSERT_TRUE(stats::addClient(1, &listener, "127.0.0.9", 1, "agent", false));
    std::vector<stats::clientData> clients;
    stats::getClientData(1, clients);
    // Makes clients[0] below certain to exist and to be this listener.
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=bandst&bandst=127.0.0.9&banmsk=255&kickdst=" + hex(clients[0].kickId())),
              redirect("/admin.cgi?mode=viewban&sid=1"));
    // Both effects are checked, since the redirect is the same as for a ban without a kick.
    EXPECT_TRUE(listener.isKicked());
    EXPECT_TRUE(gBanList.isBanned("127.0.0.9", 0));
    stats::removeClient(1, &listener);
}

// Naming a ban file for stream 2, even an empty one, gives the stream a list of its own.
TEST_F(adminActionsTest, StreamBanFileSetButEmpty)
{
    loadConfig(std::string(kBaseConfig) + "streambanfile_2=\n");
    EXPECT_EQ(run("sid=2&pass=TwoAdmin&mode=bandst&bandst=10.0.0.7"), redirect("/admin.cgi?mode=viewban&sid=2"));
    // The ban must land in list 2 and stay out of the shared list 0, otherwise it would touch the
    // other streams too.
    EXPECT_TRUE(gBanList.isBanned("10.0.0.7", 2));
    EXPECT_FALSE(gBanList.isBanned("10.0.0.7", 0));
    // The page of stream 2 shows the list every stream shares, which is
    // empty: only the server's administrator may see it.
    EXPECT_EQ(run("sid=2&pass=TwoAdmin&mode=viewban"), adminTest::kUnauthorized);
    // The same page asked for with the server administrator's login is shown, and it is empty
    // although list 2 has an entry.
    EXPECT_NE(run("sid=2&pass=" + adminTest::basic("admin", "AdminPw") + "&mode=viewban").find("<b>No Ban Entries</b>"),
              std::string::npos);
}

// The reserved list answers as the ban list does, but its entries are single addresses without a
// mask.
TEST_F(adminActionsTest, ReservedListActions)
{
    const std::string page = "/admin.cgi?mode=viewrip&sid=1";
    EXPECT_NE(run("sid=1&pass=AdminPw&mode=viewrip").find("<b>No Reserved IP Entries</b>"), std::string::npos);
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=ripdst&ripdst=10.1.1.1"), redirect(page));
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=ripip&ip1=10&ip2=1&ip3=1&ip4=2"), redirect(page));
    // Repeats the first address; the count of two below shows that it was not added again.
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=ripdst&ripdst=10.1.1.1"), redirect(page));
    std::vector<ripList::ripEntry> entries;
    gRipList.getEntries(entries, 0);
    EXPECT_EQ(entries.size(), 2u);
    // Text that is no address is refused, so markup never gets into the list page.
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=ripdst&ripdst=%3Cscript%3E"), redirect("/admin.cgi?sid=1"));

    const std::string list = run("sid=1&pass=AdminPw&mode=viewrip");
    EXPECT_NE(list.find("<b>Reserved IP Entry List:</b>"), std::string::npos);
    EXPECT_NE(list.find("<a href=\"/admin.cgi?sid=1&mode=unripdst&ripdst=10.1.1.1\">Clear Entry</a>"),
              std::string::npos);

    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=unripdst&ripdst=10.1.1.1"), redirect(page));
    // Only the named entry goes; its neighbour must still be found.
    EXPECT_FALSE(gRipList.find("10.1.1.1", 0));
    EXPECT_TRUE(gRipList.find("10.1.1.2", 0));
}

// The log page has to stay a complete HTML page in every case: no log, a long log, a misleading
// parameter or a refusal.
TEST_F(adminActionsTest, LogViewShowsOnlyTheConfiguredLogEscaped)
{
    // Compared as a whole at the start of the answer, so a changed or additional header fails the
    // test.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nConnection:close\r\n\r\n";
    const std::string foot = "</pre></font></body></html>";
    // No log has been written yet, and the page must still be closed properly after the message.
    EXPECT_NE(run("sid=1&pass=AdminPw&mode=viewlog").find("Log File Not Found" + foot), std::string::npos);

    // Longer than one read, so the chunks are joined in order.
    std::string log;
    // About 2690 bytes in all, with characters in each line that need escaping. The numbers let
    // the first and last lines prove order and completeness.
    for (int i = 0; i < 200; ++i) log += "line " + std::to_string(i) + " <b>&\n";
    testSupport::writeFile(m_dir.file("vn.log"), log);
    testSupport::writeFile(m_dir.file("other.txt"), "secret");

    // The path given in viewlog is not followed: the configured log appears and the other file's
    // text must not.
    const std::string page = run("sid=1&pass=AdminPw&mode=viewlog&viewlog=../other.txt");
    // rfind from position 0 tests only the start of the page, not the text anywhere within it.
    ASSERT_EQ(page.rfind(head, 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("<b>Corvane Log</b><pre>line 0 &lt;b&gt;&amp;\nline 1 "), std::string::npos);
    EXPECT_NE(page.find("line 199 &lt;b&gt;&amp;\n" + foot), std::string::npos);
    // A single unescaped line anywhere in the log would be found here.
    EXPECT_EQ(page.find("<b>&"), std::string::npos);
    EXPECT_EQ(page.find("secret"), std::string::npos);
    // The footer is the very end of the answer: nothing follows its last occurrence.
    EXPECT_EQ(page.size() - page.rfind(foot), foot.size());

    // A stream's own administrator may not read the server log; through a
    // stream with an admin password of its own, not even the server's may.
    EXPECT_EQ(run("sid=2&pass=TwoAdmin&mode=viewlog"), adminTest::kUnauthorized);
    const std::string refused = run("sid=2&pass=" + adminTest::basic("admin", "AdminPw") + "&mode=viewlog");
    EXPECT_NE(refused.find("Viewing Not Allowed With Current Permissions" + foot), std::string::npos);
    // The refusal is also checked for log text, since a page can carry the message and still leak
    // the content.
    EXPECT_EQ(refused.find("line 0"), std::string::npos);
}

// The tailed log never ends by itself and goes on with what is appended.
TEST_F(adminActionsTest, TailedLogFollowsTheFile)
{
    testSupport::writeFile(m_dir.file("vn.log"), "first <line>\n");
    // The handler gets the first socket and the test reads what it sends from the second.
    const std::pair<int, int> sockets = adminTest::loopbackPair();
    ASSERT_GE(sockets.first, 0);
    httpRequestInfo request;
    parseRequestLine("GET /admin.cgi?sid=1&pass=AdminPw&mode=viewlog&viewlog=tail HTTP/1.1", request);
    // Built and stepped by hand rather than through run(), because this answer has no end to wait
    // for.
    std::unique_ptr<protocol_admincgi> handler(
        new protocol_admincgi(connection(sockets.first, peerName("127.0.0.1"), "127.0.0.1", 40000), request));

    std::string seen;
    // Steps the handler and collects its output until the text appears, giving up after 200 rounds
    // so that a missing text fails instead of hanging. The output is kept from call to call, so a
    // text split over two reads is still found.
    const auto stepUntil = [&](const std::string &text) {
        for (int i = 0; i < 200 && seen.find(text) == std::string::npos; ++i) {
            // Not one step may report the handler as done, as a tailed log stays open.
            EXPECT_FALSE(handler->timeSlice().m_done);
            seen += testSupport::recvFor(sockets.second, 1 << 16, 5);
        }
        return seen.find(text) != std::string::npos;
    };
    EXPECT_TRUE(stepUntil("first &lt;line&gt;\n"));
    EXPECT_NE(seen.find("<b>Corvane Log (Tailing)</b><pre>"), std::string::npos);

    // Opened for appending, as a running server's log would grow; closing it makes sure the line
    // is in the file before the next step.
    FILE *log = std::fopen(m_dir.file("vn.log").c_str(), "a");
    ASSERT_NE(log, nullptr);
    std::fputs("second & last\n", log);
    std::fclose(log);
    EXPECT_TRUE(stepUntil("second &amp; last\n"));
    // The closing tags would mean the page was finished, so they must never have been sent.
    EXPECT_EQ(seen.find("</pre>"), std::string::npos);
    // The handler goes first, while the far socket it writes to is still open.
    handler.reset();
    ::close(sockets.second);
}

// Checks only where the browser is sent. Stream 9 has no record and stream 1 no relay address, yet
// starting a relay answers both in the same way.
TEST_F(adminActionsTest, RotateAndStartRelayRedirect)
{
    EXPECT_EQ(run("pass=AdminPw&mode=rotate&files=log"), redirect("/admin.cgi"));
    EXPECT_EQ(run("pass=AdminPw&mode=rotate"), redirect("/admin.cgi"));
    EXPECT_EQ(run("sid=9&pass=AdminPw&mode=startrelay"), redirect("/admin.cgi?sid=9&refresh=1"));
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=startrelay"), redirect("/admin.cgi?sid=1&refresh=1"));
}

// ---- configuration reload

TEST_F(adminActionsTest, ReloadOfAnUnchangedFileStopsNothing)
{
    testStream one(1), two(2);
    // In these reload tests refresh=1 is in the redirect when a source was stopped; here none was,
    // so it is absent.
    EXPECT_EQ(run("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0"));
    EXPECT_TRUE(isActive(1));
    EXPECT_TRUE(isActive(2));
}

// Only stream 2's source password differs from the base text, so only that stream may be stopped.
TEST_F(adminActionsTest, ReloadTakesAChangedStreamPassword)
{
    testStream one(1), two(2);
    writeConfig("password=SrcPw\nadminpassword=AdminPw\nstreamid_1=1\nstreamid_2=2\n"
                "streampassword_2=TwoNew\nstreamadminpassword_2=TwoAdmin\n");
    // Set up before the request, so that the lines written during the reload are caught.
    testSupport::logCapture log;
    EXPECT_EQ(run("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0&refresh=1"));
    EXPECT_FALSE(isActive(2)); // a new source password needs a new source
    EXPECT_TRUE(log.contains("I:[CONFIG] Killing source for stream#2 due to change of its stream config."));
    EXPECT_TRUE(isActive(1));
    EXPECT_EQ(gOptions.streamPassword(2), "TwoNew");
    // The new password works at once and the old one no longer does, without a restart.
    EXPECT_EQ(run("sid=2&pass=TwoSrc"), adminTest::kUnauthorized);
    EXPECT_EQ(run("sid=2&pass=TwoNew").rfind("HTTP/1.1 200 OK", 0), 0u);
}

// A listener limit can change under a running source, so this reload must not stop the stream.
TEST_F(adminActionsTest, ReloadPassesANewMaximumToARunningStream)
{
    testStream two(2);
    writeConfig(std::string(kBaseConfig) + "streammaxuser_2=7\n");
    EXPECT_EQ(run("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0"));
    EXPECT_TRUE(isActive(2));
    // Read from the stream itself, not from the configuration: the stream was created with 0.
    EXPECT_EQ(two.get()->getMaxUsers(), 7u);
}

// The file is unchanged, so without force nothing would stop; with it both streams do, each with
// its own log line.
TEST_F(adminActionsTest, ForcedReloadStopsEveryConfiguredStreamAndSaysSo)
{
    testSupport::logCapture log;
    testStream one(1), two(2);
    EXPECT_EQ(run("pass=AdminPw&mode=reload&force=1"), redirect("/admin.cgi?sid=0&refresh=1"));
    EXPECT_FALSE(isActive(1));
    EXPECT_FALSE(isActive(2));
    EXPECT_TRUE(log.contains("I:[CONFIG] Killing source for stream#1 due to forced reload."));
    EXPECT_TRUE(log.contains("I:[CONFIG] Killing source for stream#2 due to forced reload."));
}

TEST_F(adminActionsTest, ReloadRemovesAndAddsRecords)
{
    testSupport::logCapture log;
    // The third record must be live before the reload, so that dropping it from the file counts as
    // a removal.
    loadConfig(std::string(kBaseConfig) + "streamid_3=3\n");
    testStream one(1), two(2), three(3);
    writeConfig(kBaseConfig);
    EXPECT_EQ(run("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0&refresh=1"));
    EXPECT_FALSE(isActive(3));
    EXPECT_TRUE(log.contains("I:[CONFIG] Killing source for stream#3 as its stream config was removed."));
    EXPECT_TRUE(isActive(1));
    EXPECT_TRUE(isActive(2));
    // Stopping the source is not enough: the record itself must be gone from the live
    // configuration.
    EXPECT_EQ(gOptions.getStreamConfigs().count(3), 0u);
}

// From one record to two: every source is stopped once, the record added.
TEST_F(adminActionsTest, ReloadFromOneRecordToTwo)
{
    loadConfig("password=SrcPw\nadminpassword=AdminPw\nstreamid_1=1\n");
    testStream again(1);
    writeConfig(kBaseConfig);
    EXPECT_EQ(run("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0&refresh=1"));
    // Stopped even though its own record reads the same before and after.
    EXPECT_FALSE(isActive(1));
    EXPECT_EQ(gOptions.getStreamConfigs().count(2), 1u);
    // The added record's admin password is accepted straight after the reload.
    EXPECT_EQ(run("sid=2&pass=TwoAdmin").rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(adminActionsTest, RequiredConfigsStopStreamsWithoutARecord)
{
    // Streams 7 and 8 have no record; they may run only until the reload turns the requirement on.
    testStream one(1), seven(7), eight(8);
    writeConfig(std::string(kBaseConfig) + "requirestreamconfigs=1\n");
    EXPECT_EQ(run("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0&refresh=1"));
    EXPECT_TRUE(isActive(1));
    EXPECT_FALSE(isActive(7)); // two such streams in a row: neither is skipped
    EXPECT_FALSE(isActive(8));
    EXPECT_TRUE(gOptions.requireStreamConfigs());
}

// Records are matched by id in both directions, whatever the counts.
TEST_F(adminActionsTest, ReloadMatchesRecordsByIdBothWays)
{
    // Each row lists the ids that must survive, stop or appear. In the last one both sides have
    // two records, so comparing counts alone would miss that 2 was replaced by 5.
    const struct {
        const char *live;
        const char *file;
        std::vector<size_t> kept, stopped, added;
    } rows[] = {
        // fewer records, one of them new
        {"streamid_1=1\nstreamid_2=2\nstreamid_3=3\n", "streamid_1=1\nstreamid_4=4\n", {1}, {2, 3}, {4}},
        // more records, one of the old ones gone
        {"streamid_1=1\nstreamid_2=2\n", "streamid_1=1\nstreamid_3=3\nstreamid_4=4\n", {1}, {2}, {3, 4}},
        // as many records, different ids
        {"streamid_1=1\nstreamid_2=2\n", "streamid_1=1\nstreamid_5=5\n", {1}, {2}, {5}},
    };
    for (const auto &r : rows) {
        loadConfig(std::string("password=SrcPw\nadminpassword=AdminPw\n") + r.live);
        // Lives for one row only: its streams are ended before the next row loads its own records.
        std::vector<std::unique_ptr<testStream>> streams;
        // One running source for each live record, so every id that is kept or stopped had
        // something to lose.
        for (const auto &record : gOptions.getStreamConfigs()) streams.emplace_back(new testStream(record.first));
        writeConfig(std::string("password=SrcPw\nadminpassword=AdminPw\n") + r.file);
        EXPECT_EQ(run("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0&refresh=1")) << r.file;
        // Taken after the reload, so all the checks below look at the same set of records.
        const config::streamConfigs_t now = gOptions.getStreamConfigs();
        for (size_t id : r.kept) {
            EXPECT_TRUE(isActive(id)) << r.file << " " << id;
            EXPECT_EQ(now.count(id), 1u) << r.file << " " << id;
        }
        for (size_t id : r.stopped) {
            EXPECT_FALSE(isActive(id)) << r.file << " " << id;
            EXPECT_EQ(now.count(id), 0u) << r.file << " " << id;
        }
        // Added records have no source yet, so only the configuration can show them.
        for (size_t id : r.added) EXPECT_EQ(now.count(id), 1u) << r.file << " " << id;
        // Rules out leftovers: with the ids above present, an equal total leaves no room for
        // another record.
        EXPECT_EQ(now.size(), r.kept.size() + r.added.size()) << r.file;
    }
}

// A file that cannot be read would read as no records and no password.
TEST_F(adminActionsTest, ReloadOfAnUnreadableFileChangesNothing)
{
    testStream one(1), two(2);
    // Only the file goes; the configuration already loaded must stay in force as it was.
    std::remove(m_dir.file("vn.conf").c_str());
    EXPECT_EQ(run("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0"));
    EXPECT_TRUE(isActive(1));
    EXPECT_TRUE(isActive(2));
    // Read as an empty configuration, the missing file would have left 0 records here.
    EXPECT_EQ(gOptions.getStreamConfigs().size(), 2u);
    EXPECT_EQ(gOptions.password(), "SrcPw");
    // Stream 2's own password still works too, so the records kept their contents and not just
    // their number.
    EXPECT_EQ(run("sid=2&pass=TwoSrc").rfind("HTTP/1.1 200 OK", 0), 0u);
}

// An empty password in the file is not taken over; the one in force stays, and since nothing has
// changed no source is stopped.
TEST_F(adminActionsTest, ReloadKeepsThePasswordWhenTheFileEmptiesIt)
{
    testStream one(1);
    writeConfig("password=\nadminpassword=AdminPw\nstreamid_1=1\nstreamid_2=2\n"
                "streampassword_2=TwoSrc\nstreamadminpassword_2=TwoAdmin\n");
    EXPECT_EQ(run("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0"));
    EXPECT_TRUE(isActive(1));
    // The option keeps its value, and the login below shows that the password is also still
    // accepted.
    EXPECT_EQ(gOptions.password(), "SrcPw");
    EXPECT_EQ(run("sid=1&pass=SrcPw").rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_EQ(run("sid=1&pass=YWRtaW46"), adminTest::kUnauthorized);
}

// Stream 2 is stopped as well, although it has a source password of its own that did not change.
TEST_F(adminActionsTest, ReloadWithANewGlobalPasswordStopsAllStreams)
{
    testStream one(1), two(2);
    writeConfig("password=NewSrc\nadminpassword=AdminPw\nstreamid_1=1\nstreamid_2=2\n"
                "streampassword_2=TwoSrc\nstreamadminpassword_2=TwoAdmin\n");
    EXPECT_EQ(run("pass=AdminPw&mode=reload"), redirect("/admin.cgi?sid=0&refresh=1"));
    EXPECT_FALSE(isActive(1));
    EXPECT_FALSE(isActive(2));
    // Stream 1 has no password of its own, so its login follows the new global one and refuses the
    // old.
    EXPECT_EQ(run("sid=1&pass=NewSrc").rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_EQ(run("sid=1&pass=SrcPw"), adminTest::kUnauthorized);
}

} // namespace
