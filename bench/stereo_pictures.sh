#!/usr/bin/env bash
# The README's pictures: for Tsukuba, Venus and Teddy, the left image, the
# disparity command's colour map and its error map (bad pixels red), each
# halved, side by side with 4-pixel gaps, in doc/stereo-NAME.png.
#
#   bench/stereo_pictures.sh DATA [BUILD]
#
# DATA holds tsukuba/, venus/ and teddy/ (Middlebury's MRF benchmark files,
# as bench/stereo_pairs.sh takes them). Needs python3-opencv.
set -euo pipefail
data=${1:?usage: bench/stereo_pictures.sh DATA [BUILD]}
build=$(cd "${2:-build}" && pwd)
doc=$(cd "$(dirname "$0")/../doc" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for entry in tsukuba:16:16 venus:20:8 teddy:60:4; do
  IFS=: read -r name labels scale <<< "$entry"
  left="$data/$name/$name-imL.png"
  "$build/quillmar-costs" disparity "$left" "$data/$name/$name-imR.png" --labels "$labels" --out "$work/$name" >/dev/null
  "$build/quillmar-costs" score "$work/$name/labels.txt" "$data/$name/$name-truedispL.png" --scale "$scale" \
    --error-map "$work/$name/errors.png" --left "$left" >/dev/null
  /usr/bin/python3 - "$left" "$work/$name/disparity-color.png" "$work/$name/errors.png" "$doc/stereo-$name.png" <<'PY'
import sys, cv2, numpy as np
halves = [cv2.resize(cv2.imread(p, cv2.IMREAD_COLOR), None, fx=0.5, fy=0.5, interpolation=cv2.INTER_AREA) for p in sys.argv[1:4]]
gap = np.full((halves[0].shape[0], 4, 3), 255, np.uint8)
cv2.imwrite(sys.argv[4], np.hstack([halves[0], gap, halves[1], gap, halves[2]]))
PY
done
echo "wrote $doc/stereo-tsukuba.png, stereo-venus.png, stereo-teddy.png"
