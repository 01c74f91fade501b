#pragma once
// Keeps one kind of log line to a few a second: a source or a far end that
// sends thousands of messages a second must not turn each into a line. The
// lines held back are counted, and the next line that goes says how many.
//
// A plain record of the one connection that logs through it; not shared
// between threads.

#include <cstdint>
#include <ctime>

#include "runtime/uniString.h"

class linePace {
public:
    // A few lines a second: more than an operator reads as they come.
    static constexpr unsigned kDefaultPerSecond = 4;

    explicit linePace(unsigned perSecond = kDefaultPerSecond) : m_perSecond(perSecond) {}

    // True when a line may go at `now`; `note` is then empty or says how
    // many lines were held back since the last that went (" (N more like
    // it left out)"), to be added to the line.
    bool take(time_t now, uniString::utf8 &note);

private:
    unsigned m_perSecond;
    time_t m_second = 0;
    unsigned m_inSecond = 0;
    uint64_t m_leftOut = 0;
};
