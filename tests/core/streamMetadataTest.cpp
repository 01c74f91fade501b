// Stream metadata tables on real streams: a title in all three forms, the
// pending messages in front of the next audio, positional lookups and
// trimming, Quavera 0x3901 / 0x3902 metadata with its extension block,
// album art, the song history limit, and bad metadata that is logged and
// dropped.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/logCapture.h"
#include "core/streamData.h"
#include "metadata/metadata.h"
#include "runtime/stringUtil.h"

namespace {

// A legacy stream (maximum payload 16377) with rings of `ringSize` bytes;
// the source's reference goes with the object.
class testStream {
public:
    // The ring size comes from a global option while the stream is created, so it is set just
    // before and put back to 1048576 after; otherwise a test with small rings would shrink those
    // of streams made later. Do not copy the object: each copy would give back the same single
    // reference.
    explicit testStream(uint64_t ringSize = 1048576, size_t id = 1) : m_id(id)
    {
        gOptions.setOption("fixedbuffersize", stringUtil::tos(ringSize));
        m_stream = streamData::createIcyStream(id, "", {{"icy-br", "128"}}, "127.0.0.1", 1, urlInfo(), "", 0, true);
        gOptions.setOption("fixedbuffersize", "1048576");
    }
    ~testStream() { streamData::streamSourceLost(m_stream); }
    streamData *operator->() { return m_stream; }

