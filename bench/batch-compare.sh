#!/bin/sh
# Many small files at once: `epsfilter convert --out-dir DIR --jobs 8` against
# `--jobs 1` on the same inputs (2,000 small EPS pictures of several kinds and
# sizes, made once with a fixed seed), whole process, paired in the same run by
# bench/pair_times.py; then the same pairing for eight copies of a purely
# computing job (gzip of one file, in parallel against in turn), which says how
# many cores the shared machine gave during the run: the batch's ratio cannot
# beat that one. The outputs of both job counts are compared byte for byte,
# and the peak memory of the batch (its largest process) against the peak of
# converting one of its files alone.
#
#   bench/batch-compare.sh BIN_DIR       (BIN_DIR holds epsfilter, the modules
#                                         and make_picture)
# Environment: FILES (default 2000), JOBS (default 8), RUNS (default 5),
# EPS_BENCH_WORK (default ${TMPDIR:-/tmp}/eps-bench).
set -eu

bin=$(cd "${1:?usage: batch-compare.sh BIN_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
files=${FILES:-2000}
jobs=${JOBS:-8}
runs=${RUNS:-5}
work=${EPS_BENCH_WORK:-${TMPDIR:-/tmp}/eps-bench}/batch-$files
epsfilter="$bin/epsfilter"
pair="python3 $here/pair_times.py --runs $runs"

# The inputs: pictures of 48 to 160 pixels a side, grey and colour, photo-like,
# screen-like and noise, written as EPS by the standard writer.
if [ ! -f "$work/ready" ]; then
    rm -rf "$work"
    mkdir -p "$work/pictures" "$work/eps"
    i=0
    while [ "$i" -lt "$files" ]; do
        case $((i % 3)) in 0) kind=photo ;; 1) kind=screenshot ;; *) kind=noise ;; esac
        size=$((48 + (i * 37) % 113))
        name=$(printf 'p%05d' "$i")
        if [ $((i % 2)) -eq 0 ]; then
            "$bin/make_picture" "$kind" "$size" "$work/pictures/$name.pgm" grey
        else
            "$bin/make_picture" "$kind" "$size" "$work/pictures/$name.ppm"
        fi
        i=$((i + 1))
    done
    "$epsfilter" convert --out-dir "$work/eps" --to eps "$work"/pictures/*
    rm -rf "$work/pictures"
    touch "$work/ready"
fi

echo "== $files small EPS files to PNG: --jobs $jobs against --jobs 1 ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)) =="
# Each run writes over the outputs of the one before, as a rerun of a batch does.
$pair "jobs$jobs=exec $epsfilter convert --out-dir $work/out-$jobs --jobs $jobs $work/eps/*.eps" \
      "jobs1=exec $epsfilter convert --out-dir $work/out-1 --jobs 1 $work/eps/*.eps"
if diff -r "$work/out-1" "$work/out-$jobs" > /dev/null; then
    echo "  outputs of --jobs $jobs and --jobs 1 identical ($(ls "$work/out-1" | wc -l) files)"
else
    echo "  OUTPUTS DIFFER between --jobs $jobs and --jobs 1" >&2
    exit 1
fi

echo
echo "== what the machine gives: $jobs copies of gzip at once against in turn =="
cat "$work"/eps/p000*.eps > "$work/gzip-input"
$pair "parallel=exec sh -c 'for i in \$(seq $jobs); do gzip -c $work/gzip-input > /dev/null & done; wait'" \
      "in-turn=exec sh -c 'for i in \$(seq $jobs); do gzip -c $work/gzip-input > /dev/null; done'"

echo
echo "== peak memory: the batch's largest process against one file alone =="
largest=$(ls -S "$work"/eps/*.eps | head -n 1)
$pair "batch=exec $epsfilter convert --out-dir $work/out-$jobs --jobs $jobs $work/eps/*.eps" \
      "one-file=exec $epsfilter convert $largest $work/one.png"
rm -f "$work/one.png" "$work/gzip-input"
