/*
 * Checks the listener book-keeping: who is admitted, who is kicked to make room and what the
 * counters say afterwards. Most of the work goes through the fixture: make creates a listener, add
 * and remove pass it to stats, and statsOf or getClientData reads the result. The records in stats
 * outlive a single test and hold listener pointers, so the fixture notes what add admits and
 * undoes it in TearDown, before the listeners are freed. A kick only marks a listener; its place
 * is free again once it is removed.
 */
#include "core/stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/clientProtocol.h"
#include "core/streamData.h"
#include "runtime/urlInfo.h"

namespace {

struct fakeListener : public clientProtocol {
};

struct figures {
    size_t current = 0, average = 0, over300 = 0, fresh = 0, peak = 0, unique = 0, connects = 0;
};

// With mark set, the listeners counted in fresh are marked as reported, so a second marked read
// leaves them out. Without it, reading changes nothing.
figures statsOf(size_t sid, bool mark = false)
{
    figures f;
    stats::getStats(sid, f.current, f.average, f.over300, f.fresh, f.peak, f.unique, f.connects, mark);
    return f;
}

// Every test works on its own stream ids and leaves no listener behind, so
// the server-wide total is back at its starting value between tests.
class statsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests compare with this starting total instead of 0, so they measure only their own
        // change.
        m_baseTotal = stats::totalClients();
        gOptions.setOption("maxuser", "32");
    }

    void TearDown() override
    {
        // Listeners must leave before the fixture is destroyed, since the records keep raw
        // pointers to objects that m_listeners frees. The total is compared last, when nothing of
        // this test should be left in it.
        for (auto &entry : m_recorded) stats::removeClient(entry.first, entry.second);
        for (streamData *s : m_streams) streamData::streamSourceLost(s);
        gOptions.setOption("maxuser", "32");
        EXPECT_EQ(stats::totalClients(), m_baseTotal);
    }

    fakeListener *make()
    {
        m_listeners.push_back(std::make_unique<fakeListener>());
        return m_listeners.back().get();
    }

    bool add(size_t sid, fakeListener *l, const char *ip = "127.0.0.1", const char *agent = "player",
             bool reserved = false)
    {
        const bool ok = stats::addClient(sid, l, ip, 1000, agent, reserved);
        // An exempt agent is admitted but not counted by stats, so there is nothing to undo later.
        // Adding the same listener twice leaves one entry, because m_recorded is a set.
        if (ok && !stats::isExemptUserAgent(agent)) m_recorded.insert({sid, l});
        return ok;
    }

    void remove(size_t sid, fakeListener *l)
    {
        stats::removeClient(sid, l);
        m_recorded.erase({sid, l});
    }

    void leave(size_t sid)
    {
        // Erasing invalidates the iterator it is given, so the loop goes on from the one that
        // erase returns.
        for (auto it = m_recorded.begin(); it != m_recorded.end();) {
            if (it->first == sid) {
                stats::removeClient(it->first, it->second);
                it = m_recorded.erase(it);
            } else {
                ++it;
            }
        }
    }

    // An active stream whose own listener limit is maxUsers.
    void startStream(size_t sid, uint64_t maxUsers)
    {
        streamData::headerMap_t headers;
        headers["icy-name"] = "test";
        headers["content-type"] = "audio/mpeg";
        headers["icy-br"] = "128";
        streamData *s = streamData::createIcyStream(sid, "", headers, "127.0.0.1", 0, urlInfo(), "", maxUsers, false);
        // In a helper, ASSERT leaves only the helper: a null stream is not stored, but the calling
        // test carries on.
        ASSERT_NE(s, nullptr);
        m_streams.push_back(s);
    }

    size_t kickedCount(size_t sid)
    {
        std::vector<stats::clientData> data;
        stats::getClientData(sid, data);
        size_t n = 0;
        for (const auto &cd : data) {
            if (cd.m_kicked) {
                // The flag in the copied record and the one on the listener must agree. This reads
                // through the stored pointer, so the listeners have to be alive.
                EXPECT_TRUE(cd.m_listener->isKicked());
                ++n;
            }
        }
        return n;
    }

    size_t m_baseTotal = 0;
    std::vector<std::unique_ptr<fakeListener>> m_listeners;
    std::set<std::pair<size_t, fakeListener *>> m_recorded;
    std::vector<streamData *> m_streams;
};

