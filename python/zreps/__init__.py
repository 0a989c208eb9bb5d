"""EPS raster pictures without a PostScript interpreter, over libzreps.

    info(path)            a dict like `epsfilter info --json` (also for bytes)
    read(path)            a NumPy array (H x W or H x W x 3, uint8) when NumPy is
                          there, else a Picture(width, height, mode, data)
    save(path, picture, level=3, binary=False, preview=None)
    open(path) / open_bytes(data) / open_descriptor(fd)
                          an Image handle for rows and scaled reads

info, read and the openers take image=N, the N-th picture the file paints
(from 1; images that are pieces of one picture, as tiff2ps writes them, count
as one), and orientation="page" (rows and columns as the page shows them: a
picture the page turns, flips or mirrors comes turned, flipped or mirrored)
or "stored" (in the order the file's data holds them). The defaults are the
first picture as the page shows it. An image beyond the pictures the file
paints raises NoSuchImage (an IndexError too), image 0 or an unknown
orientation BadArgument (a ValueError too), a chosen picture that cannot be
read NotRecognised, also from info(); Image.pictures() tells how many
pictures there are, and Image.choose() picks another of an open file.

Pure Python over the C API with ctypes: the library is found through
ZREPS_LIBRARY, beside an installation's lib/python3/dist-packages, or on the
system's library path; its modules through ZREPS_MODULE_DIR or the library's
own module folder.
"""

import collections
import ctypes
import ctypes.util
import json
import os
import threading

__all__ = ["Error", "NotRecognised", "NoSuchImage", "BadArgument", "Picture", "Image", "info", "read", "save",
           "open", "open_bytes", "open_descriptor"]

OK, NOT_RECOGNISED, BAD_ARGUMENT, NO_SUCH_IMAGE = 0, 1, 2, 12
ORIENTATIONS = {"page": 0, "stored": 1}
GREY, RGB, RGBA = 1, 3, 4
_MODES = {GREY: "L", RGB: "RGB", RGBA: "RGBA"}
_LAYOUTS = {"L": GREY, "RGB": RGB, "RGBA": RGBA}

Picture = collections.namedtuple("Picture", "width height mode data")


