#!/bin/bash
# Writes the evaluator's own small producer fixtures: one tiny image through
# the common shapes of Netpbm, ImageMagick, GraphicsMagick, libtiff, cairo and
# poppler, each beside a .capture file that says what Ghostscript's image
# operators received (tests/producers/capture.ps). The evaluator's tests
# compare what it hands on with those captures; CI never runs this script.
#
#   zrepsx32/language/testdata/make_fixtures.sh
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
CAPTURE=$HERE/../../../tests/producers/capture.ps
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# A 6 x 4 image: grey ramp, colour, and a 4-colour palette version.
/usr/bin/python3 - <<'PY'
w, h = 6, 4
open("grey.pgm", "wb").write(b"P5 %d %d 255\n" % (w, h) + bytes((x * 43 + y * 11) % 256 for y in range(h) for x in range(w)))
open("colour.ppm", "wb").write(b"P6 %d %d 255\n" % (w, h) + bytes((x * 40 + y * 9 + c * 70) % 256 for y in range(h) for x in range(w) for c in range(3)))
palette = [(255, 0, 0), (0, 128, 255), (20, 200, 60), (250, 250, 250)]
open("palette.ppm", "wb").write(b"P6 %d %d 255\n" % (w, h) + bytes(v for y in range(h) for x in range(w) for v in palette[(x + y) % 4]))
open("bits.pbm", "wb").write(b"P1 %d %d\n" % (w, h) + " ".join("1" if (x * y + x) % 3 == 0 else "0" for y in range(h) for x in range(w)).encode())
import cairo
surface = cairo.ImageSurface(cairo.FORMAT_RGB24, w, h)
data = surface.get_data()
for y in range(h):
    for x in range(w):
        o = y * surface.get_stride() + x * 4
        data[o:o + 4] = bytes(((x * 40) % 256, (y * 60) % 256, 200, 0))
surface.mark_dirty()
for name, level in (("cairo-level2.eps", cairo.PS_LEVEL_2), ("cairo-level3.eps", cairo.PS_LEVEL_3)):
    ps = cairo.PSSurface(name, w, h)
    ps.restrict_to_level(level)
    ps.set_eps(True)
    context = cairo.Context(ps)
    context.set_source_surface(surface, 0, 0)
    context.paint()
    ps.finish()
pdf = cairo.PDFSurface("picture.pdf", w, h)
context = cairo.Context(pdf)
context.set_source_surface(surface, 0, 0)
context.paint()
pdf.finish()
PY

mkdir -p config/ImageMagick-6 config/ImageMagick
cat > config/ImageMagick-6/policy.xml <<'XML'
<policymap>
  <policy domain="coder" rights="read|write" pattern="{PS,PS2,PS3,EPS,EPS2,EPS3,EPSI,EPSF,EPT,EPT2,EPT3,PDF}" />
</policymap>
XML
cp config/ImageMagick-6/policy.xml config/ImageMagick/policy.xml
export XDG_CONFIG_HOME=$WORK/config MAGICK_TEMPORARY_PATH=. SOURCE_DATE_EPOCH=1798156800 TZ=UTC

pnmtops -quiet grey.pgm > pnmtops-grey.eps
pnmtops -quiet -rle colour.ppm > pnmtops-rle.eps
pnmtops -quiet -psfilter -ascii85 -flate colour.ppm > pnmtops-psfilter.eps
pnmtops -quiet bits.pbm > pnmtops-bits.eps
convert-im6.q16 grey.pgm eps:imagemagick-eps1.eps
convert-im6.q16 colour.ppm -compress RLE eps2:imagemagick-eps2-rle.eps
convert-im6.q16 colour.ppm -compress Zip eps3:imagemagick-eps3-zip.eps
convert-im6.q16 palette.ppm -compress None eps3:imagemagick-eps3-palette.eps
# With alpha, the mask goes first, read whole by ReusableStreamDecode, then the image.
convert-im6.q16 -size 6x4 gradient:red-blue -alpha set -channel A -evaluate set 50% +channel alpha.png
convert-im6.q16 alpha.png eps3:imagemagick-eps3-alpha.eps
gm convert alpha.png eps3:graphicsmagick-eps3-alpha.eps
gm convert colour.ppm -compress RLE eps2:graphicsmagick-eps2-rle.eps
gm convert grey.pgm -compress Zip eps3:graphicsmagick-eps3-zip.eps
pnmtotiff -quiet colour.ppm > colour.tif
tiff2ps -e -1 colour.tif > tiff2ps-level1.eps
tiff2ps -e -2 colour.tif > tiff2ps-level2.eps
tiff2ps -e -3 colour.tif > tiff2ps-level3.eps
pdftops -eps picture.pdf poppler-level2.eps
pdftops -eps -level1 picture.pdf poppler-level1.eps
pdftops -eps -level3 picture.pdf poppler-level3.eps

for fixture in *.eps; do
    # The file's own prolog may carry a date or a path; the captures pin what matters.
    sed -i -e 's/^%%CreationDate:.*/%%CreationDate: (fixed)/' -e 's/^%%Title:.*/%%Title: (fixed)/' "$fixture" 2>/dev/null || true
    gs -q -dSAFER -dBATCH -dNOPAUSE -dNODISPLAY "$CAPTURE" "$fixture" | sed -n '/%%ZCAP begin/,/%%ZCAP end/p' > "${fixture%.eps}.capture"
    if [ -s "${fixture%.eps}.capture" ]; then
        cp "$fixture" "${fixture%.eps}.capture" "$HERE/"
    else
        echo "no capture for $fixture" >&2
    fi
done
