#!/usr/bin/env python3
"""Makes examples/rtmp_test.aac (run from the repository root): a three-second
440 Hz tone, 8 kHz mono AAC in ADTS, every frame padded to 1022 bytes with
fill elements. The RTMP test playback sends the file in 1022-byte pieces, so
each audio message then carries one whole frame and players can decode and
copy it as it comes."""
import subprocess, sys

FRAME = 1022
HEADER = 7

def bits_of(data):
    return [(b >> (7 - i)) & 1 for b in data for i in range(8)]

def put(bits, value, width):
    bits.extend((value >> (width - 1 - i)) & 1 for i in range(width))

def fill_element(bits, count):
    put(bits, 6, 3)                      # ID_FIL
    if count < 15:
        put(bits, count, 4)
    else:
        put(bits, 15, 4)
        put(bits, count - 14, 8)
    if count:
        put(bits, 0, 8)                  # EXT_FILL and its fill nibble
        for _ in range(count - 1):
            put(bits, 0xA5, 8)

def fill_bits(count):
    return 7 + 8 * count + (8 if count >= 15 else 0)

def pad(frame):
    header, block = bytearray(frame[:HEADER]), frame[HEADER:]
    bits = bits_of(block)
    last = max(i for i, b in enumerate(bits) if b)
    bits = bits[:last - 2]               # everything before ID_END
    room = 8 * (FRAME - HEADER) - len(bits) - 3
    if room < 0:
        sys.exit("a frame is longer than %d bytes" % FRAME)
    while room >= 7:
        count = max(c for c in range(270) if fill_bits(c) <= room)
        fill_element(bits, count)
        room -= fill_bits(count)
    put(bits, 7, 3)                      # ID_END
    bits.extend([0] * (-len(bits) % 8))
    out = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
    header[3] = (header[3] & 0xFC) | (FRAME >> 11)
    header[4] = (FRAME >> 3) & 0xFF
    header[5] = ((FRAME & 7) << 5) | (header[5] & 0x1F)
    return bytes(header) + out

def main(target):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=8000",
                          "-ac", "1", "-c:a", "aac", "-b:a", "16k", "-f", "adts", "-"],
                         check=True, stdout=subprocess.PIPE).stdout
    out, pos = bytearray(), 0
    while pos < len(raw):
        length = ((raw[pos + 3] & 3) << 11) | (raw[pos + 4] << 3) | (raw[pos + 5] >> 5)
        out += pad(raw[pos:pos + length])
        pos += length
    with open(target, "wb") as f:
        f.write(out)

main(sys.argv[1] if len(sys.argv) > 1 else "examples/rtmp_test.aac")
