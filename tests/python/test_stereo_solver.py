"""quillmar.StereoSolver: a sequence of pairs through one kept workspace gives
quillmar.disparity's results bit for bit, whatever the order of sizes, and
one object is safe to share between threads; quillmar.disparity keeps a
workspace per calling thread with the same bits."""
import threading

import numpy as np
import pytest

import quillmar


def random_dot_pair(seed, height, width, shift):
    """A random-dot right view and a left view of it shifted by shift
    pixels, with a nearer box shifted twice as far."""
    rng = np.random.default_rng(seed)
    right = rng.integers(0, 256, size=(height, width), dtype=np.uint8)
    columns = np.arange(width)
    left = right[:, np.clip(columns - shift, 0, width - 1)]
    top, side = height // 4, width // 3
    left[top:top + height // 2, side:side + width // 3] = right[top:top + height // 2,
                                                                side - 2 * shift:side + width // 3 - 2 * shift]
    return left, right


PALETTE = np.random.default_rng(5).integers(0, 256, size=(256, 3), dtype=np.uint8)
# Sizes up and down: a smaller pair reuses the memory, a larger one replaces it.
SEQUENCE = [(0, 48, 64, 3), (1, 96, 128, 4), (2, 40, 56, 2), (3, 96, 128, 5), (4, 120, 160, 3)]


@pytest.mark.parametrize("options", [
    dict(labels=12),
    dict(labels=9, min_disparity=1, cost="ad", bounds=False, tolerance=1, median_window=5, subpixel=False),
    dict(labels=10, truncate=30.0, weight=2.0, census_window=5),
    dict(labels=10, bt=True, channel_order="rgb"),
])
def test_a_sequence_through_one_solver_equals_the_free_call(options):
    solver = quillmar.StereoSolver(threads=2, **options)
    for seed, height, width, shift in SEQUENCE:
        left, right = random_dot_pair(seed, height, width, shift)
        if seed % 2:  # every other pair in colour
            left, right = PALETTE[left], PALETTE[right]
        disparity, valid = solver.compute(left, right)
        expected, expected_valid = quillmar.disparity(left, right, threads=2, **options)
        assert disparity.dtype == np.float32 and valid.dtype == np.bool_ and disparity.shape == (height, width)
        np.testing.assert_array_equal(disparity, expected, err_msg=f"pair {seed}")
        np.testing.assert_array_equal(valid, expected_valid, err_msg=f"pair {seed}")
        # The arrays returned are the caller's: the next call must not change them.
        kept = disparity.copy()
        solver.compute(*random_dot_pair(seed + 10, height, width, 1))
        np.testing.assert_array_equal(disparity, kept)
    held = solver.held_bytes
    assert held >= 120 * 160 * options["labels"]  # at least a byte per pixel and label
    solver.release()
    assert solver.held_bytes < held
    left, right = random_dot_pair(9, 48, 64, 3)
    np.testing.assert_array_equal(solver.compute(left, right)[0],
                                  quillmar.disparity(left, right, threads=2, **options)[0])


def in_fresh_thread(call):
    """call() on a thread of its own, which has no memory kept from an
    earlier quillmar.disparity call; with that thread's held bytes before
    the call."""
    outcome = {}

    def run():
        outcome["held_before"] = quillmar.disparity_memory()
        outcome["value"] = call()

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return outcome["held_before"], outcome["value"]


def test_disparity_keeps_each_threads_memory_with_the_bits_of_a_fresh_call():
    """quillmar.disparity reuses the calling thread's memory from one call to
    the next, through sizes up and down and changing options, and gives what
    a call on a thread with nothing kept gives."""
    assert quillmar.disparity_memory(release=True) == 0
    assert quillmar.disparity_memory() == 0
    option_sets = [dict(labels=12), dict(labels=9, min_disparity=1, cost="ad", subpixel=False),
                   dict(labels=10, census_window=5, median_window=5)]
    for k, (seed, height, width, shift) in enumerate(SEQUENCE):
        left, right = random_dot_pair(seed, height, width, shift)
        options = option_sets[k % len(option_sets)]
        disparity, valid = quillmar.disparity(left, right, threads=2, **options)
        held_before, (fresh, fresh_valid) = in_fresh_thread(
            lambda: quillmar.disparity(left, right, threads=2, **options))
        assert held_before == 0
        np.testing.assert_array_equal(disparity, fresh, err_msg=f"pair {seed}")
        np.testing.assert_array_equal(valid, fresh_valid, err_msg=f"pair {seed}")
        # The arrays are the caller's: the next call must not change them.
        kept = disparity.copy()
        quillmar.disparity(*random_dot_pair(seed + 10, height, width, 1), threads=2, **options)
        np.testing.assert_array_equal(disparity, kept)
    held = quillmar.disparity_memory()
    assert held >= 120 * 160 * 10  # at least a byte per pixel and label of the largest pair
    assert quillmar.disparity_memory(release=True) == 0
    assert quillmar.disparity_memory() == 0


def test_options_are_checked_when_the_solver_is_made_and_kept():
    with pytest.raises(ValueError, match="median_window"):
        quillmar.StereoSolver(labels=12, median_window=0)
    with pytest.raises(ValueError, match="cost must be 'adcensus' or 'ad', not 'sad'"):
        quillmar.StereoSolver(labels=12, cost="sad")
    with pytest.raises(ValueError, match="channel_order must be 'bgr' or 'rgb'"):
        quillmar.StereoSolver(labels=12, channel_order="bgra")
    solver = quillmar.StereoSolver(labels=7, min_disparity=2, cost="ad", median_window=5, truncate=25.0)
    assert (solver.labels, solver.min_disparity, solver.cost, solver.median_window, solver.bounds,
            solver.subpixel, solver.tolerance, solver.threads, solver.truncate, solver.weight, solver.census_window,
            solver.bt, solver.unknown, solver.channel_order) == (7, 2, "ad", 5, True, True, 0, 0, 25.0, 1.0, 7, False,
                                                                  "fill", "bgr")
    left, right = random_dot_pair(0, 30, 40, 2)
    with pytest.raises(ValueError, match="the images must have the same size"):
        solver.compute(left, right[:, :-1])
    with pytest.raises(TypeError, match="left must hold uint8 values"):
        solver.compute(left.astype(np.int16), right)
    with pytest.raises(TypeError, match="right is None: did cv2.imread fail"):
        solver.compute(left, None)
    # Floats in 0..1 as quillmar.disparity takes them.
    np.testing.assert_array_equal(solver.compute(left / 255.0, right / 255.0)[0],
                                  quillmar.disparity(left / 255.0, right / 255.0, labels=7, min_disparity=2, cost="ad",
                                                     median_window=5, truncate=25.0)[0])


def test_one_solver_shared_by_threads_gives_each_call_its_own_result():
    solver = quillmar.StereoSolver(labels=10, threads=1)
    pairs = [random_dot_pair(seed, 64 + 8 * (seed % 3), 80, 1 + seed % 4) for seed in range(8)]
    expected = [quillmar.disparity(left, right, labels=10, threads=1)[0] for left, right in pairs]
    results = [None] * len(pairs)

    def work(k):
        results[k] = solver.compute(*pairs[k])[0]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(pairs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for k, (result, wanted) in enumerate(zip(results, expected)):
        np.testing.assert_array_equal(result, wanted, err_msg=f"pair {k}")


def test_the_right_views_map_matches_the_left_views_where_both_are_confirmed():
    """Right pixel x holds the disparity d of the left pixel x + d it matches:
    where both maps are confirmed, they agree within the check's tolerance."""
    left, right = random_dot_pair(7, 96, 128, 4)
    solver = quillmar.StereoSolver(labels=12)
    disparity, valid = solver.compute(left, right)
    right_disparity, right_valid = solver.compute_right(left, right)
    assert right_disparity.shape == right.shape and right_valid.shape == right.shape
    assert right_valid.mean() > 0.8
    checked = agreeing = 0
    for y, x in zip(*np.nonzero(right_valid)):
        d = int(round(float(right_disparity[y, x])))
        if x + d < left.shape[1] and valid[y, x + d]:
            checked += 1
            agreeing += abs(float(disparity[y, x + d]) - float(right_disparity[y, x])) <= 1.0
    assert checked > 0.7 * right_valid.sum()
    assert agreeing >= 0.99 * checked
    # The box is nearer in both views: the right map is no copy of the left one.
    assert not np.array_equal(right_disparity, disparity)
    # A None view is named as compute names it.
    with pytest.raises(TypeError, match="^left is None"):
        solver.compute_right(None, right)
    with pytest.raises(TypeError, match="^right is None"):
        solver.compute_right(left, None)
