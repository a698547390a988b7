#!/usr/bin/env bash
# Start-up of quillmar-costs: the wall time of `quillmar-costs --version`,
# the fastest and the median of RUNS runs, two builds alternating, and the
# ratio of NEW to BASE (and of NEW to the 15 ms aimed at):
#
#   bench/startup_time.sh BASE_BUILD NEW_BUILD [RUNS]
set -euo pipefail
base=${1:?usage: bench/startup_time.sh BASE_BUILD NEW_BUILD [RUNS]}
new=${2:?usage: bench/startup_time.sh BASE_BUILD NEW_BUILD [RUNS]}
runs=${3:-40}
/usr/bin/python3 - "$base/quillmar-costs" "$new/quillmar-costs" "$runs" <<'PY'
import statistics, subprocess, sys, time
base, new, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
times = {base: [], new: []}
for _ in range(runs):
    for program in (base, new):
        start = time.perf_counter()
        subprocess.run([program, "--version"], stdout=subprocess.DEVNULL, check=True)
        times[program].append(time.perf_counter() - start)
for label, program in (("base", base), ("new", new)):
    t = times[program]
    print("%-4s %s --version: min %.1f ms, median %.1f ms" % (label, program, 1e3 * min(t), 1e3 * statistics.median(t)))
print("ratio new/base (median): %.3f; new median / 15 ms: %.2f"
      % (statistics.median(times[new]) / statistics.median(times[base]), statistics.median(times[new]) / 0.015))
PY
