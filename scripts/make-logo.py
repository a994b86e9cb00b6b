#!/usr/bin/env python3
"""Draws the program's logo: a teal disc with a white "T" whose stem ends in a speech-bubble tail.
Writes a square 8-bit RGBA PNG, 256 pixels wide unless a size is given (standard library only).
Usage: make-logo.py out.png [size]

shell/resources/logo.png is `make-logo.py logo.png` (the window icon) and
shell/resources/tray_icon.png is `make-logo.py tray_icon.png 64` (the tray icon): the same drawing,
whose smaller sizes average the same fine sample grid as the large one, so edges stay smooth."""
import struct
import sys
import zlib

SIZE = 256  # the drawing's own coordinates
SAMPLES = 4  # supersampling per axis at SIZE, for smooth edges


def inside_disc(x, y):
    return (x - 128) ** 2 + (y - 128) ** 2 <= 118 ** 2


def inside_letter(x, y):
    bar = 62 <= x <= 194 and 70 <= y <= 100
    stem = 113 <= x <= 143 and 70 <= y <= 170
    # the tail: a triangle below the stem, leaning right like a chat bubble's
    tail = 170 <= y <= 200 and 113 + (y - 170) * 0.9 <= x <= 143 + (y - 170) * 0.2
    return bar or stem or tail


def pixel(px, py, scale):
    disc = letter = 0
    samples = SAMPLES * scale
    for sy in range(samples):
        for sx in range(samples):
            x = px * scale + (sx + 0.5) / SAMPLES
            y = py * scale + (sy + 0.5) / SAMPLES
            if inside_disc(x, y):
                disc += 1
                if inside_letter(x, y):
                    letter += 1
    n = samples * samples
    if disc == 0:
        return (0, 0, 0, 0)
    t = py * scale / SIZE  # vertical gradient, lighter at the top
    teal = (int(46 + 30 * (1 - t)), int(158 + 40 * (1 - t)), int(143 + 30 * (1 - t)))
    w = letter / disc
    rgb = tuple(int(c * (1 - w) + 255 * w) for c in teal)
    return rgb + (round(255 * disc / n),)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main():
    size = int(sys.argv[2]) if len(sys.argv) > 2 else SIZE
    if size <= 0 or SIZE % size:
        sys.exit(f"make-logo.py: the size must divide {SIZE}")
    scale = SIZE // size
    rows = b"".join(b"\0" + bytes(v for x in range(size) for v in pixel(x, y, scale)) for y in range(size))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9))
    png += chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()
