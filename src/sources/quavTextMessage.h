#pragma once
// The text replies of the Quavera source protocol, shared by the Quavera
// source and the Quavera relay: one framed message whose payload is the text
// and a zero byte. A pure function over a caller-owned buffer.

#include <cstddef>
#include <cstdint>

#include "runtime/uniString.h"

// Frames the text (cut to fit min(maxPayload, bufferSize - 7) bytes, zero byte
// included) into buffer; lengthToSend is the whole message's size, 0 when
// nothing fits (a buffer under 7 bytes or no payload allowed).
void formTextMessage(const uniString::utf8 &text, size_t maxPayload, uint16_t type, uint8_t *buffer,
                     size_t bufferSize, size_t &lengthToSend);
