#!/bin/bash
# Regenerates the producer corpus: runs every producer of raster PostScript that
# Debian packages over a few tiny source images, keeps each distinct output
# under fixtures/<producer>/, records the exact command in manifest.tsv and
# then has the oracle (expected.py with capture.ps under Ghostscript) write the
# rows a load must deliver under expected/<producer>/.
#
#   tests/producers/make-fixtures.sh [PRODUCER...]    (default: every producer)
#
# Only the named producers' fixtures and manifest rows are replaced, so that a
# new producer can be added without changing the files of the others. CI never
# runs this script; it reads what it wrote. Commands in the manifest run in the
# folder of the source images (scripts/sources.py), with $OUT the fixture, and
# ImageMagick given a private policy that allows its PostScript coders
# (XDG_CONFIG_HOME, see below) and MAGICK_TEMPORARY_PATH=. so that no absolute
# path lands in a file.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3   # Debian's, which has the python3-* producer packages
ALL_PRODUCERS=(netpbm imagemagick graphicsmagick tiff2ps ghostscript poppler cairo matplotlib gnuplot
               r pyx reportlab fig2dev gimp inkscape rsvg epstool gle octave htmldoc asymptote fop dvips gmt
               libreoffice pdftocairo psutils groff mupdf)
if [ $# -gt 0 ]; then PRODUCERS=("$@"); else PRODUCERS=("${ALL_PRODUCERS[@]}"); fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
SRC=$WORK/src
NEW=$WORK/new.tsv
LOG=$HERE/make-fixtures.log   # not kept in the repository
: > "$NEW"
: > "$LOG"
"$PY" "$HERE/scripts/sources.py" "$SRC"
cp "$HERE"/scripts/* "$SRC"/

"$HERE/scripts/magick_policy.sh" "$WORK/config"
export XDG_CONFIG_HOME=$WORK/config MAGICK_TEMPORARY_PATH=.
export SOURCE_DATE_EPOCH=1798156800 TZ=UTC

# Files of the producers not being regenerated, so that duplicates are dropped
# across the whole corpus.
declare -A SEEN=()
for dir in "$HERE"/fixtures/*/; do
    [ -d "$dir" ] || continue
    producer=$(basename "$dir")
    case " ${PRODUCERS[*]} " in *" $producer "*) continue ;; esac
    for f in "$dir"*; do SEEN[$(sha256sum < "$f" | cut -c1-64)]=fixtures/$producer/$(basename "$f"); done
done
for p in "${PRODUCERS[@]}"; do rm -rf "$HERE/fixtures/$p" "$HERE/expected/$p"; done

# emit PRODUCER NAME EXT COMMAND: runs COMMAND in the source folder with $OUT set
# to a fresh file; keeps the output if it is PostScript (or DOS EPS) and new.
emit() {
    local producer=$1 name=$2 ext=$3 command=$4
    local out=$WORK/out/$producer-$name.$ext
    mkdir -p "$WORK/out"
    rm -f "$out"
    if ! (cd "$SRC" && OUT=$out timeout 120 bash -c "$command") >> "$LOG" 2>&1 || [ ! -s "$out" ]; then
        echo "FAILED $producer/$name: $command" >> "$LOG"
        return
    fi
    local magic
    magic=$(head -c 4 "$out" | od -An -tx1 | tr -d ' \n')
    # PostScript, a DOS EPS, or PostScript after the end-of-job byte (Ctrl-D) some producers put first
    if [ "$magic" != "c5d0d3c6" ] && ! head -c 4 "$out" | tr -d '\004\r\n' | grep -q '^%!'; then
        echo "NOT POSTSCRIPT $producer/$name: $command" >> "$LOG"
        return
    fi
    local sum
    sum=$(sha256sum < "$out" | cut -c1-64)
    if [ -n "${SEEN[$sum]:-}" ]; then
        echo "DUPLICATE $producer/$name of ${SEEN[$sum]}" >> "$LOG"
        return
    fi
    local target=fixtures/$producer/$name.$ext
    SEEN[$sum]=$target
    mkdir -p "$HERE/fixtures/$producer"
    cp "$out" "$HERE/$target"
    printf '%s\t%s\t%s\n' "$target" "$producer" "$command" >> "$NEW"
}

