#!/usr/bin/env python3
"""Times the phases of one quillmar run from when its console lines appear.

    bench/phase_times.py BINARY FOLDER [--repeat N]

Runs BINARY in FOLDER (which holds a Quillmar.ini) N times (default 5) and
prints, for the fastest run, the phases of the run with their share of it,
then the time from start to the banner, to "Reading data cost", to
"Initializing message...", to the sweep line, to each "Level" line, to
"Writing", to "Done." and to the exit, as the console lines appear (each is
flushed).
"""
import os
import subprocess
import sys
import time


def run_once(binary, folder):
    start = time.perf_counter()
    proc = subprocess.Popen([binary], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    text = b""
    marks = []
    fd = proc.stdout.fileno()
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        now = time.perf_counter() - start
        text += chunk
        marks.append((len(text), now))
    proc.wait()
    end = time.perf_counter() - start
    return text.decode(), marks, end


def time_of(text, marks, needle):
    at = text.find(needle)
    if at < 0:
        return None
    for length, when in marks:
        if length > at:
            return when
    return None


def main():
    binary, folder = sys.argv[1], sys.argv[2]
    repeat = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--repeat" else 5
    best = None
    for _ in range(repeat):
        result = run_once(binary, folder)
        if best is None or result[2] < best[2]:
            best = result
    text, marks, end = best
    names = [("banner", "BP for"), ("reading", "Reading data cost"), ("initializing", "Initializing"),
             ("computing", "Computing"), ("level 4", "Level 4"), ("level 3", "Level 3"), ("level 2", "Level 2"),
             ("level 1", "Level 1"), ("writing", "Writing"), ("done", "Done.")]
    marks_at = {name: time_of(text, marks, needle) for name, needle in names}
    phases = [("settings, allocate, fault in", None, "reading"),
              ("table parse", "reading", "initializing"),
              ("coarse levels built", "initializing", "computing"),
              ("sweeps, levels 4 to 2", "computing", "level 1"),
              ("sweeps, full resolution; label decision", "level 1", "writing"),
              ("writing", "writing", "done"),
              ("after \"Done.\" until exit", "done", None)]
    print(f"whole run {end * 1000:.1f} ms")
    for label, begin, finish in phases:
        a = 0.0 if begin is None else marks_at.get(begin)
        b = end if finish is None else marks_at.get(finish)
        if a is None or b is None:
            continue
        print(f"  {label:42s} {(b - a) * 1000:8.1f} ms {100 * (b - a) / end:5.1f} %")
    previous = 0.0
    for name, needle in names:
        when = time_of(text, marks, needle)
        if when is None:
            continue
        print(f"{name:14s} at {when * 1000:8.1f} ms  (+{(when - previous) * 1000:7.1f})")
        previous = when
    print(f"{'exit':14s} at {end * 1000:8.1f} ms  (+{(end - previous) * 1000:7.1f})")


if __name__ == "__main__":
    main()
