"""examples/batch_dask.py when one worker process of a two-worker
LocalCluster is killed mid-batch: the scheduler runs the lost worker's tasks
again elsewhere, and every frame is saved once, with the labels of a serial
call."""
import json
import os
import pathlib
import signal
import sys
import threading
import time

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(EXAMPLES), os.environ.get("PYTHONPATH")]))

import batch_dask  # noqa: E402

distributed = pytest.importorskip("dask.distributed")


def saved_lines(folder):
    try:
        return (folder / batch_dask.INDEX).read_text().count("\n")
    except FileNotFoundError:
        return 0


def test_a_worker_killed_mid_batch_leaves_every_frame_saved_and_right(tmp_path):
    seeds = list(range(240))
    outcome = {}
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        victim = min(client.run(os.getpid).values())

        def run():
            try:
                outcome["solved"] = batch_dask.save_batch(client, seeds, tmp_path, show_progress=False)
            except BaseException as error:  # handed to the test's own thread
                outcome["error"] = error

        batch = threading.Thread(target=run)
        batch.start()
        deadline = time.monotonic() + 60
        while saved_lines(tmp_path) < 10 and time.monotonic() < deadline:
            time.sleep(0.002)
        saved_at_kill = saved_lines(tmp_path)
        os.kill(victim, signal.SIGKILL)
        batch.join(timeout=120)
        assert not batch.is_alive(), "the batch did not end after a worker was lost"
        workers_after = set(client.run(os.getpid).values())
    assert 10 <= saved_at_kill < len(seeds) // 2, "the worker was not killed mid-batch"
    assert victim not in workers_after  # the nanny started a new process in its place
    assert outcome == {"solved": len(seeds)}, outcome
    index = [json.loads(line)["seed"] for line in (tmp_path / batch_dask.INDEX).read_text().splitlines()]
    assert sorted(index) == seeds  # each frame once
    for seed in seeds:
        np.testing.assert_array_equal(np.load(tmp_path / batch_dask.frame_file(seed)), batch_dask.solve_frame(seed),
                                      err_msg=f"frame {seed}")
