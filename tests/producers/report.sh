#!/bin/bash
# Prints how much of the producer corpus ZREPSX32 reads exactly: the table by
# producer (files with an image, loaded exactly, wrong, not read, the share,
# and the files without an image the module refused or claimed), the share of
# all files and the share with each producer weighted equally.
#
#   tests/producers/report.sh [--update] [BIN_DIR]     (default build/native/bin)
#
# --update rewrites known_good.txt with every file that passes now, so that
# the test holds the module to it from then on. Per-file results go to
# producer-results.tsv beside this script (not kept in the repository).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
update=false
if [ "${1:-}" = "--update" ]; then update=true; shift; fi
BIN=${1:-$HERE/../../build/native/bin}
[ -x "$BIN/zreps_producer_tests" ] || { echo "report: no $BIN/zreps_producer_tests (build the zreps_producer_tests target)" >&2; exit 1; }
RESULTS=$HERE/producer-results.tsv
ZREPS_BIN_DIR=$BIN ZREPS_PRODUCERS_REPORT=$RESULTS "$BIN/zreps_producer_tests" > "$HERE/producer-results.log" 2>&1 || true
sed -n '/^producer /,/^by producer/p' "$HERE/producer-results.log"
awk -F'\t' '$3 == "wrong" || $3 == "claimed" { if (++n <= 40) print "  " $3 ": " $1 ": " $4 }' "$RESULTS"
if grep -q '^\[  FAILED  \]' "$HERE/producer-results.log"; then
    echo "failing (known good or module missing):"
    grep '^\[  FAILED  \]' "$HERE/producer-results.log" | sort -u | awk 'NR <= 20'
fi
if $update; then
    {
        echo "# Files of the producer corpus that ZREPSX32 must read exactly (or refuse, for files"
        echo "# without an image the convention covers); written by report.sh --update."
        awk -F'\t' '$3 == "exact" || $3 == "refused" { print $1 }' "$RESULTS" | sort
    } > "$HERE/known_good.txt"
    echo "known_good.txt: $(grep -vc '^#' "$HERE/known_good.txt") files"
fi
