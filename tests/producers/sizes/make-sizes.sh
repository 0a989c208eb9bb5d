#!/bin/bash
# Writes the producer corpus at the sizes people use into a folder of the
# corpus's layout (fixtures/<producer>/, expected/<producer>/, manifest.tsv,
# known_good.txt): the producers run over the images of sources_large.py (a
# 640x480 and an odd 1023x767 photograph, a 1700x2200 bilevel page, a 320x200
# palette image, and ImageMagick's 300% scale of the larger photograph), with
# their TIFF inputs in libtiff's default strips and in tiles of 256, and the
# oracle (../expected.py with ../capture.ps under Ghostscript) records what each
# file's first image receives. The outputs are megabytes each, so they are made
# here at test time (CTest producer_sizes_PRODUCER) instead of being kept.
#
#   tests/producers/sizes/make-sizes.sh OUT_DIR [PRODUCER...]
#
# The producers CI runs are those of scripts/install-deps.sh (netpbm,
# imagemagick, tiff2ps, ghostscript, epstool; the default); the others measure
# a machine that has them (ALL names every recipe). known_good.txt beside this
# script lists the files the test holds the module to.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
CORPUS=$(cd "$HERE/.." && pwd)
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
CI_PRODUCERS=(netpbm imagemagick tiff2ps ghostscript epstool)
ALL_PRODUCERS=("${CI_PRODUCERS[@]}" graphicsmagick poppler gnuplot fig2dev gle octave htmldoc asymptote fop
               cairo matplotlib pyx reportlab inkscape rsvg gimp dvips gmt libreoffice pdftocairo psutils groff
               mupdf)
