#!/usr/bin/env bash
# Runs every libFuzzer target in a folder for a bounded time each, starting from
# its kept inputs, side by side: one target a core, at most FUZZ_JOBS at once
# (default: the number of cores). A crash fails the run; the crashing input is
# left in build/fuzz/crashes/ to be kept as a regression fixture. A target
# without kept inputs fails too: its corpus folder has moved or is gone.
# Each target's output goes to build/fuzz/logs/<target>.log; its tail is
# printed when it ends, in the targets' name order, whatever order they end in.
#   scripts/run-fuzzers.sh BIN_DIR [SECONDS]   (default $FUZZ_SECONDS, else 60)
set -euo pipefail
bin=$1
seconds=${2:-${FUZZ_SECONDS:-60}}
parallel=${FUZZ_JOBS:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
crashes=$root/build/fuzz/crashes
logs=$root/build/fuzz/logs
mkdir -p "$crashes" "$logs"

# Every target and its kept inputs, checked before any of them starts.
names=()
declare -A seeds_of
for fuzzer in "$bin"/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  seeds=$(find "$root" -path "$root/build" -prune -o -type d -path "*/fuzz_corpus/$name" -print | head -n 1)
  if [ -z "$seeds" ] || [ -z "$(find "$seeds" -type f -print -quit)" ]; then
    echo "no kept inputs for $name (fuzz_corpus/$name beside its source)"
    exit 1
  fi
  names+=("$name")
  seeds_of[$name]=$seeds
done
[ ${#names[@]} -gt 0 ] || { echo "no fuzz targets in $bin"; exit 1; }
for name in "${names[@]}"; do rm -f "$logs/$name.log" "$logs/$name.status"; done

# One target: its output to its log, its exit status to <target>.status last,
# so that the status file's presence says the target has ended.
fuzz_one() {
  local name=$1 status=0
  local work=$root/build/fuzz/corpus/$name
  mkdir -p "$work"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/$name-" "$work" "${seeds_of[$name]}" >"$logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$logs/$name.status.part"
  mv "$logs/$name.status.part" "$logs/$name.status"
}

echo "fuzzing ${#names[@]} targets for ${seconds}s each, $parallel at a time"
# The scheduler keeps at most $parallel targets running, in a process group of
# its own (set -m), so that stopping this script stops every target with it.
set -m
(
  for name in "${names[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    fuzz_one "$name" &
  done
  wait
) &
scheduler=$!
set +m
trap 'kill -- -"$scheduler" 2>/dev/null; exit 130' INT TERM

failed=()
for name in "${names[@]}"; do
  while [ ! -f "$logs/$name.status" ]; do sleep 1; done
  status=$(cat "$logs/$name.status")
  if [ "$status" -eq 0 ]; then
    echo "== $name: no crash in ${seconds}s"
    tail -n 15 "$logs/$name.log"
  else
    echo "== $name: FAILED (exit status $status; the whole output: $logs/$name.log)"
    # The report from its first line to the end, so that the stack shows; its
    # beginning and end when it is long. The whole output if there is none.
    report=$(awk '/^==[0-9]+==|runtime error:|deadly signal|ERROR: libFuzzer/ { found = 1 } found' "$logs/$name.log")
    [ -n "$report" ] || report=$(cat "$logs/$name.log")
    if [ "$(wc -l <<<"$report")" -le 150 ]; then
      echo "$report"
    else
      head -n 100 <<<"$report"
      echo "..."
      tail -n 40 <<<"$report"
    fi
    failed+=("$name")
  fi
done
wait "$scheduler"
trap - INT TERM
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed in: ${failed[*]} (inputs in $crashes)"
  exit 1
fi
echo "fuzzing finished without a crash"
