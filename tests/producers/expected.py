#!/usr/bin/python3
"""The oracle of the producer corpus: runs Ghostscript with capture.ps on a
fixture and turns what the image operators received, and where the page shows
it, into the rows a load must deliver, as a PNM file (P5 grey, P6 RGB).

The picture is the first one the page paints: images that are pieces of one
picture (each maps onto the first one's sample grid by a whole-sample
translation alone, with the same kind of pixels, laid band by band: the pieces
of a band side by side, all going the same way, each band beside the last,
always on the same side, and as wide as the first) are
joined into one, and cut to the clip in force at the first piece (its bounding
box, to whole samples; the page's own edge cuts nothing). Its rows run top to
bottom and its columns left to right as the page shows them: flipped,
mirrored or turned a quarter as the image matrix and the CTM together place
the samples (another angle: the nearest quarter turn), never resampled.

Samples follow the module's convention: Decode applied, n-bit components
scaled to 8 bits by round(v * 255 / (2^n - 1)), grey as grey, RGB and
CIEBasedABC as RGB, CIEBasedA as grey, CMYK as RGB by R = 255 - min(255, C + K),
Indexed looked up in its palette (grey or RGB values), imagemask as black where
it paints and white elsewhere.

Usage:
  expected.py describe FIXTURE...     print the capture and the verdict
  expected.py build [FIXTURE...]      (re)write expected/ and the manifest's
                                      verdict columns for the listed or all fixtures
  expected.py merge NEW.tsv PRODUCER...
                                      replace the listed producers' rows of the
                                      manifest by NEW.tsv's (file, producer,
                                      command) and build their verdicts
  expected.py check FIXTURE...        capture again and compare with expected/;
                                      exits 1 on any difference
  expected.py selftest                the oracle against Ghostscript's own
                                      rendering, over small programs that use the
                                      operand forms and data sources producers rarely
                                      write; exits 1 on any difference
  expected.py render FIXTURE...       the oracle against Ghostscript's rendering of
                                      the fixture itself at the picture's own
                                      resolution (one sample a device pixel)
"""
import hashlib
import os
import subprocess
import sys
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
# The corpus: this folder, or another of the same layout (sizes/make-sizes.sh
# writes one at test time).
ROOT = os.environ.get("ZREPS_PRODUCERS_DIR") or HERE
MANIFEST = os.path.join(ROOT, "manifest.tsv")
COLUMNS = ["file", "producer", "expected", "tolerance", "bottom_up", "command"]
GREY_FAMILIES = ("DeviceGray", "CIEBasedA", "Mask")
RGB_FAMILIES = ("DeviceRGB", "CIEBasedABC")


class Verdict(Exception):
    """A fixture that holds no image the convention covers."""


def run_capture(path):
    """Every image the program paints, as a list of descriptions (at least one)."""
    # A page far larger than any picture, so that its edge cuts no clip the
    # program sets (the page's edge cuts nothing).
    command = ["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dNODISPLAY", "-dFIXEDMEDIA",
               "-dDEVICEWIDTHPOINTS=100000", "-dDEVICEHEIGHTPOINTS=100000",
               os.path.join(HERE, "capture.ps"), path]
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=120)
    except subprocess.TimeoutExpired:
        raise Verdict("error:timeout")
    text = done.stdout.decode("latin-1")
    records = []
    position = 0
    while True:
        start = text.find("%%ZCAP begin\n", position)
        end = text.find("%%ZCAP end", start)
        if start < 0 or end < 0:
            break
        records.append(parse_record(text[start:end]))
        position = end
    if not records:
        if "Error:" in text or done.returncode != 0:
            first = [l for l in (text + done.stderr.decode("latin-1")).splitlines() if "Error:" in l]
            what = first[0].split("Error:")[1].strip().split()[0] if first else "failed"
            raise Verdict("error:" + what.strip("/"))
        raise Verdict("no-image")
    return records


def parse_record(text):
    description = {"planes": {}, "short": {}, "sourcekinds": []}
    for line in text.splitlines()[1:]:
        key, _, rest = line.partition(" ")
        if key == "plane":
            index, _, data = rest.partition(" ")
            description["planes"][int(index)] = bytes.fromhex(data.strip())
        elif key == "short":
            index, _, got = rest.partition(" ")
            description["short"][int(index)] = int(got)
        elif key == "source":
            description["sourcekinds"].append(rest.split()[1])
        else:
            description[key] = rest.strip()
    return description


def number(text):
    return Fraction(text)


def unpack(data, bits, count):
    """count samples of `bits` bits from the start of data, big-endian."""
    if bits == 8:
        return list(data[:count])
    if bits == 16:
        return [(data[2 * i] << 8) | data[2 * i + 1] for i in range(count)]
    values = []
    accumulator = 0
    held = 0
    position = 0
    mask = (1 << bits) - 1
    while len(values) < count:
        while held < bits:
            accumulator = (accumulator << 8) | data[position]
            position += 1
            held += 8
        held -= bits
        values.append((accumulator >> held) & mask)
        accumulator &= (1 << held) - 1
    return values


