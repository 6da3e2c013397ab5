#!/usr/bin/env python3
"""Draws Korvo's icon at the sizes the install needs: a rounded tile with a photo of hills and
a sun. Run from anywhere; writes the PNGs beside this file."""
import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent


def rounded_box(x, y, cx, cy, hw, hh, r):
    qx, qy = abs(x - cx) - hw + r, abs(y - cy) - hh + r
    return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r


def over(dst, src, a):
    return tuple(d * (1 - a) + s * a for d, s in zip(dst, src))


def shade(u, v):
    """RGBA of the point (u, v) in the unit square, before coverage."""
    tile = rounded_box(u, v, 0.5, 0.5, 0.46, 0.46, 0.2)
    if tile > 0:
        return None
    t = (u + v) / 2
    c = (0.20 + 0.05 * t, 0.22 + 0.35 * t, 0.55 + 0.20 * t)  # indigo to teal
    photo = rounded_box(u, v, 0.5, 0.52, 0.30, 0.24, 0.05)
    if photo < 0:
        c = (0.97, 0.97, 0.99)
        inner = rounded_box(u, v, 0.5, 0.52, 0.25, 0.19, 0.03)
        if inner < 0:
            c = (0.55, 0.80, 0.96)  # sky
            if math.hypot(u - 0.62, v - 0.42) < 0.06:
                c = (1.0, 0.80, 0.25)  # sun
            hill1 = 0.62 + 0.09 * math.cos((u - 0.38) * 7.0)
            hill2 = 0.66 + 0.06 * math.cos((u - 0.70) * 6.0)
            if v > hill2:
                c = (0.20, 0.55, 0.35)
            elif v > hill1:
                c = (0.30, 0.65, 0.40)
    return c


def render(size):
    ss = 4
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            acc, n = [0.0, 0.0, 0.0], 0
            for sy in range(ss):
                for sx in range(ss):
                    c = shade((x + (sx + 0.5) / ss) / size, (y + (sy + 0.5) / ss) / size)
                    if c is not None:
                        acc = [a + b for a, b in zip(acc, c)]
                        n += 1
            a = n / (ss * ss)
            rgb = [round(255 * v / n) if n else 0 for v in acc]
            row += bytes(rgb + [round(255 * a)])
        rows.append(bytes(row))
    return rows


def png(rows, size):
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
    (HERE / name).write_bytes(png(render(size), size))
