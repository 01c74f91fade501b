// Logging in to the administration interface: the `pass` parameter, HTTP
// Basic, stream and global passwords, the referer rule, and what the
// dispatch does with the mode once the request is let in.

#include <gtest/gtest.h>

#include <string>

#include "adminTestDriver.h"
#include "config/config.h"
#include "support/testSupport.h"

namespace {

using adminTest::basic;
using adminTest::headerList;
using adminTest::run;

const std::string kSummary = "Administrator Summary";
const std::string kStatus = "Listeners and Status";

// Stream 2 has passwords of its own, stream 3 none.
class adminLoginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new testSupport::tempDir();
        const std::string cfg = s_dir->file("vn.conf");
        testSupport::writeFile(cfg, "password=SrcPw\n"
                                    "adminpassword=AdminPw\n"
                                    "streamid_1=1\n"
                                    "streamid_2=2\n"
                                    "streampassword_2=TwoSrc\n"
                                    "streamadminpassword_2=TwoAdmin\n"
                                    "streamid_3=3\n"
                                    "logfile=" + s_dir->file("vn.log") + "\n");
        gOptions.load(cfg);
        gOptions.setupPasswords(gOptions.getStreamConfigs());
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static bool admitted(const std::string &answer) { return answer.rfind("HTTP/1.1 200 OK", 0) == 0; }

    static testSupport::tempDir *s_dir;
};
testSupport::tempDir *adminLoginTest::s_dir = nullptr;

TEST_F(adminLoginTest, RefusalIsTheExactUnauthorizedReply)
{
    EXPECT_EQ(run(""), adminTest::kUnauthorized);
    EXPECT_EQ(run("sid=1&pass=nope"), adminTest::kUnauthorized);
    EXPECT_EQ(run("sid=1", {{"authorization", "Basic " + basic("admin", "nope")}}), adminTest::kUnauthorized);
}

TEST_F(adminLoginTest, PassParameterTable)
{
    struct row {
        const char *query;
        bool admitted;
    };
    const std::string globalSourceCredential = basic("admin", "SrcPw");
    const std::string globalAdminCredential = basic("admin", "AdminPw");
    const std::string sourceQuery = "sid=2&pass=" + globalSourceCredential;
    const std::string adminQuery = "sid=2&pass=" + globalAdminCredential;
    const row rows[] = {
        {"pass=SrcPw&mode=kicksrc", true}, // global source password, sid absent tests stream 1
        {"pass=AdminPw", true},            // global admin password
        {"sid=1&pass=SrcPw", true},
        {"sid=2&pass=TwoSrc", true},       // stream 2's own passwords
        {"sid=2&pass=TwoAdmin", true},
        {"sid=2&pass=SrcPw", false},       // stream 2 has its own: the global plain text is not it
        {"sid=1&pass=TwoSrc", false},      // another stream's password
        {"sid=3&pass=AdminPw", true},      // stream without its own falls back to the global
        {"sid=1&pass=srcpw", false},       // case matters
        {"sid=1&pass=SrcPw2", false},      // a longer text is no match
        {"sid=1&pass=SrcP", false},        // nor a prefix
        {sourceQuery.c_str(), true},       // the Base64 credential texts of id 0 count too
        {adminQuery.c_str(), true},
    };
    for (const row &r : rows) EXPECT_EQ(run(r.query) != adminTest::kUnauthorized, r.admitted) << r.query;
}