# Intermediate files some producers start from (TIFF layouts, PDFs, EPS of
# other producers), made in the source folder before the producers run.
prepare() {
    (
    cd "$SRC" || exit 1
    for s in rgb13x7 rgb24x17 rgb101x67; do pamtotiff -truecolor $s.ppm > $s.tif 2>/dev/null; done
    for s in grey13x7 grey24x17 grey16_13x7; do pamtotiff $s.pgm > $s.tif 2>/dev/null; done
    for s in bit13x7 bit24x17 bit101x67; do pamtotiff $s.pbm > $s.tif 2>/dev/null; done
    pngtopam pal24x17.png | pamtotiff -indexbits=4 > pal24x17.tif 2>/dev/null
    pngtopam pal13x7.png | pamtotiff -indexbits=4 > pal13x7.tif 2>/dev/null
    for s in rgb13x7 rgb24x17 grey13x7 grey16_13x7 bit13x7 pal24x17; do
        tiffcp -r 1000 $s.tif $s-strip.tif
        tiffcp -r 2 -c lzw $s.tif $s-strips-lzw.tif
        tiffcp -r 1000 -c zip $s.tif $s-zip.tif
        tiffcp -t -w 16 -l 16 $s.tif $s-tiled.tif
    done
    for s in rgb13x7 rgb24x17; do tiffcp -p separate -r 1000 $s.tif $s-planar.tif; tiffcp -p separate -r 3 $s.tif $s-planar-strips.tif; done
    for s in bit13x7 bit24x17 bit101x67; do tiffcp -c g4 -r 1000 $s.tif $s-g4.tif; tiffcp -c packbits -r 1000 $s.tif $s-packbits.tif; done
    tiffcp -r 1000 rgb101x67.tif rgb101x67-strip.tif
    tiffcp -r 8 -c lzw rgb101x67.tif rgb101x67-strips-lzw.tif
    convert-im6.q16 rgb24x17.ppm -quality 90 rgb24x17-jpeg.jpg
    convert-im6.q16 grey24x17.pgm -quality 90 grey24x17-jpeg.jpg
    for s in rgb13x7 grey13x7 bit13x7 pal24x17 rgb24x17 rgb101x67; do img2pdf --pillow-limit-break $s.png -o $s.pdf 2>/dev/null; done
    img2pdf rgb24x17-jpeg.jpg -o rgb24x17-jpeg.pdf
    img2pdf grey24x17-jpeg.jpg -o grey24x17-jpeg.pdf
    convert-im6.q16 rgb13x7.ppm -compress Zip im-rgb13x7.pdf
    "$PY" cairo_eps.py rgb13x7.png rgb24 3 PDF cairo-rgb13x7.pdf
    "$PY" cairo_eps.py rgbkey13x7.png argb32 3 PDF cairo-rgbkey13x7.pdf
    "$PY" cairo_eps.py rgb13x7.png vector 3 EPS cairo-vector.eps
    convert-im6.q16 rgb13x7.ppm -profile /usr/share/color/icc/ghostscript/srgb.icc -compress Zip icc-rgb13x7.pdf
    convert-im6.q16 pal24x17.png -profile /usr/share/color/icc/ghostscript/srgb.icc -compress Zip icc-pal24x17.pdf
    convert-im6.q16 rgb13x7.ppm -colorspace CMYK -compress Zip im-cmyk13x7.pdf
    for s in rgb13x7 grey13x7 bit13x7; do pnmtops -nocenter -noturn $s.p?m > pnm-$s.eps 2>/dev/null; done
    pnmtops -nocenter -noturn -psfilter -flate -ascii85 rgb24x17.ppm > pnm-rgb24x17-flate.eps 2>/dev/null
    convert-im6.q16 rgb13x7.ppm -compress Zip eps2:im-rgb13x7-eps2.eps
    gm convert pal24x17.png -compress Zip eps3:gm-pal24x17-eps3.eps
    tiff2ps -e -2 rgb13x7-strip.tif > tiff2ps-rgb13x7.eps
    "$PY" cairo_eps.py rgb24x17.png rgb24 3 EPS cairo-rgb24x17.eps
    pbmtoxbm bit13x7.pbm > bit13x7.xbm
    ppmtoxpm rgb13x7.ppm > rgb13x7.xpm
    pngtopam pal24x17.png | pamtogif > pal24x17.gif
    for s in rgb13x7 grey13x7 pal24x17 rgba13x7 rgbkey13x7 bit13x7 rgb24x17; do
        "$PY" svg_with_image.py $s.png $s.svg
    done
    ) >> "$LOG" 2>&1
}

