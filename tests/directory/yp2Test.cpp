/*
 * Runs the static yp2 calls against a scripted local directory server and checks the bytes sent,
 * the entry states, the stored station texts and the log lines. start() sets the replies, points
 * the global options at the server and builds the client, so it has to come before the calls that
 * need one. Calls such as yp2::add, yp2::update and yp2::remove queue requests, and drain() drives
 * the client until the queue is empty, after which a test reads the results with getStreamInfo and
 * the sent requests by index. The options are global and outlive a test, which is why changed ones
 * are put back.
 */
#include "directory/yp2.h"

#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "support/logCapture.h"
#include "core/serverGlobals.h"
#include "directory/webClientFakeServer.h"
#include "runtime/xmlNode.h"

namespace {

typedef uniString::utf8 utf8;

// id and name go into the XML unescaped, so a caller passes them already encoded: "srv&amp;1" for
// srv&1, or "a&#10;b" for a text with a line feed in it.
std::string listingReply(const std::string &id, const std::string &name, int updateFreq = 120)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><resp>"
           "<status><statuscode>200</statuscode><statustext>OK</statustext></status>"
           "<id>" + id + "</id><updatefreq>" + std::to_string(updateFreq) + "</updatefreq>"
           "<backupserver>http://127.0.0.1:9000/</backupserver>"
           "<station><name>" + name + "</name><genre>Rock</genre><url>http://127.0.0.1/</url>"
           "<irc>#irc</irc><kwep>kw</kwep><plix>pl</plix></station></resp></yp>";
}

// Carries a status and no station data, which is enough to answer an update or a remove; an add
// needs the fields of listingReply().
const std::string kOkReply = "<yp version=\"2\"><resp><status><statuscode>200</statuscode></status></resp></yp>";

