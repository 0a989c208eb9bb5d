#!/bin/bash
# Whole-process comparisons on real files, paired in the same run by
# bench/pair_times.py: for each producer, its largest file of the corpus at
# real sizes (the 640x480 and 1023x767 photographs, the 1700x2200 bilevel page,
# the 320x200 palette image and ImageMagick's 3069x2301 scale, written by
# tests/producers/sizes/make-sizes.sh from a fixed seed with the producers
# this machine has) through `epsfilter convert` to standard output, against
# Ghostscript interpreting the same file to its null device. Prints each
# producer's ratio and the median of them.
#
#   bench/real-files-compare.sh BIN_DIR [PRODUCER...|ALL]   (default ALL: every
#                                                           recipe this machine can run)
# Environment: RUNS (default 3), EPS_BENCH_WORK (default ${TMPDIR:-/tmp}/eps-bench;
# the corpus is written to its real-files/ and kept there for the next run),
# CORPUS (a folder make-sizes.sh wrote, used as it is), BASE_BIN (another
# build's BIN_DIR: its ratio to Ghostscript is measured in the same rounds).
set -eu

bin=$(cd "${1:?usage: real-files-compare.sh BIN_DIR [PRODUCER...|ALL]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
work=${EPS_BENCH_WORK:-${TMPDIR:-/tmp}/eps-bench}/real-files
runs=${RUNS:-3}
[ $# -ge 1 ] || set -- ALL
corpus=${CORPUS:-$work/corpus}
if [ -z "${CORPUS:-}" ] && [ ! -f "$corpus/manifest.tsv" ]; then
    mkdir -p "$work"
    # A producer this machine lacks fails its recipes; the others' files stay.
    "$here/../tests/producers/sizes/make-sizes.sh" "$corpus" "$@" > /dev/null 2>&1 || true
fi
[ -d "$corpus/fixtures" ] || { echo "no corpus in $corpus" >&2; exit 1; }

ghostscript="gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=nullpage"
base=${BASE_BIN:+$(cd "$BASE_BIN" && pwd)}
table=$(mktemp)
trap 'rm -f "$table"' EXIT

echo "== each producer's largest file: epsfilter convert against Ghostscript to nullpage, $runs paired runs =="
for folder in "$corpus"/fixtures/*/; do
    producer=$(basename "$folder")
    if [ "$1" != ALL ] && ! printf '%s\n' "$@" | grep -qx "$producer"; then continue; fi
    # The largest file that epsfilter reads; one it refuses is named and passed over.
    file=
    for candidate in $(ls -S "$folder"); do
        if "$bin/epsfilter" convert --to pnm "$folder$candidate" - > /dev/null 2>&1; then
            file=$folder$candidate
            break
        fi
        echo "-- $producer: epsfilter does not read $candidate; the next largest is measured" >&2
    done
    [ -n "$file" ] || { echo "-- $producer: epsfilter reads none of its files" >&2; continue; }
    commands=("epsfilter=$bin/epsfilter convert --to pnm $file - > /dev/null")
    [ -n "$base" ] && commands+=("base=$base/epsfilter convert --to pnm $file - > /dev/null")
    commands+=("gs-nullpage=$ghostscript $file > /dev/null 2>&1")
    echo "-- $producer: $(basename "$file") ($(stat -c %s "$file") bytes)"
    result=$(python3 "$here/pair_times.py" --runs "$runs" "${commands[@]}")
    echo "$result"
    ratio=$(echo "$result" | awk '$1 == "epsfilter" && /ratio to/ { print $NF }')
    baseRatio=$(echo "$result" | awk '$1 == "base" && /ratio to/ { print $NF }')
    printf '%s\t%s\t%s\t%s\n' "$producer" "$(basename "$file")" "$ratio" "${baseRatio:--}" >> "$table"
done

echo
echo "== ratios to Ghostscript to nullpage (target: at most 0.50) =="
python3 - "$table" "${base:+base}" <<'EOF'
import statistics
import sys
rows = [line.rstrip('\n').split('\t') for line in open(sys.argv[1])]
with_base = sys.argv[2] == 'base'
header = f"{'producer':<16} {'file':<36} {'epsfilter':>9}" + (f" {'base':>6}" if with_base else '')
print(header)
for producer, name, ratio, base in rows:
    line = f'{producer:<16} {name:<36} {ratio:>9}' + (f' {base:>6}' if with_base else '')
    print(line + ('' if float(ratio) <= 0.5 else '   over 0.50'))
if rows:
    line = f"{'median':<16} {'':<36} {statistics.median(float(r[2]) for r in rows):>9.2f}"
    if with_base:
        line += f" {statistics.median(float(r[3]) for r in rows):>6.2f}"
    print(line)
    print(f"worst: {max(rows, key=lambda r: float(r[2]))[0]} {max(float(r[2]) for r in rows):.2f}")
EOF
