#!/usr/bin/env python3
"""Many labelling problems at once on a dask.distributed cluster.

    python3 examples/batch_dask.py [--scheduler tcp://HOST:8786] [--workers N] [--problems N]

Each task is one quillmar.solve call on one problem (here random-dot stereo
frames made from a seed on the worker, so only a number travels to it and
a label map comes back). Without --scheduler a LocalCluster of --workers
processes is started on this machine; with it, the tasks go to the cluster
behind that scheduler, whose workers must be able to import quillmar.

A worker that runs one task per core should call quillmar.solve with
threads=1: the cluster already keeps every core busy, and more threads per
task would only make the tasks compete for them.
"""
import argparse
import time

import numpy as np

import quillmar

SOLVE_OPTIONS = dict(iterations=5, c_cost=10.0, d_cost=30.0)


def stereo_frame(seed, height=96, width=128, labels=16):
    """A random-dot pair of a box in front of a plane, as (H, W, L) costs."""
    rng = np.random.default_rng(seed)
    right = rng.integers(0, 256, size=(height, width)).astype(np.float32)
    disparity = np.full((height, width), 2 + seed % 4)
    top, left = rng.integers(10, height // 2), rng.integers(10, width // 2)
    disparity[top:top + height // 3, left:left + width // 3] = labels - 2
    columns = np.arange(width)
    left_view = right[np.arange(height)[:, None], np.clip(columns[None, :] - disparity, 0, width - 1)]
    costs = np.empty((height, width, labels), dtype=np.float32)
    for d in range(labels):
        costs[:, :, d] = np.minimum(np.abs(left_view - right[:, np.maximum(columns - d, 0)]), 20.0)
    return costs


def solve_frame(seed, threads=1):
    """One task: make the frame's costs and label them."""
    return quillmar.solve(stereo_frame(seed), threads=threads, **SOLVE_OPTIONS)


def solve_batch(client, seeds, threads=1):
    """The label maps of all frames, in the order of seeds, solved on client's workers."""
    futures = client.map(solve_frame, seeds, threads=threads, pure=False)
    return client.gather(futures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", help="address of a running dask scheduler, e.g. tcp://10.0.0.5:8786")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster")
    parser.add_argument("--problems", type=int, default=32, help="number of frames")
    parser.add_argument("--threads", type=int, default=1, help="quillmar threads per task")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        started = time.perf_counter()
        labels = solve_batch(client, list(range(args.problems)), threads=args.threads)
        elapsed = time.perf_counter() - started
        workers = len(client.scheduler_info()["workers"])
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print(f"{len(labels)} frames of {labels[0].shape[1]} x {labels[0].shape[0]} pixels "
          f"on {workers} workers in {elapsed:.2f} s")


if __name__ == "__main__":
    main()
