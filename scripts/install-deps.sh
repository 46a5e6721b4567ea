#!/usr/bin/env bash
# Installs the Debian packages that building and testing kestrova_qnf needs.
# Quiet and idempotent: does nothing when every package is already present.
set -euo pipefail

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
# `install-deps.sh onnx-reference` adds Node and npm for scripts/make-onnx-fixtures.sh,
# which regenerates the ONNX fixtures' reference outputs with ONNX Runtime (CI needs neither).
# A node or npm already on the PATH (from another source than Debian) is kept.
if [ "${1:-}" = "onnx-reference" ]; then
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
