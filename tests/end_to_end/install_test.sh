#!/usr/bin/env bash
# Installs the build into a fresh temporary prefix, builds the consumer
# projects in tests/consumer against it with find_package and installs them
# there too, runs them, and runs the installed quillmar, quillmar-costs and
# Python module on the same problem; then copies the installed tree elsewhere,
# removes the original and checks that each of them still works in the copy
# with the build folder hidden. Removes only its own temporary folder.
#   install_test.sh BUILD_DIR SOURCE_DIR [PYTHON]
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
python=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/quillmar bin/quillmar-costs include/quillmar/quillmar.h include/quillmar/stereo.h \
             include/quillmar/version.h \
            lib/quillmar/libquillmar_image.so \
            lib/cmake/Quillmar/QuillmarConfig.cmake lib/cmake/Quillmar/QuillmarConfigVersion.cmake \
            lib/cmake/Quillmar/QuillmarTargets.cmake share/man/man1/quillmar.1 share/man/man1/quillmar-costs.1 \
            share/doc/quillmar/README.md share/doc/quillmar/LICENSE share/doc/quillmar/CHANGELOG.md; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
library=$(ls "$prefix"/lib*/libquillmar.so) || fail "libquillmar.so is not installed"
# Nothing installed may find its libraries through the build folder, and
# every executable and module finds them relative to itself.
for file in "$prefix"/bin/* "$library" "$prefix"/lib/quillmar/*.so "$prefix"/lib/python3/dist-packages/quillmar/*.so; do
  [ -e "$file" ] || continue
  if readelf -d "$file" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then fail "$file has an RPATH into $build"; fi
  [ "$file" = "$library" ] && continue
  readelf -d "$file" | grep -E 'R(UN)?PATH' | grep -qF '[$ORIGIN' || fail "$file has no run path relative to \$ORIGIN"
done

# The consumer: find_package(Quillmar) and Quillmar::quillmar.
cmake -S "$source/tests/consumer" -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
cmake --install "$work/consumer" --prefix "$prefix" >/dev/null
mkdir "$work/problem"
"$prefix/bin/denoise_square" "$work/problem" >"$work/consumer.txt"
grep -q '#' "$work/consumer.txt" || fail "the consumer printed no label 1"
check_consumer() {  # check_consumer PREFIX
  "$1/bin/denoise_square" "$work/problem" | cmp -s - "$work/consumer.txt" || fail "the consumer in $1 failed"
  "$1/bin/stereo_square" "$work/pair" | cmp -s - "$work/stereo.txt" || fail "the stereo consumer in $1 failed"
}

# The installed manual pages are found by man through the prefix.
MANWIDTH=80 man -M "$prefix/share/man" quillmar 2>/dev/null | grep -q -- '--strict' || fail "man -M $prefix/share/man quillmar"

# The same consumer built by hand with pkg-config, and the version macros
# against pkg-config's and the tool's version.
version=$("$prefix/bin/quillmar" --version | sed -n 's/^quillmar //p')
check_pkg_config() {  # check_pkg_config PREFIX
  local pc=$1/lib/pkgconfig
  [ -e "$pc/quillmar.pc" ] || pc=$(dirname "$(ls "$1"/lib*/pkgconfig/quillmar.pc)")
  export PKG_CONFIG_PATH="$pc"
  [ "$(pkg-config --modversion quillmar)" = "$version" ] || fail "pkg-config says $(pkg-config --modversion quillmar), not $version"
  # shellcheck disable=SC2046 # the flags are words
  "${CXX:-g++}" -std=c++20 -o "$work/pc_consumer" "$source/tests/consumer/denoise_square.cpp" \
    $(pkg-config --cflags --libs quillmar) -Wl,-rpath,"$(pkg-config --variable=libdir quillmar)" \
    || fail "the consumer does not build with pkg-config in $1"
  "$work/pc_consumer" | diff - "$work/consumer.txt" >&2 || fail "the pkg-config consumer differs"
  printf '%s\n' '#include <quillmar/quillmar.h>' '#include <cstdio>' \
    'static_assert(QUILLMAR_VERSION_NUMBER == QUILLMAR_VERSION_MAJOR * 10000 + QUILLMAR_VERSION_MINOR * 100 + QUILLMAR_VERSION_PATCH);' \
    'int main() { std::printf("%s %d.%d.%d\n", QUILLMAR_VERSION_STRING, QUILLMAR_VERSION_MAJOR,' \
    '  QUILLMAR_VERSION_MINOR, QUILLMAR_VERSION_PATCH); }' >"$work/version.cpp"
  # shellcheck disable=SC2046
  "${CXX:-g++}" -std=c++20 -o "$work/version" "$work/version.cpp" $(pkg-config --cflags quillmar) \
    || fail "quillmar/version.h does not compile"
  [ "$("$work/version")" = "$version $version" ] || fail "version.h says $("$work/version"), not $version"
  unset PKG_CONFIG_PATH
}
check_pkg_config "$prefix"

