"""Writes the small source images every producer of the corpus starts from.

Each image has distinct samples where it can, so that a reader that drops,
repeats or reorders a sample, a row or a component shows it.
Usage: sources.py DIR
"""
import os
import sys
import zlib
import struct


def write_pnm(path, magic, width, height, maxval, samples, bytes_per_sample=1):
    with open(path, "wb") as out:
        out.write(b"%s\n%d %d\n" % (magic, width, height))
        if magic != b"P4":
            out.write(b"%d\n" % maxval)
        if bytes_per_sample == 2:
            out.write(b"".join(struct.pack(">H", s) for s in samples))
        else:
            out.write(bytes(samples))


def rgb(width, height):
    samples = []
    for y in range(height):
        for x in range(width):
            samples += [(x * 19 + 7) % 256, (y * 37 + 11) % 256, (x * 5 + y * 61 + 90) % 256]
    return samples


def grey(width, height):
    n = width * height
    return [round(i * 255 / (n - 1)) for i in range(n)]


def bits(width, height):
    # a diagonal stripe pattern with an irregular row, packed to bytes per row
    packed = []
    for y in range(height):
        row = [1 if (x + 2 * y) % 5 < 2 or (y == 3 and x % 3 == 0) else 0 for x in range(width)]
        for start in range(0, width, 8):
            byte = 0
            for i, bit in enumerate(row[start:start + 8]):
                byte |= bit << (7 - i)
            packed.append(byte)
    return packed


def png(path, width, height, colour_type, bit_depth, rows, palette=None):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0))
    if palette is not None:
        data += chunk(b"PLTE", bytes(palette))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    # two tiny sizes, and one whose data spans many of a reader's buffers
    for w, h in ((13, 7), (24, 17), (101, 67)):
        write_pnm(os.path.join(out, "rgb%dx%d.ppm" % (w, h)), b"P6", w, h, 255, rgb(w, h))
        write_pnm(os.path.join(out, "grey%dx%d.pgm" % (w, h)), b"P5", w, h, 255, grey(w, h))
        write_pnm(os.path.join(out, "bit%dx%d.pbm" % (w, h)), b"P4", w, h, 1, bits(w, h))
        r = rgb(w, h)
        png(os.path.join(out, "rgb%dx%d.png" % (w, h)), w, h, 2, 8, [r[y * w * 3:(y + 1) * w * 3] for y in range(h)])
        g = grey(w, h)
        png(os.path.join(out, "grey%dx%d.png" % (w, h)), w, h, 0, 8, [g[y * w:(y + 1) * w] for y in range(h)])
        b = bits(w, h)
        bpr = (w + 7) // 8
        # PNG's 1-bit grey has 1 = white, PBM's 1 = black
        png(os.path.join(out, "bit%dx%d.png" % (w, h)), w, h, 0, 1, [[255 - v for v in b[y * bpr:(y + 1) * bpr]] for y in range(h)])
        # a 16-colour palette image, 4 bits an index
        palette = []
        for i in range(16):
            palette += [(i * 53 + 20) % 256, (i * 97 + 5) % 256, (255 - i * 16) % 256]
        indexes = [(x // 3 + y * 5) % 16 for y in range(h) for x in range(w)]
        rows = []
        for y in range(h):
            row = indexes[y * w:(y + 1) * w] + [0]
            rows.append([(row[i] << 4) | row[i + 1] for i in range(0, w, 2)])
        png(os.path.join(out, "pal%dx%d.png" % (w, h)), w, h, 3, 4, rows, palette)
        # 16-bit grey with distinct low bytes
        g16 = [(x * 4099 + y * 9173 + 257) % 65536 for y in range(h) for x in range(w)]
        write_pnm(os.path.join(out, "grey16_%dx%d.pgm" % (w, h)), b"P5", w, h, 65535, g16, 2)
        # RGB with alpha: opaque, half and clear pixels
        rgba_rows = []
        for y in range(h):
            row = []
            for x in range(w):
                alpha = 255 if (x + y) % 3 == 0 else (128 if (x + y) % 3 == 1 else 0)
                row += r[(y * w + x) * 3:(y * w + x) * 3 + 3] + [alpha]
            rgba_rows.append(row)
        png(os.path.join(out, "rgba%dx%d.png" % (w, h)), w, h, 6, 8, rgba_rows)
        # RGB with alpha 0 or 255 only, which writers can keep as a separate 1-bit mask
        keyed_rows = []
        for y in range(h):
            row = []
            for x in range(w):
                row += r[(y * w + x) * 3:(y * w + x) * 3 + 3] + [0 if (x * 3 + y) % 4 == 0 else 255]
            keyed_rows.append(row)
        png(os.path.join(out, "rgbkey%dx%d.png" % (w, h)), w, h, 6, 8, keyed_rows)


if __name__ == "__main__":
    main()
