"""Writes an SVG file that shows one PNG image at its own size, embedded as a
data URI.

Usage: svg_with_image.py SOURCE.png OUTPUT.svg
"""
import base64
import struct
import sys


def main():
    source, output = sys.argv[1:3]
    png = open(source, "rb").read()
    width, height = struct.unpack(">II", png[16:24])  # from the IHDR chunk
    data = base64.b64encode(png).decode("ascii")
    with open(output, "w") as out:
        out.write('<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
                  'width="%s" height="%s" viewBox="0 0 %s %s">\n' % (width, height, width, height))
        out.write('<image x="0" y="0" width="%s" height="%s" style="image-rendering:pixelated" '
                  'xlink:href="data:image/png;base64,%s"/>\n</svg>\n' % (width, height, data))


if __name__ == "__main__":
    main()
