/*
 * Checks two plain records: the values they start with, and that a copied or assigned
 * streamDetails shares nothing with its source. The urlInfo test covers its three-part constructor
 * and setPath.
 */
#include "core/streamDetails.h"

#include <gtest/gtest.h>

#include "runtime/urlInfo.h"

TEST(streamDetails, defaults) {
    streamDetails d;
    // Of the three flags checked here, this is the one that starts as true.
    EXPECT_TRUE(d.m_allowPublicRelay);
    EXPECT_FALSE(d.m_public);
    EXPECT_FALSE(d.m_icyReset);
    EXPECT_EQ(d.m_bitrate, 0);
    EXPECT_EQ(d.m_maxPayloadSize, 0u);
    EXPECT_EQ(d.m_maxUsers, 0u);
    EXPECT_EQ(d.m_sourcePort, 0);
    EXPECT_TRUE(d.m_name.empty());
    EXPECT_TRUE(d.m_songHistory.empty());
    EXPECT_TRUE(d.m_nextSongs.empty());
    EXPECT_TRUE(d.m_streamUrl.m_scheme.empty());
}

TEST(streamDetails, copiesAreIndependent) {
    streamDetails d;
    d.m_name = "Station";
    // Songs go in at the front, so index 0 is the latest and pop_back below drops the oldest,
    // "first".
    d.m_songHistory.push_front({"first", 100});
    d.m_songHistory.push_front({"second", 200});
    d.m_songHistory.push_front({"third", 300});
    d.m_nextSongs = {"next one", "next two"};
    d.m_streamUrl = urlInfo("", "8000", "/live");

    streamDetails copy(d);
    // Both lists and the URL are changed in the copy, and the source is read afterwards: a shared
    // container would show one of these changes.
    copy.m_songHistory.pop_back();
    copy.m_songHistory.front().m_title = "changed";
    copy.m_nextSongs.clear();
    copy.m_streamUrl.setPath("/other");

    ASSERT_EQ(d.m_songHistory.size(), 3u);
    EXPECT_EQ(d.m_songHistory[0].m_title, "third");
    EXPECT_EQ(d.m_songHistory[1].m_title, "second");
    EXPECT_EQ(d.m_songHistory[2].m_title, "first");
    EXPECT_EQ(d.m_songHistory[2].m_when, 100);
    EXPECT_EQ(d.m_nextSongs.size(), 2u);
    EXPECT_EQ(d.m_streamUrl.m_path, "/live");

    streamDetails assigned;
    assigned = d;
    EXPECT_EQ(assigned.m_name, "Station");
    EXPECT_EQ(assigned.m_songHistory.size(), 3u);
    EXPECT_EQ(assigned.m_songHistory[0].m_title, "third");
}

TEST(urlInfo, defaultAndBuiltRecords) {
    urlInfo empty;
    EXPECT_TRUE(empty.m_scheme.empty());
    EXPECT_TRUE(empty.m_location.m_host.empty());
    EXPECT_TRUE(empty.portText().empty());
    EXPECT_TRUE(empty.m_path.empty());

    urlInfo u("example.net", "8001", "/stream/2/");
    // The scheme is not passed in; this constructor fills in "http".
    EXPECT_EQ(u.m_scheme, "http");
    EXPECT_EQ(u.m_location.m_host, "example.net");
    EXPECT_EQ(u.portText(), "8001");
    EXPECT_TRUE(u.m_location.m_userInfo.empty());
    EXPECT_EQ(u.m_path, "/stream/2/");
    EXPECT_TRUE(u.m_queryParameters.empty());

    // Replaces the path alone; the port stays as built.
    u.setPath("/live");
    EXPECT_EQ(u.m_path, "/live");
    EXPECT_EQ(u.portText(), "8001");
}
