#!/usr/bin/env python3
"""Writes the demo's splash picture, a PNG made here (no image files are
kept in the tree): a dusk sky over dark hills with a sun on the horizon.

    demo_splash.py OUT.png [WIDTH HEIGHT]
"""
import math
import struct
import sys
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def pixel(x, y, w, h):
    t = y / h
    # The sky from deep blue at the top to orange at the horizon.
    r, g, b = 20 + 200 * t, 30 + 90 * t, 90 - 40 * t
    sunx, suny, sunr = 0.68 * w, 0.62 * h, 0.12 * h
    d = math.hypot(x - sunx, y - suny)
    if d < sunr:
        r, g, b = 255, 210, 90
    elif d < sunr * 1.6:
        k = (sunr * 1.6 - d) / (sunr * 0.6)
        r, g, b = r + (255 - r) * k * 0.5, g + (200 - g) * k * 0.5, b
    hill = 0.70 * h + 0.06 * h * math.sin(x / w * 7.0) + 0.03 * h * math.sin(x / w * 19.0)
    if y > hill:
        r, g, b = 18, 24, 30
    return bytes((int(min(255, r)), int(min(255, g)), int(max(0, min(255, b)))))


def main():
    out = sys.argv[1]
    w, h = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (480, 270)
    rows = b"".join(b"\0" + b"".join(pixel(x, y, w, h) for x in range(w)) for y in range(h))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