class Error(Exception):
    """A failed call: `status` is libzreps' code, the text its message."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class NotRecognised(Error):
    """The file holds no picture of a shape the readers take."""


class NoSuchImage(Error, IndexError):
    """The file paints fewer pictures than the one asked for."""


class BadArgument(Error, ValueError):
    """An argument libzreps refuses: image 0, an unknown orientation ..."""


def _error(status, message):
    kind = {NOT_RECOGNISED: NotRecognised, NO_SUCH_IMAGE: NoSuchImage, BAD_ARGUMENT: BadArgument}.get(status, Error)
    return kind(status, message)


class _Info(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("recognised", ctypes.c_int),
        ("format_code", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
        ("image_size", ctypes.c_double),
        ("compression", ctypes.c_char_p),
        ("colour_space", ctypes.c_char_p),
        ("bits_per_component", ctypes.c_int),
        ("module", ctypes.c_char_p),
        ("channels", ctypes.c_int),
        ("bilevel", ctypes.c_int),
        ("reason", ctypes.c_char_p),
    ]


class _SaveOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("level", ctypes.c_int),
        ("binary", ctypes.c_int),
        ("tiff_preview", ctypes.c_int),
    ]


class _PictureOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("orientation", ctypes.c_int),
        ("image", ctypes.c_int),
    ]


class _Pictures(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("images", ctypes.c_int),
        ("pieces", ctypes.c_int),
        ("image", ctypes.c_int),
        ("orientation", ctypes.c_int),
    ]


_ROW_FUNCTION = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_ubyte))


def _candidates():
    given = os.environ.get("ZREPS_LIBRARY")
    if given:
        yield given
        return
    # PREFIX/lib/python3/dist-packages/zreps/__init__.py -> PREFIX/lib
    here = os.path.dirname(os.path.abspath(__file__))
    lib = os.path.normpath(os.path.join(here, "..", "..", ".."))
    yield os.path.join(lib, "libzreps.so.1")
    found = ctypes.util.find_library("zreps")
    if found:
        yield found
    yield "libzreps.so.1"


def _load_library():
    errors = []
    for candidate in _candidates():
        if os.sep in candidate and not os.path.exists(candidate):
            continue
        try:
            c = ctypes.CDLL(candidate)
        except OSError as error:
            errors.append(str(error))
            continue
        _declare(c)
        return c
    raise ImportError("libzreps cannot be loaded (set ZREPS_LIBRARY to libzreps.so.1): " + "; ".join(errors))


def _declare(c):
    P = ctypes.c_void_p
    c.zreps_status_text.restype = ctypes.c_char_p
    c.zreps_status_text.argtypes = [ctypes.c_int]
    c.zreps_version.restype = ctypes.c_char_p
    c.zreps_library_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(P), ctypes.c_char_p, ctypes.c_size_t]
    c.zreps_library_close.argtypes = [P]
    c.zreps_library_close.restype = None
    c.zreps_image_open.argtypes = [P, ctypes.c_char_p, ctypes.POINTER(P)]
    c.zreps_image_open_memory.argtypes = [P, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(P)]
    c.zreps_image_open_descriptor.argtypes = [P, ctypes.c_int, ctypes.POINTER(P)]
    c.zreps_image_close.argtypes = [P]
    c.zreps_image_close.restype = None
    c.zreps_image_message.argtypes = [P]
    c.zreps_image_message.restype = ctypes.c_char_p
    c.zreps_image_info.argtypes = [P, ctypes.POINTER(_Info)]
    c.zreps_image_info_json.argtypes = [P]
    c.zreps_image_info_json.restype = ctypes.c_char_p
    c.zreps_image_read_rows.argtypes = [P, ctypes.c_int, _ROW_FUNCTION, P]
    c.zreps_image_read.argtypes = [P, ctypes.c_int, P, ctypes.c_size_t, ctypes.c_size_t]
    c.zreps_image_read_scaled.argtypes = [P, ctypes.c_int, ctypes.c_int, ctypes.c_int, _ROW_FUNCTION, P]
    c.zreps_image_choose.argtypes = [P, ctypes.POINTER(_PictureOptions)]
    c.zreps_image_pictures.argtypes = [P, ctypes.POINTER(_Pictures)]
    c.zreps_save.argtypes = [P, ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, P, ctypes.c_size_t,
                             ctypes.POINTER(_SaveOptions), ctypes.c_char_p, ctypes.c_size_t]


_c = _load_library()
_library = None
_library_lock = threading.Lock()


def _fs(path):
    return os.fsencode(path)


def _shared_library():
    """The modules, loaded once for the process on first use."""
    global _library
    with _library_lock:
        if _library is None:
            folder = os.environ.get("ZREPS_MODULE_DIR")
            handle = ctypes.c_void_p()
            message = ctypes.create_string_buffer(1024)
            status = _c.zreps_library_open(_fs(folder) if folder else None, ctypes.byref(handle), message,
                                           len(message))
            if status != OK:
                raise Error(status, message.value.decode("utf-8", "replace"))
            _library = handle
        return _library


def version():
    return _c.zreps_version().decode()


class Image:
    """One opened picture; close() it, or use it in a `with` block."""

    def __init__(self, handle, name):
        self._handle = handle
        self.name = name

    @classmethod
    def _open(cls, opener, name, raise_refusal=True, image=1, orientation="page"):
        options = _picture_options(image, orientation)
        handle = ctypes.c_void_p()
        status = opener(ctypes.byref(handle))
        if not handle:
            raise Error(status, _c.zreps_status_text(status).decode())
        opened = cls(handle, name)
        if options.image != 1 or options.orientation != 0:
            chosen = _c.zreps_image_choose(opened._handle, ctypes.byref(options))
            # A picture that cannot be chosen raises whatever raise_refusal
            # says: the handle would still hold the first one.
            if chosen != OK:
                message = opened.message()
                opened.close()
                raise _error(chosen, message)
            status = chosen
        if status != OK and raise_refusal:
            message = opened.message()
            opened.close()
            raise _error(status, message)
        opened.status = status
        return opened

    def close(self):
        if self._handle:
            _c.zreps_image_close(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def message(self):
        return _c.zreps_image_message(self._handle).decode("utf-8", "replace")

    def _check(self, status):
        if status != OK:
            raise _error(status, self.message())

    def choose(self, image=1, orientation="page"):
        """Reads the file's picture `image` (from 1) in `orientation` ("page" or
        "stored") from now on; on an error the handle keeps its picture."""
        options = _picture_options(image, orientation)
        self._check(_c.zreps_image_choose(self._handle, ctypes.byref(options)))

    def pictures(self):
        """{"images": pictures the file paints (0 when ZREPSX32 did not read it),
        "pieces": images joined into the chosen one, "image": the chosen one,
        "orientation": "page" or "stored"}."""
        record = _Pictures()
        record.size = ctypes.sizeof(_Pictures)
        self._check(_c.zreps_image_pictures(self._handle, ctypes.byref(record)))
        return {"images": record.images, "pieces": record.pieces, "image": record.image,
                "orientation": "stored" if record.orientation == 1 else "page"}

    def info(self):
        """The facts of `epsfilter info --json` as a dict (without "file")."""
        return json.loads(_c.zreps_image_info_json(self._handle).decode("utf-8", "replace"))

    def shape(self):
        """(width, height, channels, bilevel) of a recognised picture."""
        record = _Info()
        record.size = ctypes.sizeof(_Info)
        self._check(_c.zreps_image_info(self._handle, ctypes.byref(record)))
        if not record.recognised:
            raise NotRecognised(NOT_RECOGNISED, record.reason.decode("utf-8", "replace"))
        return record.width, record.height, record.channels, bool(record.bilevel)

    @property
    def mode(self):
        """The picture's natural mode: "1", "L" or "RGB"."""
        width, height, channels, bilevel = self.shape()
        return "RGB" if channels == 3 else "1" if bilevel else "L"

    def _gather(self, read, row_bytes):
        """The rows a read hands out, joined, gathered as they are decoded: memory
        follows the data the file really holds, not the size its header claims."""
        data = bytearray()
        failure = []

        def take(_user, _index, row):
            try:
                data.extend(ctypes.string_at(row, row_bytes))
                return 0
            except BaseException as error:  # kept for the caller; the read stops
                failure.append(error)
                return 1

        status = read(_ROW_FUNCTION(take))
        if failure:
            raise failure[0]
        self._check(status)
        return bytes(data)

    def read_bytes(self, layout=None):
        """(width, height, layout, bytes) of the whole picture."""
        width, height, channels, _ = self.shape()
        layout = layout or (RGB if channels == 3 else GREY)
        data = self._gather(lambda f: _c.zreps_image_read_rows(self._handle, layout, f, None), width * layout)
        return width, height, layout, data

    def read(self, layout=None):
        """A NumPy array (H x W, or H x W x channels) when NumPy is there, else a Picture."""
        width, height, layout, data = self.read_bytes(layout)
        try:
            import numpy
        except ImportError:
            return Picture(width, height, _MODES[layout], data)
        array = numpy.frombuffer(data, dtype=numpy.uint8)
        return array.reshape((height, width) if layout == GREY else (height, width, layout)).copy()

    def rows(self, layout=RGB):
        """The picture's rows as a list of bytes objects, top first."""
        width, height, layout, data = self.read_bytes(layout)
        row_bytes = width * layout
        return [data[y * row_bytes:(y + 1) * row_bytes] for y in range(height)]

    def read_scaled(self, width, height, layout=RGB):
        """(width, height, layout, bytes): area-averaged as the rows stream."""
        data = self._gather(lambda f: _c.zreps_image_read_scaled(self._handle, layout, width, height, f, None),
                            width * layout)
        return width, height, layout, data