// The 4 skips the blank-line separator itself. A request without one gives an empty body.
std::string bodyOf(const std::string &request)
{
    const size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

class yp2Test : public ::testing::Test {
protected:
    // Request n is answered with replies[n] (raw HTTP when it starts with
    // "HTTP/", else as a 200 body); the last one again after the list ends.
    void start(std::vector<std::string> replies)
    {
        // The replies are stored before the server exists because its handler reads them through
        // this. The list needs at least one entry, since size() - 1 wraps around on an empty one.
        m_replies = std::move(replies);
        m_server = std::make_unique<fakeDirectoryServer>([this](const std::string &, int index) {
            // With two replies, requests 0, 1, 2 and 3 get replies 0, 1, 1 and 1.
            const std::string &reply = m_replies[std::min(static_cast<size_t>(index), m_replies.size() - 1)];
            // A reply shorter than five characters, the empty one included, does not match and
            // goes out as a 200 body.
            return reply.compare(0, 5, "HTTP/") == 0 ? reply : okReply(reply);
        });
        // A failed ASSERT leaves start() but not the test that called it; the test then runs on
        // without a client.
        ASSERT_TRUE(m_server->ok());
        gUserAgent = "vn_dore2 test";
        // The port is known once the server listens, so the options follow the server and the
        // client comes last.
        gOptions.setOption("ypaddr", "127.0.0.1");
        gOptions.setOption("ypport", std::to_string(m_server->port()));
        m_client = std::make_unique<yp2>();
    }

    void TearDown() override
    {
        // The client goes before the server it talks to, and the server goes while m_replies,
        // which its handler reads, still exists.
        m_client.reset();
        m_server.reset();
        // These are options that single tests change. ypaddr and ypport stay as they are because
        // start() sets them anew.
        gOptions.setOption("ypmaxretries", "10");
        gOptions.setOption("yptimeout", "60");
        gOptions.setOption("yp2debug", "0");
    }

    // Replies have taken effect when this returns, so states can be checked right after it. A
    // queue that does not empty in time is a test failure.
    void drain() { ASSERT_TRUE(driveUntil(*m_client, [] { return yp2::queueEntries() == 0; })); }

    // Requests are numbered from 0 in the order they arrived, across all drains of the test. at()
    // throws if request n has not arrived.
    std::string request(size_t n) { return m_server->requests().at(n); }
    std::string body(size_t n) { return bodyOf(request(n)); }

    // Key 0 asks for a new entry; another key names an entry from an earlier add. Stream number,
    // address and texts stay the same, so calls differ by key and hash alone.
    static yp2::addResult addStream(uint32_t key, const utf8 &authHash = "hash123")
    {
        return yp2::add(key, authHash, 2, 128, urlInfo("127.0.0.1", "8000", "/live"), 32, "audio/mpeg", "",
                        "enc 1.0");
    }

    // Gives 0 for a key that has no entry, which is how the tests see that a removal is complete.
    static int stateOf(uint32_t key)
    {
        yp2::streamInfo info;
        return yp2::getStreamInfo(key, info);
    }

    // Declared first and so destroyed last: the capture outlives the client and the server.
    testSupport::logCapture m_log;
    std::vector<std::string> m_replies;
    std::unique_ptr<fakeDirectoryServer> m_server;
    std::unique_ptr<yp2> m_client;
};

// One entry goes through its whole life. Request 0 is the add, 1 to 3 are updates and 4 is the
// remove, which gets the fourth reply again because the list has run out.
TEST_F(yp2Test, AddIsListedThenUpdatedAndRemoved)
{
    const std::string secondUpdate = "<yp version=\"2\"><resp><station><name>Renamed</name></station></resp></yp>";
    start({listingReply("srv&amp;1", "My Radio"), kOkReply, secondUpdate, kOkReply});

    const yp2::addResult first = addStream(0);
    // Keys start at 1, because 0 means "new entry" as an argument and "not added" as a result.
    EXPECT_EQ(1u, first.m_key);
    EXPECT_TRUE(first.m_queued);
    // Adding again while the first add is unanswered gives the same key and queues nothing, so the
    // queue still holds one request.
    const yp2::addResult again = addStream(1);
    EXPECT_EQ(1u, again.m_key);
    EXPECT_FALSE(again.m_queued);
    EXPECT_EQ(1u, yp2::queueEntries());
    EXPECT_EQ(yp2::STATE_ADD_PENDING, stateOf(1));
    drain();

    const std::string add = request(0);
    EXPECT_EQ("POST /yp2 HTTP/1.1", fakeDirectoryServer::requestLine(add));
    EXPECT_NE(std::string::npos, add.find("\r\nContent-Type:text/xml; charset=utf-8\r\n"));
    // The body is compared byte for byte, line breaks included. It has no relayurl element because
    // addStream() passes an empty relay address.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n<cmd op=\"add\" seq=\"1\">\n<url>\n"
              "<protocol>http</protocol>\n<port>8000</port>\n<path>/live</path>\n</url>\n<bitrate>128</bitrate>\n"
              "<mimetype>audio/mpeg</mimetype>\n<maxclients>32</maxclients>\n<authhash>hash123</authhash>\n"
              "<source>enc 1.0</source>\n</cmd>\n</yp>",
              bodyOf(add));
    EXPECT_TRUE(m_log.waitFor("[YP2] Connected to 127.0.0.1. The station should now be listed in the Corvane Radio "
                              "Directory (YP)."));

    yp2::streamInfo info;
    ASSERT_EQ(yp2::STATE_LISTED, yp2::getStreamInfo(1, info));
    EXPECT_EQ(utf8("My Radio"), info.m_name);
    EXPECT_EQ(utf8("Rock"), info.m_genre);
    EXPECT_EQ(utf8("http://127.0.0.1/"), info.m_url);
    EXPECT_EQ(utf8("#irc"), info.m_irc);
    EXPECT_EQ(utf8("kw"), info.m_kwep);
    EXPECT_EQ(utf8("pl"), info.m_plix);
    EXPECT_EQ(120, info.m_updateInterval);
    EXPECT_EQ(utf8("http://127.0.0.1:9000/"), info.m_backupServer);

    // A listed entry is not added again.
    EXPECT_FALSE(addStream(1).m_queued);

    // The empty last argument is sent as the source "Legacy / Unknown". The interval of 120 is the
    // updatefreq of the add reply, and the id goes back out as srv&amp;1, escaped exactly once.
    const yp2::updateResult u = yp2::update(1, "hash123", 5, 60, 1, 2, "\t<title>Song</title>", "");
    EXPECT_TRUE(u.m_queued);
    EXPECT_EQ(120, u.m_interval);
    drain();
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n<cmd op=\"update\" seq=\"1\">\n"
              "<id>srv&amp;1</id>\n<authhash>hash123</authhash>\n<source>Legacy / Unknown</source>\n<stats>\n"
              "<listeners>5</listeners>\n<avglistentime>60</avglistentime>\n<newsessions>1</newsessions>\n"
              "<connects>2</connects>\n</stats>\n<metadata>\n\t<title>Song</title></metadata>\n</cmd>\n</yp>",
              body(1));

    // An update reply without updatefreq keeps the last frequency.
    EXPECT_TRUE(yp2::update(1, "hash123", 5, 60, 0, 0, "", "enc").m_queued);
    // The second update reply holds a name and no genre: the name is replaced and the genre stays
    // "Rock". In an add reply the same gap would fail the add.
    drain();
    ASSERT_EQ(yp2::STATE_LISTED, yp2::getStreamInfo(1, info));
    EXPECT_EQ(utf8("Renamed"), info.m_name);
    EXPECT_EQ(utf8("Rock"), info.m_genre);
    EXPECT_EQ(120, yp2::update(1, "hash123", 0, 0, 0, 0, "", "").m_interval);
    drain();

    yp2::remove(1, "hash123");
    EXPECT_EQ(yp2::STATE_LISTED, stateOf(1)); // until the reply
    drain();
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n<cmd op=\"remove\" seq=\"1\">\n"
              "<id>srv&amp;1</id>\n<authhash>hash123</authhash>\n</cmd>\n</yp>",
              body(4));
    EXPECT_TRUE(m_log.waitFor("[YP2] Disconnected from 127.0.0.1. The station should now be de-listed from the "
                              "Corvane Radio Directory (YP)."));
    // The reply to the remove erases the entry, so its key now reads as unknown.
    EXPECT_EQ(0, stateOf(1));

    // The next add of the same key starts a new listing.
    EXPECT_TRUE(addStream(1).m_queued);
}

