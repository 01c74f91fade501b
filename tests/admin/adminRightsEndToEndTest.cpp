// Who may use which admin mode on which stream, walked cell by cell on the
// running server: every mode of the interface, with every credential form,
// on the no-stream request (sid 0 and no sid at all) and streams 1 to 3,
// once with stream 1 without passwords of its own and once with both. The
// tables below are the one in the README's Administration section.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "adminTestDriver.h"
#include "support/testSupport.h"

namespace {

// Stream 2 has its own source and admin passwords and its own ban and
// reserved lists; stream 3 its own source password and lists (files in the
// server's folder, where it runs).
const char kStreamsConfig[] = "streamid_2=2\n"
                              "streampassword_2=TwoSrc\n"
                              "streamadminpassword_2=TwoAdmin\n"
                              "streambanfile_2=two.ban\n"
                              "streamripfile_2=two.rip\n"
                              "streamid_3=3\n"
                              "streampassword_3=ThreeSrc\n"
                              "streambanfile_3=three.ban\n"
                              "streamripfile_3=three.rip\n";
// Stream 1 with nothing of its own, or with both passwords.
const char kPlainStreamOne[] = "streamid_1=1\n";
const char kGuardedStreamOne[] = "streamid_1=1\nstreampassword_1=OneSrc\nstreamadminpassword_1=OneAdmin\n";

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
// mode's own answer, '-' the 401 reply. In the README's columns stream 3 has
// a source password, stream 2 both, stream 1 nothing or both; sid 0 (and no
// sid) is checked against stream 1, and the server's admin password opens it
// in every form.
struct rightsRow {
    credential m_credential;
    const char *m_cells[kGroups];
};

const std::string kFromSummary = "Referer: http://127.0.0.1/admin.cgi\r\n";

std::vector<rightsRow> plainStreamOneTable()
{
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
        {{"Basic global admin from the summary", "", basicLogin("AdminPw") + kFromSummary},
                                                                                  {"yy-y", "yyyy", "yy-y", "yyyy"}},
        {{"Basic global source", "", basicLogin("SrcPw")},                        {"----", "----", "----", "----"}},
        {{"Basic stream 2 admin", "", basicLogin("TwoAdmin")},                    {"--y-", "--y-", "----", "----"}},
        {{"Basic stream 2 source", "", basicLogin("TwoSrc")},                     {"----", "----", "----", "----"}},
        {{"Basic stream 3 source", "", basicLogin("ThreeSrc")},                   {"----", "----", "----", "----"}},
    };
}