produce_netpbm() {
    local s o
    for s in rgb13x7.ppm grey13x7.pgm bit13x7.pbm rgb24x17.ppm grey16_13x7.pgm; do
        local stem=${s%.*}
        local i=0
        for o in "" "-rle" "-psfilter" "-psfilter -flate" "-psfilter -ascii85" "-psfilter -flate -ascii85" \
                 "-psfilter -rle" "-psfilter -rle -ascii85" "-level 1" "-level 2 -psfilter" "-level 3 -psfilter -flate" \
                 "-noturn -nocenter" "-bitspersample 1" "-bitspersample 2" "-bitspersample 4" "-bitspersample 12" \
                 "-psfilter -bitspersample 4" "-rle -bitspersample 2" "-setpage -dpi 72"; do
            i=$((i + 1))
            local tag=${o// /}; tag=${tag//-/}; [ -z "$tag" ] && tag=default
            emit netpbm "$stem-$tag" eps "pnmtops $o $s > \$OUT"
        done
    done
    for s in rgb101x67.ppm grey101x67.pgm bit101x67.pbm; do
        for o in "" "-rle" "-psfilter -flate -ascii85" "-psfilter -rle"; do
            local tag=${o// /}; tag=${tag//-/}; [ -z "$tag" ] && tag=default
            emit netpbm "${s%.*}-$tag" eps "pnmtops $o $s > \$OUT"
        done
    done
    # bilevel pages as fax data, and pbmtoepsi's preview without a picture
    for s in bit13x7.pbm bit24x17.pbm bit101x67.pbm; do
        emit netpbm "${s%.*}-pbmtopsg3" ps "pbmtopsg3 $s > \$OUT"
        emit netpbm "${s%.*}-pbmtopsg3-dpi300" ps "pbmtopsg3 -dpi 300 $s > \$OUT"
    done
    emit netpbm bit24x17-pbmtoepsi eps "pbmtoepsi bit24x17.pbm > \$OUT"
}

produce_magick() {   # producer, command
    local producer=$1 tool=$2 s f c
    for s in rgb13x7.ppm grey13x7.pgm bit13x7.pbm pal24x17.png rgb24x17.ppm; do
        local stem=${s%.*}
        for f in eps eps2 eps3 ps ps2 ps3 epsi ept ept2 ept3; do
            local compressions="None RLE Zip LZW JPEG"
            case $stem in bit*) compressions="None RLE Zip LZW Group4 Fax" ;; pal*) compressions="None RLE Zip LZW" ;; esac
            case $f in eps|ps|epsi|ept) compressions="None RLE" ;; esac
            local ext=eps; case $f in ps*) ext=ps ;; esac
            for c in $compressions; do
                emit "$producer" "$stem-$f-$c" $ext "$tool $s -compress $c $f:\$OUT"
            done
        done
    done
    # a grey and a palette class forced on colour input, and a 16-bit depth
    emit "$producer" "rgb13x7-grey-eps2" eps "$tool rgb13x7.ppm -colorspace Gray -compress None eps2:\$OUT"
    emit "$producer" "rgb13x7-palette-eps" eps "$tool rgb13x7.ppm -type Palette eps:\$OUT"
    emit "$producer" "rgb13x7-palette-eps3" eps "$tool rgb13x7.ppm -type Palette -compress Zip eps3:\$OUT"
    emit "$producer" "grey16-eps3" eps "$tool grey16_13x7.pgm -compress Zip eps3:\$OUT"
    emit "$producer" "rgb13x7-cmyk-eps3" eps "$tool rgb13x7.ppm -colorspace CMYK -compress Zip eps3:\$OUT"
    emit "$producer" "rgb13x7-cmyk-eps2" eps "$tool rgb13x7.ppm -colorspace CMYK -compress None eps2:\$OUT"
    emit "$producer" "rgb13x7-cmyk-eps2-JPEG" eps "$tool rgb13x7.ppm -colorspace CMYK -compress JPEG eps2:\$OUT"
    emit "$producer" "rgb24x17-cmyk-eps3-JPEG" eps "$tool rgb24x17.ppm -colorspace CMYK -compress JPEG eps3:\$OUT"
    # data that spans many read buffers
    local fc
    for fc in eps:None eps:RLE eps2:RLE eps3:Zip ps3:LZW eps2:JPEG; do
        emit "$producer" "rgb101x67-${fc%:*}-${fc#*:}" eps "$tool rgb101x67.ppm -compress ${fc#*:} ${fc%:*}:\$OUT"
    done
    for fc in eps2:Group4 eps3:RLE; do
        emit "$producer" "bit101x67-${fc%:*}-${fc#*:}" eps "$tool bit101x67.pbm -compress ${fc#*:} ${fc%:*}:\$OUT"
    done
    emit "$producer" "pal101x67-eps3-Zip" eps "$tool pal101x67.png -compress Zip eps3:\$OUT"
    # alpha at level 3: a 1-bit mask with a data source of its own (ImageType 3, InterleaveType 3)
    for s in rgba13x7.png rgbkey13x7.png; do
        for fc in eps3:None eps3:Zip eps3:LZW ps3:RLE; do
            local ext=eps; case ${fc%:*} in ps*) ext=ps ;; esac
            emit "$producer" "${s%.*}-${fc%:*}-${fc#*:}" $ext "$tool $s -compress ${fc#*:} ${fc%:*}:\$OUT"
        done
    done
}

