// The authhash management: who may open the register page, the page itself,
// the parsing of the form post, and whole create, update and remove flows
// through a real yp2 client talking to a fake directory on loopback, checked
// against the poll replies, the configuration file and the running values.

#include "admin/adminAuthhash.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include "admin/protocol_admincgi.h"
#include "config/config.h"
#include "support/logCapture.h"
#include "core/serverGlobals.h"
#include "core/streamData.h"
#include "directory/webClientFakeServer.h"
#include "directory/yp2.h"
#include "support/testSupport.h"

namespace {

typedef uniString::utf8 text;
using adminAuthhash::reply;

std::string str(const text &t) { return t.toStdString(); }

// Returns everything after the first blank line, skipping its four bytes. A message without a
// complete header gives an empty string, just as an empty body does, so a check that expects an
// empty body cannot tell the two apart.
std::string bodyOf(const std::string &message)
{
    const size_t end = message.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : message.substr(end + 4);
}

const char kEmptyOk[] = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
// The answer to a poll while the directory has not yet replied. The empty 200 above covers both a
// finished job and an id that nobody knows, so only this code tells the page to go on waiting.
const char kPending[] = "HTTP/1.1 666 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";

// Content-Length is counted from the body exactly as passed in, so a caller must write the body
// with any escaping the server is expected to apply.
std::string plainReply(int code, const std::string &body)
{
    return "HTTP/1.1 " + std::to_string(code) + "\r\nContent-Type:text/plain\r\nContent-Length:" +
           std::to_string(body.size()) + "\r\nConnection:close\r\n\r\n" + body;
}

// The status text and data go into the XML unescaped. Data can therefore carry whole elements such
// as <authhash>, while a plain text value must be escaped by the caller, as in "Station
// &lt;unknown&gt;".
std::string directoryAnswer(int code, const std::string &statusText, const std::string &data = "")
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><response><statusCode>" + std::to_string(code) +
           "</statusCode><statusText>" + statusText + "</statusText><data>" + data + "</data></response>";
}

// Runs a real request line through the server's own parser, so the query reaches the tested code
// as it would from a browser. The body is set separately because the request line does not carry
// it.
httpRequestInfo request(const std::string &query, const std::string &method = "GET", const std::string &body = "")
{
    httpRequestInfo r;
    parseRequestLine(method + " /admin.cgi?" + query + " HTTP/1.1", r);
    r.m_body = body;
    return r;
}

// A stream fed by a pretend source, gone again at the end of the test.
class testStream {
public:
    testStream(size_t id, const text &authHash, const text &name = "My Radio")
        : m_stream(streamData::createIcyStream(id, authHash,
                                               {{"icy-name", name}, {"icy-genre", "Rock"}, {"icy-url", "http://x/"}},
                                               "127.0.0.1", 4000, urlInfo("127.0.0.1", "8000", "/s"), "", 0, true))
    {
    }
    // Streams are looked up by id through static functions, so one left behind would still be
    // found under its id by whatever runs next. Creation may yield null, and then there is nothing
    // to end.
    ~testStream()
    {
        if (m_stream) streamData::streamSourceLost(m_stream);
    }

private:
    streamData *m_stream;
};

// Looks the stream up by id instead of asking a testStream, so it sees the hash in use after an
// update. Both flags are ignored: an empty result alone does not prove that the stream exists.
text authHashOf(size_t id)
{
    bool connected = false, listed = false;
    streamDetails details;
    streamData::getStreamInfo(id, connected, listed, details);
    return details.m_authHash;
}

