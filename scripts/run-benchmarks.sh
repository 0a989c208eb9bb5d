#!/usr/bin/env bash
# Runs every benchmark program in a folder; each prints its own ratios.
set -euo pipefail
bin=$1
for bench in "$bin"/*_bench; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench"
done
