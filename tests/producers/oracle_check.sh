#!/bin/bash
# Checks the oracle itself: capture.ps must record what Ghostscript's own
# image operators paint, over small programs in the forms producers rarely
# write (expected.py selftest), what Ghostscript's rendering of real fixtures
# shows at their pictures' own resolution (expected.py render), and must still
# record for a sample of the corpus exactly what expected/ and the manifest hold.
# The sample is every file whose verdict is not an image, the first file of
# each producer and every eighth file after it; `oracle_check.sh --all` checks
# every file.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
command -v gs > /dev/null || { echo "oracle_check: Ghostscript (gs) is not installed" >&2; exit 1; }
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
if [ "${1:-}" = "--all" ]; then
    mapfile -t files < <(awk -F'\t' 'NR > 1 { print $1 }' "$HERE/manifest.tsv")
else
    mapfile -t files < <(awk -F'\t' 'NR > 1 {
        if ($3 !~ /\.pnm$/ || !($2 in seen) || (++n % 8) == 0) print $1
        seen[$2] = 1 }' "$HERE/manifest.tsv")
fi
# What the oracle records must be what Ghostscript's own rendering shows, for
# the producers whose pictures are flipped, turned or cut into pieces (GIMP,
# gnuplot, pnmtops, tiff2ps) and the sample; --all: every file.
if [ "${1:-}" = "--all" ]; then
    rendered=("${files[@]}")
else
    mapfile -t rendered < <(awk -F'\t' 'NR > 1 && $3 ~ /\.pnm$/ &&
        ($2 == "gimp" || $2 == "gnuplot" || $2 == "netpbm" || $2 == "tiff2ps") { print $1 }' "$HERE/manifest.tsv")
    rendered+=("${files[@]}")
fi
"$PY" "$HERE/expected.py" selftest
"$PY" "$HERE/expected.py" render "${rendered[@]}"
exec "$PY" "$HERE/expected.py" check "${files[@]}"