// The sent bodies are parsed again here: a text that broke out of its element would show up as an
// extra node or a changed value.
TEST_F(yp2Test, StreamTextsCannotForgeElements)
{
    // This one reply also answers the updates below, so the entry keeps the id 7 throughout.
    start({listingReply("7", "R")});
    const utf8 hostile = "x</source><authhash>forged</authhash><source>";
    const yp2::addResult r = yp2::add(0, "h&<", 3, 64, urlInfo("127.0.0.1", "80<", ""), 10, "audio/<mpeg>&",
                                      "http://127.0.0.1/?a=1&b=2", hostile);
    ASSERT_TRUE(r.m_queued);
    drain();
    std::unique_ptr<xmlNode> add(xmlNode::parse(body(0)));
    ASSERT_TRUE(add);
    // The address was given with an empty path, so the path is built from stream number 3.
    EXPECT_EQ("/stream/3/", xmlGetString(add.get(), "/yp/cmd/url/path", "").toStdString());
    EXPECT_EQ("80<", xmlGetString(add.get(), "/yp/cmd/url/port", "").toStdString());
    EXPECT_EQ("audio/<mpeg>&", xmlGetString(add.get(), "/yp/cmd/mimetype", "").toStdString());
    EXPECT_EQ("h&<", xmlGetString(add.get(), "/yp/cmd/authhash", "").toStdString());
    EXPECT_EQ(hostile.toStdString(), xmlGetString(add.get(), "/yp/cmd/source", "").toStdString());
    EXPECT_EQ("http://127.0.0.1/?a=1&b=2", xmlGetString(add.get(), "/yp/cmd/relayurl", "").toStdString());
    // If the markup in the source text took effect, there would be two authhash elements.
    EXPECT_EQ(1u, xmlNode::findNodes(add.get(), "/yp/cmd/authhash").size());
    // Parsing undoes the escaping, so the raw bytes are checked once as well.
    EXPECT_NE(std::string::npos, body(0).find("<mimetype>audio/&lt;mpeg&gt;&amp;</mimetype>"));

    // Metadata goes in as markup when it is well-formed on its own, and as
    // text otherwise.
    const struct {
        // The first text has two elements side by side, so it is judged as element content and
        // needs no single root. The others close the surrounding element early, leave an element
        // open, carry an XML declaration where none may stand, or use an entity that is not
        // defined.
        const char *metadata;
        bool asMarkup;
    } cases[] = {
        {"\t<title>A &amp; B</title><album>X</album>", true},
        {"</metadata><id>forged</id><metadata>", false},
        {"<title>unclosed", false},
        {"<?xml version=\"1.0\"?><title>x</title>", false},
        {"&undefined;", false},
    };
    // Request 0 was the add, and each case below sends one request.
    size_t n = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.metadata);
        // The hash "h" differs from the "h&<" given to the add, and the update is queued all the
        // same.
        ASSERT_TRUE(yp2::update(r.m_key, "h", 0, 0, 0, 0, c.metadata, "").m_queued);
        drain();
        const std::string sent = body(n++);
        std::unique_ptr<xmlNode> update(xmlNode::parse(sent));
        ASSERT_TRUE(update);
        EXPECT_EQ("7", xmlGetString(update.get(), "/yp/cmd/id", "").toStdString());
        // The second case carries an id element of its own; as markup it would raise this count to
        // two.
        EXPECT_EQ(1u, xmlNode::findNodes(update.get(), "/yp/cmd/id").size());
        // Markup appears unchanged between the metadata tags. Escaped text does not match, as its
        // < or & has been replaced.
        const bool inserted = sent.find(std::string("<metadata>\n") + c.metadata + "</metadata>") != std::string::npos;
        EXPECT_EQ(c.asMarkup, inserted);
        if (!c.asMarkup) {
            EXPECT_EQ(c.metadata, xmlGetString(update.get(), "/yp/cmd/metadata", "").toStdString());
        }
    }
}

