#!/usr/bin/env bash
# The demo builds only the tools and the image module; installing right
# after it must install those and skip, with a note, what was not built.
# Configures and builds a fresh build folder of its own, as the demo does,
# then installs it into a temporary prefix and runs the installed tools.
# Removes only its own temporary folder.
#   demo_install_test.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-demo-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "demo install test: $*" >&2; exit 1; }

cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMAR_BUILD_TESTS=OFF >/dev/null
# What scripts/demo.sh builds.
cmake --build "$work/build" -j 8 --target quillmar quillmar-costs quillmar_image >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >"$work/install.txt" 2>&1 \
  || fail "the install failed: $(cat "$work/install.txt")"
for file in bin/quillmar bin/quillmar-costs lib/quillmar/libquillmar_image.so include/quillmar/quillmar.h \
            lib/cmake/Quillmar/QuillmarConfig.cmake; do
  [ -e "$work/prefix/$file" ] || fail "$file is not installed"
done
ls "$work/prefix"/lib*/libquillmar.so >/dev/null || fail "libquillmar.so is not installed"
if grep -q "Python3_EXECUTABLE\|QUILLMAR_BUILD_PYTHON:BOOL=ON" "$work/build/CMakeCache.txt"; then
  grep -q "Not installing the Python package .*: it was not built (cmake --build build builds everything)" \
    "$work/install.txt" || fail "no note on the Python package: $(cat "$work/install.txt")"
  [ -z "$(find "$work/prefix/lib/python3" -type f 2>/dev/null)" ] || fail "a part of the Python package was installed"
fi
"$work/prefix/bin/quillmar" --version | grep -q '^quillmar ' || fail "the installed quillmar does not run"
"$work/prefix/bin/quillmar-costs" synthetic --size 64x48 --labels 4 --out "$work/scene" >/dev/null \
  || fail "the installed quillmar-costs does not run"
echo "demo install test: passed"
