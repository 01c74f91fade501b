// The stream registry: creation and take-over, the dead pool, counted
// references, queries, and the fill rules of the two source kinds.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/streamConfiguration.h"
#include "support/logCapture.h"
#include "core/streamData.h"
#include "server/programAssembly.h"

namespace {

typedef streamData::headerMap_t headers_t;

// Returns a stream carrying one counted reference, the source's, so each successful call needs a
// matching streamSourceLost. The trailing 0 and true are the user limit and the permission to
// relay publicly.
streamData *icy(size_t id, const headers_t &h = {{"icy-br", "128"}}, const char *relayUrl = "")
{
    return streamData::createIcyStream(id, "hash", h, "127.0.0.1", 4000, urlInfo("127.0.0.1", "8000", "/s"),
                                       relayUrl, 0, true);
}

streamConfiguration quavConfig(int type = 2, const char *mime = "audio/aacp")
{
    streamConfiguration c;
    c.type = type;
    c.mimeType = mime;
    c.maxPayloadSize = 16377;
    c.avgBitrate = 64000;
    c.maxBitrate = 96000;
    c.icyName = "Q";
    c.icyPub = 0;
    return c;
}

streamData *quav(size_t id, const streamConfiguration &c)
{
    return streamData::createQuavStream(id, "hash", c, "127.0.0.1", 4001, urlInfo(), "", 5, false);
}

// Options a test changed go back to their defaults.
struct optionReset {
    // Resets global settings only; a test that sets one for a single stream id has to reset that
    // itself, as the tests for ids 4 and 300 do.
    ~optionReset()
    {
        gOptions.setOption("autodumpusers", "0");
        gOptions.setOption("publicserver", "default");
        gOptions.setOption("yp2", "1");
    }
};

} // namespace

TEST(streamRegistry, legacyFillRules)
{
    struct row {
        headers_t headers;
        const char *contentType;
        int dataType;
        int bitrate;
        int avgBitrate;
    };
    // A missing type counts as audio/mpeg, and mp3 and audio/mp3 are rewritten to it. Both
    // audio/aacp and AUDIO/OGG land in 0x8003, each with its spelling kept. The rates in bits are
    // icy-br times 1000: 128 gives 128000, while 99999999 would give 99999999000, beyond a 32-bit
    // integer, so it stops at INT32_MAX and the negative one at INT32_MIN.
    const std::vector<row> rows = {
        {{}, "audio/mpeg", 0x7000, 0, 0},
        {{{"content-type", "mp3"}, {"icy-br", "128"}}, "audio/mpeg", 0x7000, 128, 128000},
        {{{"content-type", "audio/mp3"}}, "audio/mpeg", 0x7000, 0, 0},
        {{{"content-type", "audio/ogg"}}, "audio/ogg", 0x8004, 0, 0},
        {{{"content-type", "audio/aacp"}}, "audio/aacp", 0x8003, 0, 0},
        {{{"content-type", "AUDIO/OGG"}}, "AUDIO/OGG", 0x8003, 0, 0}, // exact comparison
        // A source's bit rate cannot wrap the bits-per-second fields.
        {{{"icy-br", "99999999"}}, "audio/mpeg", 0x7000, 99999999, INT32_MAX},
        {{{"icy-br", "-99999999"}}, "audio/mpeg", 0x7000, -99999999, INT32_MIN},
    };
    // Each row has an id of its own, 100 to 107, so no row can take over a stream of the row
    // before.
    size_t id = 100;
    for (const row &r : rows) {
        streamData *s = icy(id, r.headers);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->streamContentType(), uniString::utf8(r.contentType)) << id;
        EXPECT_EQ(s->streamClassType(), r.dataType) << id;
        EXPECT_EQ(s->streamBitrate(), r.bitrate) << id;
        EXPECT_EQ(s->streamAvgBitrate(), r.avgBitrate) << id;
        EXPECT_EQ(s->streamMaxBitrate(), r.avgBitrate) << id;
        EXPECT_EQ(s->streamMaxPayloadSize(), 16377u);
        streamData::streamSourceLost(s);
        ++id;
    }

    headers_t h = {{"icy-name", "Name"}, {"icy-genre", "Jazz"}, {"icy-url", "http://x"}, {"icy-irc", "#c"},
                   {"icy-pub", "1"},     {"icy-reset", "1"},    {"icy-prebuffer", "7"}};
    streamData *s = icy(200, h);
    // Both start as the opposite of what is expected, so the checks fail if getStreamInfo leaves
    // either one unwritten.
    bool connected = false, listed = true;
    streamData::streamDetails d;
    streamData::getStreamInfo(200, connected, listed, d);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(listed); // no directory client confirms it
    EXPECT_EQ(d.m_name, "Name");
    EXPECT_EQ(d.m_genre, "Jazz");
    EXPECT_EQ(d.m_irc, "#c");
    EXPECT_TRUE(d.m_public);
    EXPECT_TRUE(d.m_icyReset);
    EXPECT_EQ(d.m_prebuffer, 7);
    EXPECT_EQ(d.m_authHash, "hash");
    EXPECT_EQ(d.m_sourceHost, "127.0.0.1");
    EXPECT_EQ(d.m_sourcePort, 4000);
    EXPECT_EQ(d.m_quavType, 0);
    streamData::streamSourceLost(s);
}

