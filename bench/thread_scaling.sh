#!/usr/bin/env bash
# The speed-up from 1 to THREADS threads of the console tool and of the
# disparity map on a 1280x720 problem:
#
#   bench/thread_scaling.sh [BUILD] [THREADS] [REPEATS] [LABELS]
#
# quillmar: a whole run (wall time from /usr/bin/time) on make_table's
# 1280 x 720 table of LABELS labels (default 64) as .npy, 10 sweeps, written
# once into BUILD/end-to-end; disparity: bench/disparity_bench (kept
# workspace) on quillmar-costs' synthetic 1280x720 pair with 128
# disparities; compact solver: bench/compact_bench 1280 720 128 alone. The
# runs of 1 and THREADS threads alternate, REPEATS (default 3) of each; the
# fastest of each is given.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
threads=${2:-8}
repeats=${3:-3}
labels=${4:-64}
source "$repo/bench/common.sh"
bench_build quillmar quillmar-costs make_table write_settings disparity_bench compact_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/end-to-end"
table="$build/end-to-end/cost-1280x720x$labels.npy"
generate_table "$table" 1280 720 "$labels" npy
"$build/quillmar-costs" synthetic --size 1280x720 --labels 128 --images-only --out "$work/hd" >/dev/null

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
# A whole quillmar run on T threads; prints its wall seconds.
tool_run() {
  local dir="$work/tool-$1"
  mkdir -p "$dir"
  "$build/bench/write_settings" "$dir" 1280 720 "$labels" 10 "$table" "$1"
  (cd "$dir" && /usr/bin/time -v "$build/quillmar" >stdout.txt 2>time.txt)
  time_figures "$dir/time.txt" | cut -d' ' -f1
}
disparity_run() { "$build/bench/disparity_bench" "$work/hd/left.png" "$work/hd/right.png" 128 "$1" 3 compact; }
solver_run() { "$build/bench/compact_bench" 1280 720 128 "$1" 3; }

echo "| problem | 1 thread (s) | $threads threads (s) | speed-up |"
echo "|---|---|---|---|"
for kind in tool disparity solver; do
  one="" many=""
  for ((r = 0; r < repeats; r++)); do
    one=$(min "$one" "$("${kind}_run" 1)")
    many=$(min "$many" "$("${kind}_run" "$threads")")
  done
  case $kind in
    tool) name="quillmar, 1280x720x$labels table, 10 sweeps" ;;
    disparity) name="disparity, synthetic 1280x720, 128 labels" ;;
    solver) name="compact solver alone, 1280x720x128" ;;
  esac
  awk -v n="$name" -v a="$one" -v b="$many" 'BEGIN { printf "| %s | %.3f | %.3f | %.2f x |\n", n, a, b, a / b }'
done