produce_imagemagick() { produce_magick imagemagick convert-im6.q16; }
produce_graphicsmagick() { produce_magick graphicsmagick "gm convert"; }

produce_tiff2ps() {
    local t o
    for t in rgb13x7 rgb24x17 grey13x7 grey16_13x7 bit13x7 pal24x17 rgb101x67 bit101x67; do
        for layout in strip strips-lzw zip tiled planar planar-strips g4 packbits; do
            [ -f "$SRC/$t-$layout.tif" ] || continue
            for o in "-e -1" "-e -2" "-e -3" "-e -2 -8" "-p -3" "-e -2 -m" "-e -3 -m"; do
                case $o in *-m*) case $t in bit*) ;; *) continue ;; esac ;; esac
                case $t:$o in *101x67:-e\ -1|*101x67:-e\ -3|*101x67:-e\ -2\ -m) ;; *101x67:*) continue ;; esac
                local tag=${o// /}; tag=${tag//-/}
                emit tiff2ps "$t-$layout-$tag" eps "tiff2ps $o $t-$layout.tif > \$OUT"
            done
        done
    done
}

produce_ghostscript() {
    # eps2write and ps2write put a PDF reader of about 160 KB in front of every
    # file, so the corpus keeps a few of each rather than every source.
    local gsw="gs -q -dSAFER -dBATCH -dNOPAUSE"
    emit ghostscript pnm-rgb13x7-eps2write eps "$gsw -sDEVICE=eps2write -sOutputFile=\$OUT pnm-rgb13x7.eps"
    emit ghostscript pnm-grey13x7-ps2write ps "$gsw -sDEVICE=ps2write -sOutputFile=\$OUT pnm-grey13x7.eps"
    emit ghostscript pnm-bit13x7-eps2write eps "$gsw -sDEVICE=eps2write -sOutputFile=\$OUT pnm-bit13x7.eps"
    emit ghostscript pnm-rgb24x17-flate-ps2write ps "$gsw -sDEVICE=ps2write -sOutputFile=\$OUT pnm-rgb24x17-flate.eps"
    emit ghostscript pdf-pal24x17-eps2write eps "$gsw -sDEVICE=eps2write -sOutputFile=\$OUT pal24x17.pdf"
    emit ghostscript pdf-im-cmyk13x7-eps2write eps "$gsw -sDEVICE=eps2write -sOutputFile=\$OUT im-cmyk13x7.pdf"
    emit ghostscript pdf-rgb24x17-jpeg-eps2write eps "$gsw -sDEVICE=eps2write -sOutputFile=\$OUT rgb24x17-jpeg.pdf"
    emit ghostscript vector-eps2write eps "$gsw -sDEVICE=eps2write -sOutputFile=\$OUT cairo-vector.eps"
    emit ghostscript pnm-rgb13x7-eps2write-uncompressed eps "$gsw -sDEVICE=eps2write -dCompressPages=false -sOutputFile=\$OUT pnm-rgb13x7.eps"
    local s
    for s in pnm-rgb13x7.eps pnm-grey13x7.eps pnm-bit13x7.eps pnm-rgb24x17-flate.eps; do
        emit ghostscript "${s%.eps}-ps2epsi" eps "ps2epsi $s \$OUT"
    done
}

produce_poppler() {
    local s o
    for s in rgb13x7.pdf grey13x7.pdf bit13x7.pdf pal24x17.pdf rgb24x17-jpeg.pdf grey24x17-jpeg.pdf im-rgb13x7.pdf im-cmyk13x7.pdf \
             cairo-rgb13x7.pdf cairo-rgbkey13x7.pdf icc-rgb13x7.pdf icc-pal24x17.pdf rgb101x67.pdf; do
        local stem=${s%.pdf}
        for o in "-eps" "-eps -level1" "-eps -level2" "-eps -level3" "-level1" "-level2" "-level1sep" "-eps -level2sep" "-eps -level3sep"; do
            local tag=${o// /}; tag=${tag//-/}
            local ext=eps; case $o in *-eps*) ;; *) ext=ps ;; esac
            emit poppler "$stem-$tag" $ext "pdftops $o $s \$OUT"
        done
    done
}

