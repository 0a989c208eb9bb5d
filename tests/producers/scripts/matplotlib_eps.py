"""Shows one small image with matplotlib's imshow and saves it as EPS or PS.

Usage: matplotlib_eps.py SOURCE.png KIND DISTILLER OUTPUT
KIND: rgb (the image as it is), grey (its first channel through the grey
colour map), rgba (with an alpha channel), vector (a line plot with text and
no image at all; SOURCE is not read). DISTILLER: none, ghostscript or xpdf
(matplotlib's ps.usedistiller).
"""
import sys

import matplotlib

matplotlib.use("ps")
import matplotlib.image  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402


def main():
    source, kind, distiller, output = sys.argv[1:5]
    matplotlib.rcParams["ps.usedistiller"] = None if distiller == "none" else distiller
    matplotlib.rcParams["svg.hashsalt"] = "corpus"
    figure = plt.figure(figsize=(2, 1.2))
    if kind == "vector":
        axes = figure.add_subplot()
        axes.plot([0, 1, 2, 3], [1, 3, 2, 4])
        axes.set_title("no image")
        figure.savefig(output, format="eps")
        return
    pixels = matplotlib.image.imread(source)
    axes = figure.add_axes([0, 0, 1, 1])
    axes.set_axis_off()
    if kind == "grey":
        axes.imshow(pixels[:, :, 0] if pixels.ndim == 3 else pixels, cmap="gray", vmin=0, vmax=1,
                    interpolation="none")
    elif kind == "rgb":
        axes.imshow(pixels[:, :, :3] if pixels.ndim == 3 else pixels, interpolation="none")
    else:
        axes.imshow(pixels, interpolation="none")
    figure.savefig(output, format="eps" if output.endswith(".eps") else "ps",
                   metadata={"CreationDate": None} if output.endswith(".ps") else None)


if __name__ == "__main__":
    main()
