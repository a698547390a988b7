#!/usr/bin/env bash
# Installs what is missing, builds, makes a synthetic stereo problem, solves
# it with quillmar and scores the labels against the ground truth. Builds only
# the tools it runs; scripts/test.sh builds the tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh quillmar quillmar-costs quillmar_image
demo=build/demo
rm -rf "$demo"
# 16 disparities: the ground truth stores disparity x 17 (255 div 15).
build/quillmar-costs synthetic --size 160x120 --labels 16 --seed 1 --out "$demo"
(cd "$demo" && ../quillmar)
build/quillmar-costs score "$demo/labels.txt" "$demo/truth.png" --scale 17
echo "Label image: $demo/labels.png (label k drawn as 255 - 17k: near is dark)"
echo "Ground truth: $demo/truth.png (disparity x 17: near is bright; black = unknown)"
