#!/bin/bash
# CTest producer_sizes_PRODUCER: writes the corpus at real sizes (make-sizes.sh, with the
# producers CI installs) into a fresh folder and reads it through ZREPSX32 with
# the corpus test, which holds the files of known_good.txt to what the oracle
# recorded; the folder is removed afterwards.
#
#   tests/producers/sizes/run-sizes.sh PRODUCER_TESTS_BINARY [PRODUCER...]
#
# With no PRODUCER, every producer CI installs (make-sizes.sh's default).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
TESTS=$1
shift
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
if ! "$HERE/make-sizes.sh" "$WORK/corpus" "$@"; then
    cat "$WORK/corpus/make-sizes.log" >&2
    exit 1
fi
ZREPS_PRODUCERS_DIR=$WORK/corpus "$TESTS"
