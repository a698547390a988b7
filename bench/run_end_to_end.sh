#!/usr/bin/env bash
# Times whole quillmar runs on a generated 450 x 375 table with 60 labels and
# 10 sweeps: on all cores (threads=0) and on one thread (threads=1), and,
# when given, an older build of the tool on the same table, also both ways. Reports wall time
# and peak resident memory (Maximum resident set size of /usr/bin/time -v).
#
#   bench/run_end_to_end.sh [--build DIR] [--quillmar BINARY] [--compare BINARY]
#                           [--size WxHxL] [--sweeps N] [--repeat N]
#
#   --build DIR        build folder to configure and build in (default: build)
#   --quillmar BINARY  the tool to time (default: DIR/quillmar, built if needed)
#   --compare BINARY   also time this build, e.g. one configured with
#                      -DQUILLMAR_REFERENCE_BUILD=ON (see bench/README.md)
#   --size WxHxL       problem size (default: 450x375x60)
#   --sweeps N         iterate (default: 10)
#   --repeat N         runs of each configuration; the fastest is reported (default: 3)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/bench/common.sh"

build="$repo/build"
quillmar=""
compare=""
size="450x375x60"
sweeps=10
repeat=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --quillmar) quillmar="$2"; shift 2 ;;
    --compare) compare="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --sweeps) sweeps="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 1 ;;
  esac
done
IFS=x read -r W H L <<<"$size"
# The tool, the table generator and the settings writer.
bench_build quillmar make_table write_settings
[ -n "$quillmar" ] || quillmar="$build/quillmar"
quillmar="$(realpath "$quillmar")"
[ -z "$compare" ] || compare="$(realpath "$compare")"

work="$build/end-to-end"
mkdir -p "$work"
table="$work/cost-${W}x${H}x${L}.txt"
generate_table "$table" "$W" "$H" "$L"

# One run in its own folder; prints "seconds peak_kB".
run_once() {
  local binary="$1" threads="$2" dir="$3"
  mkdir -p "$dir"
  "$build/bench/write_settings" "$dir" "$W" "$H" "$L" "$sweeps" "../$(basename "$table")" "$threads"
  (cd "$dir" && /usr/bin/time -v "$binary" >stdout.txt 2>time.txt) || {
    echo "run of $binary failed; see $dir/time.txt" >&2
    exit 1
  }
  grep -q '^Done\.$' "$dir/stdout.txt" || { echo "run of $binary did not finish; see $dir/stdout.txt" >&2; exit 1; }
  time_figures "$dir/time.txt"
}

report() {
  local label="$1" result="$2"
  printf '%-34s %9.2f s %9.1f MiB\n' "$label" "${result%% *}" "$(awk -v kb="${result##* }" 'BEGIN { print kb / 1024 }')"
}

cores="$(nproc)"
echo "Problem ${W}x${H}, ${L} labels, ${sweeps} sweeps; table $(du -m "$table" | cut -f1) MiB; ${cores} cores; best of ${repeat}"
all="$(best_of "$quillmar" 0 "$work/all-threads")"
one="$(best_of "$quillmar" 1 "$work/one-thread")"
report "quillmar, threads=0 (${cores} threads)" "$all"
report "quillmar, threads=1" "$one"
awk -v a="${all%% *}" -v b="${one%% *}" 'BEGIN { printf "  all threads vs one thread: %.2fx\n", b / a }'
if [ -n "$compare" ]; then
  old="$(best_of "$compare" 0 "$work/compare")"
  old1="$(best_of "$compare" 1 "$work/compare-one-thread")"
  report "compared build, threads=0" "$old"
  report "compared build, threads=1" "$old1"
  echo "  ($compare)"
  awk -v a="${all%% *}" -v b="${old%% *}" 'BEGIN { printf "  all threads vs compared build: %.2fx\n", b / a }'
  awk -v a="${one%% *}" -v b="${old1%% *}" 'BEGIN { printf "  one thread vs compared build on one thread: %.2fx\n", b / a }'
fi
if ! cmp -s "$work/all-threads/labels.txt" "$work/one-thread/labels.txt"; then
  echo "labels differ between threads=0 and threads=1" >&2
  exit 1
fi
if [ -n "$compare" ] && ! { cmp -s "$work/all-threads/labels.txt" "$work/compare/labels.txt" &&
                            cmp -s "$work/all-threads/labels.txt" "$work/compare-one-thread/labels.txt"; }; then
  echo "labels differ from the compared build" >&2
  exit 1
fi
echo "Labels identical across all runs."
