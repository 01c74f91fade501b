/*
 * Turns option text into typed values for the storage templates in the header. Sizes go through a
 * 64-bit decimal parser that clamps instead of overflowing, while the other types use library
 * conversions or a plain copy.
 */
#include "config/optionValues.h"

#include <climits>
#include <cstdlib>
#include <string>

#include "runtime/stringUtil.h"

long long parseDecimalClamped(const uniString::utf8 &text)
{
    size_t i = 0;
    while (i < text.size() && stringUtil::isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate towards the negative side, whose range is one larger.
    long long value = 0;
    bool clamped = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (clamped) continue;
        // Tests before multiplying, as signed overflow is undefined. With value
        // -922337203685477580 a digit 8 still fits and gives exactly LLONG_MIN, while 9 moves the
        // bound to -922337203685477579 and clamps.
        if (value < (LLONG_MIN + digit) / 10) {
            clamped = true;
            value = LLONG_MIN;
            continue;
        }
        value = value * 10 - digit;
    }
    if (negative) return value;
    // LLONG_MIN has no positive counterpart, so negating it would overflow.
    if (value == LLONG_MIN) return LLONG_MAX;
    return -value;
}

template <>
bool fromText<bool>(const uniString::utf8 &text)
{
    return stringUtil::atoi(text) != 0;
}

template <>
int fromText<int>(const uniString::utf8 &text)
{
    return stringUtil::atoi(text);
}

template <>
size_t fromText<size_t>(const uniString::utf8 &text)
{
    // A negative number wraps around, as atol into an unsigned would.
    return static_cast<size_t>(static_cast<unsigned long long>(parseDecimalClamped(text)));
}

template <>
double fromText<double>(const uniString::utf8 &text)
{
    return std::atof(text.toStdString().c_str());
}

template <>
uniString::utf8 fromText<uniString::utf8>(const uniString::utf8 &text)
{
    return text;
}
