#!/usr/bin/env python3
"""Writes the two list icons as PNG files with hard-edged transparency, at 16x16, 24x24 and 32x32.

The 16x16 pictures are drawn here pixel by pixel; '.' is transparent. The larger ones are laid
out on their own pixel grid from the same motifs (a circle with an exclamation mark, a check
mark), each pixel wholly in or out, so that a larger screen scale shows more detail rather than
bigger pixels. Run it after changing a picture: python3 resources/make_list_icons.py
"""
import math
import os
import struct
import zlib

PALETTE = {
    ".": None,
    # picture icon: check mark
    "h": (0xD8, 0xD8, 0xD8),  # light-grey halo
    "G": (0x1B, 0xF2, 0x63),  # bright green
    "g": (0x0B, 0xCB, 0x4B),  # green
    "d": (0x2D, 0x8C, 0x4C),  # darker green, short lower stroke
    # dummy icon: red circle with exclamation mark
    "r": (0xFF, 0x33, 0x00),  # red-orange
    "p": (0xE8, 0xB4, 0xAC),  # greyish-pink rim
    "w": (0xFF, 0xFF, 0xFF),  # white
}

PICTURE = [
    "................",
    "...............h",
    "..............hG",
    ".............hGG",
    "............hGGg",
    "...........hGGgh",
    "..........hGGgh.",
    ".h.......hGGgh..",
    "hdh.....hGGgh...",
    "hddh...hGGgh....",
    ".hddh.hGGgh.....",
    "..hddhGGgh......",
    "...hddGgh.......",
    "....hddh........",
    ".....hh.........",
    "................",
]

DUMMY = [
    ".....pppppp.....",
    "...pprrrrrrpp...",
    "..prrrrrrrrrrp..",
    ".prrrrwwwrrrrrp.",
    ".prrrrwwwrrrrrp.",
    "prrrrrwwwrrrrrrp",
    "prrrrrwwwrrrrrrp",
    "prrrrrrwrrrrrrrp",
    "prrrrrrwrrrrrrrp",
    "prrrrrrrrrrrrrrp",
    "prrrrrwwwrrrrrrp",
    ".prrrrwwwrrrrrp.",
    ".prrrrwwwrrrrrp.",
    "..prrrrrrrrrrp..",
    "...pprrrrrrpp...",
    ".....pppppp.....",
]


def dummy_grid(n):
    """The red circle with a white exclamation mark on an n x n grid."""
    c = n / 2
    rim = n / 20  # the greyish-pink edge: about one pixel, a little more at 32
    rows = []
    for y in range(n):
        row = ""
        for x in range(n):
            px, py = x + 0.5, y + 0.5
            d = math.hypot(px - c, py - c)
            # exclamation mark: a bar narrowing downwards, then a round dot
            t = (py - 0.19 * n) / (0.56 * n - 0.19 * n)
            half = (0.085 - 0.045 * t) * n
            in_bar = 0 <= t <= 1 and abs(px - c) <= half
            in_dot = math.hypot(px - c, py - 0.72 * n) <= 0.09 * n
            if d > c:
                row += "."
            elif d > c - rim:
                row += "p"
            elif in_bar or in_dot:
                row += "w"
            else:
                row += "r"
        rows.append(row)
    return rows


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy), (px - ax) * dy - (py - ay) * dx


def picture_grid(n):
    """The green check mark with its light halo on an n x n grid."""
    k = n / 16
    bend = (6.2 * k, 13.4 * k)
    short = ((1.3 * k, 9.6 * k), bend)
    long_ = (bend, (14.7 * k, 1.6 * k))
    width = 1.05 * k  # half the stroke
    halo = max(1.0, 0.8 * k)
    rows = []
    for y in range(n):
        row = ""
        for x in range(n):
            px, py = x + 0.5, y + 0.5
            ds, _ = segment_distance(px, py, *short[0], *short[1])
            dl, side = segment_distance(px, py, *long_[0], *long_[1])
            if dl <= width:
                row += "g" if side < 0 else "G"  # bright on the upper left, as at 16
            elif ds <= width * 0.9:
                row += "d"
            elif min(dl, ds) <= width + halo:
                row += "h"
            else:
                row += "."
        rows.append(row)
    return rows


def write_png(path, rows):
    n = len(rows)
    assert all(len(r) == n for r in rows), path
    raw = b""
    for row in rows:
        raw += b"\x00"
        for ch in row:
            rgb = PALETTE[ch]
            raw += bytes(rgb + (255,)) if rgb else b"\x00\x00\x00\x00"

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icons")
    write_png(os.path.join(here, "picture.png"), PICTURE)
    write_png(os.path.join(here, "dummy.png"), DUMMY)
    for n in (24, 32):
        write_png(os.path.join(here, "picture%d.png" % n), picture_grid(n))
        write_png(os.path.join(here, "dummy%d.png" % n), dummy_grid(n))