// Each row is one add, answered by the reply with the same index. A refusal, unreadable XML, a
// wrong root and a missing or unusable field end the same way: an error line and a failed entry.
TEST_F(yp2Test, RefusedOrMalformedAddRepliesFailTheAdd)
{
    const struct {
        std::string reply;
        std::string logged;
    } cases[] = {
        {"<yp><resp><status><statuscode>404</statuscode><statustext>Not found</statustext></status>"
         "<error><code>E42</code><message>no such station</message></error></resp></yp>",
         "[YP2] add error. key=1 code=404 text=Not found"},
        {"<yp><resp><status>", "[YP2] XML parser error"},
        {"", "[YP2] XML parser error"},
        {"<other><resp/></other>", "[YP2] Reply is not a yp document"},
        {"<yp><resp><id>1</id><updatefreq>60</updatefreq><station><name>n</name></station></resp></yp>",
         "[YP2] /yp/resp/station/genre missing"},
        {"<yp><resp><id>1</id><station><name>n</name><genre>g</genre></station></resp></yp>",
         "[YP2] /yp/resp/updatefreq missing"},
        {"<yp><resp><id></id><updatefreq>60</updatefreq><station><name>n</name><genre>g</genre></station></resp>"
         "</yp>",
         "[YP2] /yp/resp/id empty"},
        {listingReply("a&#10;b", "n"), "[YP2] /yp/resp/id holds control characters"},
        {listingReply(std::string(1100, 'i'), "n"), "[YP2] /yp/resp/id too long"},
    };
    std::vector<std::string> replies;
    for (const auto &c : cases) replies.push_back(c.reply);
    start(replies);

    uint32_t key = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logged);
        // Key 0 makes a new entry per row, because the failed one stays in place and holds back
        // another add under its key, as the end of the loop checks. The first row therefore has
        // key 1, which its log text names.
        const yp2::addResult r = addStream(0);
        ASSERT_TRUE(r.m_queued);
        key = r.m_key;
        drain();
        EXPECT_TRUE(m_log.waitFor(c.logged, 'E'));
        EXPECT_EQ(yp2::STATE_FAILED, stateOf(key));
        // The failed add is not sent again before `yptimeout` has passed.
        EXPECT_FALSE(addStream(key).m_queued);
    }
    // The first reply has an error element with code and message. Replies without one log both as
    // empty, hence the double space and the empty brackets in the next check.
    EXPECT_TRUE(m_log.waitFor("[YP2] Connection attempt failed. YP2 error code is E42 (no such station)", 'E'));
    EXPECT_TRUE(m_log.waitFor("[YP2] Connection attempt failed. YP2 error code is  ()", 'E'));
    // One request per row shows that the second add in each round sent nothing.
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), m_server->requestCount());
}

