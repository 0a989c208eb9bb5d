"""The gdk-pixbuf loader with the real gdk-pixbuf: GdkPixbuf through
python3-gi and gdk-pixbuf-thumbnailer, over a private loaders cache made by
gdk-pixbuf-query-loaders, against epsfilter's pixels; no Ghostscript on PATH.

Usage: test_gdk_pixbuf.py LOADER EPSFILTER QUERY_LOADERS [THUMBNAILER]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

LOADER, EPSFILTER, QUERY = sys.argv[1:4]
THUMBNAILER = sys.argv[4] if len(sys.argv) > 4 else "/usr/bin/gdk-pixbuf-thumbnailer"
del sys.argv[1:]

SOURCE = os.environ.get("ZREPS_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CORPUS = os.path.join(SOURCE, "tests", "producers")
SCRATCH = tempfile.mkdtemp(prefix="zreps-gdk-pixbuf-")
CACHE = os.path.join(SCRATCH, "loaders.cache")

# The loader alone beside gdk-pixbuf's built-in PNG and JPEG: what this run
# opens can only have come through it.
with open(CACHE, "wb") as cache:
    subprocess.run([QUERY, LOADER], stdout=cache, check=True)
os.environ["GDK_PIXBUF_MODULE_FILE"] = CACHE
os.environ["PATH"] = os.path.join(SCRATCH, "no-programs")

import gi  # noqa: E402

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402


def corpus_images(step):
    with open(os.path.join(CORPUS, "known_good.txt")) as listing:
        good = {line.strip() for line in listing if line.strip() and not line.startswith("#")}
    files = []
    with open(os.path.join(CORPUS, "manifest.tsv")) as manifest:
        header = manifest.readline().rstrip("\n").split("\t")
        for line in manifest:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            if row["file"] in good and row["expected"].endswith(".pnm"):
                files.append(os.path.join(CORPUS, row["file"]))
    return files[::step]


def rgb_rows(pixbuf):
    """The pixbuf's pixels as RGB bytes without row padding."""
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    channels = pixbuf.get_n_channels()
    data = pixbuf.get_pixels()
    out = bytearray()
    for y in range(height):
        row = data[y * stride: y * stride + width * channels]
        if channels == 4:
            row = bytes(b for i, b in enumerate(row) if i % 4 != 3)
        out += row
    return bytes(out)


def epsfilter_ppm(path):
    out = os.path.join(SCRATCH, "want.ppm")
    subprocess.run([EPSFILTER, "convert", path, out], check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as ppm:
        data = ppm.read()
    # P6 with a one-line header of width, height and 255.
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    return int(fields[1]), int(fields[2]), data[at + 1:]


class Loader(unittest.TestCase):
    def test_the_cache_names_the_loader(self):
        with open(CACHE) as cache:
            text = cache.read()
        self.assertIn('"zreps"', text)
        self.assertIn('"image/x-eps"', text)
        names = [f.get_name() for f in GdkPixbuf.Pixbuf.get_formats()]
        self.assertIn("zreps", names)

    def test_new_from_file_gives_epsfilters_pixels(self):
        for path in corpus_images(7):
            with self.subTest(path=path):
                pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
                width, height, want = epsfilter_ppm(path)
                self.assertEqual((pixbuf.get_width(), pixbuf.get_height()), (width, height))
                self.assertEqual(rgb_rows(pixbuf), want)

    def test_loads_in_increments(self):
        path = os.path.join(SOURCE, "samples", "clouds.eps")
        loader = GdkPixbuf.PixbufLoader()
        with open(path, "rb") as source:
            data = source.read()
        for at in range(0, len(data), 1000):
            loader.write(data[at:at + 1000])
        loader.close()
        width, height, want = epsfilter_ppm(path)
        self.assertEqual(rgb_rows(loader.get_pixbuf()), want)

    def test_scaled_loads_come_at_the_asked_size(self):
        path = os.path.join(SOURCE, "samples", "clouds.eps")
        pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 48, 48)
        self.assertEqual((pixbuf.get_width(), pixbuf.get_height()), (48, 32))
        info = GdkPixbuf.Pixbuf.get_file_info(path)
        self.assertEqual(info[0].get_name(), "zreps")
        self.assertEqual(info[1:], (96, 64))

    def test_files_without_a_picture_are_refused(self):
        path = os.path.join(SCRATCH, "drawing.eps")
        with open(path, "w") as out:
            out.write("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n0 0 moveto 10 10 lineto stroke\n")
        with self.assertRaises(GLib.Error) as caught:
            GdkPixbuf.Pixbuf.new_from_file(path)
        self.assertTrue(caught.exception.matches(GdkPixbuf.PixbufError.quark(),
                                                 GdkPixbuf.PixbufError.UNKNOWN_TYPE))
        self.assertIn("not recognised", caught.exception.message)

    def test_a_header_alone_is_a_corrupt_image(self):
        path = os.path.join(SCRATCH, "claims.eps")
        with open(path, "w") as out:
            out.write("%!PS-Adobe-3.0 EPSF-3.0\n/row 90000 string def\n"
                      "30000 30000 8 [30000 0 0 -30000 0 30000] {currentfile row readhexstring pop} false 3 colorimage\n"
                      + "c8" * 48 + "\n")
        with self.assertRaises(GLib.Error) as caught:
            GdkPixbuf.Pixbuf.new_from_file(path)
        self.assertTrue(caught.exception.matches(GdkPixbuf.PixbufError.quark(),
                                                 GdkPixbuf.PixbufError.CORRUPT_IMAGE))


class Thumbnailer(unittest.TestCase):
    def test_writes_a_thumbnail(self):
        cases = [(os.path.join(SOURCE, "samples", "clouds.eps"), (96, 64), 64, (64, 43)),
                 (corpus_images(1)[100], None, 128, None)]
        for path, native, size, want in cases:
            with self.subTest(path=path):
                out = os.path.join(SCRATCH, "thumb.png")
                if os.path.exists(out):
                    os.unlink(out)
                subprocess.run([THUMBNAILER, "-s", str(size), path, out], check=True)
                thumbnail = GdkPixbuf.Pixbuf.new_from_file(out)
                if want is not None:
                    self.assertEqual((thumbnail.get_width(), thumbnail.get_height()), want)
                self.assertLessEqual(max(thumbnail.get_width(), thumbnail.get_height()), size)


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
