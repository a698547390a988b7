#!/usr/bin/env bash
# The narrowed solve of a large synthetic pair (bench/disparity_bench,
# fresh: a new workspace per call as the command line's one call; images
# decoded beforehand, no file writing) beside OpenCV's StereoSGBM
# (bench/sgbm_time.py: MODE_SGBM_3WAY, block 3, grey) at the same thread
# count, then the whole command's peak memory and bad pixels
# (bench/large_pair.sh):
#
#   bench/narrowed_vs_sgbm.sh [BUILD] [SIZE] [LABELS] [THREADS] [ROUNDS]
#
# Defaults: build, 4000x3000, 256, 15, 3. The pair's full-range solve would
# take more than 2 GiB, so the default (auto) solves it narrowed. Each round
# times both once (the fastest of 2 runs each) in turn, so that the load of a
# shared machine falls on both alike; the table gives the fastest round of each.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
size=${2:-4000x3000}
labels=${3:-256}
threads=${4:-15}
rounds=${5:-3}
source "$repo/bench/common.sh"
bench_build quillmar-costs disparity_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/quillmar-costs" synthetic --size "$size" --labels "$labels" --images-only --out "$work/pair" >/dev/null

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
ours="" sgbm=""
for ((r = 0; r < rounds; r++)); do
  ours=$(min "$ours" "$("$build/bench/disparity_bench" "$work/pair/left.png" "$work/pair/right.png" "$labels" "$threads" 2 fresh)")
  sgbm=$(min "$sgbm" "$(/usr/bin/python3 "$repo/bench/sgbm_time.py" "$work/pair/left.png" "$work/pair/right.png" "$labels" "$threads" 2)")
done
whole=$(bash "$repo/bench/large_pair.sh" "$build" "$size" "$labels" --threads "$threads")
peak=$(echo "$whole" | awk -F'|' '{ gsub(/ /, "", $5); print $5 }')
bad=$(echo "$whole" | awk -F'|' '{ gsub(/^ +| +$/, "", $6); print $6 }')
echo "| pair | labels | threads | narrowed (s) | SGBM (s) | narrowed / SGBM | peak (command) | bad > 1 |"
echo "|---|---|---|---|---|---|---|---|"
awk -v n="$size" -v l="$labels" -v t="$threads" -v o="$ours" -v s="$sgbm" -v p="$peak" -v b="$bad" \
  'BEGIN { printf "| %s | %d | %d | %.3f | %.3f | %.2f x | %s | %s |\n", n, l, t, o, s, o / s, p, b }'
