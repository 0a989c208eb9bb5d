"""README's "Use it from" examples, run as a user runs them: `cmake --install`
into a fresh prefix, then each example in a folder holding copies of
samples/clouds.eps and host/library/tests/pictures/gnuplot-three-images.eps,
with only that prefix on the search paths and no
Ghostscript on PATH.

Usage: test_use_it_from.py BUILD_DIR SOURCE_DIR CMAKE
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD, SOURCE, CMAKE = sys.argv[1:4]
del sys.argv[1:]

SCRATCH = tempfile.mkdtemp(prefix="zreps-use-it-from-")
PREFIX = os.path.join(SCRATCH, "prefix")
WORK = os.path.join(SCRATCH, "work")
PROGRAMS = os.path.join(SCRATCH, "programs")


def examples():
    """(language, text) of each fenced block of the section, in order."""
    with open(os.path.join(SOURCE, "README.md")) as readme:
        text = readme.read()
    section = text.split("\n## Use it from\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```(sh|c|python)\n(.*?)```", section, re.S)


def environment():
    env = {
        "PATH": os.path.join(PREFIX, "bin") + os.pathsep + PROGRAMS,
        "PYTHONPATH": os.path.join(PREFIX, "lib", "python3", "dist-packages"),
        "PKG_CONFIG_PATH": os.path.join(PREFIX, "lib", "pkgconfig"),
        "ZREPS_PREFIX": PREFIX,
        "HOME": SCRATCH,
        "TMPDIR": SCRATCH,
        "LANG": "C.UTF-8",
    }
    return env


def setUpModule():
    subprocess.run([CMAKE, "--install", BUILD, "--prefix", PREFIX], check=True, stdout=subprocess.DEVNULL)
    # Every program of the system but Ghostscript's.
    os.mkdir(PROGRAMS)
    for name in os.listdir("/usr/bin"):
        if not name.startswith("gs"):
            os.symlink(os.path.join("/usr/bin", name), os.path.join(PROGRAMS, name))
    os.mkdir(WORK)
    shutil.copy(os.path.join(SOURCE, "samples", "clouds.eps"), WORK)
    shutil.copy(os.path.join(SOURCE, "host", "library", "tests", "pictures", "gnuplot-three-images.eps"), WORK)


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


def run(command, **kwargs):
    return subprocess.run(command, cwd=WORK, env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kwargs)


class UseItFrom(unittest.TestCase):
    def test_no_ghostscript_on_path(self):
        self.assertEqual(run(["sh", "-c", "command -v gs || echo none"]).stdout.strip(), "none")

    def test_every_example_runs(self):
        blocks = examples()
        self.assertEqual([language for language, _ in blocks], ["sh", "c", "python", "python", "sh"])
        for number, (language, text) in enumerate(blocks):
            with self.subTest(example=number, language=language):
                if language == "sh":
                    done = run(["sh", "-e", "-c", text])
                elif language == "python":
                    done = run(["/usr/bin/python3", "-c", text])
                else:
                    with open(os.path.join(WORK, "example.c"), "w") as source:
                        source.write(text)
                    flags = run(["pkg-config", "--cflags", "--libs", "zreps"]).stdout.split()
                    built = run(["cc", "-std=c89", "-pedantic", "-Wall", "-Werror", "example.c", "-o", "example"] +
                                flags + ["-Wl,-rpath," + os.path.join(PREFIX, "lib")])
                    self.assertEqual(built.returncode, 0, built.stderr)
                    done = run(["./example"])
                self.assertEqual(done.returncode, 0, done.stderr)
                if language == "c":
                    self.assertIn("96 x 64, read by ZREPSX32", done.stdout)
                    self.assertIn("picture 3 of 3: 24 x 17\n", done.stdout)
                    self.assertIn("gnuplot-three-images.eps: the file paints 3 images, not 4\n", done.stdout)
                if language == "sh" and number == 0:
                    self.assertIn("read by ZREPSX32, 3 images\n", done.stdout)
                if language == "python" and "zreps.read" in text:
                    self.assertIn("3 (17, 24, 3)\n", done.stdout)
                    self.assertIn("the file paints 3 images, not 4\n", done.stdout)
                if language == "python" and "n_frames" in text:
                    self.assertIn("3 (101, 67)\n", done.stdout)
        for made in ("clouds.png", "clouds-thumb.png", "tiny.pgm", "copy.eps", "flipped.eps", "rotated.eps",
                     "clouds-from-pillow.png", "clouds-128.png", "third.png", "third-from-pillow.png"):
            self.assertTrue(os.path.getsize(os.path.join(WORK, made)) > 0, made)
        # What each door gave agrees with epsfilter.
        check = run(["/usr/bin/python3", "-c", """
import numpy, zreps
from PIL import Image
png = numpy.asarray(Image.open("clouds.png"))
assert numpy.array_equal(numpy.asarray(Image.open("clouds-from-pillow.png")), png)
assert numpy.array_equal(zreps.read("copy.eps"), png)  # grey rows are written as grey
assert numpy.array_equal(zreps.read("flipped.eps"), png[::-1])
assert numpy.array_equal(zreps.read("rotated.eps"), numpy.rot90(png))
thumb = numpy.asarray(Image.open("clouds-thumb.png")).astype(int)
assert thumb.shape == (32, 48), thumb.shape
want = (png.reshape(32, 2, 48, 2).astype(int).sum(axis=(1, 3)) + 2) // 4
assert numpy.array_equal(thumb, want)
third = numpy.asarray(Image.open("third.png"))
assert third.shape == (17, 24, 3), third.shape
assert numpy.array_equal(numpy.asarray(Image.open("third-from-pillow.png")), third)
assert numpy.array_equal(zreps.read("gnuplot-three-images.eps", image=3), third)
assert Image.open("clouds-128.png").size in ((96, 64), (128, 85)), Image.open("clouds-128.png").size
"""])
        self.assertEqual(check.returncode, 0, check.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