TEST_F(adminLoginTest, BasicAuthorizationTable)
{
    struct row {
        std::string query;
        headerList headers;
        bool admitted;
    };
    const std::string global = "Basic " + basic("admin", "AdminPw");
    const row rows[] = {
        {"", {{"authorization", global}}, true},                       // no-stream request: global admin
        {"sid=1", {{"authorization", global}}, true},                  // stream 1 has no admin password of its own
        {"sid=3", {{"authorization", global}}, true},
        {"sid=2", {{"authorization", global}}, false},                 // stream 2 has its own
        {"sid=2", {{"authorization", "Basic " + basic("admin", "TwoAdmin")}}, true},
        {"sid=2", {{"authorization", "Basic " + basic("admin", "TwoSrc")}}, false}, // source password: not admin
        {"sid=2&mode=viewxml", {{"authorization", global}, {"referer", "http://h:8000/admin.cgi"}}, true},
        {"sid=2&mode=viewxml", {{"authorization", global}, {"referer", "http://h/admin.cgi?sid=0"}}, true},
        {"sid=2&mode=viewxml", {{"authorization", global}, {"referer", "http://h/admin.cgi?sid=2"}}, false},
        {"sid=2", {{"authorization", global}, {"referer", "http://h/admin.cgi"}}, false}, // mode not viewxml
        // The authhash poll from the stream's own register page.
        {"sid=2&mode=processing&tempid=1",
         {{"authorization", global}, {"referer", "http://h/admin.cgi?sid=2&mode=register"}}, true},
        {"sid=2&mode=processing&tempid=1",
         {{"authorization", global}, {"referer", "http://h/admin.cgi?sid=3&mode=register"}}, false},
        {"", {{"authorization", basic("admin", "AdminPw")}}, false},   // one token only
        {"", {{"authorization", "Whatever " + basic("admin", "AdminPw")}}, true}, // scheme word not tested
        {"pass=wrong", {{"authorization", global}}, false},             // header read only without pass
        {"sid=1", {{"authorization", "Basic " + basic("Admin", "AdminPw")}}, false}, // user name is fixed
    };
    for (const row &r : rows) EXPECT_EQ(admitted(run(r.query, r.headers)), r.admitted) << r.query;
}

// A credential built from an empty password must never let anybody in:
// "YWRtaW46" is the Base64 text of "admin:".
TEST_F(adminLoginTest, EmptyPasswordCredentialNeverMatches)
{
    gOptions.setOption("password", "");
    gOptions.setupPasswords(gOptions.getStreamConfigs());
    EXPECT_EQ(run("pass=YWRtaW46"), adminTest::kUnauthorized);
    EXPECT_EQ(run("sid=1&pass=YWRtaW46"), adminTest::kUnauthorized);
    // An empty pass is no login either: it selects Basic, and none is sent.
    EXPECT_EQ(run("pass="), adminTest::kUnauthorized);
    EXPECT_TRUE(admitted(run("pass=AdminPw")));

    // With no password at all every admin credential is the empty one.
    gOptions.setOption("adminpassword", "");
    gOptions.setupPasswords(gOptions.getStreamConfigs());
    for (const char *query : {"", "sid=1", "sid=3"}) {
        EXPECT_EQ(run(query, {{"authorization", "Basic YWRtaW46"}}), adminTest::kUnauthorized) << query;
        EXPECT_EQ(run(std::string(query) + "&pass=YWRtaW46"), adminTest::kUnauthorized) << query;
    }

    gOptions.setOption("password", "SrcPw");
    gOptions.setOption("adminpassword", "AdminPw");
    gOptions.setupPasswords(gOptions.getStreamConfigs());
    EXPECT_TRUE(admitted(run("sid=1&pass=SrcPw")));
}

// The stream configurations show every stream's authhash and relay address:
// only the server's own admin password opens them, whatever the stream.
TEST_F(adminLoginTest, StreamConfigurationsNeedTheGlobalAdminLogin)
{
    struct row {
        std::string query;
        headerList headers;
        bool admitted;
    };
    const std::string global = "Basic " + basic("admin", "AdminPw");
    const row rows[] = {
        {"sid=1&pass=AdminPw", {}, true},
        {"sid=2&pass=" + basic("admin", "AdminPw"), {}, true},
        {"sid=1&pass=" + basic("admin", "AdminPw"), {}, true},
        {"sid=1", {{"authorization", global}}, true},
        {"sid=2", {{"authorization", global}, {"referer", "http://h/admin.cgi"}}, true},
        {"sid=1&pass=SrcPw", {}, false},   // an encoder's password
        {"sid=2&pass=TwoAdmin", {}, false}, // one stream's administrator
        {"sid=2&pass=TwoSrc", {}, false},
        {"sid=2", {{"authorization", "Basic " + basic("admin", "TwoAdmin")}}, false},
    };
    for (const row &r : rows) {
        const std::string answer = run(r.query + "&mode=viewxml&page=6", r.headers);
        EXPECT_EQ(admitted(answer), r.admitted) << r.query;
        if (!r.admitted) EXPECT_EQ(answer, adminTest::kUnauthorized) << r.query;
        else EXPECT_NE(answer.find("<STREAMCONFIGS>"), std::string::npos) << r.query;
    }
    // The other views stay open to the stream's administrator.
    EXPECT_NE(run("sid=2&pass=TwoAdmin&mode=viewxml&page=1").find("<CURRENTLISTENERS>"), std::string::npos);
}

