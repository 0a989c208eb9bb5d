#!/usr/bin/env bash
# Builds every preset in every build type with warnings as errors, so that a
# warning the optimiser finds only at -O2 or -O3 (or only without it) fails
# here rather than in someone's Release build. A preset's own type builds in
# build/<preset>, as `make <preset>` does; the others in build/<preset>-<type>.
# Only builds: the tests run from the presets' own builds (`make test`).
#   scripts/check-warnings.sh [PRESET...]   (default: every configure preset)
# BUILD_TYPES (default "Debug RelWithDebInfo Release") and JOBS (default nproc)
# narrow it. Every build runs to its end; the failures are listed last.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc)}
types=${BUILD_TYPES:-Debug RelWithDebInfo Release}
if [ $# -gt 0 ]; then
  presets=("$@")
else
  mapfile -t presets < <(cmake --list-presets=configure | sed -n 's/^  "\([^"]*\)".*/\1/p')
fi
[ ${#presets[@]} -gt 0 ] || { echo "no configure presets found"; exit 1; }

# The build type a preset sets for itself, from its configure cache.
own_type() {
  sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null
}

failed=()
for preset in "${presets[@]}"; do
  for type in $types; do
    dir=build/$preset
    if [ ! -f "$dir/CMakeCache.txt" ]; then
      cmake --preset "$preset" >/dev/null || { failed+=("$preset: configure"); continue; }
    fi
    if [ "$(own_type "$dir")" != "$type" ]; then
      dir=build/$preset-$type
      cmake --preset "$preset" -B "$dir" -DCMAKE_BUILD_TYPE="$type" >/dev/null \
        || { failed+=("$preset $type: configure"); continue; }
    fi
    echo "== $preset $type ($dir)"
    # -k 0: every warning of the build, not just the first file's.
    if ! cmake --build "$dir" -j "$jobs" -- -k 0 >"$dir/warnings.log" 2>&1; then
      grep -E '^FAILED:|error:' "$dir/warnings.log" | head -n 40
      failed+=("$preset $type: build (the whole log: $dir/warnings.log)")
    fi
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "every preset builds without a warning in: $types"