def round_half_up(value):
    return int((value * 2 + 1) // 2)


def to_byte(fraction):
    """A component in 0..1 to 0..255, rounded half up and clamped."""
    return max(0, min(255, round_half_up(fraction * 255)))


def cmyk_to_rgb(c, m, y, k):
    return [255 - min(255, c + k), 255 - min(255, m + k), 255 - min(255, y + k)]


def data_rows_of_interleaved(d, data):
    """The image rows of an ImageType 3 source whose mask rows come in blocks
    between the image rows (InterleaveType 2), without the mask rows."""
    return split_interleaved(d, data)[0]


def mask_blocks(d):
    """(mask rows, image rows) of each block: one of them is 1, the other the
    ratio of the heights, which must be a whole number."""
    height, mask_height = int(d["height"]), int(d["maskheight"])
    what = "unsupported:interleave%s-heights" % d.get("interleave", "2")
    if mask_height >= height:
        if mask_height % height:
            raise Verdict(what)
        return mask_height // height, 1
    if height % mask_height:
        raise Verdict(what)
    return 1, height // mask_height


def split_interleaved(d, data):
    """(image rows, [the mask row under the centre of each image row])."""
    width, height = int(d["width"]), int(d["height"])
    per_row = (width * int(d["bpc"]) * int(d["ncomp"]) + 7) // 8
    mask_row = (int(d["maskwidth"]) + 7) // 8
    mask_rows, data_rows = mask_blocks(d)
    out = bytearray()
    masks = []
    position = 0
    while len(out) < per_row * height:
        centre = position + mask_rows // 2 * mask_row
        centre_row = data[centre:centre + mask_row]
        position += mask_rows * mask_row
        out += data[position:position + data_rows * per_row]
        masks += [centre_row] * data_rows
        position += data_rows * per_row
    return bytes(out), masks[:height]


def hidden_by_mask(d):
    """For an ImageType 3 image whose mask rows come in its data or from a
    source of their own, which samples
    the mask hides, as a list of rows of booleans; None for other images. The
    image is painted where the mask's decoded sample is 0 (a mask without a
    Decode paints its 1 samples, as Ghostscript does); a mask of another size
    is taken under each image sample's centre, as Ghostscript renders it at
    the image's own resolution."""
    if int(d.get("imagetype", "1")) != 3 or int(d.get("interleave", "0")) not in (2, 3):
        return None
    width, mask_width = int(d["width"]), int(d["maskwidth"])
    if int(d["interleave"]) == 2:
        _, masks = split_interleaved(d, d["planes"][0])
    else:
        # The mask's own source: the row under the centre of each block of image rows.
        mask_rows, data_rows = mask_blocks(d)
        mask_row = (mask_width + 7) // 8
        plane = bytes.fromhex(d.get("maskplane", "").strip())
        if len(plane) < mask_row * int(d["maskheight"]):
            raise Verdict("incomplete")
        masks = []
        for block in range(int(d["height"]) // data_rows):
            centre = (block * mask_rows + mask_rows // 2) * mask_row
            masks += [plane[centre:centre + mask_row]] * data_rows
    decode = d.get("maskdecode", "").split()
    paints_ones = not decode or number(decode[0]) == 1
    hidden = []
    for row in masks:
        bits = unpack(row, 1, mask_width)
        hidden.append([(bits[(2 * x + 1) * mask_width // (2 * width)] == 1) != paints_ones for x in range(width)])
    return hidden


def pixels_of(d):
    """The image's samples as one list of component tuples a pixel, rows in data order."""
    width, height = int(d["width"]), int(d["height"])
    bits = int(d["bpc"])
    ncomp = int(d["ncomp"])
    multi = d["multi"] == "true"
    planes = d["planes"]
    if d["short"]:
        raise Verdict("incomplete")
    rows = []
    if int(d.get("interleave", "0")) == 2:
        planes = {0: data_rows_of_interleaved(d, planes[0])}
    if multi:
        per_row = (width * bits + 7) // 8
        for y in range(height):
            components = [unpack(planes[p][y * per_row:(y + 1) * per_row], bits, width) for p in range(ncomp)]
            rows.append([tuple(components[p][x] for p in range(ncomp)) for x in range(width)])
    else:
        per_row = (width * bits * ncomp + 7) // 8
        for y in range(height):
            samples = unpack(planes[0][y * per_row:(y + 1) * per_row], bits, width * ncomp)
            rows.append([tuple(samples[x * ncomp:(x + 1) * ncomp]) for x in range(width)])
    return rows


def indexed_palette(d, bits):
    """(magic, the grey or RGB bytes of every sample value) of an Indexed image:
    Decode applied, the index rounded and clamped to hival, CMYK entries as RGB."""
    base = d["base"]
    base_n = {"DeviceGray": 1, "DeviceRGB": 3, "DeviceCMYK": 4}.get(base)
    if base_n is None:
        raise Verdict("unsupported:Indexed-" + base)
    hival = int(d["hival"])
    maximum = (1 << bits) - 1
    if "lookup" in d:
        table = list(bytes.fromhex(d["lookup"]))
    else:
        table = [to_byte(number(v)) for v in d["lookupvalues"].split()]
    table += [0] * max(0, (hival + 1) * base_n - len(table))
    decode = [number(v) for v in d["decode"].split()]
    if len(decode) < 2:
        decode = [Fraction(0), Fraction(maximum)]
    entries = []
    for v in range(maximum + 1):
        index = max(0, min(hival, round_half_up(decode[0] + v * (decode[1] - decode[0]) / maximum)))
        entry = table[index * base_n:(index + 1) * base_n]
        entries.append(bytes(cmyk_to_rgb(*entry) if base_n == 4 else entry))
    return (b"P5" if base_n == 1 else b"P6"), entries


def unpacked_rows(data, bits, per_row_samples, height):
    """The samples of `height` rows of `per_row_samples` samples of `bits` bits
    (1, 2, 4 or 8), each row starting on a byte, as one byte a sample."""
    per_row = (per_row_samples * bits + 7) // 8
    if bits == 8:
        return b"".join(data[y * per_row:y * per_row + per_row_samples] for y in range(height))
    spread = [bytes((byte >> (8 - bits - i)) & ((1 << bits) - 1) for i in range(0, 8, bits)) for byte in range(256)]
    return b"".join(b"".join(map(spread.__getitem__, data[y * per_row:(y + 1) * per_row]))[:per_row_samples]
                    for y in range(height))


def fast_expected_image(d):
    """expected_image for the shapes of large pictures (ImageType 1, depths up to
    8, one source or one plane a component, no CMYK), with the same bytes the
    general path computes a pixel at a time, whole tables at once; None for the
    other shapes."""
    bits = int(d["bpc"])
    family = d["family"]
    if (bits not in (1, 2, 4, 8) or int(d.get("imagetype", "1")) != 1 or d["short"]
            or family not in GREY_FAMILIES + RGB_FAMILIES + ("Indexed",)):
        return None
    width, height, ncomp = int(d["width"]), int(d["height"]), int(d["ncomp"])
    maximum = (1 << bits) - 1
    decode = [number(v) for v in d["decode"].split()]
    if d["multi"] == "true":
        planes = [unpacked_rows(d["planes"][p], bits, width, height) for p in range(ncomp)]
    else:
        samples = unpacked_rows(d["planes"][0], bits, width * ncomp, height)
        planes = [samples[p::ncomp] for p in range(ncomp)]
    if family == "Mask":
        painted_one = d["polarity"] == "true"
        table = bytes(0 if (v == 1) == painted_one else 255 for v in range(256))
        return b"P5", width, height, planes[0].translate(table)
    if family == "Indexed":
        magic, entries = indexed_palette(d, bits)
        return magic, width, height, b"".join(map(entries.__getitem__, planes[0]))
    components = 1 if family in GREY_FAMILIES else 3
    if len(decode) < 2 * components:
        decode = [Fraction(0), Fraction(1)] * components
    out = bytearray(width * height * components)
    for c in range(components):
        table = bytes(to_byte(decode[2 * c] + min(v, maximum) * (decode[2 * c + 1] - decode[2 * c]) / maximum)
                      for v in range(256))
        out[c::components] = planes[c].translate(table)
    return (b"P5" if components == 1 else b"P6"), width, height, bytes(out)


def expected_image(d, check_only=False):
    """(magic, width, height, pixel bytes) of one image's samples in data order,
    white where a mask hides them; with check_only, only whether the convention
    covers it (Verdict if not)."""
    image = unmasked_image(d, check_only)
    if check_only:
        return image
    if "transfervalues" in d:
        # The colours the image paints show through the transfer function;
        # an imagemask's white is the page's.
        table = [to_byte(number(v)) for v in d["transfervalues"].split()]
        magic, width, height, pixels = image
        if d["family"] == "Mask":
            image = magic, width, height, bytes(table[0] if p == 0 else p for p in pixels)
        else:
            image = magic, width, height, bytes(table[p] for p in pixels)
    hidden = hidden_by_mask(d)
    if hidden is None:
        hidden = hidden_by_colour(d)
    if hidden is None:
        return image
    magic, width, height, pixels = image
    channels = 1 if magic == b"P5" else 3
    out = bytearray(pixels)
    for y in range(height):
        for x in range(width):
            if hidden[y][x]:
                out[(y * width + x) * channels:(y * width + x + 1) * channels] = b"\xff" * channels
    return magic, width, height, bytes(out)


def hidden_by_colour(d):
    """For an ImageType 4 image, which samples its MaskColor hides (every
    component within its range, or equal to its value); None for other images."""
    if int(d.get("imagetype", "1")) != 4:
        return None
    ncomp = int(d["ncomp"])
    values = [int(number(v)) for v in d.get("maskcolor", "").split()]
    if len(values) == ncomp:
        ranges = [(v, v) for v in values]
    elif len(values) == 2 * ncomp:
        ranges = [(values[2 * c], values[2 * c + 1]) for c in range(ncomp)]
    else:
        raise Verdict("unsupported:maskcolor")
    return [[all(low <= pixel[c] <= high for c, (low, high) in enumerate(ranges)) for pixel in row]
            for row in pixels_of(d)]


def unmasked_image(d, check_only=False):
    """expected_image without the mask."""
    family = d["family"]
    bits = int(d["bpc"])
    if bits not in (1, 2, 4, 8, 12, 16):
        raise Verdict("unsupported:bpc%d" % bits)
    imagetype = int(d.get("imagetype", "1"))
    interleave = int(d.get("interleave", "0"))
    if imagetype not in (1, 3, 4):
        raise Verdict("unsupported:imagetype%d" % imagetype)
    if family == "Indexed" and d.get("base") not in ("DeviceGray", "DeviceRGB", "DeviceCMYK"):
        raise Verdict("unsupported:Indexed-" + d.get("base", "?"))
    if family not in GREY_FAMILIES + RGB_FAMILIES + ("DeviceCMYK", "Indexed"):
        raise Verdict("unsupported:" + family)
    if check_only:
        return None
    fast = fast_expected_image(d)
    if fast is not None:
        return fast
    rows = pixels_of(d)
    if imagetype == 3 and interleave == 1:
        rows = [[pixel[1:] for pixel in row] for row in rows]  # the mask sample comes first
    maximum = (1 << bits) - 1
    decode = [number(v) for v in d["decode"].split()]
    width, height = int(d["width"]), int(d["height"])
    out = bytearray()

    if family == "Mask":
        painted_one = d["polarity"] == "true"
        for row in rows:
            for (v,) in row:
                out.append(0 if (v == 1) == painted_one else 255)
        return b"P5", width, height, bytes(out)

    if family == "Indexed":
        magic, entries = indexed_palette(d, bits)
        for row in rows:
            for (v,) in row:
                out += entries[v]
        return magic, width, height, bytes(out)

    if family in GREY_FAMILIES:
        components, magic = 1, b"P5"
    elif family in RGB_FAMILIES:
        components, magic = 3, b"P6"
    elif family == "DeviceCMYK":
        components, magic = 4, b"P6"
    else:
        raise Verdict("unsupported:" + family)
    if len(decode) < 2 * components:
        decode = [Fraction(0), Fraction(1)] * components
    for row in rows:
        for pixel in row:
            values = [to_byte(decode[2 * i] + pixel[i] * (decode[2 * i + 1] - decode[2 * i]) / maximum)
                      for i in range(components)]
            out += bytes(cmyk_to_rgb(*values) if components == 4 else values)
    return magic, width, height, bytes(out)


def pnm_bytes(magic, width, height, pixels):
    return b"%s\n%d %d\n255\n" % (magic, width, height) + pixels


def tolerance_of(d):
    """The largest difference a delivered sample may show: 0, or for data that went
    through DCTDecode 2 a component, which CMYK's C + K doubles."""
    if "DCTDecode" not in d.get("filters", "").split():
        return 0
    return 4 if d["family"] == "DeviceCMYK" else 2


# --- where the page shows an image ----------------------------------------------

# A piece may be this far from a whole-sample translation of the first piece,
# in samples of the first piece's grid (Ghostscript keeps its matrices in
# single precision).
SCALE_TOLERANCE = Fraction(1, 10000)
OFFSET_TOLERANCE = Fraction(1, 100)


def concat(a, b):
    """a then b, as PostScript concatenates matrices."""
    return [a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3],
            a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3],
            a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]]


def invert(m):
    det = m[0] * m[3] - m[1] * m[2]
    if det == 0:
        return None
    return [m[3] / det, -m[1] / det, -m[2] / det, m[0] / det,
            (m[2] * m[5] - m[3] * m[4]) / det, (m[1] * m[4] - m[0] * m[5]) / det]


def grid_map(d):
    """The map from the sample grid (u right, v down the data) to default user
    space, or None for a singular image matrix."""
    matrix = [number(v) for v in d["matrix"].split()]
    ctm = [number(v) for v in d.get("ctm", "1 0 0 1 0 0").split()]
    inverse = invert(matrix)
    if inverse is None:
        return None
    result = concat(inverse, ctm)
    return result if invert(result) is not None else None


def placement(m):
    """(transposed, flip_x, flip_y) of a grid map: shown pixel (x, y), y from the
    top, comes from grid sample u = W-1-x if flip_x else x, v = H-1-y if flip_y
    else y; transposed: u from y (flip_y), v from x (flip_x)."""
    if m is None:
        return False, False, False
    a, b, c, dd = m[0], m[1], m[2], m[3]
    if abs(a) >= abs(b):
        return False, a < 0, dd > 0
    return True, c < 0, b > 0


def pixel_kind(d):
    """What a piece's delivered pixels are; pieces join only when it is the same."""
    family = d["family"]
    bits = int(d["bpc"])
    decode = [number(v) for v in d["decode"].split()]
    if family == "Mask":
        return ("bits",)
    if family in ("DeviceGray", "CIEBasedA"):
        if bits == 1 and (len(decode) < 2 or decode[:2] in ([0, 1], [1, 0])):
            return ("bits",)
        return ("grey",)
    if family == "Indexed":
        return ("indexed", d.get("base"), d.get("hival"), d.get("lookup"), d.get("lookupvalues"))
    return (family,)


def clip_in_grid(d, inverse):
    """The clip at an image, in its grid as whole samples (x0, y0, x1, y1), or None."""
    clip = d.get("clip", "none")
    if clip == "none" or inverse is None:
        return None
    x0, y0, x1, y1 = [number(v) for v in clip.split()]
    xs, ys = [], []
    for x, y in ((x0, y0), (x1, y0), (x0, y1), (x1, y1)):
        xs.append(x * inverse[0] + y * inverse[2] + inverse[4])
        ys.append(x * inverse[1] + y * inverse[3] + inverse[5])
    return (round_half_up(min(xs)), round_half_up(min(ys)), round_half_up(max(xs)), round_half_up(max(ys)))


def near_whole(value):
    whole = round_half_up(value)
    return whole if abs(value - whole) <= OFFSET_TOLERANCE else None


class Run:
    """Pieces of one picture in the first piece's grid, band by band: the pieces
    of a band side by side, all going the same way (right or left), each band
    beside the last (below it or above it, always the same way) and as wide as
    the first."""

    def __init__(self, index, d):
        self.first = index
        self.records = [(d, 0, 0)]
        self.map = grid_map(d)
        self.inverse = invert(self.map) if self.map is not None else None
        self.kind = pixel_kind(d)
        self.clip = clip_in_grid(d, self.inverse)
        self.band_top, self.band_height = 0, int(d["height"])
        self.band_left, self.band_right = 0, int(d["width"])
        self.full = None  # (left, right) of every band, once a second band begins
        self.top, self.bottom = 0, int(d["height"])
        self.step_x = self.step_y = 0  # +1 right / down, -1 left / up, 0 not known yet

    def place(self, d):
        """(x, y) of the image as the run's next piece, or None."""
        if self.inverse is None or pixel_kind(d) != self.kind:
            return None
        m = grid_map(d)
        if m is None:
            return None
        r = concat(m, self.inverse)
        if (abs(r[0] - 1) > SCALE_TOLERANCE or abs(r[1]) > SCALE_TOLERANCE or
                abs(r[2]) > SCALE_TOLERANCE or abs(r[3] - 1) > SCALE_TOLERANCE):
            return None
        x, y = near_whole(r[4]), near_whole(r[5])
        if x is None or y is None:
            return None
        width, height = int(d["width"]), int(d["height"])
        if y == self.band_top and height == self.band_height:
            right_way = self.step_x >= 0 and x == self.band_right and (self.full is None or x + width <= self.full[1])
            left_way = self.step_x <= 0 and x + width == self.band_left and (self.full is None or x >= self.full[0])
            return (x, y) if right_way or left_way else None
        if not self.rectangular():
            return None
        left, right = self.full if self.full is not None else (self.band_left, self.band_right)
        below = self.step_y >= 0 and y == self.band_top + self.band_height
        above = self.step_y <= 0 and y + height == self.band_top
        if not (below or above) or width > right - left:
            return None
        from_left = x == left and (width == right - left or self.step_x >= 0)
        from_right = x + width == right and self.step_x <= 0
        return (x, y) if from_left or from_right else None

    def add(self, d, x, y):
        self.records.append((d, x, y))
        width, height = int(d["width"]), int(d["height"])
        if y == self.band_top:
            if x == self.band_right:
                self.band_right, self.step_x = x + width, 1
            else:
                self.band_left, self.step_x = x, -1
            return
        if self.full is None:
            self.full = (self.band_left, self.band_right)
        self.step_y = 1 if y > self.band_top else -1
        self.band_top, self.band_height = y, height
        self.band_left, self.band_right = x, x + width
        if width < self.full[1] - self.full[0]:
            self.step_x = 1 if x == self.full[0] else -1
        self.top, self.bottom = min(self.top, y), max(self.bottom, y + height)

    def rectangular(self):
        return self.full is None or (self.band_left, self.band_right) == self.full

    def covered(self):
        left, right = self.full if self.full is not None else (self.band_left, self.band_right)
        return left, self.top, right, self.bottom


def pictures_of(records):
    """The pictures the images make, as runs: a run that leaves its rectangle
    unfinished stands for its images one by one (only the first described).
    The list ends at an image the convention does not cover."""
    runs = []
    current = None
    for index, d in enumerate(records):
        try:
            expected_image(d, check_only=True)
        except Verdict:
            if current is None and not runs:
                raise
            break
        spot = current.place(d) if current is not None else None
        if spot is not None:
            current.add(d, *spot)
            continue
        if current is not None:
            runs.extend(split_run(current))
        current = Run(index, d)
    if current is not None:
        runs.extend(split_run(current))
    return runs


def split_run(run):
    if run.rectangular():
        return [run]
    single = Run(run.first, run.records[0][0])
    return [single] + [None] * (len(run.records) - 1)


def picture_image(run):
    """(magic, width, height, pixels) of a run's picture as the page shows it."""
    pieces = []
    for d, x, y in run.records:
        pieces.append((expected_image(d), x, y))
    magic = pieces[0][0][0]
    channels = 1 if magic == b"P5" else 3
    gx0, gy0, gx1, gy1 = run.covered()
    if run.clip is not None:
        cx0, cy0, cx1, cy1 = run.clip
        sx0, sy0, sx1, sy1 = max(gx0, cx0), max(gy0, cy0), min(gx1, cx1), min(gy1, cy1)
        if sx0 < sx1 and sy0 < sy1:
            gx0, gy0, gx1, gy1 = sx0, sy0, sx1, sy1
    width, height = gx1 - gx0, gy1 - gy0
    grid = bytearray(width * height * channels)
    for (piece_magic, w, h, pixels), x, y in pieces:
        for row in range(h):
            gy = y + row
            if gy < gy0 or gy >= gy1:
                continue
            left, right = max(x, gx0), min(x + w, gx1)
            if left >= right:
                continue
            source = (row * w + (left - x)) * channels
            target = ((gy - gy0) * width + (left - gx0)) * channels
            grid[target:target + (right - left) * channels] = pixels[source:source + (right - left) * channels]
    transposed, flip_x, flip_y = placement(run.map)
    if not transposed and not flip_x and not flip_y:
        return magic, width, height, bytes(grid)
    shown_w, shown_h = (height, width) if transposed else (width, height)
    out = bytearray(shown_w * shown_h * channels)
    for sy in range(shown_h):
        for sx in range(shown_w):
            if transposed:
                u = width - 1 - sy if flip_y else sy
                v = height - 1 - sx if flip_x else sx
            else:
                u = width - 1 - sx if flip_x else sx
                v = height - 1 - sy if flip_y else sy
            source = (v * width + u) * channels
            target = (sy * shown_w + sx) * channels
            out[target:target + channels] = grid[source:source + channels]
    return magic, shown_w, shown_h, bytes(out)


def bottom_up(run):
    """The picture comes bottom row first when it is delivered as the data holds it."""
    transposed, _, flip_y = placement(run.map)
    # Bands that come up the grid come last row first.
    return not transposed and flip_y != (run.step_y < 0)


def first_picture(records):
    runs = pictures_of(records)
    return runs[0], len(runs)


def verdict_for(fixture):
    """(expected column, tolerance, bottom_up, pnm bytes or None) for a fixture path."""
    try:
        records = run_capture(os.path.join(ROOT, fixture))
        run, _ = first_picture(records)
        image = picture_image(run)
    except Verdict as verdict:
        return str(verdict), 0, 0, None
    tolerance = max(tolerance_of(d) for d, _, _ in run.records)
    return None, tolerance, 1 if bottom_up(run) else 0, pnm_bytes(*image)


def expected_path(fixture):
    # fixtures/<producer>/<name>.<ext> -> expected/<producer>/<name>.pnm
    parts = fixture.split("/")
    stem = os.path.splitext(parts[-1])[0]
    return "/".join(["expected"] + parts[1:-1] + [stem + ".pnm"])


def read_manifest():
    rows = []
    with open(MANIFEST, encoding="utf-8") as source:
        header = source.readline().rstrip("\n").split("\t")
        for line in source:
            fields = line.rstrip("\n").split("\t")
            rows.append(dict(zip(header, fields)))
    return rows


def write_manifest(rows):
    with open(MANIFEST, "w", encoding="utf-8") as out:
        out.write("\t".join(COLUMNS) + "\n")
        for row in rows:
            out.write("\t".join(str(row.get(c, "")) for c in COLUMNS) + "\n")


def verdicts(fixtures):
    """verdict_for over the fixtures, four at a time."""
    from multiprocessing import Pool
    with Pool(4) as pool:
        return dict(zip(fixtures, pool.map(verdict_for, fixtures)))


def build(only):
    rows = read_manifest()
    chosen = [row for row in rows if not only or row["file"] in only]
    # ZREPS_ORACLE_JOBS: how many files Ghostscript captures at once
    jobs = max(1, int(os.environ.get("ZREPS_ORACLE_JOBS", "1")))
    if jobs > 1 and len(chosen) > 1:
        from multiprocessing import Pool
        with Pool(jobs) as pool:
            verdicts = pool.map(verdict_for, [row["file"] for row in chosen], chunksize=1)
    else:
        verdicts = [verdict_for(row["file"]) for row in chosen]
    for row, verdict in zip(chosen, verdicts):
        status, tolerance, flipped, pnm = verdict
        if pnm is not None:
            target = expected_path(row["file"])
            os.makedirs(os.path.dirname(os.path.join(ROOT, target)), exist_ok=True)
            with open(os.path.join(ROOT, target), "wb") as out:
                out.write(pnm)
            row["expected"] = target
        else:
            row["expected"] = status
        row["tolerance"] = tolerance
        row["bottom_up"] = flipped
        print("%s\t%s" % (row["file"], row["expected"]))
    write_manifest(rows)


def merge(new_rows_path, producers):
    rows = [r for r in read_manifest() if r["producer"] not in producers] if os.path.exists(MANIFEST) else []
    added = []
    with open(new_rows_path, encoding="utf-8") as source:
        for line in source:
            file, producer, command = line.rstrip("\n").split("\t", 2)
            added.append({"file": file, "producer": producer, "command": command})
    rows += added
    rows.sort(key=lambda r: (r["producer"], r["file"]))
    write_manifest(rows)
    build({r["file"] for r in added} or {"-"})


def check(fixtures):
    rows = {row["file"]: row for row in read_manifest()}
    failures = 0
    found = verdicts([f for f in fixtures if f in rows])
    for fixture in fixtures:
        row = rows.get(fixture)
        if row is None:
            print("FAIL %s: not in the manifest" % fixture)
            failures += 1
            continue
        status, tolerance, flipped, pnm = found[fixture]
        if pnm is None:
            same = status == row["expected"]
            got = status
        else:
            with open(os.path.join(ROOT, row["expected"]), "rb") as stored:
                same = stored.read() == pnm and str(tolerance) == row["tolerance"] and str(flipped) == row["bottom_up"]
            got = "image sha256 %s" % hashlib.sha256(pnm).hexdigest()[:16]
        print("%s %s: %s" % ("ok  " if same else "FAIL", fixture, got))
        failures += 0 if same else 1
    print("%d passed, %d failed" % (len(fixtures) - failures, failures))
    return 1 if failures else 0


# Programs for the self-test: each paints one image over the whole page at one
# point a sample, top row first, so that a 72 dpi rendering holds the samples
# the oracle must record. (name, device, width, height, tolerance, program)
SELFTEST_CASES = [
    ("operands-readhexstring", "pnggray", 4, 3, 0,
     "/s 4 string def 4 3 8 [4 0 0 -3 0 3] { currentfile s readhexstring pop } image\n"
     "00406080 a0c0e0ff 10203040\n"),
    ("dict-short-string-repeats", "pnggray", 5, 2, 0,
     "/DeviceGray setcolorspace << /ImageType 1 /Width 5 /Height 2 /BitsPerComponent 8 /Decode [0 1]"
     " /ImageMatrix [5 0 0 -2 0 2] /DataSource <1080f0> >> image\n"),
    ("dict-decode-inverted-4bit", "pnggray", 5, 2, 0,
     "/DeviceGray setcolorspace << /ImageType 1 /Width 5 /Height 2 /BitsPerComponent 4 /Decode [1 0]"
     " /ImageMatrix [5 0 0 -2 0 2] /DataSource currentfile /ASCIIHexDecode filter >> image\n"
     "01234f 56789f>\n"),
    ("colorimage-procedures-2bit", "png16m", 3, 2, 0,
     "/r <1b> def /g <e4> def /b <93> def 3 2 2 [3 0 0 -2 0 2] {r} {g} {b} true 3 colorimage\n"),
    ("colorimage-one-file", "png16m", 2, 2, 0,
     "2 2 8 [2 0 0 -2 0 2] currentfile /ASCIIHexDecode filter false 3 colorimage\n"
     "ff0000 00ff00 0000ff 808080>\n"),
    ("dict-multiple-string-files", "png16m", 3, 1, 0,
     "/DeviceRGB setcolorspace << /ImageType 1 /Width 3 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]"
     " /ImageMatrix [3 0 0 -1 0 1] /MultipleDataSources true /DataSource"
     " [ (ff8000>) /ASCIIHexDecode filter (00ff80>) /ASCIIHexDecode filter (4000ff>) /ASCIIHexDecode filter ] >> image\n"),
    ("indexed-string-lookup", "png16m", 4, 1, 0,
     "[/Indexed /DeviceRGB 3 <ff000000ff000000ff102030>] setcolorspace"
     " << /ImageType 1 /Width 4 /Height 1 /BitsPerComponent 2 /Decode [0 3]"
     " /ImageMatrix [4 0 0 -1 0 1] /DataSource <1b> >> image\n"),
    # Ghostscript quantises a lookup procedure's 0.5 to 127 where the convention rounds to 128
    ("indexed-procedure-lookup", "png16m", 3, 1, 1,
     "[/Indexed /DeviceRGB 2 { dup 0.5 mul exch 0.25 mul 0.8 } ] setcolorspace"
     " << /ImageType 1 /Width 3 /Height 1 /BitsPerComponent 8 /Decode [0 255]"
     " /ImageMatrix [3 0 0 -1 0 1] /DataSource <000102> >> image\n"),
    ("imagemask-operands-true", "pnggray", 9, 2, 0,
     "9 2 true [9 0 0 -2 0 2] { <a5807f00> } imagemask\n"),
    ("imagemask-dict-decode", "pnggray", 9, 2, 0,
     "<< /ImageType 1 /Width 9 /Height 2 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [9 0 0 -2 0 2]"
     " /DataSource currentfile /ASCII85Decode filter >> imagemask\nV1=&G~>\n"),
    ("imagetype3-interleave1", "png16m", 2, 2, 0,
     "/DeviceRGB setcolorspace << /ImageType 3 /InterleaveType 1"
     " /DataDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]"
     " /ImageMatrix [2 0 0 -2 0 2] /DataSource <ffff0000ff00ff00ff0000ffff808080> >>"
     " /MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [1 0] /ImageMatrix [2 0 0 -2 0 2] >> >> image\n"),
    ("gray-12bit", "pnggray", 2, 2, 1,
     "2 2 12 [2 0 0 -2 0 2] { <000fff 80012c> } image\n"),
    ("skips-empty-image", "pnggray", 2, 1, 0,
     "0 5 8 [1 0 0 1 0 0] { <00> } image 2 1 8 [2 0 0 -1 0 1] { <33cc> } image\n"),
    # bottom-up data under a CTM that flips it upright, as GIMP writes it
    ("bottom-up-under-flipping-ctm", "pnggray", 3, 2, 0,
     "0 1 translate 1 -1 scale 3 2 8 [3 0 0 2 0 0] { <102030405060> } image\n"),
    ("bottom-up-data", "pnggray", 3, 2, 0,
     "3 2 8 [3 0 0 2 0 0] { <102030405060> } image\n"),
    ("mirrored-image-matrix", "pnggray", 3, 2, 0,
     "3 2 8 [-3 0 0 -2 3 2] { <102030405060> } image\n"),
    ("quarter-turn", "png16m", 2, 3, 0,
     "3 2 8 [0 2 3 0 0 0] { <ff000000ff000000ff808080ffff00102030> } false 3 colorimage\n"),
    ("quarter-turn-other-way", "pnggray", 2, 3, 0,
     "3 2 8 [0 -2 -3 0 3 2] { <102030405060> } image\n"),
    ("strips-joined", "pnggray", 3, 2, 0,
     "3 1 8 [3 0 0 -2 0 2] { <102030> } image 3 1 8 [3 0 0 -2 0 1] { <405060> } image\n"),
    # pieces against the first one's grid: each band above the last, pieces
    # to the left of the last
    ("strips-bottom-first", "pnggray", 3, 2, 0,
     "3 1 8 [3 0 0 -2 0 1] { <405060> } image 3 1 8 [3 0 0 -2 0 2] { <102030> } image\n"),
    ("mirrored-pieces-going-left", "pnggray", 4, 1, 0,
     "2 1 8 [-4 0 0 -1 2 1] { <1020> } image 2 1 8 [-4 0 0 -1 4 1] { <3040> } image\n"),
    ("mirrored-tiles-bottom-band-first", "png16m", 4, 2, 0,
     "2 1 8 [-4 0 0 -2 2 1] { <ff0000 00ff00> } false 3 colorimage 2 1 8 [-4 0 0 -2 4 1] { <0000ff 808080> } false 3 colorimage"
     " 2 1 8 [-4 0 0 -2 2 2] { <102030 405060> } false 3 colorimage 2 1 8 [-4 0 0 -2 4 2] { <708090 a0b0c0> } false 3 colorimage\n"),
    ("strips-bottom-first-turned", "pnggray", 2, 3, 0,
     "1 0 translate 90 rotate 3 1 8 [3 0 0 -2 0 1] { <405060> } image 3 1 8 [3 0 0 -2 0 2] { <102030> } image\n"),
    ("tiles-cut-to-the-clip", "pnggray", 3, 2, 0,
     "0 0 1 1 rectclip 2 2 8 [3 0 0 -2 0 2] { <10204050> } image"
     " 2 2 8 [3 0 0 -2 -2 2] { <3000 6000> } image\n"),
    # the page's white where a mask in the data hides a sample
    ("mask-rows-decode-1-0", "pnggray", 4, 2, 0,
     "/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 2 /DataDict << /ImageType 1 /Width 4 /Height 2"
     " /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [4 0 0 -2 0 2] /DataSource <A0 10203040 50 50607080> >>"
     " /MaskDict << /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [4 0 0 -2 0 2] >>"
     " >> image\n"),
    ("mask-rows-decode-0-1-rgb", "png16m", 2, 2, 0,
     "/DeviceRGB setcolorspace << /ImageType 3 /InterleaveType 2 /DataDict << /ImageType 1 /Width 2 /Height 2"
     " /BitsPerComponent 8 /Decode [0 1 0 1 0 1] /ImageMatrix [2 0 0 -2 0 2]"
     " /DataSource <80 102030405060 40 708090a0b0c0> >>"
     " /MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 1 /Decode [0 1] /ImageMatrix [2 0 0 -2 0 2] >>"
     " >> image\n"),
    ("mask-rows-without-decode-half-height", "pnggray", 2, 2, 0,
     "/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 2 /DataDict << /ImageType 1 /Width 2 /Height 2"
     " /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [2 0 0 -2 0 2] /DataSource <80 1020 3040> >>"
     " /MaskDict << /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 1 /ImageMatrix [2 0 0 -1 0 1] >>"
     " >> image\n"),
    # a mask with a data source of its own (InterleaveType 3): a string, a
    # procedure, and a stream read ahead as ImageMagick writes it
    ("mask-own-source-string", "pnggray", 4, 2, 0,
     "/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 4 /Height 2"
     " /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [4 0 0 -2 0 2] /DataSource <10203040 50607080> >>"
     " /MaskDict << /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [4 0 0 -2 0 2]"
     " /DataSource <A050> >> >> image\n"),
    ("mask-own-source-procedure-half-height", "png16m", 2, 2, 0,
     "/mrow [<40>] def /mi 0 def /DeviceRGB setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1"
     " /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] /ImageMatrix [2 0 0 -2 0 2]"
     " /DataSource {<102030405060 708090a0b0c0>} >> /MaskDict << /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 1"
     " /ImageMatrix [2 0 0 -1 0 1] /DataSource { mrow mi get /mi mi 1 add def } >> >> image\n"),
    ("mask-own-source-stream-read-ahead", "pnggray", 9, 2, 0,
     "currentfile /ASCIIHexDecode filter /ReusableStreamDecode filter\nff807f00>\n/ms exch def\n"
     "/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 9 /Height 2"
     " /BitsPerComponent 4 /Decode [0 1] /ImageMatrix [9 0 0 -2 0 2] /DataSource currentfile /ASCIIHexDecode filter >>"
     " /MaskDict << /ImageType 1 /Width 9 /Height 2 /BitsPerComponent 1 /Decode [0 1] /ImageMatrix [9 0 0 -2 0 2]"
     " /DataSource ms >> >> image\n0123456789 fedcba9876>\n"),
    # a mask twice as tall and three times as wide: the sample under each
    # image sample's centre decides
    ("mask-own-source-taller-and-wider", "pnggray", 3, 2, 0,
     "/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 3 /Height 2"
     " /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [3 0 0 -2 0 2] /DataSource <102030 405060> >>"
     " /MaskDict << /ImageType 1 /Width 9 /Height 4 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [9 0 0 -4 0 4]"
     " /DataSource <0000 b680 4900 ff80> >> >> image\n"),
    ("mask-rows-taller-in-the-data", "pnggray", 2, 1, 0,
     "/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 2 /DataDict << /ImageType 1 /Width 2 /Height 1"
     " /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [2 0 0 -1 0 1] /DataSource <00 80 4080> >>"
     " /MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [2 0 0 -2 0 2] >>"
     " >> image\n"),
    ("mask-colour-values", "png16m", 3, 1, 0,
     "/DeviceRGB setcolorspace << /ImageType 4 /Width 3 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]"
     " /ImageMatrix [3 0 0 -1 0 1] /MaskColor [16 32 48] /DataSource <102030 102031 405060> >> image\n"),
    ("mask-colour-ranges-4bit", "pnggray", 4, 1, 0,
     "/DeviceGray setcolorspace << /ImageType 4 /Width 4 /Height 1 /BitsPerComponent 4 /Decode [0 1]"
     " /ImageMatrix [4 0 0 -1 0 1] /MaskColor [2 5] /DataSource <1369> >> image\n"),
    # a transfer function, as gnuplot sets one for its grey images
    ("transfer-function", "pnggray", 4, 1, 1,
     "{ 2 exp } settransfer 4 1 8 [4 0 0 -1 0 1] { <00408000> } image\n"),
    ("first-of-two-pictures", "pnggray", 2, 1, 0,
     "2 1 8 [2 0 0 -1 0 1] { <33cc> } image 3 1 8 [2 0 0 -1 -5 1] { <102030> } image\n"),
]


def read_png(path):
    """(channels, width, height, samples) of an 8-bit grey or RGB PNG without interlace."""
    import struct
    import zlib
    data = open(path, "rb").read()
    position = 8
    compressed = b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            compressed += body
        position += 12 + length
    channels = 3 if colour == 2 else 1
    raw = zlib.decompress(compressed)
    stride = width * channels
    out = bytearray()
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                best = min((abs(p - left), 0, left), (abs(p - up), 1, up), (abs(p - corner), 2, corner))[2]
                line[i] = (line[i] + best) & 255
        out += line
        previous = line
    return channels, width, height, bytes(out)


def selftest():
    import tempfile
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for name, device, width, height, tolerance, body in SELFTEST_CASES:
            program = os.path.join(folder, name + ".ps")
            with open(program, "w") as out:
                out.write("%%!PS\n<< /PageSize [%d %d] >> setpagedevice\n%d %d scale\n%s\nshowpage\n"
                          % (width, height, width, height, body))
            rendered = os.path.join(folder, name + ".png")
            subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-r72", "-sDEVICE=" + device,
                            "-dFIXEDMEDIA", "-g%dx%d" % (width, height), "-sOutputFile=" + rendered, program],
                           check=True, stdin=subprocess.DEVNULL)
            channels, got_width, got_height, painted = read_png(rendered)
            try:
                magic, w, h, samples = picture_image(first_picture(run_capture(program))[0])
            except Verdict as verdict:
                print("FAIL %s: %s" % (name, verdict))
                failures += 1
                continue
            want_channels = 1 if magic == b"P5" else 3
            if (w, h) != (got_width, got_height):
                problem = "captured %dx%d, rendered %dx%d" % (w, h, got_width, got_height)
            else:
                problem = ""
                for i in range(w * h):
                    for c in range(channels):
                        captured = samples[i * want_channels + (c if want_channels == 3 else 0)]
                        if abs(captured - painted[i * channels + c]) > tolerance:
                            problem = "sample %d: captured %d, rendered %d" % (i, captured, painted[i * channels + c])
                            break
                    if problem:
                        break
            print("%s %s%s" % ("ok  " if not problem else "FAIL", name, ": " + problem if problem else ""))
            failures += 1 if problem else 0
    print("%d passed, %d failed" % (len(SELFTEST_CASES) - failures, failures))
    return 1 if failures else 0


def picture_on_page(run, width, height):
    """The picture's bounding box in default user space (x0, y0, x1, y1)."""
    gx0, gy0, gx1, gy1 = run.covered()
    if run.clip is not None:
        cx0, cy0, cx1, cy1 = run.clip
        sx0, sy0, sx1, sy1 = max(gx0, cx0), max(gy0, cy0), min(gx1, cx1), min(gy1, cy1)
        if sx0 < sx1 and sy0 < sy1:
            gx0, gy0, gx1, gy1 = sx0, sy0, sx1, sy1
    m = run.map
    xs, ys = [], []
    for u, v in ((gx0, gy0), (gx1, gy0), (gx0, gy1), (gx1, gy1)):
        xs.append(u * m[0] + v * m[2] + m[4])
        ys.append(u * m[1] + v * m[3] + m[5])
    return min(xs), min(ys), max(xs), max(ys)


# Lines, fills and text that a program draws over or around its picture (a
# plot's axes, a frame) are left out of the rendering that is compared.
MARKS_OFF = " ".join(["/%s { newpath } bind def" % name for name in ("fill", "eofill", "stroke")] +
                     ["/%s { %s } bind def" % (name, pops) for name, pops in (
                         ("rectfill", "pop pop pop pop"), ("rectstroke", "pop pop pop pop"), ("show", "pop"),
                         ("ashow", "pop pop pop"), ("widthshow", "pop pop pop pop"),
                         ("awidthshow", "pop pop pop pop pop pop"), ("xshow", "pop pop"), ("yshow", "pop pop"),
                         ("xyshow", "pop pop"), ("glyphshow", "pop"), ("shfill", "pop"))])


def render_check(fixture, folder, least_share):
    """Renders the fixture with Ghostscript so that one sample of its first picture
    is one device pixel and compares the picture with the oracle's. Returns
    (problem or "", share of pixels that match)."""
    try:
        records = run_capture(os.path.join(ROOT, fixture))
        run, _ = first_picture(records)
        magic, width, height, samples = picture_image(run)
    except Verdict as verdict:
        return "", None
    if run.map is None:
        return "", None
    # Ghostscript's colour conversions are not the convention's: CMYK and CIE
    # colours, and imagemasks painted in a colour, are shown as its colour
    # model makes them.
    for d, _, _ in run.records:
        if (d["family"] in ("DeviceCMYK", "CIEBasedA", "CIEBasedABC") or d.get("base") == "DeviceCMYK" or
                number(d.get("maskgray", "0")) != 0):
            return "", None
        # Where a pattern's cell lands on the page is the pattern's to say.
        if d.get("inpattern") == "true":
            return "", None
    tolerance = max(tolerance_of(d) for d, _, _ in run.records) + 1
    x0, y0, x1, y1 = picture_on_page(run, width, height)
    if x1 <= x0 or y1 <= y0:
        return "the picture covers no area", 0.0
    xres = float(width) * 72 / float(x1 - x0)
    yres = float(height) * 72 / float(y1 - y0)
    channels_wanted = 1 if magic == b"P5" else 3
    device = "pnggray" if channels_wanted == 1 else "png16m"
    rendered = os.path.join(folder, hashlib.sha256(fixture.encode()).hexdigest()[:16] + ".png")
    # The picture's corner moves to the device's; a program that sets up the
    # page again (setpagedevice, initgraphics, initmatrix) gets the move again.
    # (A setpagedevice with an Install here would make some producers'
    # programs paint nothing.)
    move = "%f %f translate" % (-float(x0), -float(y0))
    install = "%s %s %s" % (move, " ".join("/%s { %s %s } bind def" % (name, name, move) for name in
                                           ("setpagedevice", "initgraphics", "initmatrix")), MARKS_OFF)
    best = None
    # With the other marks left out, and, for a picture a pattern paints
    # (which a fill left out would not show), with them.
    for prefix in (install, move):
        problem, share = compare_rendering(fixture, rendered, device, xres, yres, width, height, prefix, samples,
                                           channels_wanted, tolerance)
        if best is None or share > best[1]:
            best = (problem, share)
        if not problem and share >= least_share:
            break
    problem, share = best
    if problem == "Ghostscript did not render it":
        return "", None  # a program Ghostscript itself stops in has no page to compare
    if problem:
        return problem, share
    return ("" if share >= least_share else "%.1f%% of the pixels differ" % (100 - 100 * share)), share


def compare_rendering(fixture, rendered, device, xres, yres, width, height, prefix, samples, channels_wanted,
                      tolerance):
    # Below a few pixels an inch Ghostscript renders nothing: a sample is then
    # k x k device pixels, of which the middle one is compared.
    k = 1
    while min(xres, yres) * k < 8:
        k += 1
    done = subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dFIXEDMEDIA", "-dNOINTERPOLATE",
                           "-sDEVICE=" + device, "-r%fx%f" % (xres * k, yres * k), "-g%dx%d" % (width * k, height * k),
                           "-sOutputFile=" + rendered, "-c", prefix, "-f", os.path.join(ROOT, fixture)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    if done.returncode != 0 or not os.path.exists(rendered):
        return "Ghostscript did not render it", 0.0
    channels, got_width, got_height, painted = read_png(rendered)
    os.remove(rendered)
    if (got_width, got_height) != (width * k, height * k):
        return "rendered %dx%d, want %dx%d" % (got_width, got_height, width * k, height * k), 0.0
    same = 0
    for i in range(width * height):
        ok = True
        at = ((i // width) * k + k // 2) * width * k + (i % width) * k + k // 2
        for c in range(channels):
            captured = samples[i * channels_wanted + (c if channels_wanted == 3 else 0)]
            if abs(captured - painted[at * channels + c]) > tolerance:
                ok = False
                break
        same += 1 if ok else 0
    return "", same / float(width * height)


def render(fixtures, least_share=0.99):
    """The oracle's first picture of each fixture against Ghostscript's rendering."""
    import tempfile
    from multiprocessing import Pool
    failures = 0
    with tempfile.TemporaryDirectory() as folder, Pool(4) as pool:
        results = pool.starmap(render_check, [(fixture, folder, least_share) for fixture in fixtures])
        for fixture, (problem, share) in zip(fixtures, results):
            if share is None:
                print("skip %s: no picture, colours Ghostscript converts otherwise, a pattern's, or no rendering"
                      % fixture)
                continue
            print("%s %s: %.2f%% of the pixels as rendered%s" % ("ok  " if not problem else "FAIL", fixture,
                                                               100 * share, "; " + problem if problem else ""))
            failures += 1 if problem else 0
    print("%d failed" % failures)
    return 1 if failures else 0


def describe(fixtures):
    for fixture in fixtures:
        try:
            records = run_capture(fixture)
        except Verdict as verdict:
            print(fixture, verdict)
            continue
        for number_, d in enumerate(records):
            print("--- image %d" % (number_ + 1))
            for key, value in d.items():
                if key == "planes":
                    for index, data in value.items():
                        print("plane %d: %d bytes %s" % (index, len(data), data[:48].hex()))
                else:
                    print("%s: %s" % (key, value))
        try:
            runs = pictures_of(records)
            run = runs[0]
            magic, width, height, pixels = picture_image(run)
            print("pictures %d; the first joins %d images, placement %s" % (len(runs), len(run.records), placement(run.map)))
            print("expected %s %dx%d %s" % (magic.decode(), width, height, pixels[:24].hex()))
        except Verdict as verdict:
            print("verdict", verdict)


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    if argv[1] == "describe":
        describe(argv[2:])
        return 0
    if argv[1] == "build":
        build(set(argv[2:]))
        return 0
    if argv[1] == "merge":
        merge(argv[2], set(argv[3:]))
        return 0
    if argv[1] == "check":
        return check(argv[2:])
    if argv[1] == "selftest":
        return selftest()
    if argv[1] == "render":
        return render(argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
