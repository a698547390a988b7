"""The Python module quillmar: the console tool's labels, argument errors,
conversions and calls from several threads at once.

Run by CTest with PYTHONPATH at the built module and QUILLMAR_BINARY naming
the built console tool."""
import os
import subprocess
import threading

import numpy as np
import pytest

import quillmar

TOOL = os.environ.get("QUILLMAR_BINARY", "")


def random_problem(height, width, labels, seed, with_bounds=False):
    rng = np.random.default_rng(seed)
    costs = rng.uniform(0.0, 30.0, size=(height, width, labels)).astype(np.float32)
    bounds = None
    if with_bounds:
        bounds = np.where(rng.uniform(size=(height, width)) < 0.7, 0.0,
                          rng.uniform(size=(height, width))).astype(np.float32)
    return costs, bounds


def tool_labels(folder, costs, bounds, iterations, c_cost, d_cost, table_format, smoothness="linear"):
    """The labels the console tool writes for the problem, from text or .npy tables."""
    height, width, labels = costs.shape
    if table_format == "text":
        np.savetxt(folder / "cost.txt", costs.reshape(-1, labels), fmt="%.9g")
        cost_file = "cost.txt"
    else:
        np.save(folder / "cost.npy", costs)
        cost_file = "cost.npy"
    bound_line = ""
    if bounds is not None:
        np.save(folder / "bound.npy", bounds.astype(np.float64))  # narrowed back to the same floats
        bound_line = "boundFile=bound.npy\n"
    (folder / "Quillmar.ini").write_text(
        f"[bp]\nimgW={width}\nimgH={height}\nimgLevel={labels}\niterate={iterations}\n"
        f"c_cost={c_cost!r}\nd_cost={d_cost!r}\ndatacostFile={cost_file}\n{bound_line}"
        "outTxt=labels.txt\noutImg=\n" + ("" if smoothness == "linear" else f"smoothness={smoothness}\n"))
    run = subprocess.run([TOOL], cwd=folder, capture_output=True, text=True, check=True)
    assert run.stdout.endswith("Done.\n"), run.stdout
    rows = (folder / "labels.txt").read_text().splitlines()
    return np.array([[int(v) for v in row.split()] for row in rows], dtype=np.uint8)


@pytest.mark.skipif(not TOOL, reason="QUILLMAR_BINARY names no console tool")
@pytest.mark.parametrize("height,width,labels,with_bounds,iterations,c_cost,d_cost,table_format,smoothness", [
    (23, 37, 7, False, 5, 2.0, 9.0, "text", "linear"),
    (31, 40, 16, True, 4, 3.0, 20.0, "npy", "linear"),
    (9, 1, 5, True, 3, 1.5, 4.0, "text", "linear"),
    (31, 40, 16, True, 4, 0.5, 20.0, "npy", "quadratic"),
])
def test_labels_equal_the_console_tools(tmp_path, height, width, labels, with_bounds, iterations,
                                        c_cost, d_cost, table_format, smoothness):
    costs, bounds = random_problem(height, width, labels, seed=height * width, with_bounds=with_bounds)
    got = quillmar.solve(costs, iterations=iterations, c_cost=c_cost, d_cost=d_cost, bounds=bounds,
                         smoothness=smoothness)
    assert got.dtype == np.uint8 and got.shape == (height, width)
    expected = tool_labels(tmp_path, costs, bounds, iterations, c_cost, d_cost, table_format, smoothness)
    np.testing.assert_array_equal(got, expected)


def test_other_float_dtypes_and_strided_arrays_give_the_labels_of_their_float32_copy():
    costs, bounds = random_problem(20, 30, 6, seed=4, with_bounds=True)
    expected = quillmar.solve(costs, bounds=bounds)
    wide = np.zeros((20, 60, 6), dtype=np.float64)
    wide[:, ::2, :] = costs
    variants = [
        (costs.astype(np.float64), bounds.astype(np.float64)),
        (np.asfortranarray(costs), np.asfortranarray(bounds)),
        (wide[:, ::2, :], bounds),  # non-contiguous float64
    ]
    for i, (c, b) in enumerate(variants):
        np.testing.assert_array_equal(quillmar.solve(c, bounds=b), expected, err_msg=f"variant {i}")
    # The caller's arrays are not changed.
    np.testing.assert_array_equal(wide[:, ::2, :], costs)


def test_threads_option_does_not_change_the_labels():
    costs, bounds = random_problem(60, 80, 12, seed=9, with_bounds=True)
    expected = quillmar.solve(costs, bounds=bounds, threads=1)
    for threads in (0, 2, 7):
        np.testing.assert_array_equal(quillmar.solve(costs, bounds=bounds, threads=threads), expected)


@pytest.mark.parametrize("costs,bounds,error,named", [
    (np.zeros((4, 5), np.float32), None, ValueError, "(4, 5)"),
    (np.zeros((2, 4, 5, 3), np.float32), None, ValueError, "(2, 4, 5, 3)"),
    (np.zeros((4, 5, 3), np.float32), np.zeros((5, 4), np.float32), ValueError, "(5, 4)"),
    (np.zeros((4, 5, 3), np.float32), np.zeros(20, np.float32), ValueError, "(20,)"),
    (np.zeros((0, 5, 3), np.float32), None, ValueError, "height"),
    (np.zeros((4, 0, 3), np.float32), None, ValueError, "width"),
    (np.zeros((4, 5, 0), np.float32), None, ValueError, "labels"),
    (np.zeros((2, 2, 257), np.float32), None, ValueError, "257"),
    (np.zeros((4, 5, 3), np.int32), None, TypeError, "int32"),
    (np.zeros((4, 5, 3), np.float32), np.zeros((4, 5), bool), TypeError, "bool"),
    ("not an array", None, ValueError, "()"),
])
def test_bad_arguments_raise_and_name_the_problem(costs, bounds, error, named):
    with pytest.raises(error) as raised:
        quillmar.solve(costs, bounds=bounds)
    assert named in str(raised.value)


