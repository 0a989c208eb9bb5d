"""Draws one small image with ReportLab's graphics and renders it to EPS.

Usage: reportlab_eps.py SOURCE LEVEL OUTPUT
LEVEL: 1 or 2, the PostScript level of ReportLab's PostScript canvas.
"""
import sys

from reportlab.graphics import renderPS
from reportlab.graphics.shapes import Drawing, Image


def main():
    source, level, output = sys.argv[1:4]
    drawing = Drawing(60, 40)
    drawing.add(Image(0, 0, 52, 28, source))
    canvas = renderPS.PSCanvas((drawing.width, drawing.height), PostScriptLevel=int(level))
    renderPS.draw(drawing, canvas, 0, 0)
    canvas.save(output)


if __name__ == "__main__":
    main()
