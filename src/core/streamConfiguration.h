#pragma once
// The setup of a Quavera stream, filled by the Quavera source from the
// encoder's configuration messages (or by the Quavera relay from its
// response headers) and handed to the stream registry when the stream is
// created. A plain record copied by value; no locks, no threads of its own.

#include <cstddef>
#include <cstdint>

#include "runtime/uniString.h"

class streamConfiguration {
public:
    int type = 1; // 1 Quavera 2.0, 2 Quavera 2.1
    uniString::utf8 mimeType;
    size_t maxPayloadSize = 16377; // largest payload of one message, both directions
    int avgBitrate = 0;            // bits per second
    int maxBitrate = 0;            // bits per second
    int desiredBufferSize = 0;
    int minimumBufferSize = 0;
    uniString::utf8 icyName;
    uniString::utf8 icyGenre;
    uniString::utf8 icyURL;
    int icyPub = 0; // not 0: public

    // One "name=value" line per field, joined by "\n", no newline at the end:
    // for log lines, so the texts the source chose come as safeText::forLog
    // quotes them.
    uniString::utf8 toString() const;
};