TEST_F(adminLoginTest, FailedLoginsAddNoCredentialEntries)
{
    size_t sourceEntries, adminEntries;
    {
        stackLock guard(gCredentialsLock);
        sourceEntries = gPasswordCredentials.size();
        adminEntries = gAdminPasswordCredentials.size();
    }
    for (int sid = 10; sid < 40; ++sid)
        run("sid=" + std::to_string(sid), {{"authorization", "Basic " + basic("admin", "x")}});
    stackLock guard(gCredentialsLock);
    EXPECT_EQ(gPasswordCredentials.size(), sourceEntries);
    EXPECT_EQ(gAdminPasswordCredentials.size(), adminEntries);
}

TEST_F(adminLoginTest, DefaultPagesBySid)
{
    const std::string none = run("pass=AdminPw");
    EXPECT_NE(none.find(kSummary), std::string::npos) << none;
    const std::string zero = run("sid=0&pass=AdminPw");
    EXPECT_NE(zero.find(kSummary), std::string::npos);
    const std::string one = run("sid=1&pass=AdminPw");
    EXPECT_NE(one.find(kStatus), std::string::npos) << one;
    EXPECT_EQ(run("sid=-1&pass=AdminPw"), adminTest::redirect("/index.html"));
    EXPECT_EQ(run("sid=abc&pass=AdminPw").find(kSummary) != std::string::npos, true);
}

TEST_F(adminLoginTest, DispatchEdgeCases)
{
    const std::string invalid = "HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n"
                                "<html><head><title>Corvane Server</title></head><body><h3>Invalid resource</h3>\n"
                                "</body></html>";
    // Missing list parameters give the invalid-resource page whatever sid is.
    EXPECT_EQ(run("sid=0&pass=AdminPw&mode=banip&ip1=1&ip2=2&ip3=3&banmsk=255"), invalid);
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=unbandst&bandst=1.2.3.4"), invalid);
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=unripdst"), invalid);
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=ripip&ip1=1&ip2=2&ip3=3"), invalid);
    // With everything present, a no-stream request goes home.
    EXPECT_EQ(run("sid=0&pass=AdminPw&mode=banip&ip1=1&ip2=2&ip3=3&ip4=4&banmsk=255"),
              adminTest::redirect("/index.html"));
    EXPECT_EQ(run("pass=AdminPw&mode=kicksrc"), adminTest::redirect("/index.html"));
    EXPECT_EQ(run("sid=-2&pass=AdminPw&mode=viewban"), adminTest::redirect("/index.html"));

    // Empty values and unknown spellings fall through to the default page.
    EXPECT_NE(run("sid=1&pass=AdminPw&mode=kickdst").find(kStatus), std::string::npos);
    EXPECT_NE(run("sid=1&pass=AdminPw&mode=bandst&bandst=").find(kStatus), std::string::npos);
    EXPECT_NE(run("sid=1&pass=AdminPw&mode=VIEWXML").find(kStatus), std::string::npos);
    EXPECT_NE(run("sid=1&pass=AdminPw&mode=createauthhash").find(kStatus), std::string::npos);

    // The XML views.
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=viewxml&page=2"),
              "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nConnection:close\r\n\r\n");
    EXPECT_NE(run("sid=1&pass=AdminPw&mode=viewxml").find("<CORVANESERVER>"), std::string::npos);

    // The authhash pages: a register request this stream cannot use goes
    // back to the summary; a post without its form gets no answer.
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=register"), adminTest::redirect("/admin.cgi"));
    EXPECT_EQ(run("sid=1&pass=AdminPw&mode=createauthhash", {}, "POST"), "");
}

} // namespace
