"""The Python module under pressure: fork, memory that runs out or is in use
already, and Ctrl-C while it solves. Each case that could take the
interpreter down runs in a child interpreter of its own.

Run by CTest with PYTHONPATH at the built module."""
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quillmar


def problem(seed, height=60, width=80, labels=8):
    rng = np.random.default_rng(seed)
    return rng.uniform(0.0, 30.0, size=(height, width, labels)).astype(np.float32)


def run_child(code, limit_bytes=None, env=None, timeout=120):
    """Runs code in a fresh interpreter, under an address-space limit when given."""
    command = [sys.executable, "-c", textwrap.dedent(code)]
    if limit_bytes is not None:
        command = ["prlimit", f"--as={limit_bytes}", "--"] + command
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=full_env)


def test_forked_pool_workers_solve_after_the_parent_has_solved():
    problems = [problem(seed) for seed in range(6)]
    # The parent's pool has helpers before the fork.
    expected = [quillmar.solve(p, threads=4) for p in problems]
    with multiprocessing.get_context("fork").Pool(2) as pool:
        got = pool.map(quillmar.solve, problems, chunksize=1)
    for e, g in zip(expected, got):
        np.testing.assert_array_equal(e, g)
    # And the parent goes on solving.
    np.testing.assert_array_equal(quillmar.solve(problems[0], threads=4), expected[0])


# Each child prints OK only when the call raised what is named and the
# interpreter went on.
OOM_CASES = {
    "float64 costs whose float32 copy does not fit": (
        "costs = np.ones((4000, 4000, 8), dtype=np.float64)  # 1 GB; its copy needs 512 MB more",
        "MemoryError", 1400 << 20),
    "a broadcast view whose copy could never be had": (
        "costs = np.broadcast_to(np.zeros(1, dtype=np.float32), (100000, 100000, 64))",
        "MemoryError", 1 << 30),
    "a broadcast view of a size no array can have": (
        "costs = np.broadcast_to(np.zeros(1, dtype=np.float16), (2**20, 2**20, 2**21))",
        "ValueError", 1 << 30),
}


@pytest.mark.parametrize("name", list(OOM_CASES))
def test_a_copy_that_cannot_be_made_raises_and_the_interpreter_goes_on(name):
    make, error, limit = OOM_CASES[name]
    code = f"""
        import numpy as np
        import quillmar
        {make}
        try:
            quillmar.solve(costs)
        except {error} as e:
            print("raised", type(e).__name__, e)
        small = np.zeros((4, 4, 3), dtype=np.float32)
        small[..., 1] = -1.0
        assert (quillmar.solve(small) == 1).all()
        print("OK")
    """
    run = run_child(code, limit_bytes=limit)
    assert run.returncode == 0, (run.returncode, run.stderr)
    assert run.stdout.splitlines()[0].startswith(f"raised {error}"), run.stdout
    assert run.stdout.splitlines()[-1] == "OK", run.stdout


# The image functions' copies of strided and broadcast images: a copy that
# cannot be made raised nothing and the call read through a null pointer.
IMAGE_OOM_CASES = {
    "a strided view of a large image": ("np.zeros((20000, 60000), np.uint8)[:, ::2]", 1500 << 20),
    "a broadcast image no memory holds": ("np.broadcast_to(np.uint8(5), (200000, 200000))", 1 << 30),
}


@pytest.mark.parametrize("call", [
    "quillmar.denoise(image)",
    "quillmar.disparity(image, image, labels=4)",
    "quillmar.disparity(np.zeros(image.shape, np.uint8), image, labels=4)",
])
@pytest.mark.parametrize("name", list(IMAGE_OOM_CASES))
def test_an_image_copy_that_cannot_be_made_raises_memory_error(name, call):
    make, limit = IMAGE_OOM_CASES[name]
    code = f"""
        import numpy as np
        import quillmar
        image = {make}
        try:
            {call}
        except MemoryError as e:
            print("raised", type(e).__name__)
        del image
        grey = np.full((6, 8), 90, np.uint8)
        assert quillmar.denoise(grey).shape == (6, 8)
        assert quillmar.disparity(grey, grey, labels=2)[0].shape == (6, 8)
        print("OK")
    """
    run = run_child(code, limit_bytes=limit)
    assert run.returncode == 0, (run.returncode, run.stderr)
    assert run.stdout.splitlines() == ["raised MemoryError", "OK"], run.stdout


