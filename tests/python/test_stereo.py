"""quillmar.disparity: the disparities `quillmar-costs disparity` writes for
the same files (grey and colour PNGs, as cv2.imread reads them, crops
included), the mask of agreeing pixels, argument errors, and calls from
several threads at once.

Run by CTest with PYTHONPATH at the built module and QUILLMAR_COSTS_BINARY
naming the built companion tool."""
import os
import re
import subprocess
import threading

import cv2
import numpy as np
import pytest

import quillmar

COSTS_TOOL = os.environ.get("QUILLMAR_COSTS_BINARY", "")
needs_tool = pytest.mark.skipif(not COSTS_TOOL, reason="quillmar-costs is not named")


def read_pfm(path):
    with open(path, "rb") as f:
        assert f.readline() == b"Pf\n"
        width, height = map(int, f.readline().split())
        assert float(f.readline()) < 0  # little-endian
        return np.flipud(np.frombuffer(f.read(), "<f4").reshape(height, width))


def tool_disparity(folder, left, right, *options):
    """The command's PFM and the share of agreeing pixels it prints."""
    out = folder / "out"
    run = subprocess.run([COSTS_TOOL, "disparity", str(left), str(right), *options, "--out", str(out)],
                         check=True, capture_output=True, text=True)
    share = re.search(r"both views agree on ([0-9.]+) %", run.stdout).group(1)
    return read_pfm(out / "disparity.pfm"), share


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """A synthetic grey pair, and a colour pair made of it: each grey level
    gets its own colour, so the scene and its matches stay the same."""
    folder = tmp_path_factory.mktemp("pair")
    subprocess.run([COSTS_TOOL, "synthetic", "--size", "80x56", "--labels", "12", "--seed", "5",
                    "--out", str(folder)], check=True, capture_output=True)
    palette = np.random.default_rng(7).integers(0, 256, size=(256, 3), dtype=np.uint8)
    for side in ("left", "right"):
        grey = cv2.imread(str(folder / f"{side}.png"), cv2.IMREAD_UNCHANGED)
        assert grey.dtype == np.uint8 and grey.ndim == 2
        assert cv2.imwrite(str(folder / f"{side}-colour.png"), palette[grey])
    return folder


def share_of(valid):
    return f"{100.0 * valid.mean():.1f}"


@needs_tool
@pytest.mark.parametrize("files, flags", [
    (("left.png", "right.png"), cv2.IMREAD_UNCHANGED),
    (("left.png", "right.png"), cv2.IMREAD_COLOR),  # a grey file as three equal channels
    (("left-colour.png", "right-colour.png"), cv2.IMREAD_COLOR),
])
def test_equals_the_command_on_the_images_cv2_reads(pair, tmp_path, files, flags):
    left, right = (pair / name for name in files)
    expected, share = tool_disparity(tmp_path, left, right, "--labels", "12")
    disparity, valid = quillmar.disparity(cv2.imread(str(left), flags), cv2.imread(str(right), flags), labels=12)
    assert disparity.dtype == np.float32 and disparity.shape == (56, 80)
    assert valid.dtype == np.bool_ and valid.shape == (56, 80)
    np.testing.assert_array_equal(disparity, expected)
    assert share_of(valid) == share
    # Most pixels agree, and the filled ones are a minority.
    assert 0.5 < valid.mean() < 1.0


@needs_tool
def test_options_as_on_the_command_line(pair, tmp_path):
    left, right = pair / "left-colour.png", pair / "right-colour.png"
    expected, share = tool_disparity(tmp_path, left, right, "--labels", "10", "--min-disparity", "2",
                                     "--cost", "ad", "--no-bounds")
    disparity, valid = quillmar.disparity(cv2.imread(str(left)), cv2.imread(str(right)), labels=10,
                                          min_disparity=2, cost="ad", bounds=False, threads=2)
    np.testing.assert_array_equal(disparity, expected)
    assert share_of(valid) == share
    assert disparity.min() >= 2 and disparity.max() <= 11


