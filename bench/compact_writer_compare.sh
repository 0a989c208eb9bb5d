#!/bin/sh
# Compares the standard EPS writer with the raster EPS writers of the field on
# the eight images of Debian's python3-skimage data folder (alpha dropped),
# and on one 8192 x 8192 grey image for time and peak memory. Every file the
# writer makes is checked lossless through Ghostscript's capture of the
# samples its image operator receives. Prints the tables; not a test.
#
#   bench/compact_writer_compare.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR holds bin/compact_writer_bench (the native build). Needs pngtopnm,
# pnmtops, pamscale, convert-im6.q16, gm, gs, python3, md5sum and /usr/bin/time.
set -eu
build=$(cd "${1:?usage: compact_writer_compare.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
bench=$build/bin/compact_writer_bench
capture=$here/../tests/producers/capture.ps
data=/usr/lib/python3/dist-packages/skimage/data
mkdir -p "$work"
cd "$work"

# ImageMagick 6 on Debian forbids the PostScript coders in its system policy;
# a private policy under XDG_CONFIG_HOME lifts that for this run only.
mkdir -p magick/ImageMagick magick/ImageMagick-6
policy='<policymap>'
for coder in PS PS2 PS3 EPS EPSI EPSF EPT EPT2 EPT3; do
    policy="$policy<policy domain=\"coder\" rights=\"read|write\" pattern=\"$coder\" />"
done
policy="$policy</policymap>"
echo "$policy" > magick/ImageMagick/policy.xml
echo "$policy" > magick/ImageMagick-6/policy.xml
magick() { XDG_CONFIG_HOME=$work/magick MAGICK_TEMPORARY_PATH=. convert-im6.q16 "$@"; }

size() { wc -c < "$1" | tr -d ' '; }
percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (a - b) * 100 / b }'; }

printf '%-10s %9s | %9s %9s %8s | %9s %9s %8s | %9s %9s | %s\n' image raw \
    ours-7bit pnmtops vs-pnm ours-bin magick vs-im gm-7bit level2-7b lossless
sum7=0; sumBin=0; count=0; worst7=-1000; worstBin=-1000
for name in astronaut camera chelsea coffee color horse logo text; do
    pngtopnm "$data/$name.png" > "$name.pnm" 2>/dev/null
    raw=$(awk 'NR==1 { kind = $0 } NR==2 { w = $1; h = $2 } END { print w * h * (kind == "P6" ? 3 : 1) }' "$name.pnm")
    "$bench" "$name.pnm" "$name.a85.eps" > /dev/null
    "$bench" --binary "$name.pnm" "$name.bin.eps" > /dev/null
    "$bench" --level 2 "$name.pnm" "$name.l2.eps" > /dev/null
    pnmtops -psfilter -flate -ascii85 "$name.pnm" > "$name.pnmtops.eps" 2>/dev/null
    magick "$data/$name.png" -alpha off -compress Zip "eps3:$name.im.eps"
    gm convert "$data/$name.png" +matte -compress Zip "EPS3:$name.gm.eps" 2>/dev/null
    ours7=$(size "$name.a85.eps"); oursBin=$(size "$name.bin.eps")
    pnm=$(size "$name.pnmtops.eps"); im=$(size "$name.im.eps")
    check=ok
    for file in "$name.a85.eps" "$name.bin.eps" "$name.l2.eps"; do
        verdict=$(python3 "$here/capture_compare.py" "$capture" "$name.pnm" "$file")
        [ "$verdict" = lossless ] || check="$file: $verdict"
        gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=nullpage "$file" > gs.log 2>&1 || check="$file: gs failed"
    done
    printf '%-10s %9d | %9d %9d %8s | %9d %9d %8s | %9d %9d | %s\n' "$name" "$raw" "$ours7" "$pnm" \
        "$(percent "$ours7" "$pnm")" "$oursBin" "$im" "$(percent "$oursBin" "$im")" \
        "$(size "$name.gm.eps")" "$(size "$name.l2.eps")" "$check"
    sum7=$(awk -v s="$sum7" -v a="$ours7" -v b="$pnm" 'BEGIN { print s + (a - b) * 100 / b }')
    sumBin=$(awk -v s="$sumBin" -v a="$oursBin" -v b="$im" 'BEGIN { print s + (a - b) * 100 / b }')
    worst7=$(awk -v w="$worst7" -v a="$ours7" -v b="$pnm" 'BEGIN { d = (a - b) * 100 / b; print (d > w ? d : w) }')
    worstBin=$(awk -v w="$worstBin" -v a="$oursBin" -v b="$im" 'BEGIN { d = (a - b) * 100 / b; print (d > w ? d : w) }')
    count=$((count + 1))
done
awk -v s7="$sum7" -v sb="$sumBin" -v n="$count" -v w7="$worst7" -v wb="$worstBin" 'BEGIN {
    printf "average: 7-bit %+.1f%% against pnmtops (largest %+.1f%%); binary %+.1f%% against ImageMagick (largest %+.1f%%)\n",
        s7 / n, w7, sb / n, wb }'

# Time and peak memory on one large grey photograph: camera scaled up 16 times.
pngtopnm "$data/camera.png" 2>/dev/null | pamscale -xsize 8192 -ysize 8192 > big.pgm 2>/dev/null
measure() { # command... -> "seconds peak-KiB", the fastest of three runs
    for run in 1 2 3; do
        /usr/bin/time -f '%e %M' -o time.txt "$@" > /dev/null 2>&1
        cat time.txt
    done | sort -n | head -1
}
cat big.pgm > /dev/null
ours=$(measure "$bench" big.pgm big.eps)
theirs=$(measure sh -c 'pnmtops -psfilter -flate -ascii85 big.pgm > big.pnmtops.eps')
# The capture oracle holds a plane in one string, which Ghostscript caps far
# below 64 MiB; the large image's samples are streamed out and digested instead.
painted=$(gs -q -dSAFER -dBATCH -dNOPAUSE -dNODISPLAY "$here/stream_samples.ps" big.eps | md5sum)
stored=$(tail -c $((8192 * 8192)) big.pgm | md5sum)
if [ "$painted" = "$stored" ]; then verdict=lossless; else verdict="samples differ"; fi
echo "8192 x 8192 grey (camera scaled up): seconds and peak RSS"
echo "$ours $(size big.eps)" | awk '{ printf "  ours     %6.2f s  %7.1f MiB peak  %10d bytes\n", $1, $2 / 1024, $3 }'
echo "$theirs $(size big.pnmtops.eps)" | awk '{ printf "  pnmtops  %6.2f s  %7.1f MiB peak  %10d bytes\n", $1, $2 / 1024, $3 }'
echo "$ours $theirs" | awk '{ printf "  time ratio ours / pnmtops: %.2f\n", ($3 > 0 ? $1 / $3 : 0) }'
echo "$ours" | awk '{ printf "  peak RSS within 16 MiB: %s\n", ($2 <= 16384 ? "yes" : "no") }'
echo "  ours through Ghostscript (streamed samples): $verdict"
