#!/bin/sh
# Whole-process comparisons at one size (8192 x 8192 by default), paired in the
# same run by bench/pair_times.py:
#   1. loads of ASCII85 + Flate files from GraphicsMagick (EPS3, Zip), pnmtops
#      (-psfilter -flate -ascii85) and the standard writer, each through
#      `epsfilter convert` to standard output, against the plain ASCII85
#      decoder + zlib inflate (the shared bench's a85inflate) and against
#      Ghostscript reading only the samples (stream_samples.ps); every output
#      is checked against the source pixels first;
#   2. saves of a photo, a screenshot-like picture and noise through the
#      standard writer against pnmtops -psfilter -flate -ascii85 and zlib level
#      6 alone on the same samples (deflate_samples), with the three files'
#      sizes (and today's writer's, when BASE_BIN names a build of it).
#
#   bench/producer-compare.sh BIN_DIR      (BIN_DIR holds epsfilter, the modules,
#                                           make_picture and deflate_samples)
# Environment: SIZE (default 8192), RUNS (default 3), EPS_BENCH_TOOLS (default
# ../shared/bench beside the project), EPS_BENCH_WORK (default
# ${TMPDIR:-/tmp}/eps-bench), BASE_BIN (another build's BIN_DIR, optional),
# ONLY (loads or saves: that part alone).
set -eu

bin=$(cd "${1:?usage: producer-compare.sh BIN_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tools=${EPS_BENCH_TOOLS:-$here/../../shared/bench}
work=${EPS_BENCH_WORK:-${TMPDIR:-/tmp}/eps-bench}/producers
size=${SIZE:-8192}
runs=${RUNS:-3}
pair="python3 $here/pair_times.py --runs $runs"
samples="gs -q -dSAFER -dBATCH -dNOPAUSE -dNODISPLAY $here/stream_samples.ps"
mkdir -p "$work"
cc -O2 -o "$work/a85inflate" "$tools/limit/a85inflate.c" -lz

# The byte offset of the first line of ASCII85 data: the first of 50 lines in
# a row of 60 or more characters of the ASCII85 alphabet.
data_offset() {
    python3 - "$1" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read(1 << 22)
alphabet = set(range(0x21, 0x76)) | {ord('z')}
lines = data.split(b'\n')
offset = 0
for i, line in enumerate(lines):
    run = lines[i:i + 50]
    if len(run) == 50 and all(len(l) >= 60 and set(l) <= alphabet for l in run):
        print(offset)
        break
    offset += len(line) + 1
EOF
}

photo="$work/photo-$size.ppm"
[ -f "$photo" ] || "$bin/make_picture" photo "$size" "$photo"
pixels=$(tail -c $((size * size * 3)) "$photo" | md5sum)

if [ "${ONLY:-}" != saves ]; then
echo "== loads of ASCII85 + Flate files, $size x $size RGB photo, $runs paired runs =="
[ -f "$work/gm-zip-$size.eps" ] || gm convert "$photo" -compress Zip eps3:"$work/gm-zip-$size.eps"
[ -f "$work/pnmtops-$size.eps" ] || pnmtops -quiet -nocenter -noturn -psfilter -flate -ascii85 "$photo" > "$work/pnmtops-$size.eps"
"$bin/epsfilter" convert "$photo" "$work/standard-$size.eps"
for producer in gm-zip pnmtops standard; do
    eps="$work/$producer-$size.eps"
    got=$("$bin/epsfilter" convert --to ppm "$eps" - | tail -c $((size * size * 3)) | md5sum)
    [ "$got" = "$pixels" ] || { echo "$producer: epsfilter's pixels differ from the source" >&2; exit 1; }
    got=$($samples "$eps" | md5sum)
    [ "$got" = "$pixels" ] || echo "$producer: Ghostscript's samples differ from the source (predicted rows are not undone here)"
    offset=$(data_offset "$eps")
    # The standard writer's rows carry a predictor byte each: inflate's output is longer.
    rowBytes=$((size * 3)); [ "$producer" = standard ] && rowBytes=$((size * 3 + 1))
    echo "-- $producer ($(stat -c %s "$eps") bytes)"
    $pair "epsfilter=$bin/epsfilter convert --to ppm $eps - > /dev/null" \
          "gs-samples=$samples $eps > /dev/null" \
          "a85inflate=$work/a85inflate $eps $offset $rowBytes $size"
done
fi
[ "${ONLY:-}" = loads ] && exit 0

echo
echo "== saves through the standard writer, $size x $size, $runs paired runs =="
for kind in photo screenshot noise; do
    ppm="$work/$kind-$size.ppm"
    [ -f "$ppm" ] || "$bin/make_picture" "$kind" "$size" "$ppm"
    $pair "epsfilter=$bin/epsfilter convert $ppm $work/saved-$kind-$size.eps" \
          "pnmtops=pnmtops -quiet -nocenter -noturn -psfilter -flate -ascii85 $ppm > $work/pnmtops-$kind-$size.eps" \
          "zlib-6=$bin/deflate_samples $ppm 6"
    "$bin/epsfilter" convert --to ppm "$work/saved-$kind-$size.eps" - | cmp -s - "$ppm" || echo "$kind: the saved file does not load back exactly" >&2
    sizes="epsfilter $(stat -c %s "$work/saved-$kind-$size.eps"), pnmtops $(stat -c %s "$work/pnmtops-$kind-$size.eps")"
    if [ -n "${BASE_BIN:-}" ]; then
        "$BASE_BIN/epsfilter" convert "$ppm" "$work/base-$kind-$size.eps"
        sizes="$sizes, today's writer $(stat -c %s "$work/base-$kind-$size.eps")"
    fi
    echo "  $kind: file bytes: $sizes; zlib level 6 alone $("$bin/deflate_samples" "$ppm" 6) bytes before ASCII85"
done
