"""Pillow opens and saves EPS through libzreps: `import zreps.pillow`.

Registers an opener ahead of Pillow's own EpsImagePlugin: `Image.open` of an
.eps/.ps file, or of an open file object, gives the picture at its native
resolution (mode "1", "L" or "RGB"), decoded in load(). A file libzreps
refuses goes on to Pillow's own plugin, so nothing that opened before stops
opening. A file that paints several pictures gives them as frames, as
Pillow's multi-frame formats do: `im.n_frames`, `im.seek(n)`, `im.tell()`,
`ImageSequence.Iterator(im)`; each frame is its picture as the page shows it.
`im.save("x.eps")` writes through the standard writer (save options
level=1|2|3, binary=True, preview="tiff").
"""

import io
import os
import tempfile

from PIL import Image, ImageFile

import zreps

FORMAT = "ZREPS"

# Pillow's own plugins first, so that our saver replaces its EPS saver and our
# opener stands before its EPS opener for good.
Image.init()


def _accept(prefix):
    # PostScript, also after the end-of-job byte (Ctrl-D) and a line end that
    # GLE and spoolers put first, or a DOS EPS: what the filters take
    program = prefix.lstrip(b"\x04")
    if len(program) < len(prefix):
        program = program.lstrip(b"\r\n")
    return program[:4] == b"%!PS" or prefix[:4] == b"\xc5\xd0\xd3\xc6"


class ZrepsImageFile(ImageFile.ImageFile):
    format = "EPS"
    format_description = "Encapsulated PostScript (libzreps)"

    def _open(self):
        path = self.filename if isinstance(self.filename, (str, bytes, os.PathLike)) else None
        try:
            if path and os.path.isfile(path):
                picture = zreps.open(path)
            else:
                self.fp.seek(0)
                picture = zreps.open_bytes(self.fp.read())
        except zreps.Error as error:
            # Pillow tries the next opener, its own EPS plugin among them.
            raise SyntaxError("libzreps does not read this file: %s" % error)
        self._zreps = picture
        self._zreps_frame = 0
        self._zreps_loaded = None
        try:
            self._n_frames = max(1, picture.pictures()["images"])
            self._take_shape()
        except zreps.Error as error:
            picture.close()
            self._zreps = None
            raise SyntaxError(str(error))
        self.info["zreps"] = picture.info()

    def _take_shape(self):
        width, height, channels, bilevel = self._zreps.shape()
        self._zreps_mode = "RGB" if channels == 3 else "1" if bilevel else "L"
        self._size = (width, height)
        try:
            self._mode = self._zreps_mode  # Pillow 10.1 and later
        except AttributeError:
            pass
        if getattr(self, "mode", None) != self._zreps_mode:
            self.mode = self._zreps_mode
        self.tile = []

    # Files that paint several pictures are frames, one a picture (pieces of
    # one picture count as one), as Pillow's multi-frame formats give them.
    @property
    def n_frames(self):
        return self._n_frames

    @property
    def is_animated(self):
        return self._n_frames > 1

    def seek(self, frame):
        if not self._seek_check(frame) or frame == self._zreps_frame:
            return
        if self._zreps is None:
            raise ValueError("the file is closed")
        try:
            self._zreps.choose(image=frame + 1)
            self._zreps_frame = frame
            self._take_shape()
        except zreps.Error as error:
            raise OSError("cannot seek to picture %d of %s: %s" % (frame + 1, self.filename or "the EPS data", error))
        self.info["zreps"] = self._zreps.info()
        self.im = None

    def tell(self):
        return self._zreps_frame

    def load(self):
        if self._zreps is not None and self._zreps_loaded != self._zreps_frame:
            layout = zreps.RGB if self._zreps_mode == "RGB" else zreps.GREY
            try:
                width, height, _, data = self._zreps.read_bytes(layout)
            except zreps.Error as error:
                raise OSError("cannot decode %s: %s" % (self.filename or "the EPS data", error))
            finally:
                # A file of one picture is done with; one of several keeps its
                # handle for the other frames.
                if self._n_frames == 1:
                    self._zreps.close()
                    self._zreps = None
            picture = Image.frombytes("RGB" if layout == zreps.RGB else "L", (width, height), data)
            if self._zreps_mode == "1":
                picture = picture.point(lambda v: 255 if v >= 128 else 0, "1")
            self.im = picture.im
            self._zreps_loaded = self._zreps_frame
        return Image.Image.load(self)

    def _close_fp(self):
        if getattr(self, "_zreps", None) is not None:
            self._zreps.close()
            self._zreps = None
        closer = getattr(super(), "_close_fp", None)
        if closer is not None:
            closer()


def _save(im, fp, filename):
    options = im.encoderinfo
    if im.mode in ("L", "RGB"):
        source = im
    elif im.mode in ("1", "I;16", "I", "F", "LA"):
        source = im.convert("L")
    else:
        source = im.convert("RGB")
    picture = zreps.Picture(source.width, source.height, source.mode, source.tobytes())
    folder = tempfile.mkdtemp(prefix="zreps-pillow-")
    name = os.path.basename(os.fsdecode(filename)) if filename else "picture.eps"
    made = os.path.join(folder, name or "picture.eps")
    try:
        zreps.save(made, picture, level=int(options.get("level", 3)), binary=bool(options.get("binary", False)),
                   preview=options.get("preview"))
        with io.open(made, "rb") as written:
            while True:
                block = written.read(1 << 20)
                if not block:
                    break
                fp.write(block)
    except zreps.Error as error:
        raise OSError("cannot write EPS: %s" % error)
    finally:
        if os.path.exists(made):
            os.unlink(made)
        os.rmdir(folder)


Image.register_open(FORMAT, ZrepsImageFile, _accept)
Image.ID.remove(FORMAT)
Image.ID.insert(0, FORMAT)
Image.register_save("EPS", _save)
Image.register_save(FORMAT, _save)