def _picture_options(image, orientation):
    if orientation not in ORIENTATIONS:
        raise BadArgument(BAD_ARGUMENT, "orientation is 'page' or 'stored', not %r" % (orientation,))
    if isinstance(image, bool) or not isinstance(image, int):
        raise TypeError("image is a whole number from 1, not %r" % (image,))
    # Numbers beyond the C int go to the library as the largest one, which
    # no file paints.
    number = max(min(image, 2 ** 31 - 1), -2 ** 31)
    return _PictureOptions(ctypes.sizeof(_PictureOptions), ORIENTATIONS[orientation], number)


def open(path, raise_refusal=True, image=1, orientation="page"):
    """Opens and identifies a file; a refusal raises NotRecognised or Error."""
    encoded = _fs(path)
    return Image._open(lambda slot: _c.zreps_image_open(_shared_library(), encoded, slot), os.fsdecode(path),
                       raise_refusal, image, orientation)


def open_bytes(data, raise_refusal=True, image=1, orientation="page"):
    """Opens and identifies a picture held in memory (a copy is kept)."""
    data = bytes(data)
    return Image._open(lambda slot: _c.zreps_image_open_memory(_shared_library(), data, len(data), slot),
                       "<memory>", raise_refusal, image, orientation)


def open_descriptor(descriptor, raise_refusal=True, image=1, orientation="page"):
    """Opens and identifies the picture read from a descriptor (a pipe) as it
    comes; it reads once, and the descriptor stays the caller's to close."""
    return Image._open(lambda slot: _c.zreps_image_open_descriptor(_shared_library(), descriptor, slot),
                       "<descriptor %d>" % descriptor, raise_refusal, image, orientation)


