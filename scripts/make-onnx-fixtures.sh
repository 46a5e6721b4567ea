#!/usr/bin/env bash
# Regenerates the checked-in ONNX fixtures under testdata/onnx_fixtures/:
#   1. builds make-onnx-fixtures (Release, build/release, tests off, as `make` does),
#   2. installs onnxruntime-node into build/onnx-reference when it is not there yet,
#   3. writes every fixture's model.onnx and inputs from the tables,
#   4. runs scripts/onnx_reference.js on every fixture folder for the reference outputs.
# Needs Node and npm (`bash scripts/install-deps.sh`). Idempotent: a second
# run writes the same bytes. Run from anywhere; paths are taken from the repository root.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

ort_version=1.30.0
build_dir=build/release
ort_prefix=build/onnx-reference
fixtures=testdata/onnx_fixtures
jobs="$(nproc 2>/dev/null || echo 2)"

for tool in node npm cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "make-onnx-fixtures: $tool is missing (bash scripts/install-deps.sh onnx-reference)" >&2
    exit 1
  fi
done

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKQ_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target make-onnx-fixtures

ort_package="$ort_prefix/node_modules/onnxruntime-node"
installed_version=""
if [ -f "$ort_package/package.json" ]; then
  installed_version="$(node -p "require('./$ort_package/package.json').version")"
fi
if [ "$installed_version" != "$ort_version" ]; then
  echo "make-onnx-fixtures: installing onnxruntime-node@$ort_version into $ort_prefix"
  mkdir -p "$ort_prefix"
  npm install --ignore-scripts --no-audit --no-fund --prefix "$ort_prefix" \
    "onnxruntime-node@$ort_version"
fi

"$build_dir/tools/make-onnx-fixtures" "$fixtures"
node scripts/onnx_reference.js --ort "$ort_prefix" --all "$fixtures"
