// Per-stream configuration records, relay URLs, the credential maps and the
// reload's remove / add / modify operations.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "config/banList.h"
#include "config/config.h"
#include "support/logCapture.h"
#include "runtime/base64.h"
#include "support/testSupport.h"

namespace {

// Gives a std::string, so that EXPECT_EQ against a literal compares the characters and a failure
// prints them.
std::string txt(const uniString::utf8 &t)
{
    return t.toStdString();
}

// Each test starts and ends with a default gOptions, whose global values
// every record falls back to.
class streamConfigTest : public ::testing::Test {
protected:
    void SetUp() override { gOptions.clearAll(); }
    void TearDown() override { gOptions.clearAll(); }

    // Goes through a real file so that config::load does the parsing. The ASSERT leaves only this
    // helper, so the test itself runs on after a failed load. A test that loads several configs
    // passes its own name for each further file.
    void loadInto(config &c, const std::string &content, const std::string &name = "s.conf")
    {
        testSupport::writeFile(m_dir.file(name), content);
        ASSERT_TRUE(c.load(m_dir.file(name)));
    }

    testSupport::tempDir m_dir;
};

TEST_F(streamConfigTest, recordsFallBackToTheGlobalOptions)
{
    // The globals go into gOptions and not into the config under test, because that is where a
    // record looks for what its stream leaves unset.
    gOptions.setOption("password", "globalpw");
    gOptions.setOption("adminpassword", "globaladmin");
    config c;
    // The file's own password and allowrelay lines are decoys: stream 1 must still come out with
    // "globalpw" and with relaying allowed.
    loadInto(c, "streamid_2=2\nstreampassword_2=own\nstreampublicserver_2=never\nstreamallowrelay_2=0\n"
                "streamauthhash_2=hash\nstreampath_2=/two\nallowrelay=0\npassword=ignored\n");
    config::streamConfigs_t configs = c.getStreamConfigs();
    // Only streamid_2 is given, yet there are two records: stream 1 gets one as well, made up of
    // fallback values.
    ASSERT_EQ(configs.size(), 2u);
    const config::streamConfig &one = configs[1];
    EXPECT_EQ(one.m_streamID, 1u);
    EXPECT_EQ(txt(one.m_password), "globalpw");
    EXPECT_EQ(txt(one.m_adminPassword), "globaladmin");
    EXPECT_EQ(txt(one.m_publicServer), "default");
    EXPECT_TRUE(one.m_relayUrl.m_url.empty());
    EXPECT_TRUE(one.m_allowRelay); // gOptions' allowrelay, not the file's
    const config::streamConfig &two = configs[2];
    EXPECT_EQ(txt(two.m_password), "own");
    EXPECT_EQ(txt(two.m_adminPassword), "globaladmin");
    EXPECT_EQ(txt(two.m_publicServer), "never");
    EXPECT_EQ(txt(two.m_authHash), "hash");
    EXPECT_EQ(txt(two.m_urlPath), "/two");
    EXPECT_FALSE(two.m_allowRelay);
    // streamallowrelay_2=0 turns off just the one flag; the public relay flag is separate and
    // keeps its default.
    EXPECT_TRUE(two.m_allowPublicRelay);

    // A config that has loaded nothing yields no records at all, not even the one for stream 1.
    config none;
    EXPECT_TRUE(none.getStreamConfigs().empty());
}

TEST_F(streamConfigTest, streamLimitAboveTheServerLimitCountsAsNone)
{
    config c;
    // The file sets no server limit, so the default one applies. The two values need it to be at
    // least 20 and below 50: 50 lies above it and becomes 0, 20 is kept.
    loadInto(c, "streamid_1=1\nstreamid_2=2\nstreammaxuser_1=50\nstreammaxuser_2=20\n");
    config::streamConfigs_t configs = c.getStreamConfigs();
    EXPECT_EQ(configs[1].m_maxStreamUser, 0u);
    EXPECT_EQ(configs[2].m_maxStreamUser, 20u);
}

TEST_F(streamConfigTest, relayUrls)
{
    struct row {
        const char *url;
        const char *server;
        int port;
        const char *path;
    };
    // A missing port gives 80 and a missing path "/". A colon after the first slash belongs to the
    // path, so "/p:x" leaves the port at 80. A port that is no number gives 0, one too large for
    // an int stops at 2147483647, and an empty URL is accepted with nothing set.
    const row rows[] = {
        {"http://10.1.2.3:8000/live", "10.1.2.3", 8000, "/live"},
        {"http://10.1.2.3", "10.1.2.3", 80, "/"},
        {"http://10.1.2.3/a/b?x=1", "10.1.2.3", 80, "/a/b?x=1"},
        {"http://host/p:x", "host", 80, "/p:x"},
        {"http://host:abc/z", "host", 0, "/z"},
        {"http://host:99999999999/", "host", 2147483647, "/"},
        {"", "", 0, ""},
    };
    for (const row &r : rows) {
        const config::streamConfig::relayUrl u(r.url);
        EXPECT_EQ(txt(u.m_url), r.url);
        EXPECT_EQ(txt(u.server()), r.server) << r.url;
        EXPECT_EQ(u.port(), r.port) << r.url;
        EXPECT_EQ(txt(u.path()), r.path) << r.url;
    }
    try {
        config::streamConfig::relayUrl u("10.1.2.3:8000");
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Parse error in relay url (10.1.2.3:8000)");
    }

    config c;
    loadInto(c, "streamid_1=1\nstreamid_2=2\nstreamid_3=3\nstreamrelayurl_2=http://127.0.0.1:8001/\n");
    // Of the three streams only the one with a relay URL is returned, so the vector's index says
    // nothing about the stream: relays[0] is stream 2.
    const std::vector<config::streamConfig> relays = c.getRelayStreamConfigs();
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].m_streamID, 2u);
    EXPECT_EQ(relays[0].m_relayUrl.port(), 8001);

    config bad;
    // The load itself succeeds with a bad URL; the error comes out only when the records are
    // built, so callers of getStreamConfigs must expect a throw.
    loadInto(bad, "streamid_1=1\nstreamrelayurl_1=nourl\n", "bad.conf");
    EXPECT_THROW(bad.getStreamConfigs(), std::runtime_error);
}

