#!/usr/bin/env python3
"""quillmar.batch on LocalClusters of this machine: pairs per second of a
stereo batch on 1, 2 and 4 workers (the cores split evenly between them), and
a large pair tiled beside the untiled run (time and peak memory per worker).

    PYTHONPATH=build/python /usr/bin/python3 bench/batch_cluster.py [--pairs 64] [--size 1242x375]
        [--labels 192] [--workers 1,2,4] [--tiled 4000x3000] [--tiled-labels 128] [--tiles 1000,2000]
        [--overlap 64] [--costs build/quillmar-costs] [--work DIR]

The pairs are synthetic (quillmar-costs synthetic, the slanted scene, a seed
each). Each configuration starts a fresh LocalCluster, so a worker's peak
resident memory (its process's ru_maxrss, read on the worker after the
batch) is that configuration's own. The untiled figure is quillmar-costs
disparity's on the same pair (its peak resident memory as a child process).
Prints Markdown tables.
"""
import argparse
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def synthetic(costs, folder, size, labels, seed):
    subprocess.run([costs, "synthetic", "--size", size, "--labels", str(labels), "--seed", str(seed), "--scene",
                    "slanted", "--images-only", "--out", str(folder)], check=True, capture_output=True)


def run_batch(arguments, workers, threads):
    """Runs quillmar.batch's main on a fresh LocalCluster of workers
    processes; returns (seconds, the largest worker peak in MiB)."""
    from dask.distributed import Client, LocalCluster

    from quillmar import batch

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        started = time.perf_counter()
        status = batch.main([*arguments, "--scheduler", cluster.scheduler_address, "--threads", str(threads),
                             "--no-progress"])
        seconds = time.perf_counter() - started
        if status != 0:
            sys.exit(f"quillmar.batch ended with status {status}")
        peaks = client.run(peak_kib)
    return seconds, max(peaks.values()) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pairs", type=int, default=64)
    parser.add_argument("--size", default="1242x375")
    parser.add_argument("--labels", type=int, default=192)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--tiled", default="4000x3000", help="size of the tiled pair; 'none' skips it")
    parser.add_argument("--tiled-labels", type=int, default=128)
    parser.add_argument("--tiles", default="1000,2000", help="tile sides to try")
    parser.add_argument("--overlap", type=int, default=64)
    parser.add_argument("--costs", default="build/quillmar-costs")
    parser.add_argument("--work", help="folder for the pairs and results (default: a temporary one)")
    args = parser.parse_args()
    work = pathlib.Path(args.work or tempfile.mkdtemp(prefix="batch-bench-"))
    cores = os.cpu_count() or 1

    pairs = work / "pairs"
    for side in ("left", "right"):
        (pairs / side).mkdir(parents=True, exist_ok=True)
    for k in range(args.pairs):
        if not (pairs / "left" / f"pair-{k:03d}.png").is_file():
            scratch = work / "scratch"
            synthetic(args.costs, scratch, args.size, args.labels, k + 1)
            for side in ("left", "right"):
                shutil.move(scratch / f"{side}.png", pairs / side / f"pair-{k:03d}.png")
    print(f"{args.pairs} pairs of {args.size} with {args.labels} disparities, {cores} cores\n")
    print("| workers | threads per task | seconds | pairs per second | scaling | peak memory per worker |")
    print("|---|---|---|---|---|---|")
    first = None
    for workers in map(int, args.workers.split(",")):
        out = work / f"out-{workers}"
        shutil.rmtree(out, ignore_errors=True)
        threads = max(1, cores // workers)
        seconds, peak = run_batch(["stereo", str(pairs / "left" / "*.png"), str(pairs / "right" / "*.png"),
                                   "--labels", str(args.labels), "--out", str(out)], workers, threads)
        rate = args.pairs / seconds
        first = first or rate
        print(f"| {workers} | {threads} | {seconds:.1f} | {rate:.2f} | {rate / first:.2f} | {peak:.0f} MiB |",
              flush=True)

    if args.tiled == "none":
        return
    big = work / "big"
    if not (big / "left.png").is_file():
        synthetic(args.costs, big, args.tiled, args.tiled_labels, 1)
    started = time.perf_counter()
    subprocess.run([args.costs, "disparity", big / "left.png", big / "right.png", "--labels",
                    str(args.tiled_labels), "--out", big / "untiled"], check=True, capture_output=True)
    untiled = time.perf_counter() - started
    untiled_peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    print(f"\n{args.tiled} with {args.tiled_labels} disparities, overlap {args.overlap}\n")
    print("| run | workers x threads | seconds | peak memory per process |")
    print("|---|---|---|---|")
    print(f"| untiled (quillmar-costs disparity) | 1 x {cores} | {untiled:.1f} | {untiled_peak:.0f} MiB |", flush=True)
    for tile in map(int, args.tiles.split(",")):
        out = work / f"tiles-{tile}"
        shutil.rmtree(out, ignore_errors=True)
        seconds, peak = run_batch(["stereo-tiles", str(big / "left.png"), str(big / "right.png"), "--labels",
                                   str(args.tiled_labels), "--tile", str(tile), "--overlap", str(args.overlap),
                                   "--out", str(out)], 2, max(1, cores // 2))
        print(f"| tiles of {tile} | 2 x {max(1, cores // 2)} | {seconds:.1f} | {peak:.0f} MiB |", flush=True)


if __name__ == "__main__":
    main()
