#!/usr/bin/env bash
# Installs what is missing, runs the demo (which builds the tools), builds the
# rest (tests and benchmarks) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
bash scripts/demo.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
