#!/bin/bash
# bench/alternate_runs.sh FOLDER RUNS BASE NEW: whole runs of two builds in
# turn, base then new, RUNS times; "BINARY %e %U %S %M" lines appended to
# /tmp/times.FOLDERNAME.txt
cd "$1"
for i in $(seq $2); do
  for b in "$3" "$4"; do /usr/bin/time -a -o /tmp/times.$(basename $1).txt -f "$b %e %U %S %M" "$b" > /dev/null; done
done