TEST_F(streamConfigTest, autoDumpSourceTimeFallsBackForUnsetAndZero)
{
    gOptions.setOption("autodumpsourcetime", "45");
    config c;
    loadInto(c, "streamautodumpsourcetime_1=12\nstreamautodumpsourcetime_2=0\n");
    // Stream 0 answers with stream 1's 12, not with the global 45. Stream 2's explicit 0 counts as
    // unset and gives 45, as does stream 3, which has no line.
    EXPECT_EQ(c.stream_autoDumpSourceTime(0), 12);
    EXPECT_EQ(c.stream_autoDumpSourceTime(1), 12);
    EXPECT_EQ(c.stream_autoDumpSourceTime(2), 45);
    EXPECT_EQ(c.stream_autoDumpSourceTime(3), 45);
}

TEST_F(streamConfigTest, setupPasswordsFillsBothMapsAndReportsProblems)
{
    // The maps hold the base64 of "admin:" and the password, the form in which HTTP basic
    // authentication sends them, so the expected values are built the same way.
    const auto credential = [](const char *pw) { return base64::encode(uniString::utf8("admin:") + pw); };
    config::streamConfigs_t configs;
    // The sixth argument is the admin password and the seventh the stream password; here only the
    // latter is set.
    configs[1] = config::streamConfig(1, "", "", "", 0, "", "onlypw", "", true, true);
    {
        testSupport::logCapture capture;
        EXPECT_EQ(gOptions.setupPasswords(configs), 0);
        EXPECT_TRUE(capture.typedLines().empty());
    }
    {
        // The maps are shared globals and are read under their lock. The block ends it before
        // setupPasswords fills them again.
        stackLock guard(gCredentialsLock);
        EXPECT_EQ(gPasswordCredentials.at(1), credential("onlypw"));
        // With no admin password, the stream password serves for both maps. Id 0 has an entry too
        // though it is not in configs, here with the empty password.
        EXPECT_EQ(gAdminPasswordCredentials.at(1), credential("onlypw"));
        EXPECT_EQ(gPasswordCredentials.at(0), credential(""));
    }

    configs[2] = config::streamConfig(2, "", "", "", 0, "", "", "", true, true);
    configs[3] = config::streamConfig(3, "", "", "", 0, "same", "same", "", true, true);
    // Long enough to show that a password reaches the map whole and is not cut to some buffer's
    // size.
    const std::string longPassword(300, 'z');
    configs[4] = config::streamConfig(4, "", "", "", 0, "admin4", longPassword.c_str(), "", true, true);
    {
        testSupport::logCapture capture;
        // Streams 2 and 3 are both reported and the result is still 1, so it does not count the
        // messages.
        EXPECT_EQ(gOptions.setupPasswords(configs), 1);
        EXPECT_TRUE(capture.contains("E:[CONFIG] Stream 2 does not have any passwords specified."));
        EXPECT_TRUE(capture.contains(
            "E:[CONFIG] Stream 3 cannot have matching passwords for `adminpassword' and `password'."));
        // "same" is stream 3's password, which must not show up in any logged line.
        for (const std::string &l : capture.typedLines()) EXPECT_EQ(l.find("same"), std::string::npos);
    }
    stackLock guard(gCredentialsLock);
    // Ids 0 to 4: the streams with a reported problem get their entries as well, as stream 3's
    // admin entry shows below.
    EXPECT_EQ(gPasswordCredentials.size(), 5u);
    EXPECT_EQ(gPasswordCredentials.at(4), credential(longPassword.c_str()));
    EXPECT_EQ(gAdminPasswordCredentials.at(4), credential("admin4"));
    EXPECT_EQ(gAdminPasswordCredentials.at(3), credential("same"));
}