TEST(streamRegistry, publicServerRuleOverridesTheSource)
{
    optionReset reset;
    const headers_t pub = {{"icy-pub", "1"}};
    const headers_t priv = {{"icy-pub", "0"}};
    struct row {
        const char *global;
        const char *perStream;
        const headers_t *headers;
        bool expected;
    };
    // The stream's own setting comes first, then the global one, and icy-pub decides when the
    // first is empty and the second is default. Case does not matter, as ALWAYS and Never show. In
    // the last row the stream says never, which overrules both a global always and icy-pub 1.
    const std::vector<row> rows = {
        {"default", "", &pub, true},     {"default", "", &priv, false}, {"ALWAYS", "", &priv, true},
        {"Never", "", &pub, false},      {"never", "always", &priv, true}, {"always", "never", &pub, false},
    };
    for (const row &r : rows) {
        gOptions.setOption("publicserver", r.global);
        gOptions.setStreamPublicServer(300, r.perStream);
        streamData *s = icy(300, *r.headers);
        EXPECT_EQ(s->streamPublic(), r.expected) << r.global << "/" << r.perStream;
        streamData::streamSourceLost(s);
    }
    gOptions.resetStreamPublicServer(300);
}

TEST(streamRegistry, quavFillRulesAndSameFormatTakeOver)
{
    const streamConfiguration c = quavConfig();
    streamData *s = quav(1, c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->streamBitrate(), 64);
    EXPECT_EQ(s->streamAvgBitrate(), 64000);
    EXPECT_EQ(s->streamMaxBitrate(), 96000);
    EXPECT_EQ(s->streamClassType(), 0x8003);
    EXPECT_EQ(s->getMaxUsers(), 5u);
    EXPECT_FALSE(s->streamAllowPublicRelay());

    // A second source while the first is connected gets nothing, and the
    // first is untouched.
    EXPECT_EQ(quav(1, c), nullptr);
    EXPECT_TRUE(streamData::isSourceConnected(s));
    EXPECT_EQ(s->streamName(), "Q");

    // This second reference keeps the stream alive when the source goes. Without it the stream
    // would be deleted there, and the later take-over would have nothing to find.
    streamData *listener = streamData::accessStream(1);
    // One whole message: type 0x8003, length 3, the payload abc and the closing zero. The legacy
    // ring gets the payload alone, so its write position becomes 3, not 10.
    const uint8_t audio[] = {0x5A, 0, 0x80, 0x03, 0, 3, 'a', 'b', 'c', 0};
    s->writeQuavData(audio, sizeof(audio));
    streamData::streamSourceLost(s);
    EXPECT_FALSE(streamData::isSourceConnectedById(1));
    EXPECT_FALSE(listener->isDead());

    // The same format again: the same stream, rings kept, details refreshed.
    streamConfiguration again = c;
    again.icyName = "Q2";
    streamData *s2 = quav(1, again);
    EXPECT_EQ(s2, listener);
    EXPECT_EQ(s2->streamName(), "Q2");
    // The position still at 3 shows that the rings were kept. The take-over gave the new source a
    // reference of its own, so two releases follow, the source's and the listener's.
    EXPECT_EQ(s2->icyRingInfo().m_writePosition, 3u);
    EXPECT_TRUE(streamData::isSourceConnected(s2));
    streamData::streamSourceLost(s2);
    streamData::releaseStream(listener);
    EXPECT_EQ(streamData::accessStream(1), nullptr); // last reference deleted it
}

