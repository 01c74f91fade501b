// Who may use which admin mode on which stream, walked cell by cell on the
// running server: every mode of the interface, with every credential form,
// on the no-stream request (sid 0) and streams 1 to 3. The table below is
// the one in the README's Administration section.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "adminTestDriver.h"
#include "support/testSupport.h"

namespace {

// Stream 1 has nothing of its own; stream 2 its own source and admin
// passwords and its own ban and reserved lists; stream 3 its own source
// password and lists.
// Streams 2 and 3 keep ban and reserved lists of their own (files in the
// server's folder, where it runs).
const char kStreamsConfig[] = "streamid_1=1\n"
                              "streamid_2=2\n"
                              "streampassword_2=TwoSrc\n"
                              "streamadminpassword_2=TwoAdmin\n"
                              "streambanfile_2=two.ban\n"
                              "streamripfile_2=two.rip\n"
                              "streamid_3=3\n"
                              "streampassword_3=ThreeSrc\n"
                              "streambanfile_3=three.ban\n"
                              "streamripfile_3=three.rip\n";

// A Base64 text as a query value.
std::string queryValue(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        if (c == '=') out += "%3D";
        else if (c == '+') out += "%2B";
        else if (c == '/') out += "%2F";
        else out += c;
    }
    return out;
}

struct credential {
    const char *name;
    std::string pass;    // the `pass` parameter, or empty
    std::string headers; // header lines, each ending in CRLF
};

std::string basicLogin(const std::string &password)
{
    return "Authorization: Basic " + adminTest::basic("admin", password) + "\r\n";
}

// The mode groups of the table. Each request of a group is sent on the sids
// it names; its answer is the mode's own (a page, a redirect, or a closed
// connection for the modes that send nothing) or the 401 reply.
enum group { STREAM, STREAM_XML, SERVER, SERVER_FROM_SUMMARY, kGroups };

struct request {
    group m_group;
    std::string m_query; // without sid and pass
    const char *m_sids;
    bool m_post = false;
    bool m_replies = true;
};

// Per credential and group the answer for sid 0, 1, 2 and 3: 'y' the
// mode's own answer, '-' the 401 reply. In the README's columns stream 1 has
// no passwords of its own, stream 3 a source password, stream 2 both; sid 0
// is checked against stream 1.
struct rightsRow {
    credential m_credential;
    const char *m_cells[kGroups];
};

std::vector<rightsRow> rightsTable()
{
    const std::string fromSummary = "Referer: http://127.0.0.1/admin.cgi\r\n";
    return {
        //                                                                         stream  XML of   server-  register,
        //                                                                         modes   a stream wide     configs
        {{"no login", "", ""},                                                    {"----", "----", "----", "----"}},
        {{"pass= global admin", "AdminPw", ""},                                   {"yy-y", "yy-y", "yy-y", "yy-y"}},
        {{"pass= global source", "SrcPw", ""},                                    {"yy--", "yy--", "----", "----"}},
        {{"pass= stream 2 admin", "TwoAdmin", ""},                                {"--y-", "--y-", "----", "----"}},
        {{"pass= stream 2 source", "TwoSrc", ""},                                 {"--y-", "--y-", "----", "----"}},
        {{"pass= stream 3 source", "ThreeSrc", ""},                               {"---y", "---y", "----", "----"}},
        {{"pass= Base64 admin:global admin", queryValue(adminTest::basic("admin", "AdminPw")), ""},
                                                                                  {"yyyy", "yyyy", "yyyy", "yyyy"}},
        {{"pass= Base64 admin:global source", queryValue(adminTest::basic("admin", "SrcPw")), ""},
                                                                                  {"yyyy", "yyyy", "----", "----"}},
        {{"pass= Base64 admin:stream 2 admin", queryValue(adminTest::basic("admin", "TwoAdmin")), ""},
                                                                                  {"----", "----", "----", "----"}},
        {{"Basic global admin", "", basicLogin("AdminPw")},                       {"yy-y", "yy-y", "yy-y", "yy-y"}},
        {{"Basic global admin from the summary", "", basicLogin("AdminPw") + fromSummary},
                                                                                  {"yy-y", "yyyy", "yy-y", "yyyy"}},
        {{"Basic global source", "", basicLogin("SrcPw")},                        {"----", "----", "----", "----"}},
        {{"Basic stream 2 admin", "", basicLogin("TwoAdmin")},                    {"--y-", "--y-", "----", "----"}},
        {{"Basic stream 2 source", "", basicLogin("TwoSrc")},                     {"----", "----", "----", "----"}},
        {{"Basic stream 3 source", "", basicLogin("ThreeSrc")},                   {"----", "----", "----", "----"}},
    };
}

