#pragma once
// The value storage shared by every option: a vector of one value type,
// indexed by stream id (index 0 for a global option), that reads as the
// option's default beyond its end and grows with the default as filler.
//
// No lock of its own: the config object that owns the vectors serialises
// writers and readers (see config.h).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/uniString.h"

// Largest index any option vector grows to. Stream ids come from the
// configuration file; an id beyond this is refused before it reaches the
// storage, so a stray "streampath_99999999999" cannot ask for gigabytes.
constexpr size_t kMaxStreamIndex = 65535;

// atol rules (white space, sign, digits up to the first other byte, 0
// without digits) on 64 bits, clamped to the signed range instead of
// overflowing.
long long parseDecimalClamped(const uniString::utf8 &text);

template <typename T>
T fromText(const uniString::utf8 &text);

template <>
bool fromText<bool>(const uniString::utf8 &text);
template <>
int fromText<int>(const uniString::utf8 &text);
template <>
size_t fromText<size_t>(const uniString::utf8 &text);
template <>
double fromText<double>(const uniString::utf8 &text);
template <>
uniString::utf8 fromText<uniString::utf8>(const uniString::utf8 &text);

template <typename T>
T valueAtOrDefault(const std::vector<T> &values, size_t index, const T &defaultValue)
{
    if (index < values.size()) return values[index];
    return defaultValue;
}

// Grows to reach the index with the fill value, then stores. Indexes beyond
// kMaxStreamIndex are ignored; the callers refuse them first.
template <typename T>
void assignValueAt(std::vector<T> &values, size_t index, const T &value, const T &fill)
{
    if (index > kMaxStreamIndex) return;
    if (index >= values.size()) values.resize(index + 1, fill);
    values[index] = value;
}

template <typename T>
void assignFromTextAt(std::vector<T> &values, size_t index, const uniString::utf8 &text, const T &fill)
{
    if (index > kMaxStreamIndex) return;
    if (index >= values.size()) values.resize(index + 1, fill);
    values[index] = fromText<T>(text);
}