// Plays both ends of a directory exchange. A test opens the page or posts a form, which queues a
// request; sets the answer with answerWith; lets deliver run the client until the queue is empty;
// then polls under the temporary id for the outcome. The answer must be set before deliver,
// because the fake server reads it when the request arrives.
class adminAuthhashTest : public ::testing::Test {
protected:
    // The order matters: loadConfig asks the fake server for its port, so the server must be up
    // before the configuration is loaded.
    void SetUp() override
    {
        m_server = std::make_unique<fakeDirectoryServer>([this](const std::string &, int) {
            std::lock_guard<std::mutex> g(m_replyMutex);
            return okReply(m_reply);
        });
        ASSERT_TRUE(m_server->ok());
        loadConfig("# station\nstreamid_2=2\n\nstreamauthhash_2=OLDHASH\nmaxuser=10\n");
        m_client = std::make_unique<yp2>();
    }
    // Ends the client while the server, the temporary directory and the log capture still exist.
    void TearDown() override { m_client.reset(); }

    void loadConfig(const std::string &content)
    {
        testSupport::writeFile(configFile(), content);
        // Forgets the earlier load first. Without this, a test that loads a file with no hash line
        // would still see OLDHASH from SetUp.
        gOptions.clearAll();
        gOptions.load(configFile());
        // Set after the load so that they win over the file, and only in memory, so that tests can
        // compare the file's text byte for byte.
        gOptions.setOption("logfile", m_dir.file("vn.log"));
        gOptions.setOption("ypaddr", "127.0.0.1");
        gOptions.setOption("ypport", std::to_string(m_server->port()));
        gUserAgent = "vn_dore2 test";
    }
    std::string configFile() const { return m_dir.file("vn.conf"); }

    // The body stays in force for each later request until it is replaced.
    void answerWith(const std::string &body)
    {
        std::lock_guard<std::mutex> g(m_replyMutex);
        m_reply = body;
    }
    // Sends every queued directory request and stores the answers.
    void deliver() { ASSERT_TRUE(driveUntil(*m_client, [] { return yp2::queueEntries() == 0; })); }
    // Needs at least one request to have arrived, since back() on an empty list is undefined; call
    // it after deliver.
    std::string lastDirectoryRequest() { return m_server->requests().back(); }

    // The stream id is passed twice, in the query and as the argument, and both must agree. The
    // last argument, true, stands for the server administrator; with false the call is refused.
    std::string poll(const std::string &tempId, int sid = 2)
    {
        const reply r =
            adminAuthhash::processingPoll(request("sid=" + std::to_string(sid) + "&mode=processing&tempid=" + tempId),
                                          sid, true);
        EXPECT_EQ(reply::SEND, r.m_action);
        return str(r.m_text);
    }
    // A form post gets no text back, only a closed connection. Its result has to be fetched with
    // poll under the same temporary id.
    void post(const std::string &mode, const std::string &tempId, const std::string &body)
    {
        const reply r = adminAuthhash::formPost(request("sid=2&mode=" + mode + "&tempid=" + tempId, "POST", body), 2,
                                                true);
        EXPECT_EQ(reply::CLOSE, r.m_action);
        EXPECT_TRUE(r.m_text.empty());
    }
    // The register page's first temporary id.
    static std::string pageTempId(const std::string &page)
    {
        std::smatch m;
        // The quote right after "tempid=" keeps the pattern from matching tempid2. A page without
        // an id, such as a redirect, gives an empty string.
        return std::regex_search(page, m, std::regex("tempid='([0-9]{8})'")) ? m[1].str() : "";
    }

    testSupport::logCapture m_log;
    testSupport::tempDir m_dir;
    // Declared before the server, whose handler uses the mutex and the reply: members are
    // destroyed in reverse order, so both outlive it.
    std::mutex m_replyMutex;
    std::string m_reply;
    std::unique_ptr<fakeDirectoryServer> m_server;
    std::unique_ptr<yp2> m_client;
};