TEST_F(statsTest, streamLimitAgainstMaxuser)
{
    struct row {
        uint64_t streamMax;
        const char *maxuser;
        size_t admitted;
    };
    // The lower of the two limits wins, and a stream limit of 0 means the stream adds none of its
    // own: 50 against 32 admits 32, and 0 against 4 admits 4.
    const row rows[] = {{5, "32", 5}, {50, "32", 32}, {0, "4", 4}, {4, "4", 4}, {3, "4", 3}};
    size_t sid = 101;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "streamMax " << r.streamMax << " maxuser " << r.maxuser);
        gOptions.setOption("maxuser", r.maxuser);
        startStream(sid, r.streamMax);
        for (size_t i = 0; i < r.admitted; ++i) EXPECT_TRUE(add(sid, make()));
        EXPECT_FALSE(add(sid, make()));
        const figures f = statsOf(sid);
        EXPECT_EQ(f.current, r.admitted);
        EXPECT_EQ(f.connects, r.admitted + 1); // the refusal counts as a connect
        EXPECT_EQ(f.peak, r.admitted);
        leave(sid); // the next row starts from an empty server
        // A new id gives the next row fresh counters, as connects and peak do not drop when
        // listeners leave.
        ++sid;
    }
}

TEST_F(statsTest, serverWideLimitRefusesEveryStream)
{
    gOptions.setOption("maxuser", "3");
    fakeListener *first = make();
    EXPECT_TRUE(add(111, first));
    EXPECT_TRUE(add(111, make()));
    EXPECT_TRUE(add(112, make()));
    EXPECT_EQ(stats::totalClients(), m_baseTotal + 3);

    EXPECT_FALSE(add(111, make()));
    EXPECT_FALSE(add(113, make())); // a stream with nobody on it
    EXPECT_EQ(statsOf(113).connects, 1u);
    EXPECT_EQ(statsOf(113).current, 0u);

    // One departure from stream 111 makes room for a listener on stream 113, since this limit is
    // counted over the whole server.
    remove(111, first);
    EXPECT_TRUE(add(113, make()));
}

TEST_F(statsTest, reservedListenerDisplacesUnreserved)
{
    startStream(121, 5);
    std::vector<fakeListener *> ls;
    for (int i = 0; i < 5; ++i) {
        ls.push_back(make());
        // Only the first of the five is reserved, which leaves four that may be displaced.
        ASSERT_TRUE(add(121, ls.back(), "10.0.0.1", "player", i == 0));
    }
    EXPECT_FALSE(add(121, make()));

    fakeListener *vip = make();
    EXPECT_TRUE(add(121, vip, "10.0.0.9", "player", true));
    EXPECT_EQ(kickedCount(121), 1u);
    EXPECT_FALSE(ls[0]->isKicked()); // reserved ones are never picked
    EXPECT_FALSE(vip->isKicked());
    EXPECT_EQ(statsOf(121).current, 6u); // over the limit until the kicked one leaves
    EXPECT_EQ(statsOf(121).peak, 6u);

    // A second reserved arrival picks a different, not yet kicked listener.
    EXPECT_TRUE(add(121, make(), "10.0.0.9", "player", true));
    EXPECT_EQ(kickedCount(121), 2u);
}

TEST_F(statsTest, reservedOnFullServerKicksElsewhereOrNoOne)
{
    gOptions.setOption("maxuser", "2");
    fakeListener *other = make();
    ASSERT_TRUE(add(131, make(), "127.0.0.1", "player", true));
    ASSERT_TRUE(add(132, other));

    // Stream 131 has only reserved listeners: the one on 132 makes room.
    EXPECT_TRUE(add(131, make(), "127.0.0.2", "player", true));
    EXPECT_TRUE(other->isKicked());
    EXPECT_EQ(kickedCount(131), 0u);

    // Everyone left unkicked is reserved: admitted anyway, nobody kicked.
    remove(132, other);
    EXPECT_TRUE(add(131, make(), "127.0.0.3", "player", true));
    EXPECT_EQ(kickedCount(131), 0u);
    EXPECT_EQ(statsOf(131).current, 3u);
    EXPECT_FALSE(stats::kickAnyLocked(131, true));
}

TEST_F(statsTest, exemptUserAgentsAreNeitherLimitedNorCounted)
{
    gOptions.setOption("maxuser", "0"); // everybody else is refused
    const struct {
        const char *agent;
        bool exempt;
    } rows[] = {
        {"quavera metadata puller", true},  {"corvane metadata puller", true},
        {"corvane directory tester", true}, {"Corvane Metadata Puller", false},
        {"corvane metadata puller ", false}, {"", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.agent);
        EXPECT_EQ(stats::isExemptUserAgent(r.agent), r.exempt);
        EXPECT_EQ(add(141, make(), "127.0.0.1", r.agent), r.exempt);
    }
    const figures f = statsOf(141);
    EXPECT_EQ(f.current, 0u);
    EXPECT_EQ(f.connects, 3u); // only the three that were not exempt
    EXPECT_EQ(stats::totalClients(), m_baseTotal);
}

