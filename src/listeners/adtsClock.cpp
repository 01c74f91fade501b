/*
 * Follows an ADTS stream as a small state machine: it gathers seven header bytes, checks them,
 * then skips the rest of the frame and adds its samples once the last byte has passed. A bad
 * header stops it for good.
 */
#include "listeners/adtsClock.h"

namespace {

const uint32_t kSampleRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                   16000, 12000, 11025, 8000,  7350,  0,     0,     0};
const uint64_t kSamplesPerBlock = 1024;

} // namespace

void adtsClock::feed(const uint8_t *data, size_t count)
{
    size_t pos = 0;
    while (m_inStep && pos < count) {
        if (m_frameLeft > 0) {
            const size_t n = count - pos < m_frameLeft ? count - pos : m_frameLeft;
            m_frameLeft -= n;
            pos += n;
            if (m_frameLeft == 0) m_doneSamples += m_frameSamples;
            continue;
        }
        m_header[m_headerLength++] = data[pos++];
        if (m_headerLength < kHeaderSize) continue;
        m_headerLength = 0;

        const uint8_t *h = m_header;
        // The 13-bit length is spread over three bytes: 0x00, 0x2E, 0x60 give 0 + 368 + 3 = 371,
        // header included.
        const size_t frameLength = (size_t(h[3] & 0x03) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
        const uint32_t rate = kSampleRates[(h[2] >> 2) & 0x0F];
        // The sync word, layer 0, and a frame no shorter than its header.
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0 || rate == 0 || frameLength < kHeaderSize) {
            m_inStep = false;
            break;
        }
        if (m_sampleRate == 0) m_sampleRate = rate;
        m_frameSamples = kSamplesPerBlock * ((h[6] & 0x03) + 1);
        m_frameLeft = frameLength - kHeaderSize;
        if (m_frameLeft == 0) m_doneSamples += m_frameSamples;
    }
}

uint64_t adtsClock::positionMs() const
{
    // Dividing the running total keeps rounding from piling up: ten frames of 1024 samples at
    // 44100 Hz give 232 ms.
    return m_sampleRate == 0 ? 0 : m_doneSamples * 1000 / m_sampleRate;
}
