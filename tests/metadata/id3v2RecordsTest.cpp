/*
 * Fills each ID3v2 record type from a list of decoded texts and compares the XML it renders, and
 * for some types the principal value. The position in the list decides which field a text goes to,
 * while the XML has its own attribute order. Timestamps and genres also parse their text, so they
 * are tested for the exact error as well. Several objects are filled more than once to show what a
 * new call replaces or leaves alone.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "metadata/id3v2Genre.h"
#include "metadata/id3v2Records.h"
#include "metadata/id3v2Timestamp.h"

namespace {

using ID3V2::stringList_t;

std::string s(const uniString::utf8 &t)
{
    return t.toStdString();
}

TEST(id3v2Records, fillAndRender)
{
    ID3V2::text_t text;
    // A single text record takes the first item and drops the rest; markup characters are escaped
    // when rendering, not when storing.
    text.fromStringList({"a<b", "ignored"});
    EXPECT_EQ("<TIT2>a&lt;b</TIT2>", s(text.toXml("TIT2")));

    ID3V2::textList_t list;
    EXPECT_EQ("", s(list.toXml("TPE1")));
    list.fromStringList({"A", "B"});
    EXPECT_EQ("<TPE1>A</TPE1><TPE1>B</TPE1>", s(list.toXml("TPE1")));
    EXPECT_EQ("A", s(list.principal()));

    ID3V2::userText_t user;
    // A lone item is the description, so it becomes the id and the content stays empty. With an
    // empty description, as in the next fill, the id attribute is left out altogether.
    user.fromStringList({"desc\"q"});
    EXPECT_EQ("<TXXX id=\"desc&quot;q\"></TXXX>", s(user.toXml("TXXX")));
    user.fromStringList({"", "v"});
    EXPECT_EQ("<TXXX>v</TXXX>", s(user.toXml("TXXX")));

    ID3V2::numberTotal_t track;
    // The part after the slash becomes the total. Slashes around a lone number, as in "//5//"
    // below, produce no total.
    track.fromStringList({"3/12"});
    EXPECT_EQ("<TRCK total=\"12\">3</TRCK>", s(track.toXml("TRCK")));
    ID3V2::numberTotal_t single;
    single.fromStringList({"//5//"});
    EXPECT_EQ("<TRCK>5</TRCK>", s(single.toXml("TRCK")));

    ID3V2::comment_t comment;
    comment.fromStringList({"eng", "d"});
    EXPECT_EQ("<COMM></COMM>", s(comment.toXml("COMM"))); // fewer than three items: untouched
    comment.fromStringList({"eng", "d", "hi & bye"});
    EXPECT_EQ("<COMM language=\"eng\" id=\"d\">hi &amp; bye</COMM>", s(comment.toXml("COMM")));

    ID3V2::picture_t picture;
    picture.mime = "image/png";
    picture.data = "AAAA";
    EXPECT_EQ("<APIC mime=\"image/png\">AAAA</APIC>", s(picture.toXml("APIC")));
    // The list runs mime, type, description, data, but the XML puts id before type. The values set
    // by hand above are all replaced.
    picture.fromStringList({"image/jpeg", "3", "cover", "QQ=="});
    EXPECT_EQ("<APIC mime=\"image/jpeg\" id=\"cover\" type=\"3\">QQ==</APIC>", s(picture.toXml("APIC")));

    ID3V2::object_t object;
    // The file name comes before the description in the list and after it in the XML, so swapping
    // the two would show here.
    object.fromStringList({"text/plain", "f.txt", "d", "eA=="});
    EXPECT_EQ("<GEOB mime=\"text/plain\" id=\"d\" filename=\"f.txt\">eA==</GEOB>", s(object.toXml("GEOB")));

    ID3V2::popularimeter_t popm;
    EXPECT_EQ("", s(popm.toXml("POPM")));
    // Once a record has a rating, all three child elements are written, even the empty ones; an
    // unfilled record renders as nothing. The principal value is the rating, not the email.
    popm.fromStringList({"", "255"});
    EXPECT_EQ("<POPM><email></email><rating>255</rating><counter></counter></POPM>", s(popm.toXml("POPM")));
    EXPECT_EQ("255", s(popm.principal()));

    ID3V2::ownerData_t owner;
    EXPECT_EQ("", s(owner.toXml("PRIV")));
    owner.fromStringList({"owner"});
    EXPECT_EQ("<PRIV id=\"owner\"></PRIV>", s(owner.toXml("PRIV")));
}

TEST(id3v2Records, timestampParsesAndRenders)
{
    ID3V2::timestamp_t full;
    full.fromStringList({"2011-07-18T10:20:30"});
    EXPECT_EQ("2011-07-18T10:20:30", s(full.toString()));
    EXPECT_EQ("<TDRC><year>2011</year><month>07</month><day>18</day><hour>10</hour><minute>20</minute>"
              "<second>30</second></TDRC>",
              s(full.toXml("TDRC")));

    ID3V2::timestamp_t partial;
    // Digits are kept as written: month 7 is not padded to 07, and parsing may end after any
    // complete field.
    partial.fromStringList({"2011-7"});
    EXPECT_EQ("2011", s(partial.year));
    EXPECT_EQ("7", s(partial.month));
    EXPECT_EQ("2011-7", s(partial.toString()));

    ID3V2::timestamp_t gap;
    // With the month missing, toString stops after the year, since a day there would read as a
    // month. toXml names its elements, so it can still write the day.
    gap.year = "2000";
    gap.day = "5";
    EXPECT_EQ("2000", s(gap.toString()));
    EXPECT_EQ("<T><year>2000</year><day>5</day></T>", s(gap.toXml("T")));
    EXPECT_EQ("", s(ID3V2::timestamp_t().toXml("T")));

    // A short year gets one message when a separator follows ("201-07") and another when the text
    // ends ("201"). Too many digits are reported at the first surplus one, so "20111" fails on its
    // fifth digit. Hours and minutes of one digit pass, which lets "T1:2:345" get as far as the
    // seconds.
    const struct {
        const char *text;
        const char *error;
    } bad[] = {
        {"201-07", "Year has the wrong digit count"},
        {"20111", "Year has too many digits"},
        {"201", "Wrong digit count for year"},
        {"2011-07-18x", "Unexpected character while processing day"},
        {"2011/07", "Unexpected character while processing year"},
        {"2011--", "No digits for month"},
        {"2011-123", "Month has too many digits"},
        {"2011-07-18T10:20:30:", "Unexpected character while processing second"},
        {"2011-07-18T1:2:345", "Second has too many digits"},
    };
    for (const auto &b : bad) {
        // A new object for each row keeps fields stored before one fault out of the next row.
        ID3V2::timestamp_t t;
        try {
            t.fromStringList({b.text});
            ADD_FAILURE() << b.text;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(b.error, std::string(e.what())) << b.text;
        }
    }

    // Fields stored before the fault stay.
    ID3V2::timestamp_t kept;
    // Year and month are complete before the x is met, so they are stored; the unfinished day is
    // not.
    EXPECT_THROW(kept.fromStringList({"2011-07-1x"}), std::runtime_error);
    EXPECT_EQ("2011-07", s(kept.toString()));
    // An empty list is no error and clears nothing.
    kept.fromStringList({});
    EXPECT_EQ("2011-07", s(kept.toString()));
}

TEST(id3v2Records, genreEntries)
{
    // A number in parentheses becomes the v1 attribute and the text after it the content, so
    // "(17)(18)" makes two entries without content. A doubled opening parenthesis stands for a
    // literal one. Empty parentheses and leading blanks vanish. The failure message below reads
    // the first text, so each row needs at least one.
    const struct {
        stringList_t texts;
        const char *xml;
    } cases[] = {
        {{"(21)Ska"}, "<TCON v1=\"21\">Ska</TCON>"},
        {{"(17)(18)"}, "<TCON v1=\"17\"></TCON><TCON v1=\"18\"></TCON>"},
        {{"((Rock"}, "<TCON>(Rock</TCON>"},
        {{"Rock", "Pop"}, "<TCON>Rock</TCON><TCON>Pop</TCON>"},
        {{"  ()Jazz"}, "<TCON>Jazz</TCON>"},
        {{""}, ""},
    };
    for (const auto &c : cases) {
        ID3V2::genre_t genre;
        genre.fromStringList(c.texts);
        EXPECT_EQ(c.xml, s(genre.toXml("TCON"))) << s(c.texts[0]);
    }

    ID3V2::genre_t genre;
    genre.fromStringList({"Rock(17)"});
    // The number is the principal value here even though the name Rock comes first in the text.
    EXPECT_EQ("17", s(genre.principal()));
    // Each of these opens a parenthesis that is never closed, and the error quotes the whole
    // input, not just the part from the parenthesis on.
    for (const char *bad : {"(17", "Rock(", "("}) {
        try {
            genre.fromStringList({bad});
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string("fromStringList badly formed TCON data ") + bad, e.what());
        }
    }
}

} // namespace
