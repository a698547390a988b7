#!/usr/bin/env bash
# Installs what is missing, builds, and runs quillmar on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
run=build/example-run
rm -rf "$run" && mkdir -p "$run" && cp example/Quillmar.ini example/cost.txt "$run"/
(cd "$run" && ../quillmar)
echo "Labels: $run/labels.txt and $run/labels.png"