TEST(streamRegistry, legacySourceWithoutContentTypeIsTheSameFormat)
{
    streamData *s = icy(2, {{"icy-br", "128"}});
    streamData *listener = streamData::accessStream(2);
    streamData::streamSourceLost(s);
    // The first source sent no type and was filled in as audio/mpeg, so naming it now changes
    // nothing. The returned pointer equals listener, and the next line gives back the new source's
    // reference through it; the listener's own remains.
    EXPECT_EQ(icy(2, {{"icy-br", "128"}, {"content-type", "audio/mpeg"}}), listener);
    streamData::streamSourceLost(listener);
    // Another bit rate is another format.
    streamData *other = icy(2, {{"icy-br", "64"}});
    EXPECT_NE(other, listener);
    EXPECT_TRUE(listener->isDead());
    streamData::releaseStream(listener);
    streamData::streamSourceLost(other);
    EXPECT_EQ(streamData::totalStreams(), 0u);
}

TEST(streamRegistry, otherFormatMovesTheOldStreamToTheDeadPool)
{
    streamData *old = icy(3);
    streamData *listener = streamData::accessStream(3);
    const uint8_t bytes[100] = {};
    old->writeIcyData(bytes, sizeof(bytes));
    streamData::streamSourceLost(old);

    streamData *fresh = quav(3, quavConfig());
    ASSERT_NE(fresh, nullptr);
    // The comparison means something because the listener still holds the old stream: its memory
    // cannot have been reused for the new one.
    EXPECT_NE(fresh, listener);
    EXPECT_TRUE(listener->isDead());
    // A dead stream gives up its id and is no longer found by it, but totalStreams counts it until
    // its last reference goes, hence 2 below.
    EXPECT_EQ(listener->ID(), 0u);
    EXPECT_EQ(fresh->ID(), 3u);
    EXPECT_EQ(fresh->icyRingInfo().m_writePosition, 0u); // empty rings
    EXPECT_EQ(streamData::totalStreams(), 2u);

    // The dead stream's last release leaves the newer one in place.
    streamData::releaseStream(listener);
    EXPECT_EQ(streamData::totalStreams(), 1u);
    streamData *found = streamData::accessStream(3);
    EXPECT_EQ(found, fresh);
    streamData::releaseStream(found);
    EXPECT_TRUE(streamData::isSourceConnectedById(3));
    streamData::streamSourceLost(fresh);
    EXPECT_EQ(streamData::totalStreams(), 0u);
}

TEST(streamRegistry, autodumpDecidesWhetherASourcelessStreamStays)
{
    optionReset reset;
    // Off: the stream stays active for its listener, and goes with it.
    streamData *s = icy(4);
    streamData *listener = streamData::accessStream(4);
    streamData::streamSourceLost(s);
    EXPECT_FALSE(listener->isDead());
    // A stream without a source is still handed out, with a reference to give back; the flag alone
    // tells that nothing feeds it. Starting at true shows that the call writes it.
    bool available = true;
    streamData *again = streamData::accessStreamWithState(4, available);
    EXPECT_EQ(again, listener);
    EXPECT_FALSE(available);
    streamData::releaseStream(again);
    streamData::releaseStream(listener);
    EXPECT_EQ(streamData::totalStreams(), 0u);

    // On (globally, or for the stream alone): it dies at once.
    for (int perStream = 0; perStream < 2; ++perStream) {
        // The first pass sets the global option, and the end of the pass turns it off again, so
        // the second pass kills the stream through its own setting alone. That setting stays on
        // until it is changed to off after the loop.
        if (perStream)
            gOptions.setStreamAutoDumpUsers(4, true);
        else
            gOptions.setOption("autodumpusers", "1");
        s = icy(4);
        listener = streamData::accessStream(4);
        streamData::streamSourceLost(s);
        EXPECT_TRUE(listener->isDead());
        EXPECT_EQ(streamData::accessStream(4), nullptr);
        streamData::releaseStream(listener);
        gOptions.setOption("autodumpusers", "0");
    }
    // A per-stream "off" beats a global "on".
    gOptions.setOption("autodumpusers", "1");
    gOptions.setStreamAutoDumpUsers(4, false);
    s = icy(4);
    listener = streamData::accessStream(4);
    streamData::streamSourceLost(s);
    EXPECT_FALSE(listener->isDead());
    streamData::releaseStream(listener);
    gOptions.resetStreamAutoDumpUsers(4);
}

