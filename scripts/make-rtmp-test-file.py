#!/usr/bin/env python3
"""Makes the RTMP test file (run from the repository root).

The RTMP test playback sends the file in 1022-byte pieces, each as one audio
message, so every ADTS frame of the file must be exactly 1022 bytes: then
each message carries one whole frame and players can decode and copy it as
it comes. A frame of any other size is cut across two messages, and a player
fails on it (ffmpeg: "Error parsing ADTS frame header!"). AAC encoders make
frames of varying size, so this script pads every frame to 1022 bytes with
fill elements, which decoders skip.

  make-rtmp-test-file.py                     a three-second 440 Hz tone, 8 kHz
                                             mono, into examples/rtmp_test.aac
  make-rtmp-test-file.py --from IN [OUT]     the AAC audio of IN (ADTS as
                                             it is, or any file ffmpeg can
                                             copy AAC out of, such as .m4a)
                                             into OUT (default rtmp_test.aac)

A frame longer than 1022 bytes cannot be padded down: the script then says so
and how to re-encode the audio at a lower bit rate. ffmpeg makes the tone and
copies the AAC audio out of files that are not ADTS.
"""
import argparse, subprocess, sys

FRAME = 1022
HEADER = 7


class Refusal(Exception):
    pass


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


def pad(frame, index):
    if frame[1] & 1 == 0:
        # A CRC would no longer match the padded frame: it goes, and the
        # header says there is none.
        header, block = bytearray(frame[:HEADER]), frame[HEADER + 2:]
        header[1] |= 1
    else:
        header, block = bytearray(frame[:HEADER]), frame[HEADER:]
    if header[6] & 3:
        raise Refusal("frame %d holds %d raw data blocks; only frames of one block can be padded. "
                      "Re-encode the audio with ffmpeg's AAC encoder (see --help)." % (index, (header[6] & 3) + 1))
    if HEADER + len(block) > FRAME:
        raise Refusal("frame %d is %d bytes, longer than the %d bytes every frame of the RTMP test file must have. "
                      "Re-encode the audio at a lower bit rate and run this again, for example:\n"
                      "  ffmpeg -i IN -c:a aac -b:a 96k smaller.aac" % (index, HEADER + len(block), FRAME))
    bits = bits_of(block)
    ones = [i for i, b in enumerate(bits) if b]
    if len(ones) < 3:
        raise Refusal("frame %d holds no audio block" % index)
    bits = bits[:ones[-1] - 2]           # everything before ID_END
    room = 8 * (FRAME - HEADER) - len(bits) - 3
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


def padded(adts):
    out, pos, index = bytearray(), 0, 0
    while pos < len(adts):
        if pos + HEADER > len(adts) or adts[pos] != 0xFF or adts[pos + 1] & 0xF6 != 0xF0:
            raise Refusal("no ADTS frame header at byte %d" % pos)
        length = ((adts[pos + 3] & 3) << 11) | (adts[pos + 4] << 3) | (adts[pos + 5] >> 5)
        if length < HEADER or pos + length > len(adts):
            raise Refusal("frame %d at byte %d claims %d bytes, which the file does not hold" % (index, pos, length))
        out += pad(adts[pos:pos + length], index)
        pos += length
        index += 1
    if not out:
        raise Refusal("no audio frames")
    return bytes(out)


def ffmpeg(args):
    try:
        run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error"] + args + ["-f", "adts", "-"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except FileNotFoundError:
        raise Refusal("ffmpeg is not installed (scripts/deps.sh installs it)")
    return run.returncode, run.stdout, run.stderr.decode(errors="replace").strip()


def tone():
    status, adts, said = ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=8000",
                                 "-ac", "1", "-c:a", "aac", "-b:a", "16k"])
    if status != 0:
        raise Refusal("ffmpeg could not make the tone: " + said)
    return adts


def aac_of(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        raise Refusal("%s cannot be read: %s" % (path, error.strerror))
    if data[:3] == b"ID3" and len(data) >= 10:
        # A tag some encoders put before the frames: no audio of its own.
        data = data[10 + ((data[6] & 0x7F) << 21 | (data[7] & 0x7F) << 14 | (data[8] & 0x7F) << 7 | data[9] & 0x7F):]
    if len(data) >= 2 and data[0] == 0xFF and data[1] & 0xF6 == 0xF0:
        return data
    # ffmpeg copies the AAC audio out of an MP4 or Matroska file into ADTS
    # frames, without re-encoding.
    status, adts, said = ffmpeg(["-i", path, "-vn", "-c:a", "copy"])
    if status != 0 or not adts:
        raise Refusal("%s holds no AAC audio that can be copied (%s). Encode it to AAC first, for example:\n"
                      "  ffmpeg -i %s -c:a aac -b:a 96k audio.aac" % (path, said or "no audio", path))
    return adts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--from", dest="source", metavar="IN", help="an AAC file to turn into the test file")
    parser.add_argument("target", nargs="?", help="the file to write")
    args = parser.parse_args()
    target = args.target or ("rtmp_test.aac" if args.source else "examples/rtmp_test.aac")
    try:
        data = padded(aac_of(args.source) if args.source else tone())
    except Refusal as refusal:
        sys.exit("make-rtmp-test-file: " + str(refusal))
    with open(target, "wb") as f:
        f.write(data)
    print("%s: %d frames of %d bytes" % (target, len(data) // FRAME, FRAME))


main()
