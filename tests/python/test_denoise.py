"""quillmar.denoise: the same image as quillmar-costs denoise writes."""
import os
import subprocess

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")
import quillmar

COSTS = os.environ.get("QUILLMAR_COSTS_BINARY", "quillmar-costs")


def noisy_image(shape, sigma, seed):
    rng = np.random.default_rng(seed)
    h, w = shape[:2]
    y, x = np.mgrid[0:h, 0:w]
    clean = np.where((x // 12 + y // 12) % 2 == 0, 70.0, 180.0)
    if len(shape) == 3:
        clean = np.stack([clean, 255 - clean, np.full_like(clean, 120.0)], axis=2)
    return np.clip(np.round(clean + rng.normal(0, sigma, shape)), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("shape, arguments, keywords", [
    ((40, 56), [], {}),
    ((40, 56), ["--levels", "32", "--sigma", "12"], {"levels": 32, "sigma": 12}),
    ((36, 48, 3), [], {}),
])
def test_equals_the_command_line(tmp_path, shape, arguments, keywords):
    image = noisy_image(shape, 12, 3)
    cv2.imwrite(str(tmp_path / "noisy.png"), image)
    subprocess.run([COSTS, "denoise", str(tmp_path / "noisy.png"), "--out", str(tmp_path / "run")] + arguments,
                   check=True, capture_output=True)
    written = cv2.imread(str(tmp_path / "run" / "denoised.png"), cv2.IMREAD_UNCHANGED)
    result = quillmar.denoise(image, threads=2, **keywords)
    assert result.dtype == np.uint8 and result.shape == image.shape
    np.testing.assert_array_equal(result, written)


def test_denoises_and_takes_views():
    image = noisy_image((48, 64), 15, 5)
    clean = noisy_image((48, 64), 0, 5)
    result = quillmar.denoise(image)
    assert np.mean((result.astype(float) - clean) ** 2) < np.mean((image.astype(float) - clean) ** 2) / 5
    # A non-contiguous view gives what its copy gives.
    wide = np.zeros((48, 128), np.uint8)
    wide[:, ::2] = image
    np.testing.assert_array_equal(quillmar.denoise(wide[:, ::2]), result)


def test_refuses_what_it_cannot_take():
    with pytest.raises(TypeError):
        quillmar.denoise(np.zeros((8, 8), np.float32))
    with pytest.raises(ValueError):
        quillmar.denoise(np.zeros((8, 8, 4), np.uint8))
    with pytest.raises(ValueError):
        quillmar.denoise(np.zeros((8, 8), np.uint8), levels=1)
    with pytest.raises(ValueError):
        quillmar.denoise(np.zeros((8, 8), np.uint8), sigma=-2)


# Options the command line refuses are refused here too, in one short line:
# non-finite factors gave a black image, a huge iteration count ran for
# ever, a huge thread count ended in std::bad_alloc, a string sigma in
# RuntimeError.
@pytest.mark.parametrize("keywords, error, message", [
    ({"sigma": float("inf")}, ValueError, "sigma must be a finite number above 0 or None, not inf"),
    ({"sigma": float("nan")}, ValueError, "sigma must be a finite number above 0 or None, not nan"),
    ({"weight": float("inf")}, ValueError, "weight must be a finite number of at least 0 (0: from the image), not inf"),
    ({"weight": float("nan")}, ValueError, "weight must be a finite number"),
    ({"truncate": float("inf")}, ValueError, "truncate must be a finite number"),
    ({"truncate": -1.0}, ValueError, "truncate must be a finite number of at least 0"),
    ({"iterations": 10**6}, ValueError, "iterations must be 0 (the default) to 1000, not 1000000"),
    ({"iterations": -1}, ValueError, "iterations must be 0 (the default) to 1000, not -1"),
    ({"threads": 10**6}, ValueError, "threads must be 0 (one per core) to 256, not 1000000"),
    ({"threads": -1}, ValueError, "threads must be 0 (one per core) to 256, not -1"),
    ({"sigma": "3"}, TypeError, "sigma must be float or None, not str"),
    ({"weight": "1"}, TypeError, "weight must be float, not str"),
    ({"iterations": 2.5}, TypeError, "iterations must be int, not float"),
])
def test_options_out_of_range_or_of_the_wrong_type_are_refused(keywords, error, message):
    image = noisy_image((12, 16), 10, 2)
    with pytest.raises(error) as raised:
        quillmar.denoise(image, **keywords)
    assert message in str(raised.value)
    assert len(str(raised.value)) < 300


def test_the_bounds_of_the_options_are_taken():
    image = noisy_image((12, 16), 10, 2)
    assert quillmar.denoise(image, iterations=1000, sigma=3).shape == (12, 16)
    assert quillmar.denoise(image, threads=256, sigma=np.float32(3)).shape == (12, 16)


@pytest.mark.parametrize("image, message", [
    (np.zeros((0, 8), np.uint8), "image has shape (0, 8)"),
    ("noisy.png", "image must hold uint8 values"),
])
def test_an_empty_or_non_array_image_is_refused(image, message):
    with pytest.raises((ValueError, TypeError)) as raised:
        quillmar.denoise(image)
    assert message in str(raised.value)
