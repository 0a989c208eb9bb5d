#!/usr/bin/env bash
# Runs every libFuzzer target in a folder for a bounded time each, starting from
# its kept inputs. A crash fails the run; the crashing input is left in
# build/fuzz/crashes/ to be kept as a regression fixture. A target without kept
# inputs fails too: its corpus folder has moved or is gone.
#   scripts/run-fuzzers.sh BIN_DIR [SECONDS]   (default $FUZZ_SECONDS, else 60)
set -euo pipefail
bin=$1
seconds=${2:-${FUZZ_SECONDS:-60}}
root=$(cd "$(dirname "$0")/.." && pwd)
crashes=$root/build/fuzz/crashes
mkdir -p "$crashes"
found=0
for fuzzer in "$bin"/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  found=1
  name=$(basename "$fuzzer")
  seeds=$(find "$root" -path "$root/build" -prune -o -type d -path "*/fuzz_corpus/$name" -print | head -n 1)
  if [ -z "$seeds" ] || [ -z "$(find "$seeds" -type f -print -quit)" ]; then
    echo "no kept inputs for $name (fuzz_corpus/$name beside its source)"
    exit 1
  fi
  work=$root/build/fuzz/corpus/$name
  mkdir -p "$work"
  echo "fuzzing $name for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/$name-" "$work" ${seeds:+"$seeds"} 2>&1 | tail -n 15
done
[ "$found" -eq 1 ] || { echo "no fuzz targets in $bin"; exit 1; }
echo "fuzzing finished without a crash"
