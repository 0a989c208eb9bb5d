#!/bin/bash
# Remakes the files of several pictures that libzreps' tests choose from, with
# the producers' own programs over the corpus' source images
# (tests/producers/scripts/sources.py). CI reads what it wrote.
#
#   gnuplot-three-images.eps  gnuplot's multiplot of three images side by side:
#                             rgb101x67.png, grey24x17.png through a grey
#                             palette, pal24x17.png
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 "$HERE/../../../../tests/producers/scripts/sources.py" "$WORK" > /dev/null
export SOURCE_DATE_EPOCH=1798156800 TZ=UTC
cd "$WORK"
gnuplot -e "set term postscript eps color level3; set output 'gnuplot-three-images.eps'; unset border; unset tics;
unset key; set margins 0,0,0,0; set multiplot layout 1,3;
plot 'rgb101x67.png' binary filetype=png with rgbimage;
set palette gray; unset colorbox; plot 'grey24x17.png' binary filetype=png using 1 with image;
plot 'pal24x17.png' binary filetype=png with rgbimage; unset multiplot"
cp gnuplot-three-images.eps "$HERE/"
