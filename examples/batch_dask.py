#!/usr/bin/env python3
"""Many labelling problems at once on a dask.distributed cluster.

    python3 examples/batch_dask.py [--scheduler tcp://HOST:8786] [--workers N] [--problems N]
                                   [--out DIR] [--timeout SECONDS] [--threads N]

Each task is one quillmar.solve call on one problem (here random-dot stereo
frames made from a seed on the worker, so only a number travels to it and
a label map comes back). Without --scheduler a LocalCluster of --workers
processes is started on this machine; with it, the tasks go to the cluster
behind that scheduler, whose workers must be able to import quillmar (and
this module, for its task function).

With --out, each label map is saved as it arrives, as DIR/frame-NNNNNN.npy,
and named by one line of DIR/index.jsonl; a batch run again into the same
folder solves only the frames it does not find there, so a batch that was
stopped, timed out or lost its client leaves its work behind. A progress
bar (dask.distributed.progress) shows how far the batch is. --timeout ends
the batch after that many seconds, keeping what is saved.

A worker that runs one task per core should call quillmar.solve with
threads=1: the cluster already keeps every core busy, and more threads per
task would only make the tasks compete for them.
"""
import argparse
import json
import os
import pathlib
import sys
import threading
import time

import numpy as np

import quillmar

SOLVE_OPTIONS = dict(iterations=5, c_cost=10.0, d_cost=30.0)
INDEX = "index.jsonl"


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


def check_workers(client):
    """The quillmar version of each worker, or RuntimeError naming a worker
    that cannot import it. Such a worker fails to read every task sent to
    it (it logs "Failed to deserialize ... No module named 'quillmar'"),
    and the batch would wait for ever."""
    try:
        # eval travels by name, so the check itself needs nothing on the worker.
        return client.run(eval, "__import__('quillmar').__version__")
    except ImportError as error:
        raise RuntimeError(f"a worker cannot import quillmar ({error}): install it there, or set the "
                           f"workers' PYTHONPATH to the folder that holds the package") from None


def frame_file(seed):
    return f"frame-{seed:06d}.npy"


def saved_seeds(out):
    """The seeds whose label maps out holds: named in the index and present.
    A line cut short by a stopped run is passed over."""
    seeds = set()
    try:
        lines = (out / INDEX).read_text().splitlines()
    except FileNotFoundError:
        return seeds
    for line in lines:
        try:
            entry = json.loads(line)
            seed = int(entry["seed"])
        except (ValueError, KeyError, TypeError):
            continue
        if (out / frame_file(seed)).is_file():
            seeds.add(seed)
    return seeds


class _Saver:
    """Saves each label map as its task finishes: the .npy under a temporary
    name renamed when complete, then its line appended to the index, so the
    index never names a file that is not whole."""

    def __init__(self, out):
        self.out = out
        self.lock = threading.Lock()
        self.ended = 0  # tasks whose callback has run
        self.saved = 0
        self.failures = []  # what kept a finished result from being saved

    def __call__(self, seed, future):
        try:
            self._save(seed, future)
        finally:
            with self.lock:
                self.ended += 1

    def _save(self, seed, future):
        try:
            labels = future.result()
        except BaseException:  # an error or a cancellation: nothing to save
            return
        path = self.out / frame_file(seed)
        partial = self.out / f".{frame_file(seed)}.{os.getpid()}.partial"
        try:
            with open(partial, "wb") as file:
                np.save(file, labels)
            os.replace(partial, path)
            line = json.dumps(dict(seed=seed, file=path.name, shape=list(labels.shape))) + "\n"
            with self.lock:
                with open(self.out / INDEX, "a") as index:
                    index.write(line)
                self.saved += 1
        except OSError as error:
            with self.lock:
                self.failures.append(error)


def save_batch(client, seeds, out, threads=1, timeout=None, show_progress=True):
    """Solves the frames of seeds that out does not hold yet and saves each
    as it arrives. Returns how many it solved; raises TimeoutError (after
    cancelling the rest, whose saved maps stay) when timeout seconds pass,
    or the first task's error once every other task has ended."""
    from dask.distributed import progress, wait

    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    missing = sorted(set(seeds) - saved_seeds(out))
    if not missing:
        return 0
    futures = client.map(solve_frame, missing, threads=threads, pure=False)
    saver = _Saver(out)
    for seed, future in zip(missing, futures):
        future.add_done_callback(lambda f, seed=seed: saver(seed, f))
    if show_progress:
        # On a console progress blocks until the tasks end; the wait below
        # keeps the timeout.
        threading.Thread(target=progress, args=(futures,), daemon=True).start()
    try:
        wait(futures, timeout=timeout)
    except TimeoutError:
        client.cancel(futures)
        raise TimeoutError(f"{saver.saved} of {len(missing)} frames solved in {timeout} s") from None
    for future in futures:
        if future.status == "error":
            future.result()  # raises the task's error
    # The callbacks run on a thread of the client; the last may still be saving.
    while saver.ended < len(missing):
        time.sleep(0.01)
    if saver.failures:
        raise saver.failures[0]
    return saver.saved


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", help="address of a running dask scheduler, e.g. tcp://10.0.0.5:8786")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster")
    parser.add_argument("--problems", type=int, default=32, help="number of frames")
    parser.add_argument("--threads", type=int, default=1, help="quillmar threads per task")
    parser.add_argument("--out", help="folder for frame-NNNNNN.npy and index.jsonl; frames found there are kept")
    parser.add_argument("--timeout", type=float, help="end the batch after this many seconds")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    status = 0
    try:
        started = time.perf_counter()
        try:
            workers = len(check_workers(client))
        except RuntimeError as error:
            print(error, file=sys.stderr)
            return 1
        if args.out:
            try:
                solved = save_batch(client, range(args.problems), args.out, threads=args.threads,
                                    timeout=args.timeout)
                print(f"\n{solved} frames solved on {workers} workers in {time.perf_counter() - started:.2f} s; "
                      f"{len(saved_seeds(pathlib.Path(args.out)))} of {args.problems} in {args.out}")
            except TimeoutError as error:
                print(f"\ntimed out: {error}; the frames solved are in {args.out}, run again to solve the rest",
                      file=sys.stderr)
                status = 1
        else:
            from dask.distributed import progress
            futures = client.map(solve_frame, list(range(args.problems)), threads=args.threads, pure=False)
            progress(futures)
            labels = client.gather(futures, errors="raise")
            print(f"\n{len(labels)} frames of {labels[0].shape[1]} x {labels[0].shape[0]} pixels "
                  f"on {workers} workers in {time.perf_counter() - started:.2f} s")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
