#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/, then fuzzes each
# target for FUZZ_SECONDS (default 60); the table fuzzers take the table's
# tokens from fuzz/cost_table.dict. Any crash, sanitizer report or leak
# fails the run; the input is left in build-fuzz/findings/. Once fixed, it
# becomes a case of the reader's tests, so that every build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
seconds="${FUZZ_SECONDS:-60}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DQUILLMAR_FUZZ=ON \
  -DQUILLMAR_BUILD_TESTS=OFF -DQUILLMAR_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target settings_fuzz cost_table_fuzz table_row_fuzz npy_table_fuzz
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in settings_fuzz cost_table_fuzz table_row_fuzz npy_table_fuzz; do
  name="${target%_fuzz}"
  # The table fuzzers share the dictionary of the table's tokens.
  dictionary=()
  case "$name" in cost_table | table_row) dictionary=(-dict=fuzz/cost_table.dict) ;; esac
  work="build-fuzz/corpus/$name" findings="build-fuzz/findings/$name"
  mkdir -p "$work" "$findings"
  cp -n "fuzz/corpus/$name"/* "$work"/ 2>/dev/null || true
  echo "Fuzzing $target for ${seconds}s"
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 "${dictionary[@]}" \
    "$work" "fuzz/corpus/$name" 2>"build-fuzz/$target.log" || {
      tail -n 60 "build-fuzz/$target.log"; echo "$target found a fault" >&2; exit 1; }
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "build-fuzz/$target.log" || true
  grep -E '^#[0-9]+.*cov:' "build-fuzz/$target.log" | tail -n 1 || true
done
