#!/usr/bin/env python3
"""Writes the two 16x16 list icons as PNG files with hard-edged transparency.

The pictures are drawn here pixel by pixel; '.' is transparent. Run it after changing a
picture: python3 resources/make_list_icons.py
"""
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


def write_png(path, rows):
    assert len(rows) == 16 and all(len(r) == 16 for r in rows), path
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
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icons")
    write_png(os.path.join(here, "picture.png"), PICTURE)
    write_png(os.path.join(here, "dummy.png"), DUMMY)