produce_cairo() {
    local s k l
    for s in rgba13x7.png rgbkey13x7.png rgbkey24x17.png rgb24x17.png grey13x7.png pal24x17.png bit13x7.png; do
        local stem=${s%.png}
        for k in rgb24 argb32 binaryalpha a8 repeat scaled; do
            case $stem in rgba*|rgbkey*) ;; *) case $k in argb32|binaryalpha) continue ;; esac ;; esac
            # an opaque image as a mask is a plain fill: one such file is enough
            case $stem:$k in rgb24x17:a8|pal24x17:a8|bit13x7:a8|rgbkey*:binaryalpha) continue ;; esac
            for l in 2 3; do
                emit cairo "$stem-$k-level$l" eps "$PY cairo_eps.py $s $k $l EPS \$OUT"
            done
        done
        emit cairo "$stem-rgb24-level3-ps" ps "$PY cairo_eps.py $s rgb24 3 PS \$OUT"
    done
    emit cairo rgb101x67-rgb24-level3 eps "$PY cairo_eps.py rgb101x67.png rgb24 3 EPS \$OUT"
    emit cairo rgbkey101x67-argb32-level3 eps "$PY cairo_eps.py rgbkey101x67.png argb32 3 EPS \$OUT"
    emit cairo vector-level3 eps "$PY cairo_eps.py rgb13x7.png vector 3 EPS \$OUT"
}

produce_matplotlib() {
    local s k d
    for s in rgb13x7.png rgba13x7.png rgbkey13x7.png grey13x7.png pal24x17.png; do
        for k in rgb grey rgba; do
            case $s:$k in rgba*:rgb|rgba*:grey|rgbkey*:rgb|rgbkey*:grey|rgb13*:rgba|grey*:rgba|grey*:rgb|pal*:rgba|pal*:grey) continue ;; esac
            for d in none ghostscript xpdf; do
                emit matplotlib "${s%.png}-$k-$d" eps "$PY matplotlib_eps.py $s $k $d \$OUT"
            done
        done
    done
    emit matplotlib vector-none eps "$PY matplotlib_eps.py - vector none \$OUT"
    emit matplotlib rgb13x7-rgb-none-ps ps "$PY matplotlib_eps.py rgb13x7.png rgb none \$OUT.ps && mv \$OUT.ps \$OUT"
}

produce_gnuplot() {
    local t s
    local plain="unset border; unset tics; unset key; set margins 0,0,0,0"
    for t in "postscript eps color level1" "postscript eps color" "postscript eps color level3" "postscript eps mono" \
             "postscript color" "epscairo"; do
        local tag=${t// /-}
        emit gnuplot "rgb13x7-$tag" eps "gnuplot -e \"set term $t; set output '\$OUT'; $plain; plot 'rgb13x7.png' binary filetype=png with rgbimage\""
        emit gnuplot "grey13x7-$tag" eps "gnuplot -e \"set term $t; set output '\$OUT'; $plain; set palette gray; unset colorbox; plot 'grey13x7.png' binary filetype=png using 1 with image\""
        emit gnuplot "pal24x17-$tag" eps "gnuplot -e \"set term $t; set output '\$OUT'; $plain; plot 'pal24x17.png' binary filetype=png with rgbimage\""
    done
    emit gnuplot vector-level1 eps "gnuplot -e \"set term postscript eps color level1; set output '\$OUT'; plot sin(x)\""
    emit gnuplot vector-epscairo eps "gnuplot -e \"set term epscairo; set output '\$OUT'; plot sin(x)\""
}

produce_r() {
    local k d
    for k in rgb grey image palette; do
        for d in postscript postscript-gray postscript-cmyk cairo; do
            emit r "$k-$d" eps "Rscript r_eps.R $k $d \$OUT"
        done
    done
    emit r vector-postscript eps "Rscript r_eps.R vector postscript \$OUT"
    emit r vector-cairo eps "Rscript r_eps.R vector cairo \$OUT"
}

produce_pyx() {
    local s c st
    for s in rgb13x7.ppm grey13x7.pgm pal24x17.png rgb24x17.ppm; do
        for c in none Flate DCT; do
            case $s:$c in pal*:DCT) continue ;; esac   # lossy indexes: no meaningful comparison
            for st in inline stored split; do
                emit pyx "${s%.*}-$c-$st" eps "$PY pyx_eps.py $s $c $st \$OUT"
            done
        done
    done
}

