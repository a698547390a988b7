"""python3 -m quillmar.batch against what a cluster does to a batch: a worker
killed mid-batch (SIGKILL), Ctrl-C on the client, and workers that cannot
import the module."""
import filecmp
import json
import os
import signal
import subprocess
import sys
import time

import pytest

pytest.importorskip("cv2")
distributed = pytest.importorskip("dask.distributed")

from quillmar import batch  # noqa: E402

COSTS_TOOL = os.environ.get("QUILLMAR_COSTS_BINARY")
pytestmark = pytest.mark.skipif(not COSTS_TOOL, reason="QUILLMAR_COSTS_BINARY is not set")
PAIRS = 40


def batch_command(*args):
    return [sys.executable, "-m", "quillmar.batch", *map(str, args), "--no-progress"]


def indexed(out):
    try:
        lines = (out / batch.INDEX).read_text().splitlines()
    except FileNotFoundError:
        return []
    return [json.loads(line)["name"] for line in lines if line.endswith("}")]


def wait_for(condition, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.005)


@pytest.fixture(scope="module")
def pairs(tmp_path_factory):
    """PAIRS pairs of 160 x 120 with 24 disparities (a tenth of a second or
    so each on one thread), and the tool's files of each in tool/NAME."""
    root = tmp_path_factory.mktemp("pairs")
    for side in ("left", "right"):
        (root / side).mkdir()
    for k in range(PAIRS):
        scratch = root / "scratch" / str(k)
        subprocess.run([COSTS_TOOL, "synthetic", "--size", "160x120", "--labels", "24", "--seed", str(k + 1),
                        "--images-only", "--out", scratch], check=True, capture_output=True)
        for side in ("left", "right"):
            os.replace(scratch / f"{side}.png", root / side / f"pair-{k:03d}.png")
        subprocess.run([COSTS_TOOL, "disparity", root / "left" / f"pair-{k:03d}.png",
                        root / "right" / f"pair-{k:03d}.png", "--labels", "24", "--out", root / "tool" / f"pair-{k:03d}"],
                       check=True, capture_output=True)
    return root


def stereo(pairs, out, *extra):
    return batch_command("stereo", pairs / "left" / "*.png", pairs / "right" / "*.png", "--labels", "24",
                         "--threads", "1", "--out", out, *extra)


def assert_the_tools_files(pairs, out, names):
    for name in names:
        for file in batch.STEREO_FILES:
            assert filecmp.cmp(pairs / "tool" / name / file, out / name / file, shallow=False), (name, file)


def test_a_worker_killed_mid_batch_loses_no_pair(pairs, tmp_path):
    out = tmp_path / "out"
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        victim = min(client.run(os.getpid).values())
        run = subprocess.Popen(stereo(pairs, out, "--scheduler", cluster.scheduler_address),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for(lambda: len(indexed(out)) >= 4)
        saved_at_kill = len(indexed(out))
        os.kill(victim, signal.SIGKILL)
        stdout, stderr = run.communicate(timeout=300)
        workers_after = set(client.run(os.getpid).values())
    assert 4 <= saved_at_kill < PAIRS // 2, "the worker was not killed mid-batch"
    assert victim not in workers_after  # the nanny started a new process in its place
    assert run.returncode == 0, stdout + stderr
    assert stdout.strip().splitlines()[-1].startswith(f"{PAIRS} pairs done, 0 already"), stdout
    names = sorted(path.stem for path in (pairs / "left").iterdir())
    assert sorted(indexed(out)) == names  # each pair once
    assert_the_tools_files(pairs, out, names)


def test_ctrl_c_ends_the_batch_keeping_what_is_saved(pairs, tmp_path):
    out = tmp_path / "out"
    run = subprocess.Popen(stereo(pairs, out, "--workers", "2"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, start_new_session=True)
    wait_for(lambda: len(indexed(out)) >= 2)
    # As a terminal's Ctrl-C: to the whole process group, the LocalCluster's
    # worker processes included.
    os.killpg(run.pid, signal.SIGINT)
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 130, stdout + stderr
    assert "interrupted" in stdout.strip().splitlines()[-1], stdout
    assert "Traceback" not in stderr, stderr  # the workers leave the ending to the client
    saved = indexed(out)
    assert 2 <= len(saved) < PAIRS
    assert_the_tools_files(pairs, out, saved)
    again = subprocess.run(stereo(pairs, out, "--workers", "2"), capture_output=True, text=True, timeout=300)
    assert again.returncode == 0, again.stderr
    assert again.stdout.strip().splitlines()[-1].startswith(f"{PAIRS - len(saved)} pairs done, {len(saved)} already")
    assert_the_tools_files(pairs, out, sorted(path.stem for path in (pairs / "left").iterdir()))


def test_workers_without_the_module_are_named_before_any_task(pairs, tmp_path):
    # A scheduler and a worker whose Python cannot import quillmar (no
    # PYTHONPATH, started in an empty folder).
    bare = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    scheduler_file = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", "0", "--no-dashboard", "--scheduler-file", scheduler_file],
                                 env=bare, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    worker = None
    try:
        wait_for(scheduler_file.is_file, 60)
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                                   scheduler_file, "--nworkers", "1", "--nthreads", "1", "--no-dashboard"],
                                  env=bare, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        address = json.loads(scheduler_file.read_text())["address"]
        with distributed.Client(address) as client:
            client.wait_for_workers(1, timeout=60)
        out = tmp_path / "out"
        run = subprocess.run(stereo(pairs, out, "--scheduler", address), capture_output=True, text=True,
                             timeout=120)
    finally:
        for process in (worker, scheduler):
            if process is not None:
                process.terminate()
                process.wait(timeout=30)
    assert run.returncode == 2, run.stdout + run.stderr
    lines = run.stderr.strip().splitlines()
    assert lines == ["quillmar.batch: a worker cannot import quillmar.batch (No module named 'quillmar'): install "
                     "quillmar there, or set the workers' PYTHONPATH to the folder that holds the package"], lines
    assert indexed(out) == [] and not any(out.glob("pair-*"))
