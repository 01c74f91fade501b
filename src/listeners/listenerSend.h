#pragma once
// The two send steps every stream listener takes the same way: one
// non-blocking send of a piece it already holds (ring memory or its own
// copy), and the inactivity limit checked before it.
//
// No state of their own; called on the listener's network thread with the
// socket, buffers and times that listener owns. Failures are
// std::runtime_error texts that begin with the connection's log prefix.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "runtime/socketOps.h"
#include "runtime/uniString.h"

namespace listenerSend {

// One send of at most `length` bytes. True with `sent` set when the socket
// took some (or `length` is 0); false when it was not ready. A peer that
// closed or any other socket error throws.
bool sendPiece(socketOps::tSOCKET s, const uint8_t *data, size_t length, size_t &sent,
               const uniString::utf8 &prefix);

// Throws " Timeout waiting to send data (" ... when `limitSeconds` is on
// (above 0) and that long has passed since the last activity.
void checkSendTimeout(time_t lastActivity, int limitSeconds, const uniString::utf8 &prefix);

} // namespace listenerSend