def _open_any(source, raise_refusal=True, image=1, orientation="page"):
    if isinstance(source, (bytes, bytearray, memoryview)):
        return open_bytes(source, raise_refusal, image, orientation)
    return open(source, raise_refusal, image, orientation)


def info(source, image=1, orientation="page"):
    """A dict like one object of `epsfilter info --json` (with the same
    --image and --orientation); `source` is a path or bytes."""
    with _open_any(source, False, image, orientation) as opened:
        facts = opened.info()
    entry = {"file": source if not isinstance(source, (bytes, bytearray, memoryview)) else "<memory>"}
    if isinstance(entry["file"], bytes):
        entry["file"] = os.fsdecode(entry["file"])
    entry["file"] = os.fspath(entry["file"])
    entry.update(facts)
    return entry


def read(source, mode=None, image=1, orientation="page"):
    """The picture of a path or bytes: a NumPy array when NumPy is there, else a Picture.

    mode "L", "RGB" or "RGBA" asks for that layout; by default grey and
    black-and-white pictures come as H x W, colour ones as H x W x 3. image
    and orientation choose the picture as `epsfilter convert --image N
    --orientation page|stored` does."""
    with _open_any(source, True, image, orientation) as opened:
        return opened.read(_LAYOUTS[mode] if mode else None)


def save(path, picture, level=3, binary=False, preview=None):
    """Writes an EPS file through the standard writer.

    `picture` is a NumPy array (H x W grey, H x W x 3 RGB, H x W x 4 RGBA,
    uint8) or a Picture; the file is written beside the target and renamed
    over it when complete."""
    if isinstance(picture, Picture):
        width, height, layout, data = picture.width, picture.height, _LAYOUTS[picture.mode], bytes(picture.data)
    else:
        import numpy
        array = numpy.ascontiguousarray(picture)
        if array.dtype != numpy.uint8:
            raise TypeError("save takes uint8 pictures, not %s" % array.dtype)
        if array.ndim == 2:
            layout = GREY
        elif array.ndim == 3 and array.shape[2] in (1, 3, 4):
            layout = {1: GREY, 3: RGB, 4: RGBA}[array.shape[2]]
        else:
            raise ValueError("save takes H x W, H x W x 3 or H x W x 4 arrays, not %r" % (array.shape,))
        height, width = array.shape[:2]
        data = array.tobytes()
    if len(data) < width * height * layout:
        raise ValueError("the picture's data is shorter than %d x %d pixels" % (width, height))
    if preview not in (None, "tiff"):
        raise ValueError("preview is None or 'tiff'")
    if level not in (1, 2, 3):
        raise ValueError("level is 1, 2 or 3")
    options = _SaveOptions(ctypes.sizeof(_SaveOptions), level, 1 if binary else 0, 1 if preview == "tiff" else 0)
    message = ctypes.create_string_buffer(1024)
    status = _c.zreps_save(_shared_library(), _fs(path), layout, width, height, data, width * layout,
                           ctypes.byref(options), message, len(message))
    if status != OK:
        raise Error(status, message.value.decode("utf-8", "replace"))