@needs_tool
def test_crops_and_copies_give_the_same_map(pair):
    left, right = (cv2.imread(str(pair / f"{side}-colour.png")) for side in ("left", "right"))
    cropped = quillmar.disparity(left[3:, 8:], right[3:, 8:], labels=12)
    copied = quillmar.disparity(np.ascontiguousarray(left[3:, 8:]), np.ascontiguousarray(right[3:, 8:]), labels=12)
    # The channels reversed twice: the same pixels with a negative channel stride, copied first.
    rgb = np.ascontiguousarray(left[:, :, ::-1])[:, :, ::-1]
    np.testing.assert_array_equal(cropped[0], copied[0])
    np.testing.assert_array_equal(cropped[1], copied[1])
    np.testing.assert_array_equal(quillmar.disparity(rgb, right, labels=12)[0],
                                  quillmar.disparity(left, right, labels=12)[0])


@pytest.mark.parametrize("call, error, message", [
    (lambda g: quillmar.disparity(g.astype(np.float32), g, labels=4), TypeError, "left must hold uint8 values"),
    (lambda g: quillmar.disparity(g, g.astype(np.uint16), labels=4), TypeError, "right must hold uint8 values"),
    (lambda g: quillmar.disparity("left.png", g, labels=4), TypeError, "left must hold uint8 values"),
    (lambda g: quillmar.disparity(np.dstack([g] * 4), g, labels=4), ValueError, "(H, W) or (H, W, 3), not (6, 8, 4)"),
    (lambda g: quillmar.disparity(g[0], g, labels=4), ValueError, "(H, W) or (H, W, 3), not (8,)"),
    (lambda g: quillmar.disparity(g, g[:, :7], labels=4), ValueError, "the images must have the same size"),
    (lambda g: quillmar.disparity(g[:0], g[:0], labels=4), ValueError, "left has shape (0, 8)"),
    (lambda g: quillmar.disparity(g, g, labels=0), ValueError, "labels must be 1 to 256, not 0"),
    (lambda g: quillmar.disparity(g, g, labels=257), ValueError, "labels must be 1 to 256, not 257"),
    (lambda g: quillmar.disparity(g, g, labels=4, min_disparity=-1), ValueError, "min_disparity must be 0 to"),
    (lambda g: quillmar.disparity(g, g, labels=4, cost="sgbm"), ValueError, "cost must be 'adcensus' or 'ad'"),
    (lambda g: quillmar.disparity(g, g, labels=4, tolerance=-1), ValueError, "tolerance must be at least 0"),
    (lambda g: quillmar.disparity(g, g, labels=4, median_window=0), ValueError, "median_window must be 1 to 255"),
    (lambda g: quillmar.disparity(g, g, labels=4, median_window=2**31 - 1), ValueError,
     "median_window must be 1 to 255, not 2147483647"),
    (lambda g: quillmar.disparity(g, g, labels=4, threads=10**6), ValueError,
     "threads must be 0 (one per core) to 256, not 1000000"),
    (lambda g: quillmar.disparity(g, g, labels=4, threads=-1), ValueError, "threads must be 0"),
    (lambda g: quillmar.disparity(g, g, labels=4, min_disparity=65533), ValueError,
     "min_disparity + labels - 1 must be at most 65535"),
])
def test_bad_arguments_are_refused_briefly(call, error, message):
    grey = np.full((6, 8), 90, dtype=np.uint8)
    assert quillmar.disparity(grey, grey, labels=4)[0].shape == (6, 8)
    with pytest.raises(error) as raised:
        call(grey)
    assert message in str(raised.value)
    assert len(str(raised.value)) < 300


@pytest.mark.parametrize("keywords", [{}, {"labels": 4, "window": 5}, {"labels": 4, "threads": "all"}])
def test_a_missing_unknown_or_mistyped_keyword_is_a_type_error(keywords):
    grey = np.full((6, 8), 90, dtype=np.uint8)
    with pytest.raises(TypeError):
        quillmar.disparity(grey, grey, **keywords)


@needs_tool
def test_calls_from_several_threads_match_one_call(pair):
    left, right = (cv2.imread(str(pair / f"{side}-colour.png")) for side in ("left", "right"))
    expected = quillmar.disparity(left, right, labels=12)
    results = [None] * 4
    started = threading.Barrier(len(results))

    def work(i):
        started.wait()
        results[i] = quillmar.disparity(left, right, labels=12, threads=i % 3)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for disparity, valid in results:
        np.testing.assert_array_equal(disparity, expected[0])
        np.testing.assert_array_equal(valid, expected[1])
