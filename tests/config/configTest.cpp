// Option storage, the option table, setOption and the getters.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"

namespace {

std::string txt(const uniString::utf8 &t)
{
    return t.toStdString();
}

// A row holds pointers to members of config, so the row found by name is applied to `c`. at()
// throws on a name that is no key of the table.
std::string toTextOf(config &c, const char *name, size_t index)
{
    const config::optMap &r = c.optionTable().at(name);
    return txt((c.*r.toText)(index));
}

// Writes through the table's row and not through setOption: the name has to be the exact key,
// without a suffix, and the index is passed as a number.
void assignOf(config &c, const char *name, size_t index, const char *value)
{
    const config::optMap &r = c.optionTable().at(name);
    (c.*r.assign)(index, value);
}

size_t countOf(config &c, const char *name)
{
    const config::optMap &r = c.optionTable().at(name);
    return (c.*r.count)();
}

// Walks the whole table on a fresh object, so a new option is checked without being named here.
// The two totals, 100 rows and 21 per-stream ones, have to change along with the table.
TEST(configOptions, newObjectAnswersDefaultsEverywhere)
{
    config c;
    const auto &table = c.optionTable();
    ASSERT_EQ(table.size(), 100u);
    size_t perStream = 0;
    for (const auto &entry : table) {
        const config::optMap &r = entry.second;
        SCOPED_TRACE(txt(entry.first));
        // Nothing has been assigned, so this has to be the default. A per-stream option has no
        // slot at index 0 yet, as its count of 0 below shows, and the read must fall back instead
        // of failing.
        EXPECT_EQ(txt((c.*r.toText)(0)), txt((c.*r.defaultText)()));
        if ((c.*r.isMulti)()) {
            ++perStream;
            EXPECT_EQ((c.*r.count)(), 0u);
            const std::set<std::string> recordOptions = {"streamid",       "streamauthhash",      "streampath",
                                                         "streamrelayurl", "streammaxuser",       "streampassword",
                                                         "streamadminpassword", "streampublicserver"};
            EXPECT_EQ(r.setOptionUsesIndex, recordOptions.count(txt(entry.first)) ? 2 : 0);
        } else {
            EXPECT_EQ((c.*r.count)(), 1u);
            EXPECT_EQ(r.setOptionUsesIndex, 0);
        }
        const bool deferred = entry.first == "log" || entry.first == "screenlog" || entry.first == "logfile";
        EXPECT_EQ(r.deferSetOption, deferred);
        EXPECT_TRUE(r.changeHook != nullptr);
    }
    EXPECT_EQ(perStream, 21u);

    EXPECT_EQ(c.portBase(), 8000);
    EXPECT_EQ(c.maxUser(), 32u);
    EXPECT_EQ(txt(c.ypPath()), "/yp2");
    EXPECT_FALSE(c.ypAddr().empty());
    EXPECT_EQ(c.streamID(5), 1u);
    EXPECT_EQ(txt(c.logFile()), "/tmp/vn_serv.log");
    EXPECT_EQ(txt(c.quavCipherKey()), "quince");
    EXPECT_EQ(c.adaptiveBufferSize(), 1.0);
    EXPECT_EQ(toTextOf(c, "adaptivebuffersize", 0), "1");
    EXPECT_EQ(toTextOf(c, "unique", 0), "$");
    EXPECT_EQ(toTextOf(c, "specialfiletmpdir", 0), "/tmp/");
    EXPECT_EQ(c.streamAutoDumpSourceTime(3), 30);
    EXPECT_EQ(c.streamSongHistory(3), 10);
    EXPECT_TRUE(c.streamAllowRelay(3));
    EXPECT_TRUE(c.log());
    EXPECT_TRUE(c.w3cEnable());
    EXPECT_FALSE(c.streamDataDebug());
    EXPECT_TRUE(c.pendingRewrite().empty());
    EXPECT_FALSE(c.streamPasswordIsSet(1));
    EXPECT_EQ(txt(c.confFile()), "");
}

// Value and mark are separate: growing to reach index 5 also creates slots 0 to 4, which hold the
// default 10 but must not look as if they had been set.
TEST(configOptions, perStreamGrowthFillsDefaultsAndMarksOnlyTheIndex)
{
    config c;
    assignOf(c, "streamsonghistory", 5, "7");
    EXPECT_EQ(countOf(c, "streamsonghistory"), 6u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(c.streamSongHistory(i), 10) << i;
    EXPECT_EQ(c.streamSongHistory(5), 7);
    EXPECT_TRUE(c.streamSongHistoryIsSet(5));
    for (size_t i = 1; i < 5; ++i) EXPECT_FALSE(c.streamSongHistoryIsSet(i)) << i;
    EXPECT_EQ(toTextOf(c, "streamsonghistory", 3), "10");
    EXPECT_EQ(toTextOf(c, "streamsonghistory", 9), "10");

    // A global option always writes index 0.
    assignOf(c, "songhistory", 5, "4");
    EXPECT_EQ(countOf(c, "songhistory"), 1u);
    EXPECT_EQ(c.songHistory(), 4);
    EXPECT_EQ(toTextOf(c, "songhistory", 5), "4");

    c.setStreamID(3, 3);
    EXPECT_EQ(countOf(c, "streamid"), 4u);
    EXPECT_EQ(c.streamID(0), 1u);
    EXPECT_EQ(c.streamID(2), 1u);
    EXPECT_EQ(c.streamID(3), 3u);
}

// The bound is inclusive: kMaxStreamIndex itself is stored, one more is dropped without an
// exception or a slot. The largest size_t is tried as well, because adding 1 to it for a new size
// would wrap to 0.
TEST(configOptions, streamIndexesBeyondTheBoundNeverGrowStorage)
{
    config c;
    assignOf(c, "streampath", kMaxStreamIndex + 1, "/x");
    c.setStreamPassword(static_cast<size_t>(-1), "secret");
    EXPECT_EQ(countOf(c, "streampath"), 0u);
    EXPECT_EQ(countOf(c, "streampassword"), 0u);
    assignOf(c, "streampath", kMaxStreamIndex, "/last");
    EXPECT_EQ(txt(c.streamPath(kMaxStreamIndex)), "/last");
}

TEST(configOptions, textConversions)
{
    struct row {
        const char *option;
        const char *text;
        const char *rendered;
    };
    // Assigned as text and read back as text, a row covers parsing and rendering at once. For "
    // -42xyz" the blanks are skipped, -42 is taken and the rest is dropped; "abc" has no leading
    // number and gives 0.
    const row rows[] = {
        // switches: any non-zero leading number is on
        {"hidestats", "1", "1"},
        {"hidestats", "2", "1"},
        {"hidestats", "-1", "1"},
        {"hidestats", "   3", "1"},
        {"hidestats", "0", "0"},
        {"hidestats", "", "0"},
        {"hidestats", "yes", "0"},
        {"hidestats", "true", "0"},
        {"hidestats", "on", "0"},
        {"hidestats", "99999999999", "1"},
        // integers, clamped instead of overflowing
        {"portbase", "  -42xyz", "-42"},
        {"portbase", "abc", "0"},
        {"portbase", "99999999999", "2147483647"},
        {"portbase", "-99999999999", "-2147483648"},
        // sizes wrap negative numbers, clamp beyond 64 bits
        {"maxuser", "-1", "18446744073709551615"},
        {"maxuser", "123456789012", "123456789012"},
        {"maxuser", "99999999999999999999999", "9223372036854775807"},
        {"maxuser", "-99999999999999999999999", "9223372036854775808"},
        // reals in the shortest six-digit form
        {"adaptivebuffersize", "0.5", "0.5"},
        {"adaptivebuffersize", "2.25", "2.25"},
        {"adaptivebuffersize", "1000000", "1e+06"},
        {"adaptivebuffersize", "0.00001", "1e-05"},
        {"adaptivebuffersize", "abc", "0"},
        // texts as given
        {"password", "  spaced out  ", "  spaced out  "},
    };
    for (const row &r : rows) {
        config c;
        assignOf(c, r.option, 0, r.text);
        EXPECT_EQ(toTextOf(c, r.option, 0), r.rendered) << r.option << " <- '" << r.text << "'";
    }
    // The getter has to show the wrapped value too: -1 becomes 2^64 - 1. Numbers beyond the signed
    // 64-bit range are clamped to it first, so the long negative one above reads as
    // 9223372036854775808, the lowest signed value taken as unsigned.
    config c;
    assignOf(c, "maxuser", 0, "-1");
    EXPECT_EQ(c.maxUser(), UINT64_MAX);
}

TEST(configOptions, setResetAndClearDriveTheStreamMarks)
{
    config c;
    c.setStreamPassword(2, "two");
    EXPECT_TRUE(c.streamPasswordIsSet(2));
    EXPECT_EQ(txt(c.streamPassword(2)), "two");
    c.resetStreamPassword(2);
    EXPECT_FALSE(c.streamPasswordIsSet(2));
    EXPECT_EQ(txt(c.streamPassword(2)), "");
    c.setStreamPassword(2, "again");
    EXPECT_TRUE(c.streamPasswordIsSet(2));

    c.resetStreamAllowRelay(4);
    EXPECT_TRUE(c.streamAllowRelay(4));
    EXPECT_FALSE(c.streamAllowRelayIsSet(4));

    // A per-stream getter never answers the global counterpart.
    assignOf(c, "password", 0, "global");
    EXPECT_EQ(txt(c.streamPassword(7)), "");

    // clear drops the slots and their marks together. A mark that outlived its slot would report
    // stream 2 as set with only the default left to read.
    const config::optMap &r = c.optionTable().at("streampassword");
    (c.*r.clear)();
    EXPECT_EQ((c.*r.count)(), 0u);
    EXPECT_FALSE(c.streamPasswordIsSet(2));
    EXPECT_EQ(txt(c.streamPassword(2)), "");
}

// Both names are keys of the table. A value is written under one and read under the other, which
// would fail if an alias had storage of its own.
TEST(configOptions, aliasesShareTheirOptionsValues)
{
    config c;
    assignOf(c, "yport", 0, "8080");
    EXPECT_EQ(c.ypPort(), 8080);
    EXPECT_EQ(toTextOf(c, "ypport", 0), "8080");
    assignOf(c, "destip", 0, "127.0.0.2");
    EXPECT_EQ(txt(c.destIP()), "127.0.0.2");
    EXPECT_EQ(toTextOf(c, "dstip", 0), "127.0.0.2");
}

// Names match whatever their case and the blanks around them. The number after the underscore
// picks the stream for streampassword, while the global password ignores it.
TEST(configSetOption, namesIndexesAndValues)
{
    config c;
    c.setOption("PortBase", "9000");
    EXPECT_EQ(c.portBase(), 9000);
    c.setOption("  portbase  ", "9100");
    EXPECT_EQ(c.portBase(), 9100);
    c.setOption("password_7", "pw");
    EXPECT_EQ(txt(c.password()), "pw");
    // Too large for any stream index, yet the global option takes the value; streampassword with
    // the same suffix throws.
    c.setOption("password_99999999999", "pw2");
    EXPECT_EQ(txt(c.password()), "pw2");

    c.setOption("streampassword_2", "s2");
    EXPECT_EQ(txt(c.streamPassword(2)), "s2");
    EXPECT_TRUE(c.streamPasswordIsSet(2));
    // With no number, or only a bare underscore, the value goes to stream 1 and not to index 0.
    c.setOption("streampassword", "s1");
    EXPECT_EQ(txt(c.streamPassword(1)), "s1");
    c.setOption("streampassword_", "s1b");
    EXPECT_EQ(txt(c.streamPassword(1)), "s1b");

    c.setOption("yport", "8080");
    EXPECT_EQ(c.ypPort(), 8080);
    c.setOption("destip", "127.0.0.3");
    EXPECT_EQ(txt(c.destIP()), "127.0.0.3");
    c.setOption("requirestreamconfigs", "1");
    EXPECT_TRUE(c.requireStreamConfigs());

    // Compared as text: 08000 differs from 8000, is assigned, reads 8000.
    c.setOption("portbase", "8000");
    c.setOption("portbase", "08000");
    EXPECT_EQ(c.portBase(), 8000);
}

// log is on by default, so "0" differs from the live value and is recorded as text, while log()
// goes on answering true until something other than setOption changes it.
TEST(configSetOption, deferredOptionsOnlyReachThePendingRewrite)
{
    config c;
    c.setOption("log", "0");
    c.setOption("logfile", "/tmp/other.log");
    c.setOption("screenlog", "1"); // equal to the live value: nothing recorded
    EXPECT_TRUE(c.log());
    EXPECT_EQ(txt(c.logFile()), "/tmp/vn_serv.log");
    const auto pending = c.pendingRewrite();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(txt(pending.at("log")), "0");
    EXPECT_EQ(txt(pending.at("logfile")), "/tmp/other.log");
}

// A stream index out of reach is answered with the same exception as an unknown name. The message
// has the name in lower case and without its suffix, so NoSuch_3 is reported as nosuch.
TEST(configSetOption, unknownNamesAndUnreachableStreamsThrow)
{
    config c;
    struct row {
        const char *name;
        const char *what;
    };
    const row rows[] = {
        {"nosuch", "Unknown option nosuch"},
        {"NoSuch_3", "Unknown option nosuch"},
        {"_2", "Unknown option 2"},
        {"streampassword_99999999999", "Unknown option streampassword"},
        {"streampassword_-1", "Unknown option streampassword"},
    };
    for (const row &r : rows) {
        try {
            c.setOption(r.name, "x");
            ADD_FAILURE() << r.name << " did not throw";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), r.what);
        }
    }
    // One object took every row, so this also shows that a refused call leaves neither a slot nor
    // a pending entry.
    EXPECT_EQ(countOf(c, "streampassword"), 0u);
    EXPECT_TRUE(c.pendingRewrite().empty());
}

