#pragma once
// The ID3v2 frame ids the metadata conversions and the value container name
// directly. Each text is built on first use (thread-safe static
// initialisation) and lives until exit, so any thread may ask for it.

#include "runtime/uniString.h"

namespace ID3V2 {

const uniString::utf8 &frameTIT2(); // title
const uniString::utf8 &frameTPE1(); // artist
const uniString::utf8 &frameTALB(); // album
const uniString::utf8 &frameTCON(); // genre
const uniString::utf8 &frameTYER(); // year
const uniString::utf8 &frameCOMM(); // comment

} // namespace ID3V2
