#!/usr/bin/env bash
# The main job on the bundled samples: the sample EPS raster to PNG, the sample
# PNG to EPS, both EPS files identified, and the round trips checked, in
# build/demo/. Uses the native build (make native) in build/native, or the
# epsfilter that $EPSFILTER names.
set -euo pipefail
cd "$(dirname "$0")/.."

epsfilter=${EPSFILTER:-build/native/bin/epsfilter}
if [ ! -x "$epsfilter" ]; then
  echo "demo: $epsfilter is missing; run 'make native' (or 'make demo') first" >&2
  exit 1
fi
out=build/demo
mkdir -p "$out"

echo "== EPS raster to PNG: samples/clouds.eps -> $out/clouds.png"
"$epsfilter" convert samples/clouds.eps "$out/clouds.png"
echo "== PNG to EPS: samples/clouds.png -> $out/clouds.eps"
"$epsfilter" --writer filter convert samples/clouds.png "$out/clouds.eps"  # the grey writer the sample came from

echo "== What the filter sees"
"$epsfilter" info samples/clouds.eps "$out/clouds.eps"

echo "== Round trips"
"$epsfilter" convert "$out/clouds.png" "$out/clouds-again.pgm"
"$epsfilter" convert samples/clouds.png "$out/clouds-source.pgm"
if cmp -s "$out/clouds-again.pgm" "$out/clouds-source.pgm"; then
  echo "EPS -> PNG gives the sample PNG's pixels exactly"
else
  echo "demo: EPS -> PNG changed pixels" >&2
  exit 1
fi
if cmp -s samples/clouds.eps "$out/clouds.eps"; then
  echo "PNG -> EPS gives the sample EPS byte for byte"
else
  echo "demo: PNG -> EPS differs from samples/clouds.eps" >&2
  exit 1
fi
echo "== Done: see $out/"
