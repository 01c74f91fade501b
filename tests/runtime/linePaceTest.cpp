/*
 * Checks that a pace of 2 lets two of five lines in second 100 through, and that the next line let
 * through reports the other three once.
 */
#include "runtime/linePace.h"

#include <gtest/gtest.h>

#include <string>

TEST(linePace, aFewLinesASecondThenTheCountOfThoseLeftOut)
{
    linePace pace(2);
    uniString::utf8 note;
    std::string seen;
    // Seconds 100 (five lines), 101 (one), 105 (one).
    for (const time_t second : {100, 100, 100, 100, 100, 101, 105}) {
        if (pace.take(second, note)) seen += std::to_string(second) + note.toStdString() + ";";
        else seen += "-;";
    }
    EXPECT_EQ(seen, "100;100;-;-;-;101 (3 more like it left out);105;");
}
