#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/ and runs the whole test suite there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMAR_SANITIZE=ON -DQUILLMAR_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan
# The memory tests ask for more than the machine has: the allocator must say
# no instead of ending the process.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The quick tests first; those labelled slow (large problems, signals in
# mid-write) after them.
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" -LE slow
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" -L slow
