#!/usr/bin/python3
"""Decodes an 8-bit RGB PNG file without libpng and writes its pixels, row after
row of red, green and blue bytes, to standard output.

A decoder of its own for the tests, to read the files phaser-render writes as
any reader would: the chunks and their CRCs, IHDR, the IDAT chunks joined into
one zlib stream (whose Adler-32 zlib checks), and every filter type a PNG may
use. Exits 1 with a one-line reason on anything it does not accept."""

import struct
import sys
import zlib

import numpy as np

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunks(data):
    if not data.startswith(SIGNATURE):
        raise ValueError("no PNG signature")
    at = len(SIGNATURE)
    while at < len(data):
        if at + 12 > len(data):
            raise ValueError("a chunk is cut short")
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) != crc:
            raise ValueError(f"chunk {kind!r} at {at} is cut short or fails its CRC")
        yield kind, body
        at += 12 + length
        if kind == b"IEND":
            if at != len(data):
                raise ValueError("bytes after IEND")
            return
    raise ValueError("no IEND")


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))


def unfilter(raw, width, height, bpp=3):
    stride = width * bpp
    rows = np.frombuffer(raw, dtype=np.uint8)
    if rows.size != height * (stride + 1):
        raise ValueError(f"{rows.size} bytes of image data, not {height * (stride + 1)}")
    rows = rows.reshape(height, stride + 1)
    pixels = np.zeros((height, stride), dtype=np.int32)
    above = np.zeros(stride, dtype=np.int32)
    for y in range(height):
        kind, line = rows[y, 0], rows[y, 1:].astype(np.int32)
        if kind == 0:
            out = line
        elif kind == 1:  # each byte adds the one a pixel before: a running sum per channel
            out = np.cumsum(line.reshape(width, bpp), axis=0).reshape(stride) & 255
        elif kind == 2:
            out = (line + above) & 255
        elif kind in (3, 4):  # depend on the byte just made: byte by byte
            out = np.zeros(stride, dtype=np.int32)
            for x in range(stride):
                left = out[x - bpp] if x >= bpp else 0
                upper_left = above[x - bpp] if x >= bpp else 0
                guess = (left + above[x]) // 2 if kind == 3 else int(paeth(left, above[x], upper_left))
                out[x] = (line[x] + guess) & 255
        else:
            raise ValueError(f"row {y} has filter type {kind}")
        pixels[y] = above = out
    return pixels.astype(np.uint8).tobytes()


def main(path):
    header, idat, seen = None, [], []
    with open(path, "rb") as file:
        for kind, body in chunks(file.read()):
            seen.append(kind)
            if kind == b"IHDR":
                header = struct.unpack(">IIBBBBB", body)
            elif kind == b"IDAT":
                idat.append(body)
    if seen[0] != b"IHDR" or not idat:
        raise ValueError("IHDR is not first, or there is no IDAT")
    width, height, depth, colour, compression, filtering, interlace = header
    if (depth, colour, compression, filtering, interlace) != (8, 2, 0, 0, 0):
        raise ValueError(f"not 8-bit RGB without interlace: {header}")
    stream = zlib.decompressobj()
    raw = stream.decompress(b"".join(idat))
    if not stream.eof or stream.unused_data:
        raise ValueError("the zlib stream does not end where the image data does")
    sys.stdout.buffer.write(unfilter(raw, width, height))


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except (OSError, ValueError, zlib.error) as error:
        sys.exit(f"png_pixels: {sys.argv[1]}: {error}")