TEST_F(statsTest, repeatedAddAndRemoveKeepTotalsExact)
{
    gOptions.setOption("maxuser", "2");
    fakeListener *a = make();
    fakeListener *stranger = make();
    ASSERT_TRUE(add(151, a));
    EXPECT_TRUE(add(151, a)); // already in: admitted, not counted again
    EXPECT_EQ(stats::totalClients(), m_baseTotal + 1);
    EXPECT_EQ(statsOf(151).current, 1u);

    stats::removeClient(151, stranger); // never recorded
    stats::removeClient(152, a);        // recorded, but on another stream
    EXPECT_EQ(stats::totalClients(), m_baseTotal + 1);

    remove(151, a);
    remove(151, a);
    EXPECT_EQ(stats::totalClients(), m_baseTotal);

    // Had the total wrapped, these would be refused as full.
    EXPECT_TRUE(add(151, make()));
    EXPECT_TRUE(add(153, make()));
    EXPECT_FALSE(add(153, make()));
}

TEST_F(statsTest, kickClientMatchesOnlyRecordedListeners)
{
    fakeListener *a = make();
    fakeListener *b = make();
    fakeListener *elsewhere = make();
    ASSERT_TRUE(add(161, a));
    ASSERT_TRUE(add(161, b));
    ASSERT_TRUE(add(162, elsewhere));

    std::vector<stats::clientData> data;
    stats::getClientData(161, data);
    ASSERT_EQ(data.size(), 2u);
    // The order of the records is not relied on, so b is looked up by its pointer. The reference
    // stays valid because data is not changed afterwards.
    const stats::clientData &cdB = data[0].m_listener == b ? data[0] : data[1];

    // Ids that match no listener of the stream: nothing happens (and no
    // pointer is ever made out of them).
    const uintptr_t strayIds[] = {0, 1, 0xdeadbeef, UINTPTR_MAX, reinterpret_cast<uintptr_t>(elsewhere)};
    for (uintptr_t id : strayIds) EXPECT_FALSE(stats::kickClient(161, id));
    EXPECT_FALSE(stats::kickClient(999, cdB.kickId()));
    EXPECT_FALSE(a->isKicked());
    EXPECT_FALSE(b->isKicked());
    EXPECT_FALSE(elsewhere->isKicked());

    EXPECT_TRUE(stats::kickClient(161, cdB.kickId()));
    EXPECT_TRUE(b->isKicked());
    EXPECT_FALSE(a->isKicked());

    EXPECT_FALSE(stats::kickClient(161, static_cast<const clientProtocol *>(elsewhere)));
    EXPECT_TRUE(stats::kickClient(161, static_cast<const clientProtocol *>(a)));
    EXPECT_TRUE(a->isKicked());
    EXPECT_FALSE(elsewhere->isKicked());
    EXPECT_EQ(kickedCount(161), 2u);
    EXPECT_EQ(statsOf(161).current, 2u); // kicked listeners stay until they leave
}

TEST_F(statsTest, figuresUniqueNewAndReset)
{
    EXPECT_EQ(statsOf(171).connects, 0u); // no record: all zero

    fakeListener *a = make();
    ASSERT_TRUE(add(171, a, "10.1.1.1"));
    ASSERT_TRUE(add(171, make(), "10.1.1.1"));
    ASSERT_TRUE(add(171, make(), "10.1.1.2"));

    figures f = statsOf(171);
    EXPECT_EQ(f.current, 3u);
    EXPECT_EQ(f.unique, 2u);
    EXPECT_EQ(f.fresh, 3u);
    EXPECT_EQ(f.over300, 0u);
    EXPECT_LE(f.average, 1u);
    EXPECT_EQ(statsOf(171).fresh, 3u); // reading without mark changes nothing

    // The first marked read reports the 3 listeners and marks them, the next finds none, and after
    // one more arrival only that one is new.
    EXPECT_EQ(statsOf(171, true).fresh, 3u);
    EXPECT_EQ(statsOf(171, true).fresh, 0u);
    ASSERT_TRUE(add(171, make(), "10.1.1.3"));
    EXPECT_EQ(statsOf(171, true).fresh, 1u);

    std::vector<stats::clientData> data;
    stats::getClientData(171, data);
    ASSERT_EQ(data.size(), 4u);
    for (const auto &cd : data) {
        EXPECT_EQ(cd.m_clientId, 1000);
        EXPECT_EQ(cd.m_userAgent, "player");
        EXPECT_TRUE(cd.m_reportedNew);
        EXPECT_FALSE(cd.m_kicked);
    }

    remove(171, a);
    f = statsOf(171);
    EXPECT_EQ(f.peak, 4u);
    EXPECT_EQ(f.connects, 4u);
    // Peak and connects restart from the listeners still present, not from zero: one of four has
    // left, so both go from 4 to 3.
    stats::resetStreamCounters(171);
    f = statsOf(171);
    EXPECT_EQ(f.peak, 3u);
    EXPECT_EQ(f.connects, 3u);
    stats::resetStreamCounters(179); // no record: nothing to do
    EXPECT_EQ(statsOf(179).peak, 0u);
}

