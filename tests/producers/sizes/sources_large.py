"""Writes the source images of the producer corpus at the sizes people use,
the same every time (a fixed seed):

  photo640x480.ppm/.png, photo1023x767.ppm/.png   colour photographs: smooth
      light, edges and grain, so that every filter sees what a camera gives;
  photo1023x767.pgm                               the same in grey;
  page1700x2200.pbm/.png                          a bilevel page at 200 dpi:
      margins, lines of "text" (runs of ink) and a rule;
  pal320x200.png                                  an 8-bit palette image of
      200 colours, as GIF and game graphics are.

Usage: sources_large.py DIR
"""
import math
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from sources import png as write_png, write_pnm  # noqa: E402

SEED = 20261225


def photo(width, height, rng):
    """RGB rows: two soft lights, a dark disc with a sharp edge, and grain."""
    cx, cy, radius = width * 0.62, height * 0.45, min(width, height) * 0.22
    grain = [rng.randint(-9, 9) for _ in range(4099)]
    rows = []
    for y in range(height):
        row = bytearray(width * 3)
        fy = y / height
        for x in range(width):
            fx = x / width
            light = 0.5 + 0.35 * math.sin(fx * 5.1 + fy * 2.3) * math.cos(fy * 3.7 - fx)
            inside = (x - cx) ** 2 + (y - cy) ** 2 < radius * radius
            n = grain[(x * 31 + y * 17) % 4099]
            r = (40 if inside else 255 * light * (0.7 + 0.3 * fx)) + n
            g = (60 if inside else 255 * light * (0.5 + 0.5 * fy)) + grain[(x * 7 + y * 13) % 4099]
            b = (90 + 60 * fx if inside else 255 * (1 - light) * 0.8 + 30) + grain[(x * 11 + y * 29) % 4099]
            at = 3 * x
            row[at] = max(0, min(255, int(r)))
            row[at + 1] = max(0, min(255, int(g)))
            row[at + 2] = max(0, min(255, int(b)))
        rows.append(row)
    return rows


def page(width, height, rng):
    """Packed 1-bit rows, 1 = ink (PBM's sense)."""
    rows = []
    margin = width // 8
    for y in range(height):
        ink = [0] * width
        line = (y - height // 10) // 40
        in_text = height // 10 <= y < height * 9 // 10 and (y - height // 10) % 40 < 24
        if in_text:
            x = margin
            words = random.Random(SEED + line)
            while x < width - margin:
                word = words.randint(20, 120)
                for i in range(x, min(x + word, width - margin)):
                    if rng.random() < 0.55:
                        ink[i] = 1
                x += word + words.randint(12, 30)
        if height // 2 <= y < height // 2 + 3:
            ink[margin:width - margin] = [1] * (width - 2 * margin)
        packed = bytearray((width + 7) // 8)
        for x, bit in enumerate(ink):
            if bit:
                packed[x >> 3] |= 0x80 >> (x & 7)
        rows.append(packed)
    return rows


def palette_image(width, height, rng):
    colours = 200
    palette = []
    for i in range(colours):
        palette += [(i * 53 + 20) % 256, (i * 97 + 5) % 256, (255 - i * 7) % 256]
    rows = []
    for y in range(height):
        row = bytearray(width)
        for x in range(width):
            band = (x // 9 + y // 7) % 40
            row[x] = (band * 5 + (rng.randint(0, 4) if (x ^ y) % 13 == 0 else 0)) % colours
        rows.append(row)
    return rows, palette


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    for width, height in ((640, 480), (1023, 767)):
        rows = photo(width, height, rng)
        stem = os.path.join(out, "photo%dx%d" % (width, height))
        write_pnm(stem + ".ppm", b"P6", width, height, 255, b"".join(rows))
        write_png(stem + ".png", width, height, 2, 8, rows)
        if width == 1023:
            grey = [bytes((r[i] * 299 + r[i + 1] * 587 + r[i + 2] * 114 + 500) // 1000 for i in range(0, len(r), 3))
                    for r in rows]
            write_pnm(stem + ".pgm", b"P5", width, height, 255, b"".join(grey))
    rows = page(1700, 2200, rng)
    write_pnm(os.path.join(out, "page1700x2200.pbm"), b"P4", 1700, 2200, 1, b"".join(rows))
    # PNG's 1-bit grey has 1 = white
    write_png(os.path.join(out, "page1700x2200.png"), 1700, 2200, 0, 1, [bytes(255 - v for v in r) for r in rows])
    rows, palette = palette_image(320, 200, rng)
    write_png(os.path.join(out, "pal320x200.png"), 320, 200, 3, 8, rows, palette)


if __name__ == "__main__":
    main()