TEST(adminAuthhashForm, BodyPiecesAreDecodedAndTheLastNameWins)
{
    struct row {
        const char *body;
        webClient::textMap fields;
    };
    // A piece is split at its first '=' and only then decoded, so "n%3Dx=v=w" gives the name "n=x"
    // and the value "v=w". Empty pieces are dropped, a name without '=' gets an empty value, '+'
    // stays a plus, and broken escapes such as "%zz" and "%4" are kept as written.
    const row rows[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"&&flag&&", {{"flag", ""}}},
        {"name=Rock%20%26%20Roll+FM", {{"name", "Rock & Roll+FM"}}},
        {"n%3Dx=v=w", {{"n=x", "v=w"}}},
        {"x=%zz%4", {{"x", "%zz%4"}}},
        {"", {}},
    };
    for (const row &r : rows) EXPECT_EQ(r.fields, adminAuthhash::parseFormBody(r.body)) << r.body;
}

TEST(adminAuthhashForm, TemporaryIdsAreEightDigits)
{
    // Leading zeros must be kept: an id of seven digits would not be found by the patterns that
    // read it from the page.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(str(adminAuthhash::newTempId()), std::regex("[0-9]{8}")));
}

TEST_F(adminAuthhashTest, RegisterPageOnlyForTheRightStreamState)
{
    testStream withHash(2, "OLDHASH");
    testStream withoutHash(3, "");
    const std::string home = str(protocol_admincgi::redirectResponse("/admin.cgi"));
    struct row {
        const char *query;
        int sid;
        bool page;
    };
    // Update and remove need a stream with a source and a hash; create needs a source and no hash
    // yet. Any other pairing here, including ids without a stream, is sent back to the admin home
    // page.
    const row rows[] = {
        {"register=update", 2, true},  {"register=remove", 2, true},  {"", 3, true},
        {"", 2, false},                {"register=update", 3, false}, {"register=remove", 3, false},
        {"register=update", 4, false}, {"", 4, false}, // no source
        {"register=update", 0, false}, {"", -1, false},
    };
    for (const row &r : rows) {
        const reply out = adminAuthhash::registerRequest(request(std::string("mode=register&") + r.query), r.sid, true);
        ASSERT_EQ(reply::SEND, out.m_action);
        if (r.page)
            EXPECT_EQ(0u, str(out.m_text).find("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:"))
                << r.query << " sid " << r.sid;
        else
            EXPECT_EQ(home, str(out.m_text)) << r.query << " sid " << r.sid;
    }
    // A stream's own administrator may not touch the directory credential.
    EXPECT_EQ(reply::REFUSE, adminAuthhash::registerRequest(request("mode=register"), 3, false).m_action);
    EXPECT_EQ(reply::REFUSE, adminAuthhash::formPost(request("mode=createauthhash&tempid=1", "POST", "a=b"), 3, false)
                                 .m_action);
    EXPECT_EQ(reply::REFUSE, adminAuthhash::processingPoll(request("mode=processing&tempid=1"), 3, false).m_action);
    // The count also shows that the refused create post above queued nothing.
    EXPECT_EQ(2u, yp2::queueEntries()); // only the update and remove pages queued a request
}