def with_nan(shape, at):
    array = np.ones(shape, np.float32)
    array[at] = np.nan
    return array


@pytest.mark.parametrize("costs,bounds,options,named", [
    (with_nan((4, 5, 3), (2, 1, 2)), None, {}, "costs"),
    (with_nan((4, 5, 3), (0, 0, 0)).astype(np.float64), None, {}, "costs"),
    (np.ones((4, 5, 3), np.float32), with_nan((4, 5), (3, 4)), {}, "bounds"),
    (np.ones((4, 5, 3), np.float32), None, {"c_cost": float("nan")}, "c_cost"),
    (np.ones((4, 5, 3), np.float32), None, {"c_cost": float("inf")}, "c_cost"),
    (np.ones((4, 5, 3), np.float32), None, {"c_cost": -1.0}, "c_cost"),
    (np.ones((4, 5, 3), np.float32), None, {"d_cost": float("nan")}, "d_cost"),
    (np.ones((4, 5, 3), np.float32), None, {"d_cost": float("-inf")}, "d_cost"),
    (np.ones((4, 5, 3), np.float32), None, {"d_cost": -0.5}, "d_cost"),
    # 256 is the worker pool's most; a million ended in std::bad_alloc.
    (np.ones((4, 5, 3), np.float32), None, {"threads": 10**6}, "threads must be 0 (one per core) to 256, not 1000000"),
    (np.ones((4, 5, 3), np.float32), None, {"threads": -1}, "threads must be 0 (one per core) to 256, not -1"),
])
def test_nan_values_and_bad_smoothness_raise_value_error_naming_them(costs, bounds, options, named):
    with pytest.raises(ValueError) as raised:
        quillmar.solve(costs, bounds=bounds, **options)
    assert named in str(raised.value)


@pytest.mark.parametrize("smoothness", ["cubic", "Linear", "", "quadratic "])
def test_an_unknown_smoothness_raises_value_error_naming_the_choices(smoothness):
    with pytest.raises(ValueError) as raised:
        quillmar.solve(np.ones((4, 5, 3), np.float32), smoothness=smoothness)
    assert str(raised.value) == f"smoothness must be 'linear' or 'quadratic', not '{smoothness}'"


def test_the_smoothness_default_is_linear():
    costs, bounds = random_problem(12, 14, 6, seed=3, with_bounds=True)
    np.testing.assert_array_equal(quillmar.solve(costs, bounds=bounds),
                                  quillmar.solve(costs, bounds=bounds, smoothness="linear"))


def test_infinite_costs_and_zero_smoothness_are_still_taken():
    costs = np.ones((4, 5, 3), np.float32)
    costs[..., 0] = np.inf
    assert (quillmar.solve(costs, c_cost=0.0, d_cost=0.0) == 2).all()


def test_options_are_keyword_only():
    costs, _ = random_problem(3, 3, 2, seed=1)
    with pytest.raises(TypeError):
        quillmar.solve(costs, 5)


def test_a_problem_too_large_for_memory_raises_memory_error():
    # A C-ordered float32 view of 65536 x 65536 x 256 floats over a tiny
    # buffer: taken as it is, without a copy, and refused by the size check
    # before a single value is read.
    tiny = np.zeros(1, np.float32)
    huge = np.lib.stride_tricks.as_strided(tiny, shape=(65536, 65536, 256), strides=(65536 * 256 * 4, 256 * 4, 4))
    assert huge.flags.c_contiguous
    with pytest.raises(MemoryError):
        quillmar.solve(huge, threads=1)


def test_calls_from_several_threads_match_calls_one_after_another():
    problems = [random_problem(50 + 3 * i, 70 + 5 * i, 8 + i, seed=100 + i, with_bounds=i % 2 == 1)
                for i in range(8)]
    options = [dict(iterations=3 + i % 3, c_cost=2.0, d_cost=10.0, threads=i % 4) for i in range(8)]
    serial = [quillmar.solve(c, bounds=b, **o) for (c, b), o in zip(problems, options)]
    results = [None] * len(problems)
    started = threading.Barrier(len(problems))

    def work(i):
        started.wait()
        results[i] = quillmar.solve(problems[i][0], bounds=problems[i][1], **options[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(problems))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(len(problems)):
        np.testing.assert_array_equal(results[i], serial[i], err_msg=f"problem {i}")


def test_solve_releases_the_gil():
    # With a switch interval far longer than the test, a thread gives up the
    # GIL only when it asks to: the main thread, waiting for the worker to
    # enter solve, gets to run before solve returns only if solve releases
    # the GIL. (time.sleep(0) hands the GIL back so the worker can go on;
    # the main thread spins on it rather than sleeping on the event, so that
    # it is already asking for the GIL when solve lets it go, and the problem
    # is large enough that solve is still running by then.)
    import sys
    import time
    costs, _ = random_problem(256, 256, 32, seed=2)
    entering, done = threading.Event(), threading.Event()
    counted = 0

    def solver():
        entering.set()
        quillmar.solve(costs, iterations=5, threads=1)
        done.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        worker = threading.Thread(target=solver)
        worker.start()
        while not entering.is_set():
            time.sleep(0)
        while not done.is_set():
            counted += 1
            time.sleep(0)
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert counted > 0
