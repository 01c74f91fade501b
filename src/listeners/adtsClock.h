#pragma once
// The play position of an AAC stream in ADTS framing, read from the frame
// headers as the bytes go past: a player needs message timestamps that
// advance with the audio, and sending is not paced, so the wall clock says
// nothing about how much audio went out.
//
// A plain record; belongs to the connection that feeds it.

#include <cstddef>
#include <cstdint>

class adtsClock {
public:
    // Takes the next bytes of the stream, cut anywhere (headers may span
    // two calls).
    void feed(const uint8_t *data, size_t count);

    // False once the bytes stopped looking like ADTS frames: the position
    // means nothing from then on.
    bool inStep() const { return m_inStep; }
    // Milliseconds of audio in the frames that ended within the bytes fed,
    // that is the start time of the frame the next byte belongs to.
    uint64_t positionMs() const;

private:
    static const size_t kHeaderSize = 7;

    bool m_inStep = true;
    uint8_t m_header[kHeaderSize] = {};
    size_t m_headerLength = 0;
    size_t m_frameLeft = 0; // bytes of the current frame after its header
    uint64_t m_frameSamples = 0;
    uint64_t m_doneSamples = 0;
    uint32_t m_sampleRate = 0;
};
