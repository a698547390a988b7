"""examples/batch_dask.py on a LocalCluster of two worker processes gives
the labels of serial calls, in order, and saves them as they arrive."""
import json
import os
import pathlib
import sys
import time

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


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


def assert_saved_frames_are_right(folder, seeds):
    assert batch_dask.saved_seeds(folder) >= set(seeds)
    for seed in seeds:
        np.testing.assert_array_equal(np.load(folder / batch_dask.frame_file(seed)), batch_dask.solve_frame(seed),
                                      err_msg=f"frame {seed}")


def test_saved_frames_are_kept_and_a_second_run_solves_only_what_is_missing(client, tmp_path):
    seeds = list(range(10))
    assert batch_dask.save_batch(client, seeds, tmp_path, show_progress=False) == len(seeds)
    assert_saved_frames_are_right(tmp_path, seeds)
    index = (tmp_path / batch_dask.INDEX).read_text().splitlines()
    assert sorted(json.loads(line)["seed"] for line in index) == seeds
    # A lost file and a line cut short by a stopped run: only that frame again.
    (tmp_path / batch_dask.frame_file(4)).unlink()
    with open(tmp_path / batch_dask.INDEX, "a") as file:
        file.write('{"seed": 9, "fi')
    assert batch_dask.saved_seeds(tmp_path) == set(seeds) - {4}
    assert batch_dask.save_batch(client, seeds, tmp_path, show_progress=False) == 1
    assert_saved_frames_are_right(tmp_path, seeds)
    assert batch_dask.save_batch(client, seeds, tmp_path, show_progress=False) == 0


def test_a_batch_that_times_out_keeps_what_it_saved(client, tmp_path):
    # About four times the timeout's work on two workers, whatever this
    # machine's speed: a fixed count finished in time on a fast one.
    timeout = 0.5
    started = time.perf_counter()
    for seed in range(5):
        batch_dask.solve_frame(seed)
    per_frame = (time.perf_counter() - started) / 5
    count = max(100, int(4 * timeout * 2 / per_frame))
    seeds = list(range(count))
    with pytest.raises(TimeoutError, match=f"of {count} frames solved"):
        batch_dask.save_batch(client, seeds, tmp_path, timeout=timeout, show_progress=False)
    time.sleep(0.2)  # a result on its way when the batch stopped may still land
    saved = batch_dask.saved_seeds(tmp_path)
    assert 0 < len(saved) < len(seeds)
    assert_saved_frames_are_right(tmp_path, sorted(saved))
    assert not list(tmp_path.glob(".*.partial"))
    assert batch_dask.save_batch(client, seeds, tmp_path, show_progress=False) == len(seeds) - len(saved)
    assert batch_dask.saved_seeds(tmp_path) == set(seeds)


def test_workers_that_can_import_quillmar_report_its_version(client):
    import quillmar
    versions = batch_dask.check_workers(client)
    assert len(versions) == 2 and set(versions.values()) == {quillmar.__version__}
