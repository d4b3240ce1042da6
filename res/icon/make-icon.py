#!/usr/bin/env python3
"""Draws the program icon (256 x 256, 8-bit RGBA PNG): a blue rounded square
holding a white wisp that curls down into an arrow. Run it to remake icon.png
after changing the drawing; the build embeds the PNG, not this script."""
import math
import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4  # per axis, for smooth edges


def rounded_square(x, y):
    r, lo, hi = 52.0, 8.0, 248.0
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and lo <= x <= hi and lo <= y <= hi


def on_arc(x, y, cx, cy, radius, width, start, end):
    d = math.hypot(x - cx, y - cy)
    if abs(d - radius) > width / 2:
        return False
    a = math.degrees(math.atan2(y - cy, x - cx)) % 360
    return start <= a <= end if start <= end else a >= start or a <= end


def wisp(x, y):
    # A curl of a breeze, then a shaft with an arrow head pointing down.
    if on_arc(x, y, 97, 92, 40, 20, 110, 360) or on_arc(x, y, 97, 92, 40, 20, 0, 2):
        return True
    if 127 <= x <= 147 and 90 <= y <= 180:
        return True
    # arrow head: triangle with apex at (137, 214)
    if 150 <= y <= 214:
        half = (214 - y) * 0.8
        return abs(x - 137) <= half
    return False


def pixel(px, py):
    bg = ink = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if rounded_square(x, y):
                if wisp(x, y):
                    ink += 1
                else:
                    bg += 1
    total = SAMPLES * SAMPLES
    cover = bg + ink
    if cover == 0:
        return (0, 0, 0, 0)
    # accent blue, a little lighter at the top
    shade = py / SIZE
    blue = (int(0x2a - 0x20 * shade), int(0x86 - 0x20 * shade), int(0xe2 - 0x20 * shade))
    mix = ink / cover
    rgb = tuple(int(round(b * (1 - mix) + 255 * mix)) for b in blue)
    return rgb + (int(round(255 * cover / total)),)


def png(rows):
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "icon.png"
    with open(out, "wb") as f:
        f.write(png([[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]))
