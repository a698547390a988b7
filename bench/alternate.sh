#!/usr/bin/env bash
# One command on two builds, alternating, ROUNDS times each: the seconds the
# command prints last (or, when it prints no number, its wall time), the
# minimum and median of each build and the ratio NEW / BASE of both:
#
#   bench/alternate.sh BASE_BUILD NEW_BUILD ROUNDS COMMAND...
#
# BUILD in the command stands for the build folder, e.g.
#   bench/alternate.sh /tmp/base/build build 9 taskset -c 0-7 BUILD/bench/disparity_bench L.png R.png 60 8 5
set -euo pipefail
base=$(cd "${1:?usage: bench/alternate.sh BASE_BUILD NEW_BUILD ROUNDS COMMAND...}" && pwd)
new=$(cd "${2:?usage}" && pwd)
rounds=${3:?usage}
shift 3
/usr/bin/python3 - "$base" "$new" "$rounds" "$@" <<'PY'
import re, statistics, subprocess, sys, time
base, new, rounds, command = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
times = {base: [], new: []}
for _ in range(rounds):
    for build in (base, new):
        args = [a.replace("BUILD", build) for a in command]
        start = time.perf_counter()
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
        wall = time.perf_counter() - start
        numbers = re.findall(r"[-+]?\d*\.\d+(?:[eE][-+]?\d+)?", out.strip().splitlines()[-1]) if out.strip() else []
        times[build].append(float(numbers[-1]) if numbers else wall)
for label, build in (("base", base), ("new", new)):
    t = times[build]
    print("%-4s %s: min %.4f s, median %.4f s" % (label, build, min(t), statistics.median(t)))
print("ratio new/base: %.3f (min), %.3f (median)"
      % (min(times[new]) / min(times[base]), statistics.median(times[new]) / statistics.median(times[base])))
PY
