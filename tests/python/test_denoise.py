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