def lay_out_control_group(root, limit, current, inactive_file=None):
    """A cgroup v2 hierarchy in a folder: the process in /job with the figures given."""
    (root / "proc" / "self").mkdir(parents=True)
    (root / "proc" / "self" / "cgroup").write_text("0::/job\n")
    (root / "proc" / "self" / "mountinfo").write_text("25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n")
    group = root / "sys" / "fs" / "cgroup" / "job"
    group.mkdir(parents=True)
    (group / "memory.max").write_text(f"{limit}\n")
    (group / "memory.current").write_text(f"{current}\n")
    if inactive_file is not None:
        (group / "memory.stat").write_text(f"anon 1\ninactive_file {inactive_file}\nactive_file 1\n")


MiB = 1 << 20


# A 256 x 256 x 32 problem needs about 56 MiB of buffers.
@pytest.mark.parametrize("limit,current,inactive_file,fits", [
    (200 * MiB, 20 * MiB, None, True),
    (200 * MiB, 160 * MiB, None, False),           # the arrays held already leave too little
    (200 * MiB, 160 * MiB, 100 * MiB, True),       # most of the use is page cache the kernel reclaims
    (80 * MiB, 10 * MiB, None, True),
    (80 * MiB, 40 * MiB, None, False),
])
def test_memory_the_control_group_uses_already_counts(tmp_path, monkeypatch, limit, current, inactive_file, fits):
    lay_out_control_group(tmp_path, limit, current, inactive_file)
    costs = problem(7, 256, 256, 32)
    monkeypatch.setenv("QUILLMAR_CGROUP_ROOT", str(tmp_path))
    if fits:
        assert quillmar.solve(costs, iterations=1).shape == (256, 256)
    else:
        with pytest.raises(MemoryError):
            quillmar.solve(costs, iterations=1)


@pytest.mark.parametrize("available,fits", [(40 * MiB, False), (100 * MiB, True)])
def test_memory_the_other_processes_hold_counts(tmp_path, monkeypatch, available, fits):
    # No group has a limit; the machine's MemAvailable is the bound.
    lay_out_control_group(tmp_path, "max", 20 * MiB)
    (tmp_path / "proc" / "meminfo").write_text(
        f"MemTotal:       24678064 kB\nMemAvailable:   {available // 1024} kB\n")
    costs = problem(7, 256, 256, 32)
    monkeypatch.setenv("QUILLMAR_CGROUP_ROOT", str(tmp_path))
    if fits:
        assert quillmar.solve(costs, iterations=1).shape == (256, 256)
    else:
        with pytest.raises(MemoryError):
            quillmar.solve(costs, iterations=1)


def interrupt_child(code, started, delay):
    """Runs code in a child interpreter, sends it SIGINT delay seconds after
    it prints started, and expects it to print "interrupted" and exit 0
    within a minute (killed otherwise)."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == started
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert out == "interrupted\n"


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_while_solving_raises_keyboard_interrupt(threads):
    # An iteration count no one waits for: only the interrupt ends the call.
    code = f"""
        import sys
        import numpy as np
        import quillmar
        costs = np.random.default_rng(1).uniform(0, 30, size=(300, 400, 32)).astype(np.float32)
        print("solving", flush=True)
        try:
            quillmar.solve(costs, iterations=10**8, threads={threads})
        except KeyboardInterrupt:
            small = np.zeros((4, 4, 3), dtype=np.float32)
            small[..., 2] = -1.0
            assert (quillmar.solve(small) == 2).all()
            print("interrupted", flush=True)
            sys.exit(0)
        sys.exit(5)
    """
    interrupt_child(code, "solving\n", 0.5)


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_while_denoising_raises_keyboard_interrupt_promptly(threads):
    # The most sweeps a call takes on a large colour image: over a minute and
    # a half of work at 4 threads (past the minute the parent waits), which
    # only an interrupt honoured between passes of sweeps cuts short.
    code = f"""
        import sys
        import time
        import numpy as np
        import quillmar
        image = np.random.default_rng(1).integers(0, 256, size=(1000, 1500, 3), dtype=np.uint8)
        print("denoising", flush=True)
        try:
            quillmar.denoise(image, iterations=1000, threads={threads})
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            assert quillmar.denoise(np.full((6, 8), 90, np.uint8)).shape == (6, 8)
            sys.exit(0)
        sys.exit(5)
    """
    interrupt_child(code, "denoising\n", 1.0)