// Listeners come, are refused, get displaced by reserved ones and leave,
// kicked ones leaving a few rounds later, as on a busy server.
TEST_F(statsTest, churnLeavesCountsExact)
{
    gOptions.setOption("maxuser", "6");
    const size_t sids[] = {181, 182};
    startStream(181, 3);

    // The fixed seed makes each run draw the same numbers, so a failing round can be repeated.
    std::mt19937 rng(12345);
    // Holds who should be inside, kept apart from the records in stats; its size is the expected
    // growth of the total after each round.
    std::set<std::pair<size_t, fakeListener *>> model;
    size_t connects[2] = {0, 0};
    for (int round = 0; round < 200; ++round) {
        const size_t which = rng() % 2;
        const size_t sid = sids[which];
        const bool reserved = rng() % 5 == 0;
        fakeListener *l = make();
        // Counted before the outcome is known, because a refused attempt is also a connect.
        ++connects[which];
        if (add(sid, l, "127.0.0.1", "player", reserved)) model.insert({sid, l});

        // Kicked listeners leave; now and then an ordinary one does too,
        // sometimes twice, and sometimes one that was never in.
        for (auto it = model.begin(); it != model.end();) {
            // A listener displaced by the add above leaves in this same pass; one kicked at the
            // end of a round goes in the next.
            if (it->second->isKicked() || rng() % 7 == 0) {
                remove(it->first, it->second);
                if (rng() % 3 == 0) stats::removeClient(it->first, it->second);
                it = model.erase(it);
            } else {
                ++it;
            }
        }
        if (rng() % 4 == 0) stats::removeClient(sid, make());
        // This kick only sets a flag, so the total compared below must not move.
        if (rng() % 6 == 0 && !model.empty()) stats::kickAnyLocked(sid, true);

        ASSERT_EQ(stats::totalClients(), m_baseTotal + model.size()) << "round " << round;
    }
    for (size_t i = 0; i < 2; ++i) {
        size_t inModel = 0;
        for (const auto &e : model) inModel += e.first == sids[i];
        EXPECT_EQ(statsOf(sids[i]).current, inModel);
        EXPECT_EQ(statsOf(sids[i]).connects, connects[i]);
    }

    for (const auto &e : model) remove(e.first, e.second);
    EXPECT_EQ(stats::totalClients(), m_baseTotal);
    // After the churn exactly 3 places are free on stream 181, the limit it was started with; a
    // place lost or gained on the way would show here.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(add(181, make()));
    EXPECT_FALSE(add(181, make()));
}

TEST_F(statsTest, parallelAdmissionsBalance)
{
    // Four threads hold at most 200 listeners each, 800 in all, so a limit of 1000 refuses no one.
    gOptions.setOption("maxuser", "1000");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::vector<fakeListener> ls(200);
            for (int round = 0; round < 3; ++round) {
                // The threads call stats directly, as the fixture's m_recorded has no lock. Each
                // thread removes what it added, so nothing is left for TearDown.
                for (auto &l : ls) stats::addClient(191 + t % 2, &l, "127.0.0.1", t, "player", false);
                for (auto &l : ls) stats::removeClient(191 + t % 2, &l);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(stats::totalClients(), m_baseTotal);
    EXPECT_EQ(statsOf(191).current, 0u);
    // Threads 0 and 2 share stream 191: 2 threads times 3 rounds times 200 listeners is 1200.
    EXPECT_EQ(statsOf(191).connects, 1200u);
}

} // namespace