TEST_F(yp2Test, StationTextsAreTakenAndOverlongOnesCut)
{
    // Control bytes are kept out where the texts are written; the listing
    // itself takes them. 1023 bytes and then a two-byte character: the cut
    // does not split it.
    const std::string longName = std::string(1023, 'n') + "\xC3\xA9" + std::string(3000, 'n');
    // The character references in the first name decode to a tab, a carriage return and a line
    // feed. In an id such characters fail the add; in a station text they are kept.
    start({listingReply("1", "Morning&#9;Show&#13;&#10;X-Injected: 1"), listingReply("2", longName)});
    const uint32_t first = addStream(0).m_key;
    drain();
    yp2::streamInfo info;
    ASSERT_EQ(yp2::STATE_LISTED, yp2::getStreamInfo(first, info));
    EXPECT_EQ(utf8("Morning\tShow\r\nX-Injected: 1"), info.m_name);

    // Another stream number and path give a second listing next to the first.
    const uint32_t second = yp2::add(0, "hash123", 3, 128, urlInfo("127.0.0.1", "8000", "/other"), 32, "audio/mpeg",
                                     "", "enc 1.0")
                                .m_key;
    drain();
    ASSERT_EQ(yp2::STATE_LISTED, yp2::getStreamInfo(second, info));
    EXPECT_EQ(utf8(std::string(1023, 'n')), info.m_name);
    // Cutting the name leaves the other station texts as they were.
    EXPECT_EQ(utf8("Rock"), info.m_genre);
}

// The first reply is an HTTP 200 whose document carries status 500, so it is the document that
// refuses the add.
TEST_F(yp2Test, FailedAddIsSentAgainAfterYpTimeout)
{
    // One second keeps the wait below short; TearDown sets the option back to 60.
    gOptions.setOption("yptimeout", "1");
    start({"<yp><resp><status><statuscode>500</statuscode></status></resp></yp>", listingReply("9", "Back")});
    const uint32_t key = addStream(0).m_key;
    drain();
    ASSERT_EQ(yp2::STATE_FAILED, stateOf(key));
    EXPECT_FALSE(addStream(key).m_queued);
    // An update of a failed entry sends nothing.
    EXPECT_FALSE(yp2::update(key, "hash123", 0, 0, 0, 0, "", "").m_queued);
    // The polled condition is the add itself: calls made too early queue nothing, and the first
    // one past the waiting time queues the request that drain() then sends.
    EXPECT_TRUE(eventually([key] { return addStream(key).m_queued; }, 3000));
    drain();
    EXPECT_EQ(yp2::STATE_LISTED, stateOf(key));
}

// The three replies answer, in order, the first add, the remove that follows it and the second
// add, which is refused.
TEST_F(yp2Test, RemoveWhileAddIsPending)
{
    start({listingReply("77", "R"), kOkReply,
           "<yp><resp><status><statuscode>403</statuscode></status></resp></yp>"});

    // Accepted add: the remove follows with the id of the reply.
    const uint32_t key = addStream(0).m_key;
    // Nothing has been drained, so the add has no reply and there is no id yet to remove by. The
    // call marks the entry instead of sending a request.
    yp2::remove(key, "hash123");
    EXPECT_EQ(yp2::STATE_REMOVE_PENDING, stateOf(key));
    // A second remove in this state changes nothing and logs an error.
    yp2::remove(key, "hash123");
    EXPECT_TRUE(m_log.waitFor("[YP2] [YP2] pvt_remove Internal error. Bad state", 'E'));
    EXPECT_FALSE(yp2::update(key, "hash123", 0, 0, 0, 0, "", "").m_queued);
    // One drain covers both requests, because the remove is issued when the add reply arrives with
    // id 77.
    drain();
    ASSERT_EQ(2u, m_server->requestCount());
    EXPECT_NE(std::string::npos, body(1).find("<cmd op=\"remove\" seq=\"1\">\n<id>77</id>\n<authhash>hash123"));
    EXPECT_TRUE(m_log.waitFor("[YP2] Remove called while add was pending. Reissuing remove. key=1", 'W'));
    EXPECT_EQ(0, stateOf(key));

    // Refused add: the entry goes without a remove.
    const uint32_t second = addStream(0).m_key;
    // Key 1 is free again by now, but a new entry gets the next number.
    EXPECT_EQ(2u, second);
    yp2::remove(second, "hash123");
    drain();
    // Two requests for the first entry and one for the second: a refused add leaves nothing listed
    // that would need a remove.
    EXPECT_EQ(3u, m_server->requestCount());
    EXPECT_TRUE(m_log.waitFor("[YP2] Remove called while add was pending. Deleting serverMap entry key=2", 'W'));
    EXPECT_EQ(0, stateOf(second));
}

