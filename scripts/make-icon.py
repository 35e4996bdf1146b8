#!/usr/bin/env python3
"""Draws the program's icon and writes it as a Windows .ico (16, 24, 32, 48
and 256 pixels, each a PNG inside the icon file): a dark blue rounded square
with a white network plug. Python's standard library only.

    scripts/make-icon.py src/platform/windows/tolvaris-rescue.ico
"""

import struct
import sys
import zlib

BLUE = (0x12, 0x4A, 0x8C, 255)
WHITE = (255, 255, 255, 255)
CLEAR = (0, 0, 0, 0)


def inside_rounded(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def pixel(u, v, size):
    """Colour at the centre of pixel (u, v); shapes in units of the size."""
    x, y = (u + 0.5) / size, (v + 0.5) / size
    if not inside_rounded(x, y, 1.0, 0.18):
        return CLEAR
    # The plug: a body with two pins on top and a cable below.
    body = 0.30 <= x <= 0.70 and 0.38 <= y <= 0.66
    pins = (0.37 <= x <= 0.45 or 0.55 <= x <= 0.63) and 0.20 <= y < 0.38
    cable = 0.45 <= x <= 0.55 and 0.66 < y <= 0.86
    return WHITE if body or pins or cable else BLUE


def png(size):
    rows = b""
    for v in range(size):
        rows += b"\0" + b"".join(bytes(pixel(u, v, size)) for u in range(size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(ico([16, 24, 32, 48, 256]))
