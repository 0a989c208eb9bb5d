"""Draws one small image with ReportLab's graphics and renders it to EPS.

Usage: reportlab_eps.py SOURCE.png OUTPUT
"""
import sys

from reportlab.graphics import renderPS
from reportlab.graphics.shapes import Drawing, Image


def main():
    source, output = sys.argv[1:3]
    drawing = Drawing(60, 40)
    drawing.add(Image(0, 0, 52, 28, source))
    renderPS.drawToFile(drawing, output)


if __name__ == "__main__":
    main()