TEST_F(streamConfigTest, removingAStreamKeepsTheOthers)
{
    config live;
    loadInto(live, "streamid_1=1\nstreamid_2=2\nstreamid_3=3\nstreampassword_2=p2\nstreampassword_3=p3\n"
                   "streampath_3=/three\n");
    config::streamConfigs_t configs = live.getStreamConfigs();
    {
        testSupport::logCapture capture;
        live.removeStreamConfig(configs[2]);
        EXPECT_TRUE(capture.contains("I:[CONFIG] Removed stream config# 2"));
    }
    // Read again, since configs still holds the records from before the removal. Stream 3 must
    // keep its settings under its own id, not move into the gap.
    configs = live.getStreamConfigs();
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs.count(2), 0u);
    EXPECT_EQ(txt(configs[3].m_password), "p3");
    EXPECT_EQ(txt(configs[3].m_urlPath), "/three");
    EXPECT_FALSE(live.streamPasswordIsSet(2));

    // Position 0 still names stream 1.
    live.removeStreamConfig(configs[1]);
    EXPECT_EQ(live.getStreamConfigs().count(1), 1u);

    // Id 0 names no stream to change: remove and add just have to return without a throw, and
    // modify reports an empty mask.
    config::streamConfig zero;
    zero.m_streamID = 0;
    live.removeStreamConfig(zero);
    live.addStreamConfig(live, zero);
    EXPECT_EQ(live.modifyStreamConfig(live, zero), 0u);
}

TEST_F(streamConfigTest, addingAStreamCopiesItsRecord)
{
    config live;
    loadInto(live, "streamid_1=1\n");
    config next;
    // The song history of 3 is there to show what add leaves behind: only what the record carries
    // reaches live.
    loadInto(next, "streamid_1=1\nstreamid_4=4\nstreampassword_4=p4\nstreampath_4=/four\nstreamsonghistory_4=3\n"
                   "streamrelayurl_4=http://127.0.0.1:9000/x\n",
             "next.conf");
    const config::streamConfig record = next.getStreamConfigs()[4];
    {
        testSupport::logCapture capture;
        config::addStreamConfig(live, next, record);
        EXPECT_TRUE(capture.contains("I:[CONFIG] Added stream config# 4"));
    }
    const config::streamConfigs_t configs = live.getStreamConfigs();
    ASSERT_EQ(configs.count(4), 1u);
    EXPECT_EQ(txt(configs.at(4).m_password), "p4");
    EXPECT_EQ(txt(configs.at(4).m_urlPath), "/four");
    EXPECT_EQ(configs.at(4).m_relayUrl.port(), 9000);
    EXPECT_EQ(live.streamSongHistory(4), 10); // not part of the record
}