TEST(adminAuthhashPage, CreatePageShowsTheStationEscaped)
{
    streamDetails d;
    d.m_name = "Rock \"&\" <Roll>";
    d.m_genre = "Pop'n";
    d.m_url = "http://x/?a=1&b=\"2\"";
    const std::string page = str(adminAuthhash::registerPage(5, adminAuthhash::kCreate, d, "12345678", "87654321",
                                                             "127.0.0.1';alert(1);'", 8080));
    const std::string body = bodyOf(page);
    // The length must count the body after escaping, which is longer than the station details put
    // in.
    EXPECT_NE(std::string::npos, page.find("Content-Length:" + std::to_string(body.size()) + "\r\n\r\n<html>"));
    EXPECT_NE(std::string::npos, body.find("<title>Corvane Authhash Management</title>"));
    EXPECT_NE(std::string::npos, body.find("&nbsp;Corvane Authhash Management"));
    EXPECT_NE(std::string::npos, body.find("Logout&nbsp;"));
    EXPECT_NE(std::string::npos, body.find("value=\"Rock &quot;&amp;&quot; &lt;Roll&gt;\""));
    EXPECT_NE(std::string::npos, body.find("value=\"Pop&apos;n\""));
    EXPECT_NE(std::string::npos, body.find("value=\"http://x/?a=1&amp;b=&quot;2&quot;\""));
    EXPECT_NE(std::string::npos, body.find("id=\"langid\" value=\"EN\""));
    EXPECT_NE(std::string::npos, body.find("value=\"Create Authhash\""));
    EXPECT_NE(std::string::npos, body.find("var sid=5,kind=0,tempid='12345678',tempid2='87654321'"));
    // The directory address cannot end the script string it is put into.
    EXPECT_NE(std::string::npos, body.find("yp='http://127.0.0.1\\x27\\x3balert\\x281\\x29\\x3b\\x27:8080/'"));
    EXPECT_EQ(std::string::npos, body.find("Update Authhash"));

    // The remove page keeps the details table but shows neither the input fields nor the station's
    // data.
    const std::string remove = bodyOf(str(adminAuthhash::registerPage(5, adminAuthhash::kRemove, d, "1", "2", "h", 80)));
    EXPECT_NE(std::string::npos, remove.find("<table id=\"details\""));
    EXPECT_EQ(std::string::npos, remove.find("name=\"stationname\""));
    EXPECT_EQ(std::string::npos, remove.find("Rock"));
}

TEST_F(adminAuthhashTest, CreateWritesTheFileAndTheRunningValue)
{
    // Replaces the SetUp file with one that has no hash line and no final newline, so the save
    // must add a line break before appending or it would run into "maxuser=10".
    loadConfig("# station\nstreamid_2=2\nmaxuser=10");
    testStream stream(2, "");
    const std::string page = str(adminAuthhash::registerRequest(request("mode=register"), 2, true).m_text);
    const std::string tempId = pageTempId(page);
    ASSERT_FALSE(tempId.empty());
    EXPECT_EQ(0u, yp2::queueEntries()); // the create page queues nothing
    // Nothing has been posted under this id yet, so it counts as unknown and is not pending.
    EXPECT_EQ(kEmptyOk, poll(tempId));

    // The form repeats stationname and tries to set k and vexa itself. In the request sent on, the
    // last stationname wins, the server's own k and vexa replace the posted ones, and the fields
    // are sorted by name.
    post("createauthhash", tempId, "stationname=My%20Radio&genre=Rock&vexa=0&k=forged&stationname=Final");
    EXPECT_EQ(kPending, poll(tempId));
    // Asked twice to show that polling does not use up a job that is still waiting.
    EXPECT_EQ(kPending, poll(tempId));
    answerWith(directoryAnswer(200, "OK", "<authhash>NEWHASH</authhash>"));
    deliver();
    const std::string sent = lastDirectoryRequest();
    EXPECT_EQ("POST /createauthhash HTTP/1.1", fakeDirectoryServer::requestLine(sent));
    EXPECT_EQ("genre=Rock&k=Qm7tRw2ZpLx9Kd4B&stationname=Final&vexa=1", bodyOf(sent));

    EXPECT_EQ(kEmptyOk, poll(tempId));
    EXPECT_EQ("# station\nstreamid_2=2\nmaxuser=10\nstreamauthhash_2=NEWHASH", testSupport::readFile(configFile()));
    EXPECT_EQ("# station\nstreamid_2=2\nmaxuser=10", testSupport::readFile(configFile() + ".backup"));
    // The hash is held in two places while running, the options and the live stream, and both must
    // change without a reload.
    EXPECT_EQ(text("NEWHASH"), gOptions.streamAuthHash(2));
    EXPECT_EQ(text("NEWHASH"), authHashOf(2));
    // Done with: the next poll knows the id no more.
    EXPECT_EQ(kEmptyOk, poll(tempId));
    // Waiting for this line first makes sure the log has content; the loop below would otherwise
    // pass on an empty list. The hash is a credential and may appear in no log line.
    EXPECT_TRUE(m_log.waitFor("[ADMINCGI] Updating configuration file(s)", 'I'));
    for (const auto &line : m_log.lines()) EXPECT_EQ(std::string::npos, line.text.find("NEWHASH")) << line.text;
}