// Stream 1 as guarded as stream 2: the no-stream request still takes the
// server's admin password in every form, and stream 1's own passwords open
// only what they open for stream 1.
std::vector<rightsRow> guardedStreamOneTable()
{
    return {
        //                                                                         stream  XML of   server-  register,
        //                                                                         modes   a stream wide     configs
        {{"no login", "", ""},                                                    {"----", "----", "----", "----"}},
        {{"pass= global admin", "AdminPw", ""},                                   {"y--y", "y--y", "y--y", "y--y"}},
        {{"pass= global source", "SrcPw", ""},                                    {"----", "----", "----", "----"}},
        {{"pass= stream 1 admin", "OneAdmin", ""},                                {"yy--", "yy--", "----", "----"}},
        {{"pass= stream 1 source", "OneSrc", ""},                                 {"yy--", "yy--", "----", "----"}},
        {{"pass= stream 2 admin", "TwoAdmin", ""},                                {"--y-", "--y-", "----", "----"}},
        {{"pass= stream 3 source", "ThreeSrc", ""},                               {"---y", "---y", "----", "----"}},
        {{"pass= Base64 admin:global admin", queryValue(adminTest::basic("admin", "AdminPw")), ""},
                                                                                  {"yyyy", "yyyy", "yyyy", "yyyy"}},
        {{"pass= Base64 admin:global source", queryValue(adminTest::basic("admin", "SrcPw")), ""},
                                                                                  {"yyyy", "yyyy", "----", "----"}},
        {{"pass= Base64 admin:stream 1 admin", queryValue(adminTest::basic("admin", "OneAdmin")), ""},
                                                                                  {"----", "----", "----", "----"}},
        {{"Basic global admin", "", basicLogin("AdminPw")},                       {"y--y", "y--y", "y--y", "y--y"}},
        {{"Basic global admin from the summary", "", basicLogin("AdminPw") + kFromSummary},
                                                                                  {"y--y", "yyyy", "y--y", "yyyy"}},
        {{"Basic stream 1 admin", "", basicLogin("OneAdmin")},                    {"yy--", "yy--", "----", "----"}},
        {{"Basic stream 1 source", "", basicLogin("OneSrc")},                     {"----", "----", "----", "----"}},
        {{"Basic stream 2 admin", "", basicLogin("TwoAdmin")},                    {"--y-", "--y-", "----", "----"}},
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

// Every cell of the table on a server with the given stream 1; the cells
// that did not hold, one line each.
std::string wrongCells(const char *streamOne, const std::vector<rightsRow> &table)
{
    testSupport::loopbackServer::options o;
    o.password = "SrcPw";
    o.extra = std::string(streamOne) + kStreamsConfig;
    testSupport::loopbackServer server(o);
    if (!server.up()) return "vn_dore2 did not open its ports\n" + server.log();

    const std::string refused = "HTTP/1.0 401 Unauthorized\r\n";
    std::string wrong;
    for (const rightsRow &row : table) {
        const credential &who = row.m_credential;
        for (const request &r : modeRequests()) {
            for (const char *sid = r.m_sids; *sid; ++sid) {
                // No sid at all is the same request as sid 0.
                for (const std::string &target : *sid == '0' ? std::vector<std::string>{"sid=0", ""}
                                                             : std::vector<std::string>{"sid=" + std::string(1, *sid)}) {
                    std::string query = target;
                    const auto add = [&query](const std::string &part) { query += (query.empty() ? "" : "&") + part; };
                    if (!who.pass.empty()) add("pass=" + who.pass);
                    if (!r.m_query.empty()) add(r.m_query);
                    const std::string body = r.m_post ? "stationname=Rights\r\n" : "";
                    // The head says it all; a tailed log view would never end.
                    const std::string head = server.exchangeHead(
                        std::string(r.m_post ? "POST" : "GET") + " /admin.cgi?" + query +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + who.headers +
                        (r.m_post ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : std::string()) +
                        "\r\n" + body);
                    if (head == "<no connection>") return wrong + "no connection: " + query + "\n" + server.log();

                    const bool wanted = row.m_cells[r.m_group][*sid - '0'] == 'y';
                    const bool isRefusal = head.compare(0, refused.size(), refused) == 0;
                    const bool served = r.m_replies ? !head.empty() && !isRefusal : head.empty();
                    if (wanted ? served : isRefusal) continue;
                    wrong += std::string(who.name) + " | " + query + " | wanted " +
                             (wanted ? "the mode's answer" : "401") + ", got \"" + head.substr(0, head.find('\r')) +
                             "\"\n";
                }
            }
        }
    }
    if (!server.process().running()) wrong += "the server stopped\n";
    // The authhash posts left directory requests waiting, and a normal stop
    // gives them ten seconds: nothing of that is looked at here.
    server.stop(SIGKILL);
    return wrong;
}

TEST(adminRightsEndToEnd, EveryModeCredentialAndStream)
{
    EXPECT_EQ(wrongCells(kPlainStreamOne, plainStreamOneTable()), "");
}

TEST(adminRightsEndToEnd, TheServerAdminPasswordOpensTheServerWhateverStreamOneHas)
{
    EXPECT_EQ(wrongCells(kGuardedStreamOne, guardedStreamOneTable()), "");
}

} // namespace