TEST(streamRegistry, availabilityUnderYp2)
{
    optionReset reset;
    // Public under yp2 but never confirmed by a directory: not available.
    streamData *pub = icy(5, {{"icy-pub", "1"}});
    bool available = true;
    streamData *l = streamData::accessStreamWithState(5, available);
    EXPECT_FALSE(available);
    streamData::releaseStream(l);
    // Not public: available while the source is there.
    streamData *priv = icy(6);
    l = streamData::accessStreamWithState(6, available);
    EXPECT_TRUE(available);
    streamData::releaseStream(l);
    // Without yp2 a public stream is available too.
    gOptions.setOption("yp2", "0");
    // Stream 5 was not available a moment ago and has not reconnected, so availability follows the
    // options in force at the time of access.
    l = streamData::accessStreamWithState(5, available);
    EXPECT_TRUE(available);
    streamData::releaseStream(l);
    EXPECT_EQ(streamData::accessStreamWithState(7, available), nullptr);
    EXPECT_FALSE(available);
    streamData::streamSourceLost(pub);
    streamData::streamSourceLost(priv);
}

TEST(streamRegistry, queriesAndKills)
{
    streamData *a = icy(30, {{"content-type", "audio/ogg"}});
    streamData *b = icy(10);
    streamData *c = icy(20, {}, "http://127.0.0.1:9000/up");
    // The streams were made as 30, 10, 20, so the index goes by ascending id, not by age. Past the
    // end the answer is 0.
    EXPECT_EQ(streamData::getStreamIdFromIndex(0), 10u);
    EXPECT_EQ(streamData::getStreamIdFromIndex(1), 20u);
    EXPECT_EQ(streamData::getStreamIdFromIndex(2), 30u);
    EXPECT_EQ(streamData::getStreamIdFromIndex(3), 0u);
    EXPECT_TRUE(streamData::isRelaying(20));
    EXPECT_FALSE(streamData::isRelaying(10));
    EXPECT_FALSE(streamData::isRelaying(99));
    EXPECT_EQ(streamData::getContentType(30), "audio/ogg");
    EXPECT_EQ(streamData::getContentType(99), "");

    bool connected = true, listed = true;
    streamData::streamDetails untouched;
    untouched.m_name = "keep";
    streamData::getStreamInfo(99, connected, listed, untouched);
    EXPECT_FALSE(connected);
    EXPECT_FALSE(listed);
    EXPECT_EQ(untouched.m_name, "keep");

    // Killing takes the stream out of the index at once, which moves 30 up to index 1, yet the
    // source still holds its reference. That has to be given back through c, as the id no longer
    // leads there.
    streamData::killStream(20);
    EXPECT_TRUE(c->isDead());
    EXPECT_EQ(streamData::getStreamIdFromIndex(1), 30u);
    streamData::streamSourceLost(c); // the kicked source goes
    EXPECT_EQ(streamData::totalStreams(), 2u);

    streamData::killAllSources();
    EXPECT_TRUE(a->isDead());
    EXPECT_TRUE(b->isDead());
    EXPECT_EQ(streamData::getStreamIdFromIndex(0), 0u);
    EXPECT_EQ(streamData::totalStreams(), 2u); // alive until released
    // A new source after the shutdown mark gets a new stream.
    streamData *fresh = icy(10);
    EXPECT_NE(fresh, b);
    streamData::streamSourceLost(a);
    streamData::streamSourceLost(b);
    streamData::streamSourceLost(fresh);
    EXPECT_EQ(streamData::totalStreams(), 0u);
}

