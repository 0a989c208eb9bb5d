#!/usr/bin/env python3
"""Checks that an EPS file paints exactly the samples of a Netpbm file: runs
Ghostscript with the shared capture oracle (tests/producers/capture.ps),
expands what the image operator received (palette lookups, packed bits) to
8-bit grey or RGB and compares.

    capture_compare.py CAPTURE.ps IN.pnm FILE.eps   -> prints "lossless" or why not
"""
import subprocess
import sys


def read_pnm(path):
    data = open(path, 'rb').read()
    fields, pos = [], 2
    need = 2 if data[1:2] == b'4' else 3
    while len(fields) < need:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b'#':
            while data[pos:pos + 1] != b'\n':
                pos += 1
            continue
        start = pos
        while data[pos:pos + 1].isdigit():
            pos += 1
        fields.append(int(data[start:pos]))
    pos += 1
    width, height = fields[0], fields[1]
    kind = data[1:2]
    if kind == b'4':
        row = (width + 7) // 8
        grey = bytearray()
        for y in range(height):
            bits = data[pos + y * row:pos + (y + 1) * row]
            for x in range(width):
                grey.append(0 if (bits[x >> 3] >> (7 - (x & 7))) & 1 else 255)
        return width, height, 1, bytes(grey)
    channels = 3 if kind == b'6' else 1
    return width, height, channels, data[pos:pos + width * height * channels]


def unpack(data, width, height, bits, components):
    row_bytes = (width * components * bits + 7) // 8
    if bits == 8:
        return data[:row_bytes * height]
    values = []
    mask = (1 << bits) - 1
    for y in range(height):
        row = data[y * row_bytes:(y + 1) * row_bytes]
        if bits == 8:
            values.extend(row[:width * components])
            continue
        for i in range(width * components):
            bit = i * bits
            values.append((row[bit >> 3] >> (8 - bits - (bit & 7))) & mask)
    return values


def parse_capture(text):
    """The items the shared capture oracle prints between %%ZCAP begin and end."""
    items, inside = {}, False
    for line in text.split('\n'):
        if line == '%%ZCAP begin':
            inside = True
        elif line == '%%ZCAP end':
            return items if inside else None
        elif inside and line:
            key, _, rest = line.partition(' ')
            if key == 'plane':
                index, _, rest = rest.partition(' ')
                key = 'plane' + index
            items[key] = rest
    return None


def main():
    capture, pnm, eps = sys.argv[1:4]
    out = subprocess.run(['gs', '-q', '-dSAFER', '-dBATCH', '-dNOPAUSE', '-dNODISPLAY', capture, eps],
                         capture_output=True).stdout.decode('latin-1')
    items = parse_capture(out)
    if items is None:
        print('no image captured')
        return 1
    if 'short' in items:
        print('short data: ' + items['short'])
        return 1
    width, height = int(items['width']), int(items['height'])
    bits, components = int(items['bpc']), int(items['ncomp'])
    data = bytes.fromhex(items.get('plane0', ''))
    decode = [float(v) for v in items.get('decode', '').split()]
    values = unpack(data, width, height, bits, components)
    sw, sh, sc, source = read_pnm(pnm)
    if (sw, sh) != (width, height):
        print('size %dx%d, want %dx%d' % (width, height, sw, sh))
        return 1
    if items['family'] == 'Indexed':
        lookup = bytes.fromhex(items['lookup'])
        base = 3 if items['base'] == 'DeviceRGB' else 1
        pixels = bytearray()
        for v in values:
            pixels.extend(lookup[v * base:(v + 1) * base])
        channels = base
    else:
        maxv = (1 << bits) - 1
        if decode != [0.0, 1.0] * components:
            print('unexpected Decode %s' % decode)
            return 1
        pixels = values if bits == 8 else bytes(v * 255 // maxv for v in values)
        channels = components
    if channels == 1 and sc == 3:
        pixels = bytes(b for b in pixels for _ in range(3))
    elif channels == 3 and sc == 1:
        source = bytes(b for b in source for _ in range(3))
    if bytes(pixels) != bytes(source):
        first = next(i for i in range(min(len(pixels), len(source))) if pixels[i] != source[i]) \
            if len(pixels) == len(source) else -1
        print('samples differ (first at byte %d)' % first)
        return 1
    print('lossless')
    return 0


if __name__ == '__main__':
    sys.exit(main())
