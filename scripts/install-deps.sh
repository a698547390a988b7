#!/usr/bin/env bash
# Installs the Debian packages that building and testing Quillmar needs.
# As root it runs apt-get; otherwise it prints the command to run.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libbenchmark-dev
  libopencv-core-dev libopencv-imgcodecs-dev libpng-dev
  libcli11-dev
  pybind11-dev python3-dev python3-numpy python3-pytest python3-opencv python3-distributed
  python3-setuptools python3-wheel python3-pip python3-venv
  man-db groff-base
)
if [ "${1:-}" = "--test" ]; then
  # time for the whole-run benchmarks, skimage for the denoising benchmark's
  # images and its total-variation yardstick.
  packages+=(clang libclang-rt-14-dev time python3-skimage)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages; install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
