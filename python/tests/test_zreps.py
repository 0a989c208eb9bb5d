"""The zreps package and its Pillow plugin against epsfilter, with the real
Pillow of the machine and no Ghostscript on PATH.

Environment: ZREPS_EPSFILTER names the epsfilter to compare with,
ZREPS_SOURCE_DIR the source tree; the package finds libzreps as a user's
program would (ZREPS_LIBRARY, or an installation's layout).
"""

import collections
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy
from PIL import Image

import zreps
import zreps.pillow
from PIL import EpsImagePlugin

SOURCE = os.environ.get("ZREPS_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CORPUS = os.path.join(SOURCE, "tests", "producers")
EPSFILTER = os.environ.get("ZREPS_EPSFILTER", "epsfilter")


def corpus_images():
    """The known-good files of the producer corpus that hold an image."""
    with open(os.path.join(CORPUS, "known_good.txt")) as listing:
        good = {line.strip() for line in listing if line.strip() and not line.startswith("#")}
    files = []
    with open(os.path.join(CORPUS, "manifest.tsv")) as manifest:
        header = manifest.readline().rstrip("\n").split("\t")
        for line in manifest:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            if row["file"] in good and row["expected"].endswith(".pnm"):
                files.append(os.path.join(CORPUS, row["file"]))
    return files


class Converted:
    """Every corpus image converted to PNG by epsfilter, once for the run."""

    folder = None
    outputs = {}

    @classmethod
    def get(cls):
        if cls.folder is None:
            cls.folder = tempfile.mkdtemp(prefix="zreps-python-")
            by_producer = collections.defaultdict(list)
            for path in corpus_images():
                by_producer[os.path.basename(os.path.dirname(path))].append(path)
            for producer, paths in sorted(by_producer.items()):
                out = os.path.join(cls.folder, producer)
                os.mkdir(out)
                subprocess.run([EPSFILTER, "convert", "--out-dir", out, "--to", "png"] + paths, check=True,
                               stdout=subprocess.DEVNULL)
                for path in paths:
                    stem = os.path.splitext(os.path.basename(path))[0]
                    cls.outputs[path] = os.path.join(out, stem + ".png")
        return cls.outputs


def png_rgb(path):
    with Image.open(path) as png:
        return numpy.asarray(png.convert("RGB"))


class NoGhostscript(unittest.TestCase):
    def test_ghostscript_is_not_on_path(self):
        self.assertIsNone(shutil.which("gs"))
        self.assertFalse(EpsImagePlugin.has_ghostscript())


class Package(unittest.TestCase):
    def test_info_is_epsfilters_json(self):
        files = corpus_images()[::50] + [os.path.join(SOURCE, "README.md"), os.path.join(SOURCE, "samples/clouds.eps")]
        listed = subprocess.run([EPSFILTER, "info", "--json"] + files, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL).stdout
        for want, path in zip(json.loads(listed), files):
            with self.subTest(path=path):
                self.assertEqual(zreps.info(path), want)
        with open(files[0], "rb") as source:
            from_memory = zreps.info(source.read())
        self.assertEqual(from_memory["file"], "<memory>")
        self.assertEqual({k: v for k, v in from_memory.items() if k != "file"},
                         {k: v for k, v in zreps.info(files[0]).items() if k != "file"})

    def test_read_gives_epsfilters_pixels(self):
        for path, png in Converted.get().items():
            with self.subTest(path=path):
                picture = zreps.read(path)
                self.assertEqual(picture.dtype, numpy.uint8)
                want = png_rgb(png)
                rgb = picture if picture.ndim == 3 else numpy.repeat(picture[:, :, None], 3, axis=2)
                self.assertEqual(rgb.shape, want.shape)
                self.assertTrue(numpy.array_equal(rgb, want))

    def test_refusals_raise_with_the_reason(self):
        with self.assertRaises(zreps.NotRecognised) as caught:
            zreps.read(os.path.join(SOURCE, "README.md"))
        self.assertIn("not recognised", str(caught.exception))
        with self.assertRaises(zreps.Error) as caught:
            zreps.read(os.path.join(SOURCE, "no-such-file.eps"))
        self.assertEqual(caught.exception.status, 3)

    def test_a_header_alone_gets_no_memory(self):
        # 30000 x 30000 RGB claimed, 16 pixels there: under a 1.5 GiB address
        # space the read must end on the missing rows, not on the claimed size.
        folder = tempfile.mkdtemp(prefix="zreps-claim-")
        path = os.path.join(folder, "claims.eps")
        with open(path, "w") as out:
            out.write("%!PS-Adobe-3.0 EPSF-3.0\n/row 90000 string def\n"
                      "30000 30000 8 [30000 0 0 -30000 0 30000] {currentfile row readhexstring pop} false 3 colorimage\n"
                      + "c8" * 48 + "\n")
        probe = ("import resource, zreps\n"
                 "resource.setrlimit(resource.RLIMIT_AS, (1536 << 20, 1536 << 20))\n"
                 "try:\n    zreps.read(%r)\nexcept zreps.Error as error:\n    print(error.status, error)\n" % path)
        done = subprocess.run([sys.executable, "-c", probe], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith("4 "), done.stdout)

    def test_save_reads_back(self):
        rng = numpy.random.default_rng(5)
        folder = tempfile.mkdtemp(prefix="zreps-save-")
        cases = [
            ("grey", rng.integers(0, 256, (300, 400), dtype=numpy.uint8), {}),
            ("colour level 2", rng.integers(0, 256, (120, 333, 3), dtype=numpy.uint8), {"level": 2}),
            ("colour binary", rng.integers(0, 256, (64, 1000, 3), dtype=numpy.uint8), {"binary": True}),
            ("with preview", rng.integers(0, 256, (90, 90, 3), dtype=numpy.uint8), {"preview": "tiff"}),
            ("level 1", rng.integers(0, 256, (17, 301), dtype=numpy.uint8), {"level": 1}),
        ]
        for name, array, options in cases:
            with self.subTest(name):
                path = os.path.join(folder, "saved.eps")
                zreps.save(path, array, **options)
                self.assertTrue(numpy.array_equal(zreps.read(path), array))
        with self.assertRaises(ValueError):
            zreps.save(os.path.join(folder, "bad.eps"), numpy.zeros((4, 4, 2), numpy.uint8))
        with self.assertRaises(zreps.Error):
            zreps.save(os.path.join(folder, "no", "such", "x.eps"), numpy.zeros((4, 4), numpy.uint8))

    def test_a_pipe_reads_as_it_comes(self):
        path = os.path.join(SOURCE, "samples/clouds.eps")
        source = subprocess.Popen(["/bin/cat", path], stdout=subprocess.PIPE)
        try:
            with zreps.open_descriptor(source.stdout.fileno()) as image:
                self.assertEqual(image.shape()[:2], (96, 64))
                self.assertTrue(numpy.array_equal(image.read(), zreps.read(path)))
                with self.assertRaises(zreps.Error):
                    image.read()
        finally:
            source.stdout.close()
            source.wait()

    def test_scaled_read_averages(self):
        with zreps.open(os.path.join(SOURCE, "samples/clouds.eps")) as image:
            full = image.read(zreps.GREY).astype(numpy.int64)
            width, height, _, data = image.read_scaled(12, 8, zreps.GREY)
        scaled = numpy.frombuffer(data, numpy.uint8).reshape(8, 12)
        want = (full.reshape(8, 8, 12, 8).sum(axis=(1, 3)) + 32) // 64
        self.assertTrue(numpy.array_equal(scaled, want))


def area_average(picture, width, height):
    """Each output pixel the rounded mean of the source pixels of its area."""
    picture = picture.astype(numpy.int64)
    rows, columns = picture.shape[:2]
    out = numpy.zeros((height, width) + picture.shape[2:], numpy.int64)
    for y in range(height):
        y0 = y * rows // height
        y1 = max(y0 + 1, (y + 1) * rows // height)
        for x in range(width):
            x0 = x * columns // width
            x1 = max(x0 + 1, (x + 1) * columns // width)
            area = picture[y0:y1, x0:x1]
            count = area.shape[0] * area.shape[1]
            out[y, x] = (area.sum(axis=(0, 1)) + count // 2) // count
    return out


class EpsfilterThumbnail(unittest.TestCase):
    def test_thumbnails_are_area_averages_of_the_picture(self):
        folder = tempfile.mkdtemp(prefix="zreps-thumbnail-")
        rng = numpy.random.default_rng(3)
        big = os.path.join(folder, "big.eps")
        zreps.save(big, rng.integers(0, 256, (700, 1300, 3), dtype=numpy.uint8))
        tall = os.path.join(folder, "tall.eps")
        zreps.save(tall, rng.integers(0, 256, (999, 250), dtype=numpy.uint8))
        colour = os.path.join(CORPUS, "fixtures/cairo/pal24x17-rgb24-level2.eps")
        cases = [(big, 128, (69, 128)), (big, 1000, (538, 1000)), (tall, 100, (100, 25)), (tall, 5000, (999, 250)),
                 (colour, 7, (5, 7)), (colour, 1, (1, 1))]
        for path, size, shape in cases:
            with self.subTest(path=path, size=size):
                out = os.path.join(folder, "thumb.png")
                subprocess.run([EPSFILTER, "thumbnail", "-s", str(size), path, out], check=True)
                with Image.open(out) as png:
                    thumbnail = numpy.asarray(png).astype(numpy.int64)
                self.assertEqual(thumbnail.shape[:2], shape)
                picture = zreps.read(path)
                self.assertTrue(numpy.array_equal(thumbnail, area_average(picture, shape[1], shape[0])))

    def test_usage_errors(self):
        clouds = os.path.join(SOURCE, "samples/clouds.eps")
        cases = [(["-s", "0", clouds, "x.png"], 2), (["-s", "70000", clouds, "x.png"], 2),
                 (["-s", "12x", clouds, "x.png"], 2), ([clouds], 2), ([clouds, "x.eps"], 1),
                 ([os.path.join(SOURCE, "README.md"), os.path.join(tempfile.mkdtemp(), "x.png")], 1),
                 ([clouds, clouds], 1)]
        for arguments, status in cases:
            with self.subTest(arguments=arguments):
                done = subprocess.run([EPSFILTER, "thumbnail"] + arguments, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
                self.assertEqual(done.returncode, status, done.stderr)
        with open(clouds, "rb") as original:
            self.assertTrue(original.read().startswith(b"%!PS"))


class EpsfilterPipes(unittest.TestCase):
    """A PostScript program on a pipe is read as it comes, with no temporary
    copy (TMPDIR names no folder, so a copy could not be made); other inputs
    on a pipe are copied first, as before."""

    def test_pipes(self):
        folder = tempfile.mkdtemp(prefix="zreps-pipes-")
        clouds = os.path.join(SOURCE, "samples", "clouds.eps")
        grey = os.path.join(folder, "grey-filter.eps")
        subprocess.run([EPSFILTER, "--writer", "filter", "convert", os.path.join(SOURCE, "samples", "clouds.png"),
                        grey], check=True)
        big = os.path.join(folder, "big.eps")
        zreps.save(big, numpy.random.default_rng(1).integers(0, 256, (900, 1200, 3), dtype=numpy.uint8), level=1)
        dos = os.path.join(folder, "dos.eps")
        subprocess.run([EPSFILTER, "--preview", "tiff", "convert", os.path.join(SOURCE, "samples", "clouds.png"),
                        dos], check=True)
        no_folder = os.path.join(folder, "no-such-folder")
        cases = [
            # input, options, command, TMPDIR, exit status
            (clouds, [], "convert", no_folder, 0),
            (big, [], "convert", no_folder, 0),
            (grey, ["--reader", "filter"], "convert", no_folder, 0),
            (big, [], "thumbnail", no_folder, 0),
            (dos, [], "convert", folder, 0),
            (dos, [], "convert", no_folder, 1),
            (os.path.join(SOURCE, "samples", "clouds.png"), [], "convert", folder, 0),
        ]
        for path, options, command, tmpdir, status in cases:
            with self.subTest(path=path, options=options, command=command, tmpdir=tmpdir):
                # One name in two folders: an EPS output carries its name in %%Title.
                name = "out.eps" if path.endswith(".png") else "out.pgm"
                os.makedirs(os.path.join(folder, "file"), exist_ok=True)
                os.makedirs(os.path.join(folder, "pipe"), exist_ok=True)
                out_file, out_pipe = os.path.join(folder, "file", name), os.path.join(folder, "pipe", name)
                with open(path, "rb") as source:
                    data = source.read()
                done = subprocess.run([EPSFILTER] + options + [command, "-", out_pipe], input=data,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=dict(os.environ, TMPDIR=tmpdir))
                self.assertEqual(done.returncode, status, done.stderr)
                if status != 0:
                    self.assertIn(b"temporary", done.stderr)
                    continue
                subprocess.run([EPSFILTER] + options + [command, path, out_file], check=True)
                with open(out_file, "rb") as a, open(out_pipe, "rb") as b:
                    self.assertEqual(a.read(), b.read())


class Pillow(unittest.TestCase):
    def test_open_gives_epsfilters_pixels(self):
        for path, png in Converted.get().items():
            with self.subTest(path=path):
                with Image.open(path) as im:
                    self.assertIsInstance(im, zreps.pillow.ZrepsImageFile)
                    self.assertEqual(im.format, "EPS")
                    self.assertIn(im.mode, ("1", "L", "RGB"))
                    self.assertTrue(numpy.array_equal(numpy.asarray(im.convert("RGB")), png_rgb(png)))

    def test_open_file_objects_and_decodes_in_load(self):
        path = os.path.join(CORPUS, "fixtures/cairo/pal24x17-rgb24-level2.eps")
        with open(path, "rb") as source:
            data = source.read()
        with Image.open(io.BytesIO(data)) as im:
            self.assertEqual((im.size, im.mode), ((24, 17), "RGB"))
            self.assertIsNone(im.im)
            im.load()
            self.assertIsNotNone(im.im)
            with Image.open(path) as by_name:
                self.assertTrue(numpy.array_equal(numpy.asarray(im), numpy.asarray(by_name.convert("RGB"))))

    def test_bilevel_pictures_are_mode_1(self):
        bilevel = [p for p in corpus_images() if "bit13x7" in p]
        self.assertTrue(bilevel)
        opened = [Image.open(p) for p in bilevel]
        self.assertIn("1", {im.mode for im in opened})
        for im in opened:
            im.close()

    def test_a_file_we_refuse_goes_to_pillows_own_plugin(self):
        folder = tempfile.mkdtemp(prefix="zreps-refused-")
        path = os.path.join(folder, "drawing.eps")
        with open(path, "w") as out:
            out.write("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nnewpath 0 0 moveto 10 10 lineto stroke\n"
                      "showpage\n%%EOF\n")
        with Image.open(path) as im:
            self.assertIsInstance(im, EpsImagePlugin.EpsImageFile)
            self.assertEqual(im.size, (10, 10))
        # Other formats open as before.
        png = os.path.join(folder, "x.png")
        Image.new("RGB", (5, 4), (1, 2, 3)).save(png)
        with Image.open(png) as im:
            self.assertEqual(im.format, "PNG")

    def test_save_goes_through_our_writer(self):
        folder = tempfile.mkdtemp(prefix="zreps-pillow-save-")
        rng = numpy.random.default_rng(9)
        for mode, array in (("RGB", rng.integers(0, 256, (200, 300, 3), dtype=numpy.uint8)),
                            ("L", rng.integers(0, 256, (150, 170), dtype=numpy.uint8))):
            with self.subTest(mode):
                im = Image.fromarray(array, mode)
                path = os.path.join(folder, "out.eps")
                im.save(path)
                with open(path, "rb") as written:
                    self.assertIn(b"%%Creator: ZREPSX32", written.read(200))
                with Image.open(path) as back:
                    self.assertTrue(numpy.array_equal(numpy.asarray(back), array))
                buffer = io.BytesIO()
                im.save(buffer, format="EPS", level=2)
                self.assertTrue(numpy.array_equal(zreps.read(buffer.getvalue()), array))


# Files that paint several pictures, or whose one picture the page turns,
# flips or mirrors: (file, pictures it paints).
PICTURE_FILES = [
    (os.path.join(SOURCE, "host/library/tests/pictures/gnuplot-three-images.eps"), 3),
    (os.path.join(CORPUS, "fixtures/netpbm/rgb101x67-default.eps"), 1),      # pnmtops turns it
    (os.path.join(CORPUS, "fixtures/netpbm/bit101x67-default.eps"), 1),
    (os.path.join(CORPUS, "fixtures/gimp/grey13x7-level2-eps.eps"), 1),      # bottom-up under a flipping CTM
    (os.path.join(CORPUS, "fixtures/asymptote/image-pens-24x17.eps"), 1),    # stored transposed
    (os.path.join(CORPUS, "fixtures/matplotlib/rgb13x7-rgb-none.eps"), 1),   # a flipping CTM
    (os.path.join(CORPUS, "fixtures/tiff2ps/rgb24x17-strips-lzw-e3.eps"), 1),  # nine pieces of one picture
]


def epsfilter_picture(path, image, orientation):
    """(pixels as RGB, info --json) of epsfilter with --image and --orientation."""
    options = ["--image", str(image), "--orientation", orientation]
    folder = tempfile.mkdtemp(prefix="zreps-python-pictures-")
    try:
        out = os.path.join(folder, "picture.png")
        subprocess.run([EPSFILTER] + options + ["convert", path, out], check=True, stderr=subprocess.DEVNULL)
        listed = subprocess.run([EPSFILTER] + options + ["info", "--json", path], check=True,
                                stdout=subprocess.PIPE).stdout
        return png_rgb(out), json.loads(listed)[0]
    finally:
        shutil.rmtree(folder)


def as_rgb(picture):
    return picture if picture.ndim == 3 else numpy.repeat(picture[:, :, None], 3, axis=2)


class Pictures(unittest.TestCase):
    def test_each_picture_in_each_orientation_is_epsfilters(self):
        for path, count in PICTURE_FILES:
            with open(path, "rb") as source:
                data = source.read()
            for image in range(1, count + 1):
                for orientation in ("page", "stored"):
                    with self.subTest(path=path, image=image, orientation=orientation):
                        want, facts = epsfilter_picture(path, image, orientation)
                        self.assertEqual(zreps.info(path, image=image, orientation=orientation), facts)
                        got = zreps.read(path, image=image, orientation=orientation)
                        self.assertTrue(numpy.array_equal(as_rgb(got), want))
                        self.assertTrue(numpy.array_equal(zreps.read(data, "RGB", image, orientation), want))
                        with zreps.open(path) as opened:
                            opened.choose(image=image, orientation=orientation)
                            self.assertEqual(opened.pictures()["image"], image)
                            self.assertEqual(opened.pictures()["images"], count)
                            self.assertEqual(opened.pictures()["orientation"], orientation)
                            self.assertTrue(numpy.array_equal(opened.read(zreps.RGB), want))

    def test_a_turned_picture_is_stored_on_its_side(self):
        path = os.path.join(CORPUS, "fixtures/netpbm/rgb101x67-default.eps")
        page = zreps.read(path)
        stored = zreps.read(path, orientation="stored")
        self.assertEqual(page.shape, (101, 67, 3))
        self.assertEqual(stored.shape, (67, 101, 3))
        self.assertTrue(numpy.array_equal(numpy.rot90(stored), page) or
                        numpy.array_equal(numpy.rot90(stored, -1), page))

    def test_a_turned_picture_larger_than_a_band_reads_whole(self):
        # 2600 x 1400 RGB samples turned a quarter: 10.9 MB of rows, given out
        # in two bands, a pass over the program each.
        rng = numpy.random.default_rng(17)
        stored = rng.integers(0, 256, (1400, 2600, 3), dtype=numpy.uint8)
        program = (b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1400 2600\n1400 0 translate 90 rotate "
                   b"2600 1400 scale 2600 1400 8 [2600 0 0 -1400 0 1400] currentfile /ASCIIHexDecode filter "
                   b"false 3 colorimage\n" + stored.tobytes().hex().encode() + b">\nshowpage\n")
        folder = tempfile.mkdtemp(prefix="zreps-turned-")
        path = os.path.join(folder, "turned.eps")
        with open(path, "wb") as out:
            out.write(program)
        page = numpy.rot90(stored)
        self.assertTrue(numpy.array_equal(zreps.read(path), page))
        with zreps.open_bytes(program) as image:
            self.assertTrue(numpy.array_equal(image.read(), page))
            width, height, _, data = image.read_scaled(70, 130)
        scaled = numpy.frombuffer(data, numpy.uint8).reshape(height, width, 3)
        self.assertTrue(numpy.array_equal(scaled, area_average(page, 70, 130)))
        self.assertTrue(numpy.array_equal(zreps.read(path, orientation="stored"), stored))
        shutil.rmtree(folder)

    def test_bad_choices_say_why(self):
        path, _ = PICTURE_FILES[0]
        cases = [
            (dict(image=0), zreps.BadArgument, ValueError, "image 0: pictures are counted from 1"),
            (dict(image=-1), zreps.BadArgument, ValueError, "image -1: pictures are counted from 1"),
            (dict(image=4), zreps.NoSuchImage, IndexError, "the file paints 3 images, not 4"),
            (dict(image=10 ** 12), zreps.NoSuchImage, IndexError, "the file paints 3 images, not 2147483647"),
            (dict(orientation="up"), zreps.BadArgument, ValueError, "orientation is 'page' or 'stored', not 'up'"),
            (dict(orientation=None), zreps.BadArgument, ValueError, "not None"),
        ]
        for options, kind, builtin, text in cases:
            for call in (zreps.read, zreps.info, zreps.open):
                with self.subTest(options=options, call=call.__name__):
                    with self.assertRaises(kind) as caught:
                        call(path, **options)
                    self.assertIsInstance(caught.exception, builtin)
                    self.assertIn(text, str(caught.exception))
        with self.assertRaises(TypeError):
            zreps.read(path, image="2")
        # A failed choice leaves the open picture as it was.
        with zreps.open(path, image=2) as opened:
            before = opened.read()
            with self.assertRaises(zreps.NoSuchImage):
                opened.choose(image=5)
            self.assertEqual(opened.pictures()["image"], 2)
            self.assertTrue(numpy.array_equal(opened.read(), before))

    def test_pillow_gives_the_pictures_as_frames(self):
        from PIL import ImageSequence
        for path, count in PICTURE_FILES:
            with self.subTest(path=path):
                with Image.open(path) as im:
                    self.assertIsInstance(im, zreps.pillow.ZrepsImageFile)
                    self.assertEqual(im.n_frames, count)
                    self.assertEqual(im.is_animated, count > 1)
                    frames = [numpy.asarray(frame.convert("RGB")) for frame in ImageSequence.Iterator(im)]
                    self.assertEqual(len(frames), count)
                    for number, frame in enumerate(frames, 1):
                        want, facts = epsfilter_picture(path, number, "page")
                        self.assertTrue(numpy.array_equal(frame, want), number)
                    # Back to the first, and past the last.
                    im.seek(0)
                    self.assertEqual(im.tell(), 0)
                    self.assertTrue(numpy.array_equal(numpy.asarray(im.convert("RGB")), frames[0]))
                    with self.assertRaises(EOFError):
                        im.seek(count)
                    self.assertEqual(im.tell(), 0)
        # From a file object too.
        path, count = PICTURE_FILES[0]
        with open(path, "rb") as source:
            with Image.open(io.BytesIO(source.read())) as im:
                im.seek(2)
                self.assertEqual((im.size, im.mode), ((24, 17), "RGB"))
                self.assertTrue(numpy.array_equal(numpy.asarray(im), epsfilter_picture(path, 3, "page")[0]))


if __name__ == "__main__":
    unittest.main()