TEST_F(yp2Test, CallsThatCannotApply)
{
    start({kOkReply});

    // Without a hash the add is refused before anything is queued. The result is key 0 even though
    // key 5 was passed, and the log names the stream number 4.
    EXPECT_EQ(0u, yp2::add(5, "", 4, 0, urlInfo(), 0, "", "", "").m_key);
    EXPECT_TRUE(m_log.waitFor(
        "[YP2] No authhash found for stream config #4. Aborting registering stream with YP.", 'E'));

    gOptions.setOption("ypreportinterval", "77");
    const yp2::updateResult unknown = yp2::update(9, "h", 0, 0, 0, 0, "", "");
    // An unknown key has no interval of its own, so the update returns the ypreportinterval
    // option.
    EXPECT_EQ(77, unknown.m_interval);
    EXPECT_FALSE(unknown.m_queued);
    EXPECT_TRUE(m_log.waitFor("[YP2] Internal error. key=9 does not exist in server map.", 'E'));
    // TearDown does not restore this option, so the test does.
    gOptions.setOption("ypreportinterval", "300");

    yp2::remove(9, "h");
    EXPECT_EQ(0u, yp2::queueEntries());

    // Update before the add reply: nothing is sent.
    const uint32_t key = addStream(0).m_key;
    EXPECT_FALSE(yp2::update(key, "hash123", 0, 0, 0, 0, "", "").m_queued);
    EXPECT_EQ(1u, yp2::queueEntries());
    // Without an instance every call does nothing.
    m_client.reset();
    // The calls are static and work through the living client. Without one they return neutral
    // values: an empty queue, key 0, state 0 and false.
    EXPECT_EQ(0u, yp2::queueEntries());
    EXPECT_EQ(0u, addStream(0).m_key);
    EXPECT_EQ(0, stateOf(key));
    ypResult result;
    EXPECT_FALSE(yp2::getAuthHashActionResult("1", result, false));
}

TEST_F(yp2Test, DroppedRequestsSettleTheirEntries)
{
    // With a limit of 1 the first 500 already drops the add. Another attempt would get the second
    // reply, the listing, and succeed.
    gOptions.setOption("ypmaxretries", "1");
    const std::string serverError = "HTTP/1.1 500 Oops\r\nContent-Length:0\r\n\r\n";
    start({serverError, listingReply("5", "R"), serverError});
    m_client->setRetryWaitSeconds(0);

    const uint32_t failing = addStream(0).m_key;
    drain();
    EXPECT_TRUE(m_log.waitFor("failed. Retries exceeded.", 'E'));
    EXPECT_EQ(yp2::STATE_FAILED, stateOf(failing));

    // Key 0 again, since the failed entry would hold back an add under its own key until yptimeout
    // has passed.
    const uint32_t listed = addStream(0).m_key;
    drain();
    ASSERT_EQ(yp2::STATE_LISTED, stateOf(listed));
    // A dropped remove still erases the entry, while a dropped add keeps it as failed.
    yp2::remove(listed, "hash123");
    drain();
    EXPECT_EQ(0, stateOf(listed));

    // A dropped authhash request stays pending.
    yp2::runAuthHashAction("8", yp2::CMD_CHECK_AUTHHASH, "/checkauthhash", {{"authhash", "a"}});
    drain();
    ypResult result;
    ASSERT_TRUE(yp2::getAuthHashActionResult("8", result, false));
    // Status 0 marks a result that has no reply yet, so a caller that polls for a nonzero status
    // goes on waiting.
    EXPECT_EQ(0, result.m_status);
}

