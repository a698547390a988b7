#!/usr/bin/env bash
# Bad-pixel figures and times of every stereo path on Middlebury's Tsukuba,
# Venus and Teddy:
#
#   bench/stereo_pairs.sh DATA [BUILD]
#
# DATA holds tsukuba/, venus/ and teddy/, each with NAME-imL.png,
# NAME-imR.png and NAME-truedispL.png (Middlebury's MRF benchmark files);
# BUILD is the build folder (default build). Paths:
#   old        stereo --cost ad --no-bounds, then quillmar (the former defaults)
#   stereo     stereo with its defaults, then quillmar
#   disparity  the disparity command
# Prints one Markdown row per pair and path: bad pixels at |error| > 1, the
# four thresholds, and the wall time of the path (tables, run and all).
set -euo pipefail
data=${1:?usage: bench/stereo_pairs.sh DATA [BUILD]}
build=$(cd "${2:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
row() {  # pair path folder scale seconds
  local figures
  figures=$("$build/quillmar-costs" score "$3/labels.txt" "$data/$1/$1-truedispL.png" --scale "$4")
  local bad thresholds
  bad=$(sed -n 1p <<< "$figures" | awk '{ printf "%.2f %%", 100 * $6 }')
  thresholds=$(sed -n 3p <<< "$figures" | awk '{ printf "%.2f / %.2f / %.2f / %.2f", 100 * $10, 100 * $11, 100 * $12, 100 * $13 }')
  echo "| $1 | $2 | $bad | $thresholds | $5 s |"
}

echo "| pair | path | bad pixels (> 1) | > 0.5 / 1 / 2 / 4 (%) | time |"
echo "|---|---|---|---|---|"
for entry in tsukuba:16:16 venus:20:8 teddy:60:4; do
  IFS=: read -r name labels scale <<< "$entry"
  left="$data/$name/$name-imL.png" right="$data/$name/$name-imR.png"
  for path in old stereo; do
    folder="$work/$name-$path"
    options=()
    [ "$path" = old ] && options=(--cost ad --no-bounds)
    start=$(now)
    "$build/quillmar-costs" stereo "$left" "$right" --labels "$labels" "${options[@]}" --out "$folder" > /dev/null
    (cd "$folder" && "$build/quillmar" > /dev/null)
    row "$name" "$path" "$folder" "$scale" "$(elapsed "$start" "$(now)")"
  done
  folder="$work/$name-disparity"
  start=$(now)
  "$build/quillmar-costs" disparity "$left" "$right" --labels "$labels" --out "$folder" > /dev/null
  row "$name" disparity "$folder" "$scale" "$(elapsed "$start" "$(now)")"
done