# The installed tool on the same problem gives the same labels.
as_pictures() { sed -e 's/\r$//' -e 's/  $//' -e 's/0  /./g; s/1  /#/g' -e 's/0$/./; s/1$/#/' "$1"; }
check_tool() {  # check_tool QUILLMAR
  rm -f "$work/problem/labels.txt" "$work/problem/labels.png"
  (cd "$work/problem" && "$1" >"$work/tool.out" 2>"$work/tool.err") || fail "$1 failed"
  tail -n 1 "$work/tool.out" | grep -qx 'Done.' || fail "$1 did not finish: $(cat "$work/tool.out")"
  [ -s "$work/tool.err" ] && fail "$1 said: $(cat "$work/tool.err")"
  [ -s "$work/problem/labels.png" ] || fail "$1 wrote no label image"
  diff <(as_pictures "$work/problem/labels.txt") "$work/consumer.txt" >&2 || fail "$1 and the consumer differ"
}
check_tool "$prefix/bin/quillmar"

check_costs() {  # check_costs PREFIX: the companion makes, solves and scores a scene
  rm -rf "$work/scene"
  "$1/bin/quillmar-costs" synthetic --size 64x48 --labels 4 --out "$work/scene" >/dev/null || fail "$1/bin/quillmar-costs failed"
  "$1/bin/quillmar-costs" disparity "$work/scene/left.png" "$work/scene/right.png" --labels 4 --out "$work/scene/run" \
    >/dev/null || fail "$1/bin/quillmar-costs disparity failed"
  "$1/bin/quillmar-costs" score "$work/scene/run/labels.txt" "$work/scene/truth.png" --scale 85 | grep -q '^bad pixels' \
    || fail "$1/bin/quillmar-costs score failed"
  "$1/bin/quillmar-costs" --version | grep -qx "quillmar-costs [0-9.]*" || fail "$1/bin/quillmar-costs --version failed"
}
check_costs "$prefix"

# The stereo consumer: quillmar::computeDisparity gives the installed
# quillmar-costs disparity's map for the same pair.
mkdir "$work/pair"
"$prefix/bin/stereo_square" "$work/pair" >"$work/stereo.txt"
grep -q '5' "$work/stereo.txt" || fail "the stereo consumer found no square"
"$prefix/bin/quillmar-costs" disparity "$work/pair/left.pgm" "$work/pair/right.pgm" --labels 8 \
  --out "$work/pair/out" >/dev/null || fail "quillmar-costs disparity failed"
diff <(tr -d '\r' <"$work/pair/out/labels.txt" | awk '{$1 = $1; print}') "$work/stereo.txt" >&2 \
  || fail "quillmar-costs disparity and the stereo consumer differ"

check_python() {  # check_python PREFIX
  [ -n "$python" ] || return 0
  for file in __init__.py __init__.pyi py.typed; do
    [ -e "$1/lib/python3/dist-packages/quillmar/$file" ] || fail "the Python package has no $file in $1"
  done
  PYTHONPATH="$1/lib/python3/dist-packages" "$python" - "$work/problem" "$work/consumer.txt" "$1" <<'PY' || fail "the Python module failed in $1"
import sys, numpy as np, quillmar
assert quillmar.__file__.startswith(sys.argv[3]), quillmar.__file__
costs = np.loadtxt(sys.argv[1] + "/cost.txt", dtype=np.float32).reshape(12, 24, 2)
labels = quillmar.solve(costs, iterations=5, c_cost=3.0, d_cost=3.0)
pictures = "\n".join("".join("#" if v else "." for v in row) for row in labels) + "\n"
assert pictures == open(sys.argv[2]).read(), pictures
PY
}
check_python "$prefix"

# A copied tree, with the original gone, still finds its image module and
# its library, and needs nothing from the build folder (hidden behind an
# empty folder where the system lets us make a private mount).
cp -a "$prefix" "$work/moved"
rm -rf "$prefix"
check_all() {  # check_all PREFIX
  check_tool "$1/bin/quillmar" && check_costs "$1" && check_consumer "$1" && check_python "$1" &&
    check_pkg_config "$1"
}
check_all "$work/moved"
if unshare -m --propagation private true 2>/dev/null; then
  export -f fail check_tool check_costs check_consumer check_python check_pkg_config check_all as_pictures
  export work python source version
  unshare -m --propagation private bash -c "mount -t tmpfs none '$build' && check_all '$work/moved'" \
    || fail "the moved tree does not work with the build folder hidden"
  echo "install test: the moved tree works with the build folder hidden"
else
  echo "install test: no private mount here; the moved tree was checked with the build folder in place"
fi
echo "install test: passed"