produce_reportlab() {
    local s l
    for s in rgb13x7.png grey13x7.png pal24x17.png bit13x7.png rgba13x7.png rgbkey13x7.png rgb24x17-jpeg.jpg \
             grey24x17-jpeg.jpg rgb24x17.ppm grey13x7.pgm; do
        for l in 1 2; do
            emit reportlab "${s//./-}-level$l" eps "$PY reportlab_eps.py $s $l \$OUT"
        done
    done
}

produce_fig2dev() {
    local s l
    for s in rgb13x7.png grey13x7.png pal24x17.png bit13x7.png rgb13x7.ppm bit13x7.xbm rgb13x7.xpm rgb24x17-jpeg.jpg pal24x17.gif; do
        for l in eps ps; do
            emit fig2dev "${s//./-}-$l" $l "sed 's/PICTURE/$s/' picture.fig > picture-$s.fig && fig2dev -L $l picture-$s.fig \$OUT"
        done
    done
}

produce_gimp() {
    local s level eps
    for s in rgb13x7.png grey13x7.png pal24x17.png bit13x7.png; do
        for level in 1 2; do
            for eps in 1 0; do
                local ext=eps; [ $eps = 0 ] && ext=ps
                emit gimp "${s%.png}-level$level-$ext" $ext "gimp -i -d -f -b '(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"$s\" \"$s\"))) (drawable (car (gimp-image-get-active-drawable image)))) (file-ps-save RUN-NONINTERACTIVE image drawable \"'\$OUT'\" \"'\$OUT'\" 13 7 0 0 1 1 0 $eps 0 $level))' -b '(gimp-quit 0)'"
            done
        done
    done
}

produce_inkscape() {
    local s o
    for s in rgb13x7 grey13x7 pal24x17 rgba13x7 rgbkey13x7 bit13x7; do
        for o in "--export-type=eps" "--export-type=eps --export-ps-level=2" "--export-type=ps" "--export-type=ps --export-ps-level=2"; do
            local tag=${o//--export-/}; tag=${tag// /-}; tag=${tag//=/}
            local ext=eps; case $o in *=ps*) ext=ps ;; esac
            emit inkscape "$s-$tag" $ext "inkscape $s.svg $o --export-filename=\$OUT.$ext && mv \$OUT.$ext \$OUT"
        done
    done
}

produce_rsvg() {
    local s f
    for s in rgb13x7 grey13x7 pal24x17 rgba13x7 rgbkey13x7 bit13x7 rgb24x17; do
        for f in eps ps; do
            emit rsvg "$s-$f" $f "rsvg-convert -f $f $s.svg -o \$OUT"
        done
    done
}

produce_epstool() {
    local s o
    for s in pnm-rgb13x7.eps pnm-grey13x7.eps pnm-bit13x7.eps pnm-rgb24x17-flate.eps im-rgb13x7-eps2.eps gm-pal24x17-eps3.eps \
             tiff2ps-rgb13x7.eps cairo-rgb24x17.eps; do
        for o in --add-tiff4-preview --add-tiff6u-preview --add-tiff6p-preview "--add-tiff-preview --device tiffg3" \
                 --add-interchange-preview --add-metafile-preview; do
            local tag=${o//--add-/}; tag=${tag//--device /}; tag=${tag// /-}
            emit epstool "${s%.eps}-$tag" eps "epstool $o $s \$OUT"
        done
    done
}

produce_gle() {
    local s d
    for s in rgb24x17.png grey13x7.png pal24x17.png bit13x7.png rgb24x17-jpeg.jpg pal24x17.gif rgb13x7.tif; do
        for d in eps ps; do
            emit gle "${s//./-}-$d" $d "printf 'size 6 4\nbitmap \"%s\" 6 4\n' $s > gle-$s.gle && gle -d $d -o \$OUT gle-$s.gle"
        done
    done
}

# Octave's print -depsc: through gl2ps with the fltk toolkit (on a virtual X
# display), and through gnuplot with its gnuplot toolkit.
produce_octave() {
    local s k t
    for s in rgb24x17.png grey13x7.png pal24x17.png; do
        for k in image imagesc; do
            case $s:$k in rgb*:imagesc) continue ;; esac
            local show="$k(imread('$s'))"
            case $s:$k in pal*:image) show="[x, m] = imread('$s'); image(x); colormap(m)" ;; esac
            [ $k = imagesc ] && show="imagesc(double(imread('$s'))); colormap(gray)"
            for t in fltk gnuplot; do
                local run="octave --no-gui --quiet --eval \"graphics_toolkit('$t'); f = figure('visible', '$( [ $t = fltk ] && echo on || echo off )'); $show; axis off; print(f, '-depsc', '\$OUT')\""
                [ $t = fltk ] && run="xvfb-run -a $run"
                emit octave "${s%.png}-$k-$t-depsc" eps "$run"
            done
        done
    done
    emit octave rgb24x17-image-fltk-deps eps "xvfb-run -a octave --no-gui --quiet --eval \"graphics_toolkit('fltk'); f = figure(); image(imread('rgb24x17.png')); axis off; print(f, '-deps', '\$OUT')\""
}

