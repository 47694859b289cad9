#!/usr/bin/env python3
"""Writes the Windows host's icons into host/windows/resources/:
app.ico, the program icon (the speech bubble of host/linux/halvern.svg) at
16, 32 and 48 pixels in 4, 8 and 32 bits per pixel and at 256 pixels in
32 bits, and unread_dot.ico, the taskbar overlay dot (E53935) at 16 and 32
pixels in 32 bits with alpha; and the Linux launcher icon as PNG files in
every hicolor size into host/linux/icons/NxN/apps/halvern.png. Standard
library only; the output is the same on every run, so the committed files can
be checked against it.

    make-icons.py [WINDOWS_OUTPUT_FOLDER [LINUX_OUTPUT_FOLDER]]"""

import struct
import sys
import zlib
from pathlib import Path

RESOURCES = Path(__file__).resolve().parent.parent / "host" / "windows" / "resources"
HICOLOR = Path(__file__).resolve().parent.parent / "host" / "linux" / "icons"
HICOLOR_SIZES = (16, 22, 24, 32, 48, 64, 96, 128, 256, 512)

BLUE = (0x1E, 0x6F, 0xD9)
WHITE = (0xFF, 0xFF, 0xFF)
RED = (0xE5, 0x39, 0x35)


def in_rounded_rect(x, y, left, top, right, bottom, radius):
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return left <= x <= right and top <= y <= bottom and (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def in_circle(x, y, cx, cy, radius):
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def app_colour(x, y):
    """The colour at (x, y) of the 128-unit design, topmost shape first."""
    for cx in (48, 64, 80):
        if in_circle(x, y, cx, 63, 6):
            return BLUE
    if in_rounded_rect(x, y, 24, 38, 104, 88, 10) or in_triangle(x, y, (62, 88), (44, 102), (44, 88)):
        return WHITE
    if in_rounded_rect(x, y, 8, 8, 120, 120, 26):
        return BLUE
    return None


def dot_colour(x, y):
    return RED if in_circle(x, y, 64, 64, 56) else None


def render(design, size, samples):
    """RGBA rows of `design` at `size` pixels, anti-aliased by sampling each
    pixel on a grid of samples x samples."""
    unit = 128.0 / size
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = covered = 0
            for sy in range(samples):
                for sx in range(samples):
                    colour = design((px + (sx + 0.5) / samples) * unit, (py + (sy + 0.5) / samples) * unit)
                    if colour:
                        covered += 1
                        r, g, b = r + colour[0], g + colour[1], b + colour[2]
            if covered:
                row.append((round(r / covered), round(g / covered), round(b / covered),
                            round(255 * covered / samples ** 2)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def ramp(count):
    """`count` colours from the icon's blue to white: every colour the
    program icon holds, so the palette images keep their edges smooth."""
    return [tuple(round(BLUE[i] + (WHITE[i] - BLUE[i]) * k / (count - 1)) for i in range(3)) for k in range(count)]


def nearest(palette, colour):
    return min(range(len(palette)), key=lambda i: sum((palette[i][c] - colour[c]) ** 2 for c in range(3)))


def padded(row_bytes):
    return row_bytes + b"\0" * (-len(row_bytes) % 4)


def and_mask(rows):
    """1 marks a transparent pixel; rows bottom-up."""
    out = b""
    for row in reversed(rows):
        bits = bytearray((len(row) + 7) // 8)
        for x, pixel in enumerate(row):
            if pixel[3] < 128:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += padded(bytes(bits))
    return out


def dib(rows, bits):
    """A device-independent bitmap as icons store it: header with doubled
    height, palette, colour rows and the transparency mask, bottom-up."""
    size = len(rows)
    palette = []
    if bits == 32:
        pixels = b"".join(padded(bytes(c for p in row for c in (p[2], p[1], p[0], p[3]))) for row in reversed(rows))
    else:
        # Index 0 stays black for the transparent pixels, as the mask requires.
        palette = [(0, 0, 0)] + ramp((1 << bits) - 1)
        pixels = b""
        for row in reversed(rows):
            indices = [nearest(palette, p) if p[3] >= 128 else 0 for p in row]
            if bits == 4:
                indices += [0] * (len(indices) % 2)
                data = bytes((indices[i] << 4) | indices[i + 1] for i in range(0, len(indices), 2))
            else:
                data = bytes(indices)
            pixels += padded(data)
    mask = and_mask(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, len(pixels) + len(mask), 0, 0,
                         len(palette), 0)
    return header + b"".join(struct.pack("<BBBB", c[2], c[1], c[0], 0) for c in palette) + pixels + mask


def png(rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in rows)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    """An icon file of (size, bits, data) images."""
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, bits, data in images:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 16 if bits == 4 else 0, 0, 1, bits,
                                 len(data), offset + len(body))
        body += data
    return directory + body


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else RESOURCES
    out.mkdir(parents=True, exist_ok=True)
    images = []
    for size in (16, 32, 48):
        rows = render(app_colour, size, 8)
        images += [(size, bits, dib(rows, bits)) for bits in (4, 8, 32)]
    images.append((256, 32, png(render(app_colour, 256, 4))))
    (out / "app.ico").write_bytes(ico(images))
    dot = [(size, 32, dib(render(dot_colour, size, 8), 32)) for size in (16, 32)]
    (out / "unread_dot.ico").write_bytes(ico(dot))
    hicolor = Path(sys.argv[2]) if len(sys.argv) > 2 else HICOLOR
    for size in HICOLOR_SIZES:
        folder = hicolor / f"{size}x{size}" / "apps"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "halvern.png").write_bytes(png(render(app_colour, size, 8 if size <= 48 else 4 if size <= 128 else 2)))


if __name__ == "__main__":
    main()
