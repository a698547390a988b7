"""examples/batch_dask.py on a LocalCluster of two worker processes gives
the labels of serial calls, in order."""
import os
import pathlib
import sys

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
# The worker processes import the example module by name as well.
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(EXAMPLES), os.environ.get("PYTHONPATH")]))

import batch_dask  # noqa: E402

distributed = pytest.importorskip("dask.distributed")


def test_batch_on_two_worker_processes_matches_serial_calls():
    seeds = list(range(12))
    serial = [batch_dask.solve_frame(seed) for seed in seeds]
    assert len({label_map.tobytes() for label_map in serial}) == len(seeds)  # the frames differ
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        batch = batch_dask.solve_batch(client, seeds)
        worker_pids = set(client.run(os.getpid).values())
    assert len(worker_pids) == 2 and os.getpid() not in worker_pids
    assert len(batch) == len(seeds)
    for seed, (got, expected) in enumerate(zip(batch, serial)):
        np.testing.assert_array_equal(got, expected, err_msg=f"frame {seed}")
