"""Paints one small image with cairo's PostScript surface (pycairo).

Usage: cairo_eps.py SOURCE.png KIND LEVEL EPS|PS|PDF OUTPUT
KIND: rgb24 (opaque image), argb32 (with alpha), binaryalpha (alpha 0 or
255 only), a8 (an alpha mask painted in
a colour), repeat (the image as a repeating pattern), scaled (drawn at twice
its size with nearest-neighbour filtering), vector (a rectangle and a line of
text, no image). PDF makes a PDF file (LEVEL is
then ignored), for the programs that turn PDF into PostScript.
"""
import sys

import cairo


def main():
    source, kind, level, shape, output = sys.argv[1:6]
    image = cairo.ImageSurface.create_from_png(source)
    width, height = image.get_width(), image.get_height()
    if kind == "rgb24":
        opaque = cairo.ImageSurface(cairo.FORMAT_RGB24, width, height)
        context = cairo.Context(opaque)
        context.set_source_surface(image, 0, 0)
        context.paint()
        image = opaque
    elif kind == "binaryalpha":
        # alpha 0 or 255 only: cairo writes the image with a separate mask
        image.flush()
        data = image.get_data()
        for i in range(0, len(data), 4):
            if data[i + 3] >= 128:
                data[i + 3] = 255  # premultiplied by at least one half: keep colour as is
            else:
                data[i:i + 4] = b"\0\0\0\0"
        image.mark_dirty()
    elif kind == "a8":
        mask = cairo.ImageSurface(cairo.FORMAT_A8, width, height)
        context = cairo.Context(mask)
        context.set_source_surface(image, 0, 0)
        context.paint()
        image = mask
    scale = 2 if kind == "scaled" else 1
    if shape == "PDF":
        surface = cairo.PDFSurface(output, width * scale * 2, height * scale * 2)
    else:
        surface = cairo.PSSurface(output, width * scale * 2, height * scale * 2)
        surface.restrict_to_level(cairo.PS_LEVEL_2 if level == "2" else cairo.PS_LEVEL_3)
        surface.set_eps(shape == "EPS")
    context = cairo.Context(surface)
    context.scale(2 * scale, 2 * scale)
    if kind == "vector":
        context.set_source_rgb(0.2, 0.4, 0.8)
        context.rectangle(1, 1, width - 2, height - 2)
        context.fill()
        context.set_source_rgb(0, 0, 0)
        context.move_to(1, height - 1)
        context.set_font_size(4)
        context.show_text("no image")
    elif kind == "a8":
        context.set_source_rgb(0.2, 0.4, 0.8)
        context.mask_surface(image, 0, 0)
    elif kind == "repeat":
        pattern = cairo.SurfacePattern(image)
        pattern.set_extend(cairo.EXTEND_REPEAT)
        pattern.set_filter(cairo.FILTER_NEAREST)
        context.set_source(pattern)
        context.rectangle(0, 0, width * 1.5, height * 1.5)
        context.fill()
    else:
        context.set_source_surface(image, 0, 0)
        context.get_source().set_filter(cairo.FILTER_NEAREST)
        context.paint()
    surface.finish()


if __name__ == "__main__":
    main()