TEST_F(adminAuthhashTest, CreateThatCannotSaveShowsTheHashAndStillUsesIt)
{
    testStream stream(2, "");
    ::unlink(configFile().c_str()); // nothing to back up: the edit fails
    // Posted as "00000042" and polled as "42": ids are compared by number, not by text.
    post("createauthhash", "00000042", "stationname=x");
    // The directory's A&amp;B is decoded to A&B for the running values, then escaped again in the
    // message, which the page shows as HTML.
    answerWith(directoryAnswer(200, "OK", "<authhash>A&amp;B</authhash>"));
    deliver();
    EXPECT_EQ(plainReply(667, "Error saving configuration file. Check you have write access.<br><br>Generated "
                              "authhash is: A&amp;B"),
              poll("42"));
    EXPECT_EQ(text("A&B"), gOptions.streamAuthHash(2));
    EXPECT_EQ(text("A&B"), authHashOf(2));
}

TEST_F(adminAuthhashTest, CreateRefusesAHashThatWouldBreakTheFile)
{
    const std::string before = testSupport::readFile(configFile());
    post("createauthhash", "77", "stationname=x");
    // The &#10; decodes to a newline, so writing this hash would add a second line that sets
    // adminpassword. It is turned down before the file or the running value changes, unlike a
    // failed save, where the new hash is still used.
    answerWith(directoryAnswer(200, "OK", "<authhash>X&#10;adminpassword=owned</authhash>"));
    deliver();
    const std::string answer = poll("77");
    EXPECT_EQ(0u, answer.find("HTTP/1.1 667\r\n"));
    EXPECT_EQ(before, testSupport::readFile(configFile()));
    EXPECT_EQ(text("OLDHASH"), gOptions.streamAuthHash(2));
}

TEST_F(adminAuthhashTest, RemoveDropsTheLineAndTheRunningValue)
{
    testStream stream(2, "OLDHASH");
    const std::string page = str(adminAuthhash::registerRequest(request("mode=register&register=remove"), 2, true).m_text);
    const std::string tempId = pageTempId(page);
    // Pending without any post, because opening the remove page has already queued the request.
    EXPECT_EQ(kPending, poll(tempId));
    answerWith(directoryAnswer(200, "OK"));
    deliver();
    const std::string sent = lastDirectoryRequest();
    EXPECT_EQ("POST /removeauthhash HTTP/1.1", fakeDirectoryServer::requestLine(sent));
    EXPECT_EQ("authhash=OLDHASH&k=Qm7tRw2ZpLx9Kd4B&vexa=1", bodyOf(sent));

    EXPECT_EQ(kEmptyOk, poll(tempId));
    // Just the hash line goes; the blank line above it and the rest of the file stay as they were.
    EXPECT_EQ("# station\nstreamid_2=2\n\nmaxuser=10\n", testSupport::readFile(configFile()));
    EXPECT_TRUE(testSupport::fileExists(configFile() + ".backup"));
    EXPECT_EQ(text(""), gOptions.streamAuthHash(2));
    EXPECT_EQ(text(""), authHashOf(2));
}