produce_htmldoc() {
    local s t e
    for s in rgb24x17.png grey13x7.png pal24x17.gif rgb24x17-jpeg.jpg bit13x7.png; do
        for t in ps1 ps2 ps3; do
            # the fonts embedded (the default) take about 90 KB a file: one picture is enough
            for e in embedfonts no-embedfonts; do
                case $s:$e in rgb24x17.png:*|*:no-embedfonts) ;; *) continue ;; esac
                emit htmldoc "${s//./-}-$t-$e" ps "printf '<html><body><p>Picture</p><img src=\"%s\"></body></html>' $s > h-$s.html && htmldoc --webpage -t $t --$e --quiet -f \$OUT h-$s.html"
            done
        done
    done
}

# Asymptote's image(): a picture of pens, and values through a palette.
produce_asymptote() {
    local k
    for k in pens palette; do
        local body="pen[][] p = new pen[w][h]; for (int i = 0; i < w; ++i) for (int j = 0; j < h; ++j) p[i][j] = rgb(((i * 19 + 7) % 256) / 255, ((j * 37 + 11) % 256) / 255, ((i * 5 + j * 61 + 90) % 256) / 255); image(p, (0, 0), (w, h));"
        [ $k = palette ] && body="real[][] v = new real[w][h]; for (int i = 0; i < w; ++i) for (int j = 0; j < h; ++j) v[i][j] = sin(i / 3) * cos(j / 4); image(v, (0, 0), (w, h), Rainbow());"
        emit asymptote "image-$k-24x17" eps "printf 'import palette; size(120); int w = 24, h = 17; %s\n' '$body' > asy-$k.asy && asy -f eps -o \$OUT asy-$k.asy"
    done
}

# Apache FOP's PostScript renderer, an XSL-FO page with one external graphic.
produce_fop() {
    local s
    for s in rgb24x17.png grey13x7.png pal24x17.png bit13x7.png rgba13x7.png rgb24x17-jpeg.jpg pal24x17.gif rgb13x7.tif; do
        emit fop "${s//./-}" ps "printf '<fo:root xmlns:fo=\"http://www.w3.org/1999/XSL/Format\"><fo:layout-master-set><fo:simple-page-master master-name=\"p\"><fo:region-body/></fo:simple-page-master></fo:layout-master-set><fo:page-sequence master-reference=\"p\"><fo:flow flow-name=\"xsl-region-body\"><fo:block><fo:external-graphic src=\"%s\"/></fo:block></fo:flow></fo:page-sequence></fo:root>' $s > fop-$s.fo && fop -q -fo fop-$s.fo -ps \$OUT"
    done
}

# dvips of a LaTeX page that includes another producer's EPS with graphicx,
# with a line of text (its Type 1 font embedded) or without.
produce_dvips() {
    local s o t
    for s in pnm-rgb24x17-flate.eps pnm-grey13x7.eps im-rgb13x7-eps2.eps gm-pal24x17-eps3.eps tiff2ps-rgb13x7.eps; do
        for t in text picture; do
            # the embedded font takes about 25 KB a file: two pictures with text are enough
            case $s:$t in pnm-rgb24x17-flate.eps:*|gm-pal24x17-eps3.eps:*|*:picture) ;; *) continue ;; esac
            local words="Text "
            [ $t = picture ] && words=""
            for o in "-E" ""; do
                local ext=eps; [ -z "$o" ] && ext=ps
                local stem=dvips-${s%.eps}-$t
                emit dvips "${s%.eps}-$t-$ext" $ext "printf '\\\\documentclass{article}\\\\usepackage{graphicx}\\\\pagestyle{empty}\\\\begin{document}%s\\\\includegraphics{%s}\\\\end{document}\\n' '$words' $s > $stem.tex && latex -interaction=batchmode $stem.tex > /dev/null && dvips -q $o $stem.dvi -o \$OUT"
            done
        done
    done
}

