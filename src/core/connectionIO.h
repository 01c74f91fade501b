#pragma once
// The shared steps of every connection handler on a non-blocking socket: the
// log prefixes that begin its log and error texts, the text of a socket
// error, and the step operations that send a buffer or read a line, an exact
// byte count or a packet within one time slice.
//
// A step does what the socket allows now and returns a wait result in
// seconds: 0 when its whole unit is done; positive when the socket would
// block (the seconds left before the inactivity limit, to be used as the time
// slice's timeout); negative when it would block and the limit is off.
// Failures are std::runtime_error texts that begin with the prefix.
//
// No state of their own: the socket, buffers and last-activity time belong to
// the calling handler's network thread. Options are read without locks.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/socketOps.h"
#include "runtime/uniString.h"

uniString::utf8 addressPortString(const uniString::utf8 &address, int port);
uniString::utf8 srcLogString(const uniString::utf8 &address, int port);
uniString::utf8 srcLogStringWithSid(const uniString::utf8 &address, int port, size_t streamId);
uniString::utf8 dstLogString(const uniString::utf8 &address, int port);
uniString::utf8 dstLogStringWithSid(const uniString::utf8 &address, int port, size_t streamId);

// "err=" + the system's text + "(" + the number + ")"
std::string socketErrorString(int errorNumber);

// Sends until nothing is left; data advances and bytesLeft falls by what
// went out. The inactivity limit is the global `autodumpsourcetime`.
int sendDataBuffer(socketOps::tSOCKET s, const uint8_t *&data, size_t &bytesLeft, time_t &lastActivity,
                   const uniString::utf8 &prefix);
int sendDataBuffer(socketOps::tSOCKET s, const char *&data, size_t &bytesLeft, time_t &lastActivity,
                   const uniString::utf8 &prefix);
int sendDataChecked(socketOps::tSOCKET s, const uint8_t *&data, size_t &bytesLeft, time_t &lastActivity,
                    const uniString::utf8 &prefix);
int sendDataChecked(socketOps::tSOCKET s, const char *&data, size_t &bytesLeft, time_t &lastActivity,
                    const uniString::utf8 &prefix);

// The read steps take their limit from stream 1's `streamautodumpsourcetime`
// (falling back to `autodumpsourcetime`) and the line limit from
// `maxheaderlinesize`. The line readers take one byte per recv(), so nothing
// after the line feed is consumed; the line keeps its line end.
int readHeaderLine(socketOps::tSOCKET s, uniString::utf8 &line, time_t &lastActivity, const uniString::utf8 &prefix);
int getHeaderLine(socketOps::tSOCKET s, uniString::utf8 &line, time_t &lastActivity, const uniString::utf8 &prefix);
int readHeaderLineBytes(socketOps::tSOCKET s, std::vector<uint8_t> &line, time_t &lastActivity,
                        const uniString::utf8 &prefix);
int getHeaderLineBytes(socketOps::tSOCKET s, std::vector<uint8_t> &line, time_t &lastActivity,
                       const uniString::utf8 &prefix);

// A read whose whole unit (a first line, a header line, a response head) must
// be in within `limit` seconds of `since`, however the bytes trickle in:
// throws the read steps' timeout text once that has passed (limit 0 or less:
// never). A clock set back restarts the count.
void checkReadDeadline(time_t &since, int limit, const uniString::utf8 &prefix);

// Reads into buffer + offset until bytesLeft is 0; the caller advances its
// offset by how much bytesLeft fell.
int readExactBytes(socketOps::tSOCKET s, uint8_t *buffer, size_t offset, size_t &bytesLeft, time_t &lastActivity,
                   const uniString::utf8 &prefix);
// Appends to packet until it holds exactly packetSize bytes.
int readPacket(socketOps::tSOCKET s, std::vector<uint8_t> &packet, size_t packetSize, time_t &lastActivity,
               const uniString::utf8 &prefix);