[ $# -ge 1 ] || { echo "usage: make-sizes.sh OUT_DIR [PRODUCER...|ALL]" >&2; exit 2; }
OUT=$1
shift
if [ $# -eq 0 ]; then PRODUCERS=("${CI_PRODUCERS[@]}");
elif [ "$1" = ALL ]; then PRODUCERS=("${ALL_PRODUCERS[@]}");
else PRODUCERS=("$@"); fi
JOBS=${ZREPS_ORACLE_JOBS:-4}

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
SRC=$OUT/src
LOG=$OUT/make-sizes.log
NEW=$OUT/new.tsv
rm -rf "$OUT/fixtures" "$OUT/expected" "$SRC"
: > "$LOG"
: > "$NEW"
"$PY" "$HERE/sources_large.py" "$SRC" || exit 1
cp "$CORPUS"/scripts/* "$SRC"/

"$CORPUS/scripts/magick_policy.sh" "$OUT/config"
export XDG_CONFIG_HOME=$OUT/config MAGICK_TEMPORARY_PATH=.
export SOURCE_DATE_EPOCH=1798156800 TZ=UTC
IM=convert-im6.q16
command -v $IM > /dev/null || IM=convert

failed=0
# emit PRODUCER NAME EXT COMMAND: runs COMMAND in the source folder with $OUT
# set to the fixture; a producer that fails or writes no PostScript is an error.
emit() {
    local producer=$1 name=$2 ext=$3 command=$4
    local target=fixtures/$producer/$name.$ext
    mkdir -p "$OUT/fixtures/$producer"
    if ! (cd "$SRC" && OUT=$OUT/$target timeout 300 bash -c "$command") >> "$LOG" 2>&1 || [ ! -s "$OUT/$target" ]; then
        echo "FAILED $producer/$name: $command" | tee -a "$LOG" >&2
        failed=1
        rm -f "$OUT/$target"
        return
    fi
    printf '%s\t%s\t%s\n' "$target" "$producer" "$command" >> "$NEW"
}

prepare() {
    (
    cd "$SRC" || exit 1
    # libtiff's default strips (about 8 KB) and tiles of 256, as pamtotiff and tiffcp write them
    for s in photo640x480 photo1023x767; do
        pamtotiff -truecolor $s.ppm > $s.tif
        tiffcp -t -w 256 -l 256 $s.tif $s-tiled.tif
    done
    pamtotiff photo1023x767.pgm > grey1023x767.tif
    pamtotiff -g4 page1700x2200.pbm > page1700x2200-g4.tif
    pamtotiff page1700x2200.pbm > page1700x2200.tif
    pngtopam pal320x200.png | pamtotiff > pal320x200.tif
    $IM photo1023x767.png -scale 300% photo3069x2301.png
    # PDF the way a user makes one from an image: Ghostscript's pdfwrite of a plain EPS
    pnmtops -nocenter -noturn -psfilter -flate -ascii85 photo640x480.ppm > photo640x480.eps
    gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=pdfwrite -sOutputFile=photo640x480.pdf photo640x480.eps
    pngtopam pal320x200.png | pnmtops -nocenter -noturn -psfilter -flate -ascii85 > pal320x200.eps
    gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=pdfwrite -sOutputFile=pal320x200.pdf pal320x200.eps
    ) >> "$LOG" 2>&1
}

produce_netpbm() {
    emit netpbm photo1023x767-default eps "pnmtops photo1023x767.ppm > \$OUT"
    emit netpbm photo640x480-rle eps "pnmtops -rle photo640x480.ppm > \$OUT"
    emit netpbm photo1023x767-flate-ascii85 eps "pnmtops -psfilter -flate -ascii85 photo1023x767.ppm > \$OUT"
    emit netpbm grey1023x767-default eps "pnmtops photo1023x767.pgm > \$OUT"
    emit netpbm page1700x2200-default eps "pnmtops page1700x2200.pbm > \$OUT"
    emit netpbm page1700x2200-rle eps "pnmtops -rle page1700x2200.pbm > \$OUT"
    emit netpbm pal320x200-default eps "pngtopam pal320x200.png | pnmtops > \$OUT"
    emit netpbm page1700x2200-pbmtopsg3 ps "pbmtopsg3 -dpi 200 page1700x2200.pbm > \$OUT"
}

produce_imagemagick() {
    emit imagemagick photo3069x2301-eps eps "$IM photo1023x767.png -scale 300% eps:\$OUT"
    emit imagemagick photo3069x2301-eps3-Zip eps "$IM photo3069x2301.png -compress Zip eps3:\$OUT"
    emit imagemagick photo1023x767-eps eps "$IM photo1023x767.png eps:\$OUT"
    emit imagemagick photo640x480-eps-RLE eps "$IM photo640x480.png -compress RLE eps:\$OUT"
    emit imagemagick photo1023x767-eps3-Zip eps "$IM photo1023x767.png -compress Zip eps3:\$OUT"
    emit imagemagick photo640x480-eps2-JPEG eps "$IM photo640x480.png -compress JPEG eps2:\$OUT"
    emit imagemagick photo640x480-ps2-LZW ps "$IM photo640x480.png -compress LZW ps2:\$OUT"
    emit imagemagick page1700x2200-eps2-Group4 eps "$IM page1700x2200.png -compress Group4 eps2:\$OUT"
    emit imagemagick page1700x2200-eps3-RLE eps "$IM page1700x2200.png -compress RLE eps3:\$OUT"
    emit imagemagick pal320x200-eps eps "$IM pal320x200.png eps:\$OUT"
    emit imagemagick pal320x200-eps3-Zip eps "$IM pal320x200.png -compress Zip eps3:\$OUT"
}

produce_tiff2ps() {
    emit tiff2ps photo1023x767-strips-e2 eps "tiff2ps -e -2 photo1023x767.tif > \$OUT"
    emit tiff2ps photo640x480-strips-e3 eps "tiff2ps -e -3 photo640x480.tif > \$OUT"
    emit tiff2ps photo640x480-strips-e1 eps "tiff2ps -e -1 photo640x480.tif > \$OUT"
    emit tiff2ps photo1023x767-tiled-e3 eps "tiff2ps -e -3 photo1023x767-tiled.tif > \$OUT"
    emit tiff2ps grey1023x767-strips-e2 eps "tiff2ps -e -2 grey1023x767.tif > \$OUT"
    emit tiff2ps page1700x2200-g4-e2 eps "tiff2ps -e -2 page1700x2200-g4.tif > \$OUT"
    emit tiff2ps page1700x2200-e1 eps "tiff2ps -e -1 page1700x2200.tif > \$OUT"
    emit tiff2ps pal320x200-e2 eps "tiff2ps -e -2 pal320x200.tif > \$OUT"
}

produce_ghostscript() {
    local gsw="gs -q -dSAFER -dBATCH -dNOPAUSE"
    emit ghostscript photo640x480-pdf-eps2write eps "$gsw -sDEVICE=eps2write -sOutputFile=\$OUT photo640x480.pdf"
    emit ghostscript pal320x200-pdf-ps2write ps "$gsw -sDEVICE=ps2write -sOutputFile=\$OUT pal320x200.pdf"
    emit ghostscript photo640x480-ps2epsi eps "ps2epsi photo640x480.eps \$OUT"
}

produce_epstool() {
    emit epstool photo640x480-tiff4-preview eps "epstool --add-tiff4-preview photo640x480.eps \$OUT"
    emit epstool pal320x200-tiff6p-preview eps "epstool --add-tiff6p-preview pal320x200.eps \$OUT"
}

# Producers CI does not install: measured where they are.
produce_graphicsmagick() {
    emit graphicsmagick photo1023x767-eps eps "gm convert photo1023x767.png eps:\$OUT"
    emit graphicsmagick photo640x480-eps-RLE eps "gm convert photo640x480.png -compress RLE eps:\$OUT"
    emit graphicsmagick photo1023x767-eps3-Zip eps "gm convert photo1023x767.png -compress Zip eps3:\$OUT"
    emit graphicsmagick photo640x480-eps2-JPEG eps "gm convert photo640x480.png -compress JPEG eps2:\$OUT"
    emit graphicsmagick page1700x2200-eps2-Group4 eps "gm convert page1700x2200.png -compress Group4 eps2:\$OUT"
    emit graphicsmagick pal320x200-eps eps "gm convert pal320x200.png eps:\$OUT"
    emit graphicsmagick pal320x200-eps3-Zip eps "gm convert pal320x200.png -compress Zip eps3:\$OUT"
}

produce_poppler() {
    emit poppler photo640x480-eps eps "pdftops -eps photo640x480.pdf \$OUT"
    emit poppler photo640x480-eps-level1 eps "pdftops -eps -level1 photo640x480.pdf \$OUT"
    emit poppler pal320x200-eps-level3 eps "pdftops -eps -level3 pal320x200.pdf \$OUT"
    emit poppler pal320x200-level2 ps "pdftops -level2 pal320x200.pdf \$OUT"
}

produce_gnuplot() {
    local plain="unset border; unset tics; unset key; set margins 0,0,0,0"
    emit gnuplot photo640x480-eps-color eps "gnuplot -e \"set term postscript eps color; set output '\$OUT'; $plain; plot 'photo640x480.png' binary filetype=png with rgbimage\""
    emit gnuplot photo640x480-eps-color-level3 eps "gnuplot -e \"set term postscript eps color level3; set output '\$OUT'; $plain; plot 'photo640x480.png' binary filetype=png with rgbimage\""
    emit gnuplot pal320x200-eps-color eps "gnuplot -e \"set term postscript eps color; set output '\$OUT'; $plain; plot 'pal320x200.png' binary filetype=png with rgbimage\""
}

produce_fig2dev() {
    local s
    for s in photo640x480.png pal320x200.png page1700x2200.png; do
        emit fig2dev "${s%.png}-eps" eps "sed 's/PICTURE/$s/' $CORPUS/scripts/picture.fig > picture-$s.fig && fig2dev -L eps picture-$s.fig \$OUT"
    done
}

produce_gle() {
    local s
    for s in photo640x480.png pal320x200.png; do
        emit gle "${s%.png}" eps "printf 'size 12 9\nbitmap \"%s\" 12 9\n' $s > gle-$s.gle && gle -d eps -o \$OUT gle-$s.gle"
    done
}

produce_octave() {
    local s
    for s in photo640x480.png pal320x200.png; do
        emit octave "${s%.png}-gnuplot-depsc" eps "octave --no-gui --quiet --eval \"graphics_toolkit('gnuplot'); f = figure('visible','off'); image(imread('$s')); axis off; print(f, '-depsc', '\$OUT')\""
        emit octave "${s%.png}-fltk-depsc" eps "xvfb-run -a octave --no-gui --quiet --eval \"graphics_toolkit('fltk'); f = figure(); image(imread('$s')); axis off; print(f, '-depsc', '\$OUT')\""
    done
}

produce_htmldoc() {
    local s t
    for s in photo640x480.png pal320x200.png; do
        for t in ps1 ps2 ps3; do
            emit htmldoc "${s%.png}-$t" ps "printf '<html><body><img src=\"%s\"></body></html>' $s > h-$s.html && htmldoc --webpage -t $t --quiet -f \$OUT h-$s.html"
        done
    done
}

produce_asymptote() {
    emit asymptote image-pens-640x480 eps "printf 'import palette; size(300); int w = 640, h = 480; pen[][] p = new pen[w][h]; for (int i = 0; i < w; ++i) for (int j = 0; j < h; ++j) p[i][j] = rgb(((i * 19 + 7) %% 256) / 255, ((j * 37 + 11) %% 256) / 255, ((i * 5 + j * 61 + 90) %% 256) / 255); image(p, (0, 0), (w, h));\n' > asy-pens.asy && asy -f eps -o \$OUT asy-pens.asy"
    emit asymptote image-palette-320x200 eps "printf 'import palette; size(300); int w = 320, h = 200; real[][] v = new real[w][h]; for (int i = 0; i < w; ++i) for (int j = 0; j < h; ++j) v[i][j] = sin(i / 13) * cos(j / 9); image(v, (0, 0), (w, h), Rainbow());\n' > asy-palette.asy && asy -f eps -o \$OUT asy-palette.asy"
}

produce_fop() {
    local s
    for s in photo640x480.png pal320x200.png; do
        emit fop "${s%.png}" ps "printf '<fo:root xmlns:fo=\"http://www.w3.org/1999/XSL/Format\"><fo:layout-master-set><fo:simple-page-master master-name=\"p\"><fo:region-body/></fo:simple-page-master></fo:layout-master-set><fo:page-sequence master-reference=\"p\"><fo:flow flow-name=\"xsl-region-body\"><fo:block><fo:external-graphic src=\"%s\"/></fo:block></fo:flow></fo:page-sequence></fo:root>' $s > f-$s.fo && fop -q -fo f-$s.fo -ps \$OUT"
    done
}

produce_cairo() {
    emit cairo photo640x480-rgb24-level3 eps "$PY cairo_eps.py photo640x480.png rgb24 3 EPS \$OUT"
    emit cairo photo1023x767-rgb24-level2 eps "$PY cairo_eps.py photo1023x767.png rgb24 2 EPS \$OUT"
    emit cairo pal320x200-rgb24-level3 eps "$PY cairo_eps.py pal320x200.png rgb24 3 EPS \$OUT"
}

produce_matplotlib() {
    local d
    for d in none ghostscript; do
        emit matplotlib "photo640x480-rgb-$d" eps "$PY matplotlib_eps.py photo640x480.png rgb $d \$OUT"
    done
    emit matplotlib pal320x200-rgb-none eps "$PY matplotlib_eps.py pal320x200.png rgb none \$OUT"
}

produce_pyx() {
    emit pyx photo640x480-Flate-inline eps "$PY pyx_eps.py photo640x480.ppm Flate inline \$OUT"
    emit pyx photo640x480-none-stored eps "$PY pyx_eps.py photo640x480.ppm none stored \$OUT"
    emit pyx pal320x200-Flate-split eps "$PY pyx_eps.py pal320x200.png Flate split \$OUT"
}

produce_reportlab() {
    local l
    for l in 1 2; do
        emit reportlab "photo640x480-level$l" eps "$PY reportlab_eps.py photo640x480.png $l \$OUT"
    done
    emit reportlab pal320x200-level2 eps "$PY reportlab_eps.py pal320x200.png 2 \$OUT"
}

produce_inkscape() {
    local s
    for s in photo640x480 pal320x200; do
        emit inkscape "$s-eps" eps "$PY svg_with_image.py $s.png $s.svg && inkscape $s.svg --export-type=eps --export-filename=\$OUT.eps && mv \$OUT.eps \$OUT"
    done
}

produce_rsvg() {
    local s
    for s in photo640x480 pal320x200; do
        emit rsvg "$s-eps" eps "$PY svg_with_image.py $s.png $s-r.svg && rsvg-convert -f eps $s-r.svg -o \$OUT"
    done
}

produce_gimp() {
    local level
    for level in 1 2; do
        emit gimp "photo640x480-level$level" eps "gimp -i -d -f -b '(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"photo640x480.png\" \"photo640x480.png\"))) (drawable (car (gimp-image-get-active-drawable image)))) (file-ps-save RUN-NONINTERACTIVE image drawable \"'\$OUT'\" \"'\$OUT'\" 6.4 4.8 0 0 1 1 0 1 0 $level))' -b '(gimp-quit 0)'"
    done
}

produce_dvips() {
    local s
    for s in photo640x480.eps pal320x200.eps; do
        emit dvips "${s%.eps}-text" eps "printf '\\\\documentclass{article}\\\\usepackage{graphicx}\\\\pagestyle{empty}\\\\begin{document}Text \\\\includegraphics{%s}\\\\end{document}\\n' $s > d-${s%.eps}.tex && latex -interaction=batchmode d-${s%.eps}.tex > /dev/null && dvips -q -E d-${s%.eps}.dvi -o \$OUT"
    done
}

produce_gmt() {
    local s
    for s in photo640x480.png pal320x200.png page1700x2200.png; do
        emit gmt "${s%.png}-image" eps "export HOME=\$PWD; gmt begin gmt-${s%.png} eps && gmt image $s -Dx0/0+w15c && gmt end && mv gmt-${s%.png}.eps \$OUT"
    done
}

produce_libreoffice() {
    local s
    for s in photo640x480.png pal320x200.png page1700x2200.png; do
        emit libreoffice "${s%.png}" eps "soffice -env:UserInstallation=file://\$PWD/lo-profile --headless --convert-to eps --outdir lo-${s%.png} $s > /dev/null && mv lo-${s%.png}/${s%.png}.eps \$OUT"
    done
}

produce_pdftocairo() {
    emit pdftocairo photo640x480-eps eps "pdftocairo -eps photo640x480.pdf \$OUT"
    emit pdftocairo pal320x200-ps ps "pdftocairo -ps pal320x200.pdf \$OUT"
}

produce_psutils() {
    emit psutils photo640x480-psnup2 ps "psnup -q -2 photo640x480.eps \$OUT"
    emit psutils pal320x200-epsffit eps "epsffit 0 0 300 200 pal320x200.eps \$OUT"
}

produce_groff() {
    emit groff photo640x480-pspic ps "printf 'Picture\\n.PSPIC photo640x480.eps\\n' > g.ms && groff -Tps g.ms > \$OUT"
}

produce_mupdf() {
    local r
    for r in 72 150; do
        emit mupdf "photo640x480-draw-r$r" ps "mutool draw -q -r $r -o \$OUT.ps photo640x480.pdf && mv \$OUT.ps \$OUT"
    done
}

prepare
for p in "${PRODUCERS[@]}"; do
    if declare -F "produce_$p" > /dev/null; then
        "produce_$p"
    else
        echo "no recipe for $p" >&2
        failed=1
    fi
done

# The manifest of this folder, then the oracle's verdicts a few files at a time.
printf 'file\tproducer\texpected\ttolerance\tbottom_up\tcommand\n' > "$OUT/manifest.tsv"
ZREPS_PRODUCERS_DIR=$OUT ZREPS_ORACLE_JOBS=$JOBS "$PY" "$CORPUS/expected.py" merge "$NEW" "${PRODUCERS[@]}" >> "$LOG" || failed=1
# known_good.txt of the files made here
awk -F'\t' 'NR == FNR { if (FNR > 1) made[$1] = 1; next } !/^#/ && ($1 in made)' \
    "$OUT/manifest.tsv" "$HERE/known_good.txt" > "$OUT/known_good.txt"
rm -rf "$SRC" "$OUT/config" "$NEW"
exit $failed
