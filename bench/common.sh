# Shared by the bench scripts that time whole quillmar runs; sourced, not run.
# Expects $repo (the source tree) and $build (the build folder) to be set.

# Makes $build absolute, checks for /usr/bin/time, configures $build (Release)
# when it has no build files yet and builds the given targets (a no-op when
# they are up to date).
bench_build() {
  case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
  if [ ! -x /usr/bin/time ]; then
    echo "/usr/bin/time is missing: run scripts/install-deps.sh --test (Debian package time)" >&2
    exit 1
  fi
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build" --target "$@" >/dev/null
}

# Generates the table TABLE of W x H x L costs in FORMAT (make_table's default
# when not given) unless it is already there.
generate_table() {
  local table="$1"
  shift
  if [ ! -s "$table" ]; then
    echo "Generating $table ..." >&2
    "$build/bench/make_table" "$table.part" "$1" "$2" "$3" 1 "${@:4}"
    mv "$table.part" "$table"
  fi
}

# Prints "seconds peak_kB" from the report of /usr/bin/time -v in FILE.
time_figures() {
  awk -F': ' '
    /Elapsed \(wall clock\) time/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
    /Maximum resident set size/ { kb = $2 }
    END { printf "%.3f %d\n", s, kb }' "$1"
}

# The fastest of $repeat results of "run_once ARGS...", each a line that
# starts with its seconds.
best_of() {
  local best="" line i
  for i in $(seq "$repeat"); do
    line="$(run_once "$@")"
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best="$line"; fi
  done
  echo "$best"
}
