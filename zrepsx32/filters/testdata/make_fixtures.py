#!/usr/bin/env python3
"""Makes the decode filters' fixtures with real tools: LZW strips written by
libtiff's tiffcp (with and without its horizontal predictor) and CCITT fax
strips (G3 1-D, G3 2-D, G4, byte-aligned G3) from small generated images, a
JPEG from ImageMagick with the samples libjpeg decodes from it. Each strip is
cut out of its TIFF as the filter would meet it in a PostScript file.

Run from this folder: python3 make_fixtures.py (needs libtiff-tools,
imagemagick, libjpeg-turbo-progs, ghostscript)."""
import math
import os
import struct
import subprocess
import tempfile


def write_pgm(path, width, height, pixels, maxval=255):
    with open(path, 'wb') as f:
        f.write(b'P5\n%d %d\n%d\n' % (width, height, maxval))
        f.write(bytes(pixels))


def write_ppm(path, width, height, pixels):
    with open(path, 'wb') as f:
        f.write(b'P6\n%d %d\n255\n' % (width, height))
        f.write(bytes(pixels))


def gray_image(width, height):
    return [(x * 4 + y * 3 + (x * y) % 7) & 255 for y in range(height) for x in range(width)]


def rgb_image(width, height):
    out = []
    for y in range(height):
        for x in range(width):
            out += [(x * 5) & 255, (y * 7) & 255, ((x + y) * 3) & 255]
    return out


