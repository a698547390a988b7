#!/usr/bin/env bash
# Times whole quillmar runs on the same generated problem read from a text
# table and from a .npy table (the same floats), by default on all cores. Reports wall
# time and peak resident memory (/usr/bin/time -v), and the time to the end
# of reading ("Reading data cost" to "Initializing message...", as the run
# prints them) from a timestamped copy of its output; checks that the labels
# are the same. The tables are generated once, in DIR/npy-against-text/.
#
#   bench/npy_against_text.sh [--build DIR] [--size WxHxL] [--sweeps N] [--threads N] [--repeat N]
#
#   --build DIR    build folder (default: build); quillmar and the bench helpers are built there
#   --size WxHxL   problem size (default: 1920x1080x64)
#   --sweeps N     iterate (default: 5)
#   --threads N    the threads setting (default: 0, one per core)
#   --repeat N     runs of each table; the fastest is reported (default: 3)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/bench/common.sh"
build="$repo/build"
size="1920x1080x64"
sweeps=5
threads=0
repeat=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --sweeps) sweeps="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 1 ;;
  esac
done
IFS=x read -r W H L <<<"$size"
bench_build quillmar make_table write_settings

work="$build/npy-against-text"
mkdir -p "$work"
for format in text npy; do
  ext=$([ "$format" = text ] && echo txt || echo npy)
  generate_table "$work/cost-${W}x${H}x${L}.$ext" "$W" "$H" "$L" "$format"
done

# Each line of standard input with the seconds since the start before it.
stamp_lines() {
  local start=$EPOCHREALTIME line
  while IFS= read -r line; do
    awk -v now="$EPOCHREALTIME" -v start="$start" -v line="$line" 'BEGIN { printf "%.3f %s\n", now - start, line }'
  done
}

# One run; prints "seconds peak_kB read_seconds".
run_once() {
  local table="$1" dir="$2"
  mkdir -p "$dir"
  "$build/bench/write_settings" "$dir" "$W" "$H" "$L" "$sweeps" "../$(basename "$table")" "$threads"
  # Each output line with the seconds since the start, to time the reading.
  (cd "$dir" && /usr/bin/time -v "$build/quillmar" 2>time.txt | stamp_lines >stdout.txt)
  grep -q ' Done\.$' "$dir/stdout.txt" || { echo "run did not finish; see $dir" >&2; exit 1; }
  local read
  read=$(awk '/Reading data cost/ { r = $1 } /Initializing message/ { printf "%.3f", $1 - r }' "$dir/stdout.txt")
  echo "$(time_figures "$dir/time.txt") $read"
}

report() {
  local label="$1" result="$2" table="$3"
  read -r seconds kb reading <<<"$result"
  printf '%-22s %6d MiB table  %8.2f s run  %6.2f s reading  %8.1f MiB peak\n' "$label" \
    "$(du -m "$table" | cut -f1)" "$seconds" "$reading" "$(awk -v kb="$kb" 'BEGIN { print kb / 1024 }')"
}

echo "Problem ${W}x${H}, ${L} labels, ${sweeps} sweeps, threads=$threads ($(nproc) cores); best of ${repeat}"
text="$(best_of "$work/cost-${W}x${H}x${L}.txt" "$work/text")"
npy="$(best_of "$work/cost-${W}x${H}x${L}.npy" "$work/npy")"
report "from text (cost.txt)" "$text" "$work/cost-${W}x${H}x${L}.txt"
report "from .npy (cost.npy)" "$npy" "$work/cost-${W}x${H}x${L}.npy"
awk -v a="${text%% *}" -v b="${npy%% *}" 'BEGIN { printf "  whole run: .npy is %.2fx as fast as text\n", a / b }'
cmp -s "$work/text/labels.txt" "$work/npy/labels.txt" || { echo "labels differ between text and .npy" >&2; exit 1; }
echo "Labels identical."
