#!/usr/bin/env bash
# Installs the Debian packages that building and testing kestrova_qnf needs, and the ONNX
# Runtime package of the end-to-end check (npm onnxruntime-node, into build/onnx-reference,
# with Node and npm from Debian when the machine has none).
# Quiet and idempotent: does nothing when everything is already present.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential
  cmake
  ninja-build
  pkg-config
  libflatbuffers-dev
  flatbuffers-compiler
  nlohmann-json3-dev
  libarchive-dev
  libcairo2-dev
  libfontconfig-dev
  libfmt-dev
  libcli11-dev
  libprotobuf-dev
  protobuf-compiler
  libonnx-dev
  libonnx-testdata
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
)

# `install-deps.sh fuzz` adds what `make fuzz` needs: clang and its libFuzzer runtime.
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi
# Node and npm run ONNX Runtime for the end-to-end check (CTest e2e_check, `make e2echeck`)
# and for scripts/make-onnx-fixtures.sh. A node or npm already on the PATH (from another
# source than Debian) is kept. `install-deps.sh onnx-reference` is kept as a synonym.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ONNX Runtime for Node, the end-to-end check's reference: the package's own files only
# (--ignore-scripts: its install script would fetch more), into the build folder.
ort_version=1.30.0
ort_prefix="$root/build/onnx-reference"
ort_manifest="$ort_prefix/node_modules/onnxruntime-node/package.json"
installed_version=""
if [ -f "$ort_manifest" ]; then
  installed_version="$(node -p "require(process.argv[1]).version" "$ort_manifest")"
fi
if [ "$installed_version" != "$ort_version" ]; then
  echo "install-deps: installing onnxruntime-node@$ort_version into build/onnx-reference"
  mkdir -p "$ort_prefix"
  npm install --ignore-scripts --no-audit --no-fund --silent --prefix "$ort_prefix" \
    "onnxruntime-node@$ort_version" >/dev/null
fi