TEST_F(yp2Test, AuthHashRequestsKeepTheirReplies)
{
    const std::string reply = "<response><statusCode>200</statusCode><data><authhash>abc</authhash></data>"
                              "</response>";
    start({reply});

    ypResult result;
    // An action without fields files no result, and one without a number is ignored as well; the
    // queue stays empty after both.
    yp2::runAuthHashAction("41", yp2::CMD_CHECK_AUTHHASH, "/checkauthhash", {});
    EXPECT_FALSE(yp2::getAuthHashActionResult("41", result, false));
    yp2::runAuthHashAction("", yp2::CMD_CHECK_AUTHHASH, "/checkauthhash", {{"k", "1"}});
    EXPECT_EQ(0u, yp2::queueEntries());

    // The second action under one number replaces the pending result; the
    // first reply then fills it.
    yp2::runAuthHashAction("42", yp2::CMD_CHECK_AUTHHASH, "/checkauthhash",
                           {{"vexa", "1"}, {"k", "dev key"}, {"authhash", "a&b"}});
    yp2::runAuthHashAction("42", yp2::CMD_REMOVE_AUTHHASH, "/removeauthhash", {{"authhash", "a&b"}});
    // Passing false as the last argument reads the result and leaves it in place; true, used
    // further down, takes it out.
    ASSERT_TRUE(yp2::getAuthHashActionResult("42", result, false));
    EXPECT_EQ(yp2::CMD_REMOVE_AUTHHASH, result.m_requestType);
    EXPECT_EQ(0, result.m_status);
    EXPECT_TRUE(result.m_body.empty());

    // This stops at the first filled result and not at an empty queue, because the second request
    // may still be waiting when the first reply is filed.
    ASSERT_TRUE(driveUntil(*m_client, [] {
        ypResult r;
        return yp2::getAuthHashActionResult("42", r, false) && r.m_status != 0;
    }));
    ASSERT_TRUE(yp2::getAuthHashActionResult("42", result, true));
    EXPECT_EQ(200, result.m_status);
    // The reply is kept as the text that arrived, not as parsed fields.
    EXPECT_EQ(utf8(reply), result.m_body);
    EXPECT_FALSE(yp2::getAuthHashActionResult("42", result, false));
    drain();

    const std::string check = request(0);
    EXPECT_EQ("POST /checkauthhash HTTP/1.1", fakeDirectoryServer::requestLine(check));
    EXPECT_NE(std::string::npos, check.find("\r\nContent-Type:application/x-www-form-urlencoded\r\n"));
    // Fields go out sorted by name, not in the order given, with & as %26 and a space as %20
    // rather than a plus sign.
    EXPECT_EQ("authhash=a%26b&k=dev%20key&vexa=1", bodyOf(check));
    EXPECT_EQ("POST /removeauthhash HTTP/1.1", fakeDirectoryServer::requestLine(request(1)));

    // A number that does not read as one files under 0.
    yp2::runAuthHashAction("abc", yp2::CMD_CREATE_AUTHHASH, "/createauthhash", {{"k", "1"}});
    ASSERT_TRUE(yp2::getAuthHashActionResult("0", result, false));
    EXPECT_EQ(yp2::CMD_CREATE_AUTHHASH, result.m_requestType);
    drain();
}

TEST_F(yp2Test, AuthHashIsNeverLoggedWhole)
{
    const std::string secret = "SECRETHASH0123456789";
    // Debug output is on, so that the request and reply lines it adds are searched for the hash
    // too.
    gOptions.setOption("yp2debug", "1");
    // The last reply contains the hash as well, which covers the logging of received bodies and
    // not just of sent ones.
    start({listingReply("1", "R"), kOkReply, kOkReply,
           "<response><statusCode>200</statusCode><data><authhash>" + secret + "</authhash></data></response>"});

    const uint32_t key = addStream(0, secret).m_key;
    drain();
    ASSERT_EQ(yp2::STATE_LISTED, stateOf(key));
    ASSERT_TRUE(yp2::update(key, secret, 0, 0, 0, 0, "", "").m_queued);
    drain();
    yp2::remove(key, secret);
    drain();
    yp2::runAuthHashAction("3", yp2::CMD_CREATE_AUTHHASH, "/createauthhash", {{"authhash", secret}});
    drain();
    ASSERT_NE(std::string::npos, body(0).find(secret)); // it is sent, just not logged

    // These waits prove that the debug lines were written; without them the search below could
    // pass on a log that lacks them.
    EXPECT_TRUE(m_log.waitFor("[YP2] pvt_add add for key=1 [0]", 'D'));
    // The logged form keeps the first four characters and replaces the rest with dots.
    EXPECT_TRUE(m_log.waitFor("<authhash>SECR...</authhash>", 'D'));
    EXPECT_TRUE(m_log.waitFor("pvt_runAuthHashActionRequest key=3 cmd=3", 'D'));
    EXPECT_TRUE(m_log.waitFor("gotResponseRequest key=3 cmd=3", 'D'));
    for (const testSupport::logCapture::line &l : m_log.lines()) EXPECT_EQ(std::string::npos, l.text.find(secret)) << l.text;
}

} // namespace
