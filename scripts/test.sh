#!/usr/bin/env bash
# Installs what is missing, runs the demo (which builds the tools), builds the
# rest (tests and benchmarks) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
bash scripts/demo.sh
bash scripts/build.sh
# The quick tests first; those labelled slow (large problems, signals in
# mid-write) after them.
ctest --test-dir build --output-on-failure -j "$(nproc)" -LE slow
ctest --test-dir build --output-on-failure -j "$(nproc)" -L slow