TEST_F(adminAuthhashTest, UpdateChecksThenPostsUnderTheSecondId)
{
    testStream stream(2, "OLDHASH");
    const std::string page = str(adminAuthhash::registerRequest(request("mode=register&register=update"), 2, true).m_text);
    std::smatch ids;
    // An update page carries two ids: the first for the check that opening the page queued, the
    // second for the form post that follows.
    ASSERT_TRUE(std::regex_search(page, ids, std::regex("tempid='([0-9]{8})',tempid2='([0-9]{8})'")));
    const std::string first = ids[1].str(), second = ids[2].str();

    answerWith(directoryAnswer(200, "OK",
                               "<stationname>A &lt;b&gt; &amp; \"c\"</stationname><description>d&lt;/textarea&gt;"
                               "</description><genre>Jazz</genre><countryiso>US</countryiso><stateiso>NY</stateiso>"
                               "<langid>EN</langid><private>1</private>"));
    deliver();
    EXPECT_EQ("POST /checkauthhash HTTP/1.1", fakeDirectoryServer::requestLine(lastDirectoryRequest()));
    // Code 668 brings the form rows filled with the directory's data. Values are decoded from the
    // XML and escaped again for HTML, so a description containing "</textarea>" cannot close its
    // field. The rows are handed out once; the next poll gets the empty reply.
    const std::string rows = poll(first);
    ASSERT_EQ(0u, rows.find("HTTP/1.1 668\r\nContent-Type:text/plain\r\nContent-Length:" +
                            std::to_string(bodyOf(rows).size()) + "\r\nConnection:close\r\n\r\n"));
    EXPECT_NE(std::string::npos, rows.find("value=\"A &lt;b&gt; &amp; &quot;c&quot;\""));
    EXPECT_NE(std::string::npos, rows.find(">d&lt;/textarea&gt;</textarea>"));
    EXPECT_NE(std::string::npos, rows.find("id=\"genre\" value=\"Jazz\""));
    EXPECT_NE(std::string::npos, rows.find("id=\"stateiso\" value=\"NY\""));
    EXPECT_NE(std::string::npos, rows.find("value=\"1\" checked>"));
    EXPECT_NE(std::string::npos, rows.find("value=\"Update Authhash\""));
    EXPECT_EQ(kEmptyOk, poll(first));

    // The update is refused: the page sees the error under the second id.
    post("updateauthhash", second, "stationname=New");
    answerWith(directoryAnswer(462, "Station &lt;unknown&gt;"));
    deliver();
    // The form sent only stationname; the current hash is added by the server.
    EXPECT_EQ("authhash=OLDHASH&k=Qm7tRw2ZpLx9Kd4B&stationname=New&vexa=1", bodyOf(lastDirectoryRequest()));
    // The refusal goes out as plain text with the directory's own code, so the decoded angle
    // brackets are not escaped again.
    EXPECT_EQ(plainReply(462, "Station <unknown>"), poll(second));
    EXPECT_EQ(plainReply(462, "Station <unknown>"), poll(second)); // a refusal stays

    // Accepted: nothing changes in the file.
    const std::string before = testSupport::readFile(configFile());
    // Posting again under the same id replaces the refusal kept there, so the page can retry
    // without being reloaded.
    post("updateauthhash", second, "stationname=New");
    answerWith(directoryAnswer(200, "OK", "<authhash>OLDHASH</authhash>"));
    deliver();
    EXPECT_EQ(kEmptyOk, poll(second));
    EXPECT_EQ(before, testSupport::readFile(configFile()));
}

TEST_F(adminAuthhashTest, OddDirectoryAnswers)
{
    post("createauthhash", "5", "stationname=x");
    // An answer without a status code is reported as code 0 with its text.
    answerWith("<response><statusText>no code</statusText></response>");
    deliver();
    EXPECT_EQ(plainReply(0, "no code"), poll("5"));

    post("createauthhash", "6", "stationname=x");
    // The closing tag is missing, so the answer is not well-formed XML and the poll throws instead
    // of replying.
    answerWith("<response><statusCode>200</statusCode>");
    deliver();
    const httpRequestInfo r = request("sid=2&mode=processing&tempid=6");
    EXPECT_THROW(adminAuthhash::processingPoll(r, 2, true), std::runtime_error);
    EXPECT_THROW(adminAuthhash::processingPoll(r, 2, true), std::runtime_error); // the result stays
    EXPECT_EQ(kEmptyOk, poll(""));
    // Empty and unknown ids still get the empty reply while the broken result for id 6 is kept.
    EXPECT_EQ(kEmptyOk, poll("99999999"));
}

} // namespace