    // Asks the registry by id, not through m_stream, so it reports the stream now active under
    // m_id. The result is a copy: call it again after a change.
    streamDetails details()
    {
        bool connected = false;
        bool listed = false;
        streamDetails d;
        streamData::getStreamInfo(m_id, connected, listed, d);
        return d;
    }

private:
    size_t m_id;
    streamData *m_stream = nullptr;
};

std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string text(const uniString::utf8 &s) { return s.toStdString(); }

struct frame {
    unsigned type;
    std::vector<uint8_t> payload;
};

// Splits framed messages; a malformed frame fails the test.
std::vector<frame> frames(const std::vector<uint8_t> &data)
{
    // Walks the bytes message by message: 6 header bytes, n payload bytes and a closing zero, so p
    // moves on by n + 7. Empty input gives an empty list without a failure.
    std::vector<frame> out;
    size_t p = 0;
    while (p < data.size()) {
        // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned.
        // The explicit break keeps a short message from being read past its end.
        EXPECT_GE(data.size() - p, 7u);
        if (data.size() - p < 7) break;
        EXPECT_EQ(0x5A, data[p]);
        // Type and length are stored high byte first: 0x03 0xE8 in bytes 4 and 5 is a payload of
        // 1000, and 0x39 0x01 in bytes 2 and 3 is type 0x3901.
        const size_t n = (static_cast<size_t>(data[p + 4]) << 8) | data[p + 5];
        EXPECT_GE(data.size() - p, n + 7);
        if (data.size() - p < n + 7) break;
        out.push_back({(static_cast<unsigned>(data[p + 2]) << 8) | data[p + 3],
                       std::vector<uint8_t>(data.begin() + p + 6, data.begin() + p + 6 + n)});
        EXPECT_EQ(0, data[p + 6 + n]);
        p += n + 7;
    }
    return out;
}

// The content of numbered metadata parts, all of `type`, in part order.
std::string metadataContent(const std::vector<uint8_t> &data, unsigned type)
{
    // A payload opens with its own 6-byte header: bytes 2 and 3 hold the number of parts, bytes 4
    // and 5 the part's number counted from 1. Checking both makes a lost, repeated or reordered
    // part fail. Empty data yields an empty string with no failure, so callers must compare with
    // the text they expect.
    std::string content;
    const std::vector<frame> fs = frames(data);
    for (size_t i = 0; i < fs.size(); ++i) {
        const std::vector<uint8_t> &p = fs[i].payload;
        EXPECT_EQ(type, fs[i].type);
        EXPECT_GE(p.size(), 6u);
        if (p.size() < 6) break;
        EXPECT_EQ(fs.size(), static_cast<size_t>((p[2] << 8) | p[3]));
        EXPECT_EQ(i + 1, static_cast<size_t>((p[4] << 8) | p[5]));
        content.append(p.begin() + 6, p.end());
    }
    return content;
}

// Positions count the bytes ever written and do not wrap; the mask turns them into an index. With
// a mask of 4095, position 5000 is index 904. The range must still be held by the ring, since
// older bytes have been overwritten.
std::vector<uint8_t> ringBytes(const streamData::ringBuffer &r, uint64_t from, uint64_t to)
{
    std::vector<uint8_t> out;
    for (uint64_t p = from; p < to; ++p) out.push_back(r.m_data[p & r.m_ptrMask]);
    return out;
}

const char kFrameXmlWithExtension[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<metadata>\n<TIT2>Song</TIT2>\n<TPE1>Band</TPE1>\n"
    "<TENC>Enc 1.0</TENC>\n<extension>\n  <title seq=\"1\">Band - Song</title>\n"
    "<title seq=\"2\">Next One</title>\n<title seq=\"3\">Next Two</title>\n<soon>Later Today</soon>\n"
    "</extension>\n</metadata>\n";

const char kFrameXmlPlain[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<metadata>\n<TIT2>Other</TIT2>\n"
                              "<TPE1>Act</TPE1>\n</metadata>\n";

// Runs on a failed ASSERT too, so changed limits do not reach later tests. The 1 is testStream's
// usual id.
struct optionReset {
    ~optionReset()
    {
        gOptions.setOption("songhistory", "10");
        gOptions.resetStreamSongHistory(1);
    }
};

} // namespace

TEST(streamMetadata, titleInAllThreeFormsAndPendingBeforeNextAudio)
{
    testStream s;
    const std::string title = "Band - Song";
    // No audio has been written, so the title is filed at position 0 for all three rings, and its
    // 0x3901 and 0x3902 messages wait for the next write.
    s->updateSongTitle(title);

    EXPECT_EQ("StreamTitle='Band - Song';", text(s->getIcyMetadata(0).first));
    EXPECT_EQ("", text(s->getIcyMetadata(0).second));
    const std::vector<uint8_t> m3901 = s->getQuav3901Metadata(0);
    const std::vector<uint8_t> m3902 = s->getQuav3902Metadata(0);
    EXPECT_EQ(text(metadata::songXmlFromFilename(title, "%N")), metadataContent(m3901, 0x3901));
    EXPECT_EQ(text(metadata::frameXmlFromFilename(title, "%N")), metadataContent(m3902, 0x3902));
    ASSERT_FALSE(s.details().m_songHistory.empty());
    EXPECT_EQ(title, text(s.details().m_songHistory.front().m_title));

    // The pending messages go in front of the next audio, once.
    const std::vector<uint8_t> audio(1000, 0x55);
    // In the 2.0 and 2.1 rings 1000 bytes of audio become one message of 1007, behind the waiting
    // metadata. The legacy ring takes the 1000 bytes bare, so positions differ from ring to ring.
    s->writeIcyData(audio.data(), audio.size());
    const streamData::ringBuffer r20 = s->quav20RingInfo();
    const streamData::ringBuffer r21 = s->quav21RingInfo();
    EXPECT_EQ(m3901, ringBytes(r20, 0, m3901.size()));
    EXPECT_EQ(m3902, ringBytes(r21, 0, m3902.size()));
    EXPECT_EQ(m3901.size() + audio.size() + 7, r20.m_writePosition);
    EXPECT_EQ(m3902.size() + audio.size() + 7, r21.m_writePosition);

    s->writeIcyData(audio.data(), audio.size());
    EXPECT_EQ(m3901.size() + 2 * (audio.size() + 7), s->quav20RingInfo().m_writePosition);
    EXPECT_EQ(m3902.size() + 2 * (audio.size() + 7), s->quav21RingInfo().m_writePosition);

    // An empty title is a title too.
    s->updateSongTitle("");
    // Position 2000 is the legacy ring's end after two bare writes of 1000. A stored empty title
    // still has its StreamTitle wrapper; an empty string would mean that no entry was found.
    EXPECT_EQ("StreamTitle='';", text(s->getIcyMetadata(2000).first));
    EXPECT_FALSE(s->getQuav3901Metadata(s->quav20RingInfo().m_writePosition).empty());
}

TEST(streamMetadata, lookupsByPositionAndTrimmingToTheRing)
{
    testStream s(4096);
    const std::vector<uint8_t> audio(1000, 1);
    s->updateSongTitle("A");
    s->writeIcyData(audio.data(), audio.size());
    s->updateSongTitle("B0");
    s->updateSongTitle("B"); // no audio between: the later one holds
    // A lookup takes the last entry at or before the position asked for: A was filed at 0 and B at
    // 1000, so 999 still belongs to A.
    EXPECT_EQ("StreamTitle='A';", text(s->getIcyMetadata(0).first));
    EXPECT_EQ("StreamTitle='A';", text(s->getIcyMetadata(999).first));
    EXPECT_EQ("StreamTitle='B';", text(s->getIcyMetadata(1000).first));

    // More than a ring's worth of audio later: A is gone, B stays for the
    // oldest bytes still held.
    for (int i = 0; i < 10; ++i) s->writeIcyData(audio.data(), audio.size());
    // The legacy ring now ends at 11000 and holds 4096 bytes, so its oldest byte is at 6904. B was
    // filed at 1000, but its range runs up to C at 11000, so the entry must stay; A's range ended
    // at 999 and can go.
    s->updateSongTitle("C");
    EXPECT_EQ("", text(s->getIcyMetadata(500).first));
    EXPECT_EQ("StreamTitle='B';", text(s->getIcyMetadata(1000).first));
    EXPECT_EQ("StreamTitle='B';", text(s->getIcyMetadata(10999).first));
    EXPECT_EQ("StreamTitle='C';", text(s->getIcyMetadata(11000).first));

    const uint64_t w20 = s->quav20RingInfo().m_writePosition;
    EXPECT_EQ("<metadata>", metadataContent(s->getQuav3901Metadata(w20), 0x3901).substr(0, 10));
    EXPECT_TRUE(s->getQuav3901Metadata(0).empty()); // before the oldest entry left
}

TEST(streamMetadata, frameXmlWithAndWithoutExtension)
{
    testStream s;
    s->addQuavMetadata(0x3902, bytes(kFrameXmlWithExtension));
    const streamData::icyMetadata_t icy = s->getIcyMetadata(0);
    EXPECT_EQ("StreamTitle='Band - Song';", text(icy.first));
    // The text between the extension tags, without its first and last line break and with the two
    // leading spaces turned into a tab.
    EXPECT_EQ("\t<title seq=\"1\">Band - Song</title>\n<title seq=\"2\">Next One</title>\n"
              "<title seq=\"3\">Next Two</title>\n<soon>Later Today</soon>",
              text(icy.second));
    EXPECT_EQ(kFrameXmlWithExtension, metadataContent(s->getQuav3902Metadata(0), 0x3902));
    EXPECT_EQ(text(metadata::frameXmlToSongXml(kFrameXmlWithExtension)),
              metadataContent(s->getQuav3901Metadata(0), 0x3901));
    streamDetails d = s.details();
    EXPECT_EQ("Enc 1.0", text(d.m_encoder));
    ASSERT_EQ(2u, d.m_nextSongs.size());
    EXPECT_EQ("Next One", text(d.m_nextSongs[0]));
    EXPECT_EQ("Later Today", text(d.m_comingSoon));
    EXPECT_EQ("Band - Song", text(d.m_songHistory.front().m_title));

    // No extension block: coming soon stays, the extension text is empty.
    const std::vector<uint8_t> audio(100, 1);
    s->writeIcyData(audio.data(), audio.size());
    s->addQuavMetadata(0x3902, bytes(kFrameXmlPlain));
    EXPECT_EQ("StreamTitle='Act - Other';", text(s->getIcyMetadata(100).first));
    EXPECT_EQ("", text(s->getIcyMetadata(100).second));
    d = s.details();
    EXPECT_EQ("Later Today", text(d.m_comingSoon));
    // The encoder and the next songs follow the newest message even when it lacks them; of these
    // three details, coming soon is the one that survives.
    EXPECT_TRUE(d.m_nextSongs.empty());
    EXPECT_EQ("", text(d.m_encoder));
    EXPECT_EQ("Act - Other", text(d.m_songHistory.front().m_title));
}

TEST(streamMetadata, songXmlIntoAllForms)
{
    testStream s;
    const std::string songXml = "<metadata><song><name>Tune</name><artist>Who</artist><album>LP</album>"
                                "</song></metadata>";
    s->addQuavMetadata(0x3901, bytes(songXml));
    EXPECT_EQ(text(metadata::songXmlToIcyTitle(songXml)), text(s->getIcyMetadata(0).first));
    EXPECT_EQ(songXml, metadataContent(s->getQuav3901Metadata(0), 0x3901));
    EXPECT_EQ(text(metadata::songXmlToFrameXml(songXml)), metadataContent(s->getQuav3902Metadata(0), 0x3902));
    EXPECT_EQ("Who - Tune", text(s.details().m_songHistory.front().m_title));
}

TEST(streamMetadata, badMetadataIsLoggedAndDropped)
{
    testSupport::logCapture log;
    testStream s;
    // The messages below arrive with no audio in between, so an accepted title would replace this
    // one at position 0. One lookup at 0 is therefore enough to show that none got through.
    s->updateSongTitle("Kept");
    const size_t history = s.details().m_songHistory.size();

    // Not well-formed 0x3902, huge and full of control bytes.
    std::string bad = "<metadata><TIT2>x\x01\x1b[2J\n";
    // The head is 23 bytes, so the whole is 100023 bytes, the number the log line must give after
    // its cut.
    bad += std::string(100000, 'y');
    EXPECT_NO_THROW(s->addQuavMetadata(0x3902, bytes(bad)));
    // A cacheable type without any known form.
    EXPECT_NO_THROW(s->addQuavMetadata(0x3000, bytes("whatever")));
    // 0x3901 that is not XML: its conversions fail, its own form is kept.
    EXPECT_NO_THROW(s->addQuavMetadata(0x3901, bytes("not xml\nat all")));

    EXPECT_EQ("StreamTitle='Kept';", text(s->getIcyMetadata(0).first));
    EXPECT_EQ(history, s.details().m_songHistory.size());
    EXPECT_EQ("not xml\nat all", metadataContent(s->getQuav3901Metadata(0), 0x3901));

    ASSERT_TRUE(log.waitFor("3901 => Corvane metadata conversion error. ", 'E'));
    ASSERT_TRUE(log.waitFor("dropped malformed 3902 metadata", 'E'));
    ASSERT_TRUE(log.waitFor("unknown type=3000", 'W'));
    for (const testSupport::logCapture::line &l : log.lines()) {
        if (l.text.find("3901 => 3902 metadata conversion error. ") == 0) {
            // The first \n is a real line break in the log text; the one inside the metadata must
            // appear as a backslash and an n, so that metadata cannot start a log line.
            EXPECT_NE(std::string::npos, l.text.find(" 3901=\nnot xml\\nat all")) << l.text;
        }
        if (l.text.find("malformed 3902") == std::string::npos) continue;
        // Of the 100023 bytes fewer than 1000 may be logged, with control bytes written out as
        // escapes: a raw 0x1b could steer a terminal showing the log.
        EXPECT_LT(l.text.size(), 1000u);
        EXPECT_EQ(std::string::npos, l.text.find('\x01'));
        EXPECT_EQ(std::string::npos, l.text.find('\x1b'));
        EXPECT_NE(std::string::npos, l.text.find("x\\x01\\x1b[2J\\nyyy"));
        EXPECT_NE(std::string::npos, l.text.find("... [cut, " + std::to_string(bad.size()) + " bytes]")) << l.text;
    }
}

TEST(streamMetadata, albumArtByKindAndClearing)
{
    testStream s;
    std::vector<uint8_t> picture(40000);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> playing = bytes("PNGDATA");

    s->addQuavMetadata(0x4000, picture);
    // Art enters the 2.1 ring without waiting for audio, so the position has already moved. It is
    // taken between the two messages because the playing art is filed here.
    const uint64_t afterStreamArt = s->quav21RingInfo().m_writePosition;
    s->addQuavMetadata(0x4101, playing);

    EXPECT_EQ(picture, s->getStreamAlbumArt());
    EXPECT_EQ(0, s->getStreamAlbumArtMimeType());
    EXPECT_EQ(playing, s->getPlayingAlbumArt());
    EXPECT_EQ(1, s->getPlayingAlbumArtMimeType());

    const std::vector<uint8_t> table4 = s->getQuavMetadataTable4(0);
    const std::vector<uint8_t> table5 = s->getQuavMetadataTable5(afterStreamArt);
    // A payload holds at most 16377 bytes, 6 of them the part header, so two parts carry up to
    // 32742 bytes and 40000 need a third.
    EXPECT_EQ(3u, frames(table4).size());
    EXPECT_EQ(std::string(picture.begin(), picture.end()), metadataContent(table4, 0x4000));
    EXPECT_EQ("PNGDATA", metadataContent(table5, 0x4101));
    EXPECT_TRUE(s->getQuavMetadataTable5(0).empty());

    // Written into the 2.1 ring at once, the 2.0 ring gets none.
    const streamData::ringBuffer r21 = s->quav21RingInfo();
    // Three parts cost 13 extra bytes each: 40000 + 39 = 40039. The playing art adds 7 + 13 = 20,
    // which puts the ring at 40059.
    EXPECT_EQ(table4.size(), afterStreamArt);
    EXPECT_EQ(table4.size() + table5.size(), r21.m_writePosition);
    EXPECT_EQ(table5, ringBytes(r21, afterStreamArt, r21.m_writePosition));
    EXPECT_EQ(0u, s->quav20RingInfo().m_writePosition);
    EXPECT_TRUE(s->getIcyMetadata(0).first.empty());

    s->updateSongTitle("T");
    s->clearCachedMetadata();
    EXPECT_TRUE(s->getStreamAlbumArt().empty());
    EXPECT_TRUE(s->getPlayingAlbumArt().empty());
    EXPECT_EQ(0, s->getStreamAlbumArtMimeType());
    EXPECT_EQ(0, s->getPlayingAlbumArtMimeType());
    // The end of the ring is the position to ask at: an entry left in the table would lie at or
    // before it and be found.
    EXPECT_TRUE(s->getQuavMetadataTable4(r21.m_writePosition).empty());
    EXPECT_TRUE(s->getQuavMetadataTable5(r21.m_writePosition).empty());
    EXPECT_TRUE(s->getQuav3901Metadata(0).empty());
    EXPECT_TRUE(s->getQuav3902Metadata(r21.m_writePosition).empty());
    EXPECT_TRUE(s->getIcyMetadata(0).first.empty());
    // Nothing pending any more: the next audio goes in alone.
    const std::vector<uint8_t> audio(10, 1);
    s->writeIcyData(audio.data(), audio.size());
    EXPECT_EQ(17u, s->quav20RingInfo().m_writePosition);
}

TEST(streamMetadata, songHistoryLimit)
{
    optionReset reset;
    testStream s;
    gOptions.setOption("songhistory", "3");
    for (const char *t : {"1", "2", "3", "4", "5"}) s->updateSongTitle(t);
    std::deque<streamDetails::historyEntry> h = s.details().m_songHistory;
    ASSERT_EQ(3u, h.size());
    EXPECT_EQ("5", text(h[0].m_title));
    EXPECT_EQ("3", text(h[2].m_title));
    EXPECT_NE(0, h[0].m_when);

    // The stream's own limit wins over the global one; a trim applies it.
    gOptions.setStreamSongHistory(1, 1);
    s->_trimSongHistory();
    h = s.details().m_songHistory;
    ASSERT_EQ(1u, h.size());
    EXPECT_EQ("5", text(h[0].m_title));
    s->updateSongTitle("6");
    ASSERT_EQ(1u, s.details().m_songHistory.size());
    EXPECT_EQ("6", text(s.details().m_songHistory.front().m_title));

    // A limit of 0 means no history at all; it neither stands for unlimited nor falls back to the
    // global 3.
    gOptions.setStreamSongHistory(1, 0);
    s->updateSongTitle("7");
    EXPECT_TRUE(s.details().m_songHistory.empty());
}

TEST(streamMetadata, listenersLookUpWhileTheSourceWrites)
{
    testStream s(8192);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    auto reader = [&] {
        while (!done.load()) {
            // The writer may move on between reading the position and the lookup, and a clear may
            // empty the tables. So an empty answer is accepted, and a non-empty one must look
            // whole: the 13 characters of the prefix, the first byte of a message, the full 3000
            // bytes of art.
            const uint64_t icyPos = s->icyRingInfo().m_writePosition;
            const uniString::utf8 title = s->getIcyMetadata(icyPos).first;
            if (!title.empty() && title.toStdString().compare(0, 13, "StreamTitle='") != 0) ++bad;
            const std::vector<uint8_t> m = s->getQuav3902Metadata(s->quav21RingInfo().m_writePosition);
            if (!m.empty() && m[0] != 0x5A) ++bad;
            const std::vector<uint8_t> art = s->getStreamAlbumArt();
            if (!art.empty() && art.size() != 3000) ++bad;
        }
    };
    std::thread r1(reader);
    std::thread r2(reader);
    const std::vector<uint8_t> audio(700, 3);
    const std::vector<uint8_t> art(3000, 9);
    // 300 writes of 700 bytes push 210000 bytes through a legacy ring of 8192, about 25 times
    // round, so old entries expire while the readers look them up. The last clear is at 250, which
    // leaves later titles for the final check.
    for (int i = 0; i < 300; ++i) {
        s->updateSongTitle("title " + std::to_string(i));
        if (i % 10 == 0) s->addQuavMetadata(0x4000, art);
        s->writeIcyData(audio.data(), audio.size());
        if (i % 50 == 0) s->clearCachedMetadata();
    }
    // The readers loop until this is set, so it must come before the joins.
    done = true;
    r1.join();
    r2.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ("StreamTitle='title 299';", text(s->getIcyMetadata(s->icyRingInfo().m_writePosition).first));
}