TEST_F(streamConfigTest, modifyAppliesEachDifferenceWithItsBit)
{
    config live;
    loadInto(live, "streamid_1=1\nstreampassword_1=old\nstreamsonghistory_1=5\nstreampath_1=/a\n");
    {
        config same;
        loadInto(same, "streamid_1=1\nstreampassword_1=old\nstreamsonghistory_1=5\nstreampath_1=/a\n", "same.conf");
        testSupport::logCapture capture;
        // Equal settings give mask 0 and a log line of their own, so a reload can tell that
        // nothing changed.
        EXPECT_EQ(live.modifyStreamConfig(same, same.getStreamConfigs()[1]), 0u);
        EXPECT_TRUE(capture.contains("I:[CONFIG] No updates required for stream config# 1"));
    }
    {
        // No stream password any more, but a global one: the stream takes it.
        config next;
        loadInto(next, "streamid_1=1\npassword=newglobal\nstreamsonghistory_1=7\nstreampath_1=/b\n", "n1.conf");
        testSupport::logCapture capture;
        const size_t mask = live.modifyStreamConfig(next, next.getStreamConfigs()[1]);
        // Three settings differ and three bits are set. 0x10 is the password's, as the last block
        // shows; the log prints the sum in decimal, 2 + 16 + 8192 = 8210.
        EXPECT_EQ(mask, 0x2u | 0x10u | 0x2000u);
        EXPECT_EQ(txt(live.streamPassword(1)), "newglobal");
        EXPECT_EQ(live.streamSongHistory(1), 7);
        EXPECT_EQ(txt(live.streamPath(1)), "/b");
        EXPECT_TRUE(capture.contains("I:[CONFIG] Updates applied to stream config# 1 [code: 8210]"));
        // The log names the stream and the code, never the new password.
        EXPECT_FALSE(capture.contains("newglobal"));
    }
    {
        config next;
        // Path and history equal what the previous block left in live, so of these settings only
        // the password differs: there is neither a stream one nor a global one.
        loadInto(next, "streamid_1=1\nstreampath_1=/b\nstreamsonghistory_1=7\n", "n2.conf");
        testSupport::logCapture capture;
        EXPECT_EQ(live.modifyStreamConfig(next, next.getStreamConfigs()[1]) & 0x10u, 0x10u);
        EXPECT_TRUE(capture.contains("E:[CONFIG] 'password' cannot be set to empty. Not applying this change to "
                                     "stream config# 1"));
        EXPECT_EQ(txt(live.streamPassword(1)), "");
    }
}

TEST_F(streamConfigTest, modifyReloadsOrEmptiesTheStreamBanList)
{
    testSupport::writeFile(m_dir.file("one.ban"), "127.0.0.5;255;first\n");
    testSupport::writeFile(m_dir.file("two.ban"), "127.0.0.6;255;second\n");
    config live;
    loadInto(live, "streamid_5=5\nstreambanfile_5=" + m_dir.file("one.ban") + "\n");
    // Loaded by hand for stream 5, so that the list holds an entry whose fate the two
    // modifications below can show.
    ASSERT_TRUE(gBanList.load(m_dir.file("one.ban"), 5));

    config changed;
    loadInto(changed, "streamid_5=5\nstreambanfile_5=" + m_dir.file("two.ban") + "\n", "c.conf");
    EXPECT_EQ(live.modifyStreamConfig(changed, changed.getStreamConfigs()[5]) & 0x20000u, 0x20000u);
    // A changed file adds its entries to the stream's list; the ban from one.ban stays in force
    // beside the new one.
    EXPECT_TRUE(gBanList.isBanned("127.0.0.5", 5));
    EXPECT_TRUE(gBanList.isBanned("127.0.0.6", 5));
    EXPECT_EQ(txt(live.streamBanFile(5)), m_dir.file("two.ban"));

    config gone;
    loadInto(gone, "streamid_5=5\n", "g.conf");
    // With the setting gone the same bit is reported, but now the stream's list is emptied,
    // including the entries of both files.
    EXPECT_EQ(live.modifyStreamConfig(gone, gone.getStreamConfigs()[5]) & 0x20000u, 0x20000u);
    EXPECT_FALSE(gBanList.isBanned("127.0.0.5", 5));
    EXPECT_FALSE(gBanList.isBanned("127.0.0.6", 5));
}

} // namespace
