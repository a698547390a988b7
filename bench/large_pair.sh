#!/usr/bin/env bash
# The disparity map of a large synthetic pair: wall time and peak resident
# memory of the whole command (/usr/bin/time -v), and its bad pixels.
#
#   bench/large_pair.sh [BUILD] [SIZE] [LABELS] [DISPARITY OPTIONS...]
#
# e.g. bench/large_pair.sh build 4000x3000 256 --range-solve narrowed
# Defaults: build, 2880x1920, 256. The pair takes about 10 GB at its peak
# (doc/stereo-memory.md); a machine with less memory refuses it in one line.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
size=${2:-2880x1920}
labels=${3:-256}
shift $(( $# < 3 ? $# : 3 ))
source "$repo/bench/common.sh"
bench_build quillmar-costs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/quillmar-costs" synthetic --size "$size" --labels "$labels" --images-only --out "$work/pair" >/dev/null
/usr/bin/time -v "$build/quillmar-costs" disparity "$work/pair/left.png" "$work/pair/right.png" \
  --labels "$labels" "$@" --out "$work/out" >"$work/out.txt" 2>"$work/time.txt" || { cat "$work/time.txt" >&2; exit 1; }
read -r seconds peak <<< "$(time_figures "$work/time.txt")"
bad=$("$build/quillmar-costs" score "$work/out/labels.txt" "$work/pair/truth.png" | sed -n 1p | awk '{ printf "%.3f %%", 100 * $6 }')
solving=$(grep -o '([0-9.]* s for costs and solving)' "$work/out.txt" | tr -d '()')
echo "| $size | $labels | $seconds s ($solving) | $(awk -v k="$peak" 'BEGIN { printf "%.2f GiB", k / 1048576 }') | $bad |"
