#include "sources/quavTextMessage.h"

#include <vector>

#include "core/quavMessage.h"

void formTextMessage(const uniString::utf8 &text, size_t maxPayload, uint16_t type, uint8_t *buffer,
                     size_t bufferSize, size_t &lengthToSend)
{
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    const size_t left = formDataMessage(payload.data(), payload.size(), maxPayload, type, buffer, bufferSize);
    const size_t taken = payload.size() - left;
    // Nothing was written when nothing of the text fitted: no frame to send.
    lengthToSend = taken ? taken + kQuavFrameOverhead : 0;
}