std::vector<request> modeRequests()
{
    std::vector<request> requests = {
        {STREAM, "", "123"}, // the status page
        {STREAM, "mode=updinfo&song=Rights", "0123"},
        {STREAM, "mode=kicksrc", "0123"},
        {STREAM, "mode=kickdst&kickdst=0x1", "0123"},
        {STREAM, "mode=resetxml", "0123"},
        {STREAM, "mode=art", "0123"},
        {STREAM, "mode=art&art=playing", "0123"},
        {STREAM, "mode=startrelay", "0123"},
        {SERVER, "", "0"}, // the summary of all streams
        {SERVER, "mode=reload", "0123"},
        {SERVER, "mode=rotate&files=all", "0123"},
        {SERVER, "mode=viewlog", "0123"},
        {SERVER, "mode=viewlog&viewlog=tail", "0123"},
        {SERVER, "mode=processing&tempid=12345678", "0123"},
        {SERVER, "mode=createauthhash&tempid=12345679", "0123", true, false},
        {SERVER, "mode=updateauthhash&tempid=12345680", "0123", true, false},
        {SERVER_FROM_SUMMARY, "mode=register", "0123"},
        {SERVER_FROM_SUMMARY, "mode=viewxml&page=6", "0123"},
    };
    for (const char *page : {"", "&page=1", "&page=2", "&page=3", "&page=4", "&page=5", "&page=7"})
        requests.push_back({STREAM_XML, std::string("mode=viewxml") + page, "0123"});
    // The lists of streams 2 and 3 are their own; stream 1 uses the lists
    // the whole server shares.
    for (const char *list : {"mode=viewban", "mode=bandst&bandst=127.0.0.99&banmsk=255",
                             "mode=banip&ip1=127&ip2=0&ip3=0&ip4=98&banmsk=255",
                             "mode=unbandst&bandst=127.0.0.99&banmsk=255", "mode=viewrip",
                             "mode=ripdst&ripdst=127.0.0.97", "mode=ripip&ip1=127&ip2=0&ip3=0&ip4=96",
                             "mode=unripdst&ripdst=127.0.0.97"}) {
        requests.push_back({STREAM, list, "23"});
        requests.push_back({SERVER, list, "01"});
    }
    return requests;
}

TEST(adminRightsEndToEnd, EveryModeCredentialAndStream)
{
    testSupport::loopbackServer::options o;
    o.password = "SrcPw";
    o.extra = kStreamsConfig;
    testSupport::loopbackServer server(o);
    ASSERT_SERVER_UP(server);

    const std::string refused = "HTTP/1.0 401 Unauthorized\r\n";
    std::string wrong;
    size_t cells = 0;
    for (const rightsRow &row : rightsTable()) {
        const credential &who = row.m_credential;
        for (const request &r : modeRequests()) {
            for (const char *sid = r.m_sids; *sid; ++sid) {
                std::string query = "sid=" + std::string(1, *sid);
                if (!who.pass.empty()) query += "&pass=" + who.pass;
                if (!r.m_query.empty()) query += "&" + r.m_query;
                const std::string body = r.m_post ? "stationname=Rights\r\n" : "";
                // The head says it all; a tailed log view would never end.
                const std::string head = server.exchangeHead(
                    std::string(r.m_post ? "POST" : "GET") + " /admin.cgi?" + query +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + who.headers +
                    (r.m_post ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : std::string()) +
                    "\r\n" + body);
                ASSERT_NE(head, "<no connection>");

                const bool wanted = row.m_cells[r.m_group][*sid - '0'] == 'y';
                const bool isRefusal = head.compare(0, refused.size(), refused) == 0;
                const bool served = r.m_replies ? !head.empty() && !isRefusal : head.empty();
                const bool ok = wanted ? served : isRefusal;
                ++cells;
                if (!ok)
                    wrong += std::string(who.name) + " | " + query + " | wanted " +
                             (wanted ? "the mode's answer" : "401") + ", got \"" + head.substr(0, head.find('\r')) +
                             "\"\n";
            }
        }
    }
    EXPECT_EQ(wrong, "") << cells << " cells";
    EXPECT_TRUE(server.process().running());
    // The authhash posts left directory requests waiting, and a normal stop
    // gives them ten seconds: nothing of that is looked at here.
    server.stop(SIGKILL);
}

} // namespace