# GMT's image module placing a picture file, and grdimage of a computed grid.
produce_gmt() {
    local s
    for s in rgb24x17.png grey13x7.png pal24x17.png bit13x7.png rgb24x17-jpeg.jpg; do
        emit gmt "${s//./-}-image" eps "export HOME=\$PWD; gmt begin gmt-${s%.*} eps && gmt image $s -Dx0/0+w3c && gmt end && mv gmt-${s%.*}.eps \$OUT"
    done
    emit gmt grid24x17-grdimage eps "export HOME=\$PWD; gmt begin gmt-grid eps && gmt grdmath -R0/23/0/16 -I1 X Y MUL = grid.nc && gmt grdimage grid.nc -JX3c/2c -Cjet -B0 && gmt end && mv gmt-grid.eps \$OUT"
}

# LibreOffice's EPS export of a picture file (Draw).
produce_libreoffice() {
    local s
    for s in rgb24x17.png grey13x7.png pal24x17.png bit13x7.png rgba13x7.png rgb24x17-jpeg.jpg pal24x17.gif rgb13x7.tif; do
        emit libreoffice "${s//./-}" eps "soffice -env:UserInstallation=file://\$PWD/lo-profile --headless --convert-to eps --outdir lo-${s//./-} $s > /dev/null && mv lo-${s//./-}/${s%.*}.eps \$OUT"
    done
}

# poppler's cairo renderer, whose PostScript is cairo's own.
produce_pdftocairo() {
    local s o
    for s in rgb13x7.pdf grey13x7.pdf bit13x7.pdf pal24x17.pdf rgb24x17-jpeg.pdf im-cmyk13x7.pdf; do
        for o in "-eps" "-ps" "-eps -level2"; do
            local tag=${o// /}; tag=${tag//-/}
            local ext=eps; case $o in -ps) ext=ps ;; esac
            emit pdftocairo "${s%.pdf}-$tag" $ext "pdftocairo $o $s \$OUT"
        done
    done
}

# psutils rearranging another producer's EPS: two or four to a page (turned
# and scaled), fitted to a box, resized to A4.
produce_psutils() {
    local s
    for s in pnm-rgb24x17-flate.eps im-rgb13x7-eps2.eps gm-pal24x17-eps3.eps cairo-rgb24x17.eps; do
        emit psutils "${s%.eps}-psnup2" ps "psnup -q -2 $s \$OUT"
        emit psutils "${s%.eps}-psnup4" ps "psnup -q -4 $s \$OUT"
        emit psutils "${s%.eps}-epsffit" eps "epsffit 0 0 300 200 $s \$OUT"
        emit psutils "${s%.eps}-psresize" ps "psresize -q -pa4 $s \$OUT"
    done
}

# groff's grops including another producer's EPS with .PSPIC.
produce_groff() {
    local s
    for s in pnm-rgb24x17-flate.eps pnm-grey13x7.eps im-rgb13x7-eps2.eps gm-pal24x17-eps3.eps tiff2ps-rgb13x7.eps; do
        emit groff "${s%.eps}-pspic" ps "printf 'Picture\\n.PSPIC %s\\n' $s > groff-$s.ms && groff -Tps groff-$s.ms > \$OUT"
    done
}

# MuPDF's PostScript output: the page rendered as one raster.
produce_mupdf() {
    local s r
    for s in rgb13x7.pdf grey13x7.pdf bit13x7.pdf pal24x17.pdf rgb24x17-jpeg.pdf; do
        for r in 72 150; do
            emit mupdf "${s%.pdf}-draw-r$r" ps "mutool draw -q -r $r -o \$OUT.ps $s && mv \$OUT.ps \$OUT"
        done
    done
}

prepare
for p in "${PRODUCERS[@]}"; do
    if declare -F "produce_$p" > /dev/null; then
        echo "== $p" >> "$LOG"
        "produce_$p"
    else
        echo "NO RECIPE $p" >> "$LOG"
    fi
done

"$PY" "$HERE/expected.py" merge "$NEW" "${PRODUCERS[@]}" >> "$LOG"
du -sh "$HERE/fixtures" "$HERE/expected" >> "$LOG"
grep -c . "$NEW" >> "$LOG"
