#!/bin/sh
# Command-line measurements of epsfilter, whole process, paired in the same run
# against the plain codecs (hexload, hexsave), pnmtops and Ghostscript:
#   1. EPS -> PGM and PGM -> EPS through ../shared/bench/compare (ratios to
#      hexload, hexsave and pnmtops, peak memory; outputs checked there);
#   2. EPS -> PNG against Ghostscript's pnggray, with both files' sizes;
#   3. peak memory of EPS -> PNG and PNG -> EPS at two sizes, which streaming
#      keeps the same.
#
#   bench/cli-compare.sh BIN_DIR         (BIN_DIR holds epsfilter and the modules)
# Environment: EPS_BENCH_TOOLS (default ../shared/bench beside the project),
# EPS_BENCH_WORK (default ${TMPDIR:-/tmp}/eps-bench), SIZES (default "1024 8192"),
# RUNS (default 5).
set -eu

bin=$(cd "${1:?usage: cli-compare.sh BIN_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tools=${EPS_BENCH_TOOLS:-$here/../../shared/bench}
work=${EPS_BENCH_WORK:-${TMPDIR:-/tmp}/eps-bench}
sizes=${SIZES:-1024 8192}
runs=${RUNS:-5}
epsfilter="$bin/epsfilter"

if [ ! -x "$tools/compare" ]; then
    echo "cli-compare: no $tools/compare; set EPS_BENCH_TOOLS to the shared bench folder" >&2
    exit 1
fi
missing=""
for size in $sizes; do [ -f "$work/img-$size.eps" ] || missing=1; done
if [ -n "$missing" ]; then SIZES="$sizes" "$tools/make-inputs" "$work"; fi
inputs=$(for size in $sizes; do printf 'img-%s,' "$size"; done | sed 's/,$//')

# Each command is run by `sh -c`, as the peers' are, and, as theirs, through
# exec: without it the shell forks once more for ours alone (about 0.6 ms).
echo "== epsfilter against the plain codecs and pnmtops (ZREPSF32's reader and writer, byte-exact files) =="
LOAD_CMD="exec $epsfilter --reader filter convert {in} {out}" \
SAVE_CMD="exec $epsfilter --writer filter convert {in} {out}" \
    "$tools/compare" --inputs "$inputs" --runs "$runs" --peers hexload,hexsave,pnmtops

echo
echo "== the same load through the default reader (ZREPSX32 first when installed) =="
LOAD_CMD="exec $epsfilter convert {in} {out}" "$tools/compare" --inputs "$inputs" --runs "$runs" --peers hexload

# One command's wall seconds and peak KiB, through GNU time when there is one.
measure() {
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -f "%e %M" -o "$work/.measure" "$@" > /dev/null 2>&1 || echo "failed: $*" >&2
        cat "$work/.measure"
    else
        start=$(date +%s.%N)
        "$@" > /dev/null 2>&1 || echo "failed: $*" >&2
        echo "$(echo "$(date +%s.%N) - $start" | bc) 0"
    fi
}

echo
echo "== EPS -> PNG: epsfilter (zlib level 1) against Ghostscript pnggray, $runs paired runs =="
for size in $sizes; do
    eps="$work/img-$size.eps"
    ratios=""
    for round in $(seq 0 "$runs"); do
        rm -f "$work/cli.png" "$work/gs.png"
        ours=$(measure "$epsfilter" --reader filter convert "$eps" "$work/cli.png")
        theirs=$(measure gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r57.6 -sDEVICE=pnggray \
            "-sOutputFile=$work/gs.png" "$eps")
        # Round 0 warms the caches and is not counted.
        [ "$round" -eq 0 ] && continue
        ratios="$ratios $(echo "$ours $theirs" | awk '{ printf "%.4f:%s:%s:%s:%s", $1 / $3, $1, $3, $2, $4 }')"
    done
    echo "$ratios" | tr ' ' '\n' | grep . | sort -t: -k1,1n | awk -F: -v size="$size" \
        -v ours="$(stat -c %s "$work/cli.png")" -v theirs="$(stat -c %s "$work/gs.png")" '
        { r[NR] = $1; a[NR] = $2; b[NR] = $3; pa[NR] = $4; pb[NR] = $5 }
        END { m = int((NR + 1) / 2);
              printf "img-%s: epsfilter %.3f s (%d KiB peak, %d bytes), gs pnggray %.3f s (%d KiB peak, %d bytes): ratio epsfilter/gs %.2fx (median of %d pairs)\n",
                     size, a[m], pa[m], ours, b[m], pb[m], theirs, r[m], NR }'
done

echo
echo "== peak memory, EPS -> PNG and PNG -> EPS, by image size (streaming: the same at every size) =="
for size in $sizes; do
    eps="$work/img-$size.eps"
    rm -f "$work/peak.png" "$work/peak.eps"
    load=$(measure "$epsfilter" --reader filter convert "$eps" "$work/peak.png")
    save=$(measure "$epsfilter" --writer filter convert "$work/peak.png" "$work/peak.eps")
    echo "img-$size: EPS -> PNG ${load#* } KiB peak (${load% *} s); PNG -> EPS ${save#* } KiB peak (${save% *} s)"
done
rm -f "$work/cli.png" "$work/gs.png" "$work/peak.png" "$work/peak.eps" "$work/.measure"