def bilevel_image(width, height):
    """1 = black: a ring, bars, a diagonal and some noise, as a scan might hold."""
    rows = []
    seed = 7
    for y in range(height):
        row = []
        for x in range(width):
            r = math.hypot(x - width / 3, y - height / 2)
            black = abs(r - height / 3) < 3 or (x > width * 2 // 3 and (x // 5) % 2 == 0 and y < height * 3 // 4)
            black = black or abs(x - 2 * y) < 2
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            if (seed >> 16) % 97 == 0:
                black = not black
            row.append(1 if black else 0)
        rows.append(row)
    return rows


def long_runs_image(width, height):
    """Rows of runs from 1 pixel to the whole row, for every make-up code."""
    lengths = [1, 2, 63, 64, 65, 127, 128, 640, 1727, 1728, 1729, 1791, 1792, 1850, 2047, 2560, 2561, 2600]
    rows = []
    for y in range(height):
        row = []
        black = y % 2 == 1
        i = y
        while len(row) < width:
            run = lengths[i % len(lengths)]
            row += [1 if black else 0] * run
            black = not black
            i += 5
        rows.append(row[:width])
    rows.append([0] * width)
    rows.append([1] * width)
    return rows


def write_pbm(path, rows):
    width = len(rows[0])
    with open(path, 'wb') as f:
        f.write(b'P4\n%d %d\n' % (width, len(rows)))
        for row in rows:
            f.write(pack_bits(row))


def pack_bits(row):
    out = bytearray((len(row) + 7) // 8)
    for x, bit in enumerate(row):
        if bit:
            out[x // 8] |= 0x80 >> (x % 8)
    return bytes(out)


def write_bilevel_tiff(path, rows):
    """An uncompressed one-strip TIFF, 0 = white (what fax coding assumes)."""
    width, height = len(rows[0]), len(rows)
    strip = b''.join(pack_bits(row) for row in rows)
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 1, 1), (259, 3, 1, 1), (262, 3, 1, 0),
               (273, 4, 1, 0), (277, 3, 1, 1), (278, 3, 1, height), (279, 4, 1, len(strip))]
    ifd_offset = 8 + len(strip) + (len(strip) & 1)
    out = bytearray(b'II*\0' + struct.pack('<I', ifd_offset))
    out += strip + b'\0' * (len(strip) & 1)
    out += struct.pack('<H', len(entries))
    for tag, kind, n, value in entries:
        if tag == 273:
            value = 8
        if kind == 3:
            out += struct.pack('<HHIHH', tag, kind, n, value, 0)
        else:
            out += struct.pack('<HHII', tag, kind, n, value)
    out += struct.pack('<I', 0)
    open(path, 'wb').write(out)


def tiff_strips(path):
    """The bytes of every strip of the first image, joined, and its fill order."""
    data = open(path, 'rb').read()
    endian = '<' if data[:2] == b'II' else '>'
    (ifd,) = struct.unpack(endian + 'I', data[4:8])
    (count,) = struct.unpack(endian + 'H', data[ifd:ifd + 2])
    tags = {}
    for i in range(count):
        entry = data[ifd + 2 + 12 * i:ifd + 14 + 12 * i]
        tag, kind, n = struct.unpack(endian + 'HHI', entry[:8])
        if tag not in (273, 279):
            continue
        fmt = endian + ('H' if kind == 3 else 'I') * n
        size = struct.calcsize(fmt)
        if size <= 4:
            tags[tag] = list(struct.unpack(fmt, entry[8:8 + size]))
        else:
            (where,) = struct.unpack(endian + 'I', entry[8:12])
            tags[tag] = list(struct.unpack(fmt, data[where:where + size]))
    offsets, counts = tags[273], tags[279]
    assert len(offsets) == 1, 'one strip expected'
    return data[offsets[0]:offsets[0] + counts[0]]


def run(*command):
    subprocess.run(command, check=True)


def gs(program):
    run('gs', '-q', '-dNODISPLAY', '-dNOSAFER', '-dBATCH', '-c', program + ' quit')


def main():
    with tempfile.TemporaryDirectory() as work:
        gray = gray_image(64, 48)
        write_pgm('gray_64x48.pgm', 64, 48, gray)
        run('convert-im6.q16', 'gray_64x48.pgm', '-compress', 'none', os.path.join(work, 'gray.tif'))
        write_ppm('rgb_40x30.ppm', 40, 30, rgb_image(40, 30))
        run('convert-im6.q16', 'rgb_40x30.ppm', '-compress', 'none', os.path.join(work, 'rgb.tif'))
        for source, name, option in [('gray', 'gray_64x48', 'lzw'), ('gray', 'gray_64x48_predictor2', 'lzw:2'),
                                     ('rgb', 'rgb_40x30_predictor2', 'lzw:2')]:
            out = os.path.join(work, name + '.tif')
            run('tiffcp', '-r', '10000', '-c', option, os.path.join(work, source + '.tif'), out)
            open(name + '.tiffcp.lzw', 'wb').write(tiff_strips(out))

        rows = bilevel_image(203, 61)
        write_pbm('bilevel_203x61.pbm', rows)
        write_bilevel_tiff(os.path.join(work, 'bilevel.tif'), rows)
        for name, option in [('g3_1d', 'g3:1d'), ('g3_2d', 'g3:2d'), ('g3_1d_fill', 'g3:1d:fill'), ('g4', 'g4')]:
            out = os.path.join(work, name + '.tif')
            run('tiffcp', '-r', '10000', '-c', option, os.path.join(work, 'bilevel.tif'), out)
            open('bilevel_203x61.' + name + '.fax', 'wb').write(tiff_strips(out))

        wide = long_runs_image(2700, 9)
        write_pbm('long_runs_2700x11.pbm', wide)
        write_bilevel_tiff(os.path.join(work, 'wide.tif'), wide)
        for name, option in [('g3_1d', 'g3:1d'), ('g3_2d', 'g3:2d'), ('g4', 'g4')]:
            out = os.path.join(work, 'wide_' + name + '.tif')
            run('tiffcp', '-r', '10000', '-c', option, os.path.join(work, 'wide.tif'), out)
            open('long_runs_2700x11.' + name + '.fax', 'wb').write(tiff_strips(out))

        run('convert-im6.q16', 'rgb_40x30.ppm', '-quality', '85', 'rgb_40x30.jpg')
        run('convert-im6.q16', 'rgb_40x30.ppm', '-quality', '85', '-interlace', 'JPEG', 'rgb_40x30.progressive.jpg')
        run('convert-im6.q16', 'rgb_40x30.ppm', '-quality', '90', '-sampling-factor', '1x1', 'rgb_40x30.444.jpg')
        run('convert-im6.q16', 'gray_64x48.pgm', '-quality', '75', 'gray_64x48.jpg')
        # ImageMagick writes CMYK with an Adobe marker saying YCCK.
        run('convert-im6.q16', 'rgb_40x30.ppm', '-colorspace', 'CMYK', '-quality', '90', 'cmyk_40x30.ycck.jpg')
        # Ghostscript's DCTEncode writes plain CMYK (ColorTransform 0).
        cmyk = bytes(v for i, v in enumerate(rgb_image(40, 30) * 2) if i < 40 * 30 * 4)
        open(os.path.join(work, 'cmyk.raw'), 'wb').write(cmyk)
        gs('/in (%s) (r) file def /out (cmyk_40x30.jpg) (w) file << /Columns 40 /Rows 30 /Colors 4 /ColorTransform 0 >> '
           '/DCTEncode filter def /buf 4800 string def in buf readstring pop out exch writestring out closefile' %
           os.path.join(work, 'cmyk.raw'))
        for name in ['rgb_40x30.jpg', 'rgb_40x30.progressive.jpg', 'rgb_40x30.444.jpg', 'gray_64x48.jpg']:
            ext = '.pgm' if name.startswith('gray') else '.ppm'
            run('djpeg', '-pnm', '-outfile', name[:-4] + '.djpeg' + ext, name)
        # What PostScript's DCTDecode gives (Ghostscript, libjpeg inside): for
        # CMYK djpeg has no output, so Ghostscript's samples are the oracle.
        for name in ['cmyk_40x30.ycck.jpg', 'cmyk_40x30.jpg']:
            gs('/in (%s) (r) file /DCTDecode filter def /out (%s) (w) file def /buf 4096 string def '
               '{ in buf readstring exch out exch writestring not { exit } if } loop out closefile' % (name, name[:-4] + '.gs.cmyk'))


if __name__ == '__main__':
    main()
