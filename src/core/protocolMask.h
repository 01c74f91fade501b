#pragma once
// The protocols a listening socket accepts, as an int bit set that the
// socket hands on to every connection it accepts.

namespace protocolMask {

const int kPages = 0x01;          // public pages and the administration interface
const int kIcyListener = 0x02;    // ICY listener streams (through the front door)
const int kQuavListener = 0x04;   // Quavera listener streams (through the front door)
const int kLegacySource = 0x08;   // legacy ICY source
const int kQuavSource = 0x10;     // Quavera 2.0/2.1 source
const int kRtmp = 0x20;           // RTMP listener

const int kHttpAny = kPages | kIcyListener | kQuavListener;
const int kEverything = 63;
const int kSourceSide = kPages | kLegacySource | kQuavSource;           // 25
const int kListenerSide = kPages | kIcyListener | kQuavListener | kRtmp; // 39
const int kLegacyOnly = kLegacySource;                                  // 8

} // namespace protocolMask
