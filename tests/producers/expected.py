#!/usr/bin/python3
"""The oracle of the producer corpus: runs Ghostscript with capture.ps on a
fixture and turns what the first image operator received into the rows a load
must deliver, as a PNM file (P5 grey, P6 RGB).

The rows follow the module's convention: Decode applied, n-bit components
scaled to 8 bits by round(v * 255 / (2^n - 1)), grey as grey, RGB and
CIEBasedABC as RGB, CIEBasedA as grey, CMYK as RGB by R = 255 - min(255, C + K),
Indexed looked up in its palette (grey or RGB values), imagemask as black where
it paints and white elsewhere, rows in the order the data holds them.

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
    command = ["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dNODISPLAY",
               os.path.join(HERE, "capture.ps"), path]
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=120)
    except subprocess.TimeoutExpired:
        raise Verdict("error:timeout")
    text = done.stdout.decode("latin-1")
    start = text.find("%%ZCAP begin\n")
    end = text.find("%%ZCAP end", start)
    if start < 0 or end < 0:
        if "Error:" in text or done.returncode != 0:
            first = [l for l in (text + done.stderr.decode("latin-1")).splitlines() if "Error:" in l]
            what = first[0].split("Error:")[1].strip().split()[0] if first else "failed"
            raise Verdict("error:" + what.strip("/"))
        raise Verdict("no-image")
    description = {"planes": {}, "short": {}, "sourcekinds": []}
    for line in text[start:end].splitlines()[1:]:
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
    width, height = int(d["width"]), int(d["height"])
    per_row = (width * int(d["bpc"]) * int(d["ncomp"]) + 7) // 8
    mask_row = (int(d["maskwidth"]) + 7) // 8
    mask_height = int(d["maskheight"])
    if mask_height >= height:
        if mask_height % height:
            raise Verdict("unsupported:interleave2-heights")
        mask_rows, data_rows = mask_height // height, 1
    else:
        if height % mask_height:
            raise Verdict("unsupported:interleave2-heights")
        mask_rows, data_rows = 1, height // mask_height
    out = bytearray()
    position = 0
    while len(out) < per_row * height:
        position += mask_rows * mask_row
        out += data[position:position + data_rows * per_row]
        position += data_rows * per_row
    return bytes(out)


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


def expected_image(d):
    """(magic, width, height, pixel bytes) of the rows a load must deliver."""
    family = d["family"]
    bits = int(d["bpc"])
    if bits not in (1, 2, 4, 8, 12, 16):
        raise Verdict("unsupported:bpc%d" % bits)
    imagetype = int(d.get("imagetype", "1"))
    interleave = int(d.get("interleave", "0"))
    if imagetype not in (1, 3, 4):
        raise Verdict("unsupported:imagetype%d" % imagetype)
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


def bottom_up(d):
    matrix = [number(v) for v in d["matrix"].split()]
    return len(matrix) == 6 and matrix[3] > 0


def verdict_for(fixture):
    """(expected column, tolerance, bottom_up, pnm bytes or None) for a fixture path."""
    try:
        d = run_capture(os.path.join(ROOT, fixture))
        image = expected_image(d)
    except Verdict as verdict:
        return str(verdict), 0, 0, None
    return None, tolerance_of(d), 1 if bottom_up(d) else 0, pnm_bytes(*image)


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
    for fixture in fixtures:
        row = rows.get(fixture)
        if row is None:
            print("FAIL %s: not in the manifest" % fixture)
            failures += 1
            continue
        status, tolerance, flipped, pnm = verdict_for(fixture)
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
                magic, w, h, samples = expected_image(run_capture(program))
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


def describe(fixtures):
    for fixture in fixtures:
        try:
            d = run_capture(fixture)
        except Verdict as verdict:
            print(fixture, verdict)
            continue
        for key, value in d.items():
            if key == "planes":
                for index, data in value.items():
                    print("plane %d: %d bytes %s" % (index, len(data), data[:48].hex()))
            else:
                print("%s: %s" % (key, value))
        try:
            magic, width, height, pixels = expected_image(d)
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
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
