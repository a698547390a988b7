#!/usr/bin/env bash
# Whether two builds give the same bytes: every file and every console line
# of both tools, over random problems of the console tool, the synthetic
# scenes, and (when DATA is given) real stereo pairs, denoised images and
# each stereo solver:
#
#   bench/compare_builds.sh BASE_BUILD NEW_BUILD [DATA] [PROBLEMS]
#
# DATA holds tsukuba/, venus/, teddy/ (NAME-imL.png, NAME-imR.png) and
# kitti/*/left.png, right.png; PROBLEMS is the number of random console-tool
# problems (default 300). Prints one line per case that differs and a
# closing count; exits 1 when any differs.
set -euo pipefail
base=$(cd "${1:?usage: bench/compare_builds.sh BASE_BUILD NEW_BUILD [DATA] [PROBLEMS]}" && pwd)
new=$(cd "${2:?usage: bench/compare_builds.sh BASE_BUILD NEW_BUILD [DATA] [PROBLEMS]}" && pwd)
data=${3:-}
problems=${4:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
same=0
differ=0

# Runs "$@" with each build's tools (BUILD in the arguments stands for the
# build folder) in a folder of its own, then compares the folders and the
# console output (wall times aside).
compare() {
  local name=$1
  shift
  local build
  for build in base new; do
    local folder="$work/$build/$name" dir
    [ "$build" = base ] && dir=$base || dir=$new
    mkdir -p "$folder"
    local args=("${@//BUILD/$dir}")
    # Wall times are the one console line that may differ.
    (cd "$folder" && "${args[@]}" 2>/dev/null | grep -v '^Time: ' > "$work/$build/$name.out") ||
      echo "exit $?" >> "$work/$build/$name.out"
  done
  if diff -r -q "$work/base/$name" "$work/new/$name" > /dev/null &&
     cmp -s "$work/base/$name.out" "$work/new/$name.out"; then
    same=$((same + 1))
  else
    differ=$((differ + 1))
    echo "differs: $name"
  fi
  rm -rf "$work/base/$name" "$work/new/$name"
}

# Random console-tool problems: sizes from one pixel up, costs of a few
# levels (so that labels tie) or any value, and a boundary table for a third
# of them.
RANDOM=7
for ((i = 0; i < problems; i++)); do
  w=$((RANDOM % 48 + 1)) h=$((RANDOM % 40 + 1)) l=$((RANDOM % 40 + 1)) seed=$((RANDOM + 1))
  c=$((RANDOM % 5)).$((RANDOM % 10)) d=$((RANDOM % 40 + 1)) iterations=$((RANDOM % 8 + 1)) levels=$((RANDOM % 2))
  scene=$work/problem-$i
  mkdir -p "$scene"
  awk -v n=$((w * h)) -v l="$l" -v s="$seed" -v levels="$levels" 'BEGIN {
    srand(s)
    for (i = 0; i < n; i++) {
      for (k = 0; k < l; k++) printf "%s%s", (k ? " " : ""), (levels ? int(rand() * 5) * 8 : sprintf("%.4f", rand() * 50))
      printf "\n"
    } }' > "$scene/cost.txt"
  bound=
  if ((RANDOM % 3 == 0)); then
    bound=bound.txt
    awk -v n=$((w * h)) -v s="$seed" 'BEGIN { srand(s + 1); for (i = 0; i < n; i++) printf "%.3f\n", rand() }' \
      > "$scene/bound.txt"
  fi
  printf '[bp]\nimgW=%s\nimgH=%s\nimgLevel=%s\niterate=%s\nc_cost=%s\nd_cost=%s\ndatacostFile=cost.txt\nboundFile=%s\noutTxt=labels.txt\noutImg=labels.png\nthreads=%s\n' \
    "$w" "$h" "$l" "$iterations" "$c" "$d" "$bound" $((RANDOM % 4)) > "$scene/Quillmar.ini"
  compare "problem-$i" sh -c "cp '$scene'/* . && BUILD/quillmar"
  rm -rf "$scene"
done

# The synthetic scenes through every command of quillmar-costs.
for scene in boxes untextured slanted thin border; do
  images=$work/images-$scene
  "$base/quillmar-costs" synthetic --size 96x72 --labels 16 --scene "$scene" --images-only --out "$images" > /dev/null
  for solver in compact float; do
    for subpixel in costs beliefs none; do
      compare "scene-$scene-$solver-$subpixel" BUILD/quillmar-costs disparity "$images/left.png" "$images/right.png" \
        --labels 16 --solver "$solver" --subpixel "$subpixel" --focal 100 --baseline 1 --out .
    done
  done
  compare "scene-$scene-stereo" sh -c "BUILD/quillmar-costs stereo '$images/left.png' '$images/right.png' --labels 16 --out . && BUILD/quillmar"
  compare "scene-$scene-restore" sh -c "BUILD/quillmar-costs restore '$images/left.png' --labels 32 --out . && BUILD/quillmar"
  compare "scene-$scene-denoise" BUILD/quillmar-costs denoise "$images/left.png" --out .
done

if [ -n "$data" ]; then
  pairs=()
  for entry in tsukuba:16 venus:20 teddy:60; do
    IFS=: read -r name labels <<< "$entry"
    [ -f "$data/$name/$name-imL.png" ] && pairs+=("$name:$labels:$data/$name/$name-imL.png:$data/$name/$name-imR.png")
  done
  for folder in "$data"/kitti/*/; do
    [ -f "$folder/left.png" ] && pairs+=("kitti-$(basename "$folder"):128:$folder/left.png:$folder/right.png")
  done
  for entry in "${pairs[@]}"; do
    IFS=: read -r name labels left right <<< "$entry"
    for solver in compact float; do
      compare "$name-$solver" BUILD/quillmar-costs disparity "$left" "$right" --labels "$labels" --solver "$solver" \
        --out .
    done
    compare "$name-beliefs" BUILD/quillmar-costs disparity "$left" "$right" --labels "$labels" --subpixel beliefs \
      --out .
    compare "$name-denoise" BUILD/quillmar-costs denoise "$left" --out .
  done
fi

echo "$same same, $differ differ"
[ "$differ" = 0 ]
