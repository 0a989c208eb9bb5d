"""Places one small image on a PyX canvas and writes it as EPS.

Usage: pyx_eps.py SOURCE COMPRESS STORE OUTPUT
COMPRESS: none, Flate or DCT (PyX's compressmode); STORE: inline (the data
in the page), stored (kept in the prolog as a string, PyX's PSstoreimage) or
split (stored as an array of short strings).
"""
import sys

from PIL import Image
from pyx import bitmap, canvas


def main():
    source, compress, store, output = sys.argv[1:5]
    image = Image.open(source)  # PyX takes a PIL image as it is, and encodes DCT through it
    width = image.size[0]
    page = canvas.canvas()
    page.insert(bitmap.bitmap(0, 0, image, width=width * 0.1, compressmode=None if compress == "none" else compress,
                              PSstoreimage=0 if store == "inline" else 1, PSmaxstrlen=100 if store == "split" else 4093))
    page.writeEPSfile(output)


if __name__ == "__main__":
    main()