TEST(streamRegistry, releaseOfAnUncountedStreamIsLoggedNotThrown)
{
    testSupport::logCapture log;
    streamData *s = icy(40);
    streamData::streamSourceLost(s); // deleted here
    // Both releases name a stream the registry no longer counts (and must
    // not touch: it is gone).
    EXPECT_NO_THROW(streamData::releaseStream(s));
    EXPECT_NO_THROW(streamData::streamSourceLost(s));
    EXPECT_TRUE(log.contains("E:_reduceReferenceCount Fatal internal error. Stream reference counts corrupted"));
    EXPECT_EQ(streamData::totalStreams(), 0u);
}

TEST(streamRegistry, sourceLostLeavesANewerStreamOfTheIdAlone)
{
    optionReset reset;
    // With this on, losing a source kills its stream. That step could hit the wrong one: looked up
    // by id, 41 leads to fresh by then, so the loss has to be settled for the stream passed in.
    gOptions.setOption("autodumpusers", "1");
    streamData *old = icy(41);
    streamData *listener = streamData::accessStream(41);
    streamData::killStream(41);
    streamData *fresh = icy(41);
    streamData::streamSourceLost(old); // the kicked source ends after the new one came
    EXPECT_FALSE(fresh->isDead());
    streamData *found = streamData::accessStream(41);
    EXPECT_EQ(found, fresh);
    streamData::releaseStream(found);
    streamData::releaseStream(listener);
    streamData::streamSourceLost(fresh);
    EXPECT_EQ(streamData::totalStreams(), 0u);
}

TEST(streamRegistry, referencesFromManyThreads)
{
    streamData *s = icy(50);
    std::atomic<int> held{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // 16000 pairs of access and release run against one count, while the source's
            // reference keeps the stream from being deleted. A lost increment could delete it
            // under a thread; a lost decrement would leave it counted after streamSourceLost, and
            // the final total would not be 0.
            for (int i = 0; i < 2000; ++i) {
                streamData *l = streamData::accessStream(50);
                if (!l) continue;
                ++held;
                EXPECT_EQ(l->ID(), 50u);
                streamData::releaseStream(l);
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_GT(held.load(), 0);
    streamData::streamSourceLost(s);
    EXPECT_EQ(streamData::totalStreams(), 0u);
}

TEST(streamRegistry, onlyPublicStreamsAreAddedToTheDirectory)
{
    // The streams report to the program's own directory clients.
    programAssembly::install();
    optionReset reset;
    testSupport::logCapture log;
    // The refusal logged for an empty authhash serves as the trace of an attempted add, so both
    // streams are created directly with an empty hash; the icy helper would pass one. The leading
    // E: is the line type that typedLines puts in front.
    const char *refusal = "E:[YP2] No authhash found for stream config #";
    streamData *priv = streamData::createIcyStream(60, "", {}, "127.0.0.1", 1, urlInfo(), "", 0, true);
    streamData *pub = streamData::createIcyStream(61, "", {{"icy-pub", "1"}}, "127.0.0.1", 1, urlInfo(), "", 0, true);
    // A changed authhash removes the stream and adds it again.
    pub->setYpParameters("", 3); // unchanged: no second add
    EXPECT_EQ(pub->getMaxUsers(), 3u);
    // The change to h removes the stream and adds it with a hash, which logs no refusal; the
    // change back to empty adds it without one and logs the second.
    pub->setYpParameters("h", 3);
    pub->setYpParameters("", 3);
    streamData::streamSourceLost(priv);
    streamData::streamSourceLost(pub);
    size_t refusals = 0;
    bool privRefused = false;
    for (const std::string &l : log.typedLines()) {
        if (l.find(refusal) == 0) ++refusals;
        if (l.find(std::string(refusal) + "60") == 0) privRefused = true;
    }
    EXPECT_FALSE(privRefused);
    EXPECT_EQ(refusals, 2u); // at creation, and after the hash went back to empty
}
