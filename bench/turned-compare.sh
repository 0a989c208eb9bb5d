#!/bin/sh
# Whole-process comparison of a picture turned a quarter, paired in the same
# run by bench/pair_times.py: pnmtops -turn of a WIDTH x HEIGHT photo (6000 x
# 4000 RGB by default, one point a sample), through `epsfilter convert` to
# PPM, against Ghostscript rendering it (ppmraw at 72 dpi), and against
# BASE_BIN's epsfilter when it names another build. Beyond 8 MiB of rows the
# load goes over the program once a band, so the time grows with the passes;
# the peak should not. The raster is checked against Ghostscript's first.
#
#   bench/turned-compare.sh BIN_DIR      (BIN_DIR holds epsfilter, the modules
#                                         and make_picture)
# Environment: WIDTH (default 6000), HEIGHT (default 4000), RUNS (default 5),
# EPS_BENCH_WORK (default ${TMPDIR:-/tmp}/eps-bench), BASE_BIN (optional).
set -eu

bin=$(cd "${1:?usage: turned-compare.sh BIN_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=${EPS_BENCH_WORK:-${TMPDIR:-/tmp}/eps-bench}/turned
width=${WIDTH:-6000}
height=${HEIGHT:-4000}
runs=${RUNS:-5}
mkdir -p "$work"

side=$((width > height ? width : height))
eps="$work/turned-${width}x$height.eps"
if [ ! -f "$eps" ]; then
    "$bin/make_picture" photo "$side" "$work/photo.ppm"
    pnmcut -width "$width" -height "$height" "$work/photo.ppm" > "$work/source.ppm"
    pnmtops -quiet -turn -dpi 72 -width 1000 -height 1000 -nocenter "$work/source.ppm" > "$eps"
fi
gs="gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -dNOINTERPOLATE -sDEVICE=ppmraw"

raster=$((width * height * 3))
$gs -sOutputFile="$work/gs.ppm" "$eps"
"$bin/epsfilter" convert "$eps" "$work/ours.ppm"
if [ "$(tail -c $raster "$work/gs.ppm" | md5sum)" != "$(tail -c $raster "$work/ours.ppm" | md5sum)" ]; then
    echo "the conversion is not Ghostscript's page" >&2
    exit 1
fi

echo "== pnmtops -turn, $width x $height RGB ($(wc -c < "$eps") bytes), $runs paired runs =="
if [ -n "${BASE_BIN:-}" ]; then
    python3 "$here/pair_times.py" --runs "$runs" "epsfilter=$bin/epsfilter convert $eps $work/ours.ppm" \
        "base=$BASE_BIN/epsfilter convert $eps $work/base.ppm" "ghostscript=$gs -sOutputFile=$work/gs.ppm $eps"
else
    python3 "$here/pair_times.py" --runs "$runs" "epsfilter=$bin/epsfilter convert $eps $work/ours.ppm" \
        "ghostscript=$gs -sOutputFile=$work/gs.ppm $eps"
fi