// A growing vector moves its elements and frees the old block, so a getter reading without
// synchronisation could touch freed memory. Three threads read while this one grows the passwords
// and the ids slot by slot.
TEST(configOptions, gettersStaySafeWhileAReloadGrowsVectors)
{
    config c;
    std::atomic<bool> stop(false);
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&c, &stop] {
            size_t sum = 0;
            while (!stop.load()) {
                // Steps of 97 reach from 0 to 1940, so the reads fall both below and beyond the
                // current end of the vectors.
                for (size_t id = 0; id < 2000; id += 97) sum += c.streamPassword(id).size() + c.streamID(id);
            }
            EXPECT_GT(sum, 0u);
        });
    }
    for (size_t id = 1; id < 2000; ++id) {
        c.setStreamPassword(id, "password-long-enough-to-allocate");
        c.setStreamID(id, id);
    }
    // Has to come before the joins, as the readers loop until they see it.
    stop = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(c.streamID(1999), 1999u);
}

TEST(configMisc, versionAndNames)
{
    EXPECT_EQ(txt(getVersionBuildString()), "2.0.0.27");
    EXPECT_EQ(txt(getAppName()), "vn_dore2");
    EXPECT_EQ(config::logSectionName(), "[CONFIG] ");
    EXPECT_TRUE(emptyString().empty());
    EXPECT_TRUE(notEmpty("x"));
    EXPECT_FALSE(notEmpty(""));
    // The processor count depends on the machine, so only its lower bound can be checked.
    EXPECT_GE(config::cpuCountFromSystem(), 1);
}

} // namespace
