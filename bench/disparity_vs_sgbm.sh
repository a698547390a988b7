#!/usr/bin/env bash
# Costs and solving of the disparity map (bench/disparity_bench, images
# decoded beforehand, no file writing) beside OpenCV's StereoSGBM
# (bench/sgbm_time.py) at the same thread count, in one run:
#
#   bench/disparity_vs_sgbm.sh DATA [BUILD] [THREADS] [ROUNDS]
#
# DATA holds tsukuba/, venus/ and teddy/ (NAME-imL.png, NAME-imR.png); a
# synthetic 1280x720 pair with 128 disparities and a 1242x375 one (a KITTI
# frame's size) with 192 are drawn by quillmar-costs.
# Each round times every path once (the fastest of 3 runs each) in turn, so
# that the load of a shared machine falls on all of them alike; the table
# gives the fastest round of each. Paths: compact (the default solver, every
# call in one kept workspace, as SGBM's object keeps its buffers between
# compute calls), fresh (the same with a new workspace per call, as the
# command line's one call), float (--solver float), SGBM.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
data=${1:?usage: bench/disparity_vs_sgbm.sh DATA [BUILD] [THREADS] [ROUNDS]}
build=${2:-build}
threads=${3:-8}
rounds=${4:-3}
source "$repo/bench/common.sh"
bench_build quillmar-costs disparity_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/quillmar-costs" synthetic --size 1280x720 --labels 128 --images-only --out "$work/hd" >/dev/null
"$build/quillmar-costs" synthetic --size 1242x375 --labels 192 --images-only --out "$work/wide" >/dev/null

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
echo "| pair | labels | compact (s) | fresh (s) | float (s) | SGBM (s) | compact / SGBM | fresh / SGBM | float / SGBM |"
echo "|---|---|---|---|---|---|---|---|---|"
for entry in tsukuba:16 venus:20 teddy:60 hd:128 wide:192; do
  IFS=: read -r name labels <<< "$entry"
  if [ "$name" = hd ]; then
    left="$work/hd/left.png" right="$work/hd/right.png" name="synthetic 1280x720"
  elif [ "$name" = wide ]; then
    left="$work/wide/left.png" right="$work/wide/right.png" name="synthetic 1242x375"
  else
    left="$data/$name/$name-imL.png" right="$data/$name/$name-imR.png"
  fi
  compact="" fresh="" float="" sgbm=""
  for ((r = 0; r < rounds; r++)); do
    compact=$(min "$compact" "$("$build/bench/disparity_bench" "$left" "$right" "$labels" "$threads" 3 compact)")
    fresh=$(min "$fresh" "$("$build/bench/disparity_bench" "$left" "$right" "$labels" "$threads" 3 fresh)")
    float=$(min "$float" "$("$build/bench/disparity_bench" "$left" "$right" "$labels" "$threads" 3 float)")
    sgbm=$(min "$sgbm" "$(/usr/bin/python3 "$repo/bench/sgbm_time.py" "$left" "$right" "$labels" "$threads" 3)")
  done
  awk -v n="$name" -v l="$labels" -v c="$compact" -v e="$fresh" -v f="$float" -v s="$sgbm" \
    'BEGIN { printf "| %s | %d | %.4f | %.4f | %.3f | %.4f | %.1f x | %.1f x | %.0f x |\n", n, l, c, e, f, s, c / s, e / s, f / s }'
done
