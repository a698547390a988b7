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
    # Floats are taken in 0..1 only (img_as_float's range), other dtypes not at all.
    (lambda g: quillmar.disparity(g.astype(np.float32), g, labels=4), ValueError,
     r"left holds float values from 90.0 to 90.0: a float image must lie in 0..1"),
    (lambda g: quillmar.disparity(g.astype(np.int32), g, labels=4), TypeError, "left must hold uint8 values"),
    (lambda g: quillmar.disparity(g, np.full(g.shape, np.nan), labels=4), ValueError, "right holds NaN"),
    (lambda g: quillmar.disparity(g, g, labels=4, channel_order="rbg"), ValueError,
     "channel_order must be 'bgr' or 'rgb', not 'rbg'"),
    (lambda g: quillmar.disparity(g, g.astype(np.uint16), labels=4), TypeError, "right must hold uint8 values"),
    (lambda g: quillmar.disparity("left.png", g, labels=4), TypeError, "left must hold uint8 values"),
    (lambda g: quillmar.disparity(np.dstack([g] * 4), g, labels=4), ValueError, "(H, W) or (H, W, 3), not (6, 8, 4)"),
    (lambda g: quillmar.disparity(g[0], g, labels=4), ValueError, "(H, W) or (H, W, 3), not (8,)"),
    (lambda g: quillmar.disparity(g, g[:, :7], labels=4), ValueError, "the images must have the same size"),
    (lambda g: quillmar.disparity(g[:0], g[:0], labels=4), ValueError, "left has shape (0, 8)"),
    (lambda g: quillmar.disparity(g, g, labels=0), ValueError, "labels must be 1 to 4096, not 0"),
    (lambda g: quillmar.disparity(g, g, labels=4097), ValueError, "labels must be 1 to 4096, not 4097"),
    (lambda g: quillmar.disparity(g, g, labels=4, min_disparity=-65536), ValueError,
     "min_disparity must be -65535 to 65535, not -65536"),
    (lambda g: quillmar.disparity(g, g, labels=4, min_disparity=-11), ValueError,
     "disparities -11 to -8 do not fit an image 8 pixels wide"),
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


def shifted_dots(width, height, d, seed=3):
    """Random dots of a wall at disparity d: right[x - d] = left[x]."""
    dots = np.random.default_rng(seed).integers(0, 256, size=(height, width + 2 * abs(d) + 2), dtype=np.uint8)
    origin = abs(d) + 1
    left = np.ascontiguousarray(dots[:, origin:origin + width])
    right = np.ascontiguousarray(dots[:, origin + d:origin + d + width])
    return left, right


def test_a_range_below_zero_finds_a_wall_to_the_right_and_leaves_its_band_unconfirmed():
    left, right = shifted_dots(120, 40, -6)
    disparity, valid = quillmar.disparity(left, right, labels=16, min_disparity=-10, subpixel=False, threads=2)
    assert np.mean(disparity == -6) > 0.95
    # The last 6 columns match beyond the right image.
    assert not valid[:, -6:].any()
    assert valid[:, :-6].mean() > 0.9


def test_more_than_256_disparities_are_solved_narrowed():
    left, right = shifted_dots(500, 48, 290)
    disparity, valid = quillmar.disparity(left, right, labels=320, subpixel=False, threads=2)
    assert disparity.shape == (48, 500)
    # Right of the band without a match, the wall's disparity.
    assert np.mean(disparity[:, 300:] == 290) > 0.95
    assert not valid[:, :290].any()


@needs_tool
def test_warnings_that_need_no_truth_name_their_cause(tmp_path):
    """Swapped views and a range that ends inside the scene warn with a
    QuillmarWarning and the message the command prints; a plain call warns
    about nothing, and the result is returned either way."""
    import warnings
    subprocess.run([COSTS_TOOL, "synthetic", "--size", "160x120", "--labels", "32", "--seed", "1", "--scene",
                    "slanted", "--images-only", "--out", str(tmp_path)], check=True, capture_output=True)
    left = cv2.imread(str(tmp_path / "left.png"), cv2.IMREAD_UNCHANGED)
    right = cv2.imread(str(tmp_path / "right.png"), cv2.IMREAD_UNCHANGED)
    cases = [((left, right, 32), None),
             ((right, left, 32), "both views agree on only 28.6 % of the pixels (under 40.0 %): were the left and "
                                 "right images swapped?"),
             ((left, right, 12), "8.4 % of the confirmed pixels are at the largest disparity, 11, and match better "
                                 "beyond it: is labels too small?")]
    solver = quillmar.StereoSolver(labels=12)
    for (first, second, labels), expected in cases:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            disparity, valid = quillmar.disparity(first, second, labels=labels)
        assert disparity.shape == left.shape and valid.shape == left.shape
        assert [str(w.message) for w in caught] == ([expected] if expected else [])
        # A kept solver warns the same from the copies it holds.
        if labels == solver.labels:
            with warnings.catch_warnings(record=True) as kept:
                warnings.simplefilter("always")
                solver.compute(first, second)
            assert [str(w.message) for w in kept] == [expected]
        assert all(w.category is quillmar.QuillmarWarning and issubclass(w.category, UserWarning) for w in caught)
        # Pointing at the caller's line, not at the package's wrapper.
        assert all(w.filename == __file__ for w in caught)
    with warnings.catch_warnings():
        warnings.simplefilter("error", quillmar.QuillmarWarning)
        with pytest.raises(quillmar.QuillmarWarning, match="swapped"):
            quillmar.disparity(right, left, labels=32)


def test_a_none_image_is_named_as_what_cv2_imread_returns_for_a_bad_path():
    image = np.zeros((8, 8), np.uint8)
    for left, right, name in [(None, image, "left"), (image, None, "right")]:
        with pytest.raises(TypeError, match=f"^{name} is None: did cv2.imread fail to read the file\\?$"):
            quillmar.disparity(left, right, labels=4)


@needs_tool
@pytest.mark.parametrize("flags, keywords", [
    (["--truncate", "30", "--weight", "2", "--census-window", "5"], dict(truncate=30.0, weight=2.0, census_window=5)),
    (["--bt"], dict(bt=True)),
    (["--cost", "ad", "--bt", "--truncate", "15"], dict(cost="ad", bt=True, truncate=15)),
    (["--tolerance", "1", "--median-window", "5", "--threads", "2"], dict(tolerance=1, median_window=5, threads=2)),
    (["--unknown", "inf"], dict(unknown="inf")),
])
def test_every_option_of_the_command_under_its_python_name(pair, tmp_path, flags, keywords):
    left, right = pair / "left-colour.png", pair / "right-colour.png"
    expected, share = tool_disparity(tmp_path, left, right, "--labels", "12", *flags)
    disparity, valid = quillmar.disparity(cv2.imread(str(left)), cv2.imread(str(right)), labels=12, **keywords)
    np.testing.assert_array_equal(disparity, expected)
    assert share_of(valid) == share
    if keywords.get("unknown") == "inf":
        assert np.isinf(disparity[~valid]).all() and np.isfinite(disparity[valid]).all()


def test_option_table_is_the_keywords_of_disparity_with_their_defaults():
    """Each keyword of quillmar.disparity is an option of the table (the one
    quillmar-costs disparity and StereoOptions are checked against), in its
    order and with its default; each option the table gives Python is a
    keyword."""
    import inspect
    table = quillmar._quillmar._stereo_option_names()
    parameters = [p for p in inspect.signature(quillmar.disparity).parameters.values()
                  if p.kind is inspect.Parameter.KEYWORD_ONLY]
    python_options = [(keyword, default) for keyword, flag, field, flag_default, default in table
                      if default is not None]
    assert [p.name for p in parameters] == [keyword for keyword, _ in python_options]
    for parameter, (keyword, default) in zip(parameters, python_options):
        if default:
            assert repr(parameter.default) == default, keyword
        else:
            assert parameter.default is inspect.Parameter.empty, keyword
    for keyword, flag, field, _, _ in table:
        assert "-" not in keyword and (not flag or flag == "--" + keyword.replace("_", "-"))


def read_ply(path):
    """x, y, z and red, green, blue of each vertex of the command's binary PLY."""
    data = path.read_bytes()
    header, body = data.split(b"end_header\n", 1)
    count = int(re.search(rb"element vertex (\d+)", header).group(1))
    vertices = np.frombuffer(body, np.dtype([("xyz", "<f4", 3), ("rgb", "u1", 3)]), count)
    return vertices["xyz"], vertices["rgb"]


@needs_tool
def test_point_cloud_is_the_commands_cloud(pair, tmp_path):
    left, right = pair / "left-colour.png", pair / "right-colour.png"
    run = subprocess.run([COSTS_TOOL, "disparity", str(left), str(right), "--labels", "12", "--focal", "500",
                          "--baseline", "0.2", "--doffs", "3.5", "--out", str(tmp_path / "out")],
                         check=True, capture_output=True, text=True)
    points_expected, colours_expected = read_ply(tmp_path / "out" / "cloud.ply")
    assert f"({len(points_expected)} points of the confirmed pixels)" in run.stdout
    image = cv2.imread(str(left))
    disparity, valid = quillmar.disparity(image, cv2.imread(str(right)), labels=12, unknown="inf")
    points, colours = quillmar.point_cloud(disparity, valid, focal=500, baseline=0.2, doffs=3.5, colors=image)
    assert points.dtype == np.float32 and points.shape == (valid.sum(), 3)
    np.testing.assert_array_equal(points, points_expected)
    np.testing.assert_array_equal(colours, colours_expected)
    # Without colours the points alone; the principal point moves X and Y only.
    alone = quillmar.point_cloud(disparity, valid, focal=500, baseline=0.2, doffs=3.5)
    np.testing.assert_array_equal(alone, points)
    shifted = quillmar.point_cloud(disparity, valid, focal=500, baseline=0.2, doffs=3.5, cx=0.0, cy=0.0)
    np.testing.assert_array_equal(shifted[:, 2], points[:, 2])
    assert not np.array_equal(shifted[:, 0], points[:, 0])


@pytest.mark.parametrize("keywords, error, message", [
    (dict(focal=0.0, baseline=1.0), ValueError, "focal must be a finite number above 0"),
    (dict(focal=1.0, baseline=float("nan")), ValueError, "baseline must be a finite number above 0"),
    # A NaN offset gave an empty cloud and a huge focal length infinite depths.
    (dict(focal=1.0, baseline=1.0, doffs=float("nan")), ValueError,
     "doffs must be a finite number within a float's range, not nan"),
    (dict(focal=1.0, baseline=1.0, cx=float("inf")), ValueError, "cx must be a finite number"),
    (dict(focal=1e20, baseline=1e20), ValueError, r"the focal length times the baseline, 1e\+40, is beyond a float"),
    (dict(focal=1.0, baseline=1.0, colors=np.zeros((4, 5), np.uint8)), ValueError,
     r"colors must have shape \(4, 6\) or \(4, 6, 3\), not \(4, 5\)"),
    (dict(focal=1.0, baseline=1.0, colors=np.zeros((4, 6), np.float32)), TypeError, "colors must hold uint8"),
])
def test_point_cloud_names_what_it_cannot_take(keywords, error, message):
    disparity, valid = np.ones((4, 6), np.float32), np.ones((4, 6), bool)
    with pytest.raises(error, match=message):
        quillmar.point_cloud(disparity, valid, **keywords)
    with pytest.raises(ValueError, match=r"valid has shape \(4, 5\) but disparity has shape \(4, 6\)"):
        quillmar.point_cloud(disparity, valid[:, :5], focal=1.0, baseline=1.0)


def test_float_images_and_rgb_order_give_the_map_of_their_bytes():
    """Floats in 0..1 are the bytes scikit-image's img_as_ubyte makes of
    them (times 255, rounded half to even, -1..0 as 0); channel_order="rgb"
    is the same image in OpenCV's order."""
    rng = np.random.default_rng(11)
    left = rng.random((24, 40, 3), dtype=np.float32)
    right = np.roll(left, -3, axis=1)
    left[0, :4, 0] = [0.5 / 255, 1.5 / 255, -0.5, 1.0]  # halves round to even; negatives clip
    as_bytes = [np.clip(np.rint(np.multiply(image, 255, dtype=image.dtype)), 0, 255).astype(np.uint8)
                for image in (left, right)]
    assert list(as_bytes[0][0, :4, 0]) == [0, 2, 0, 255]
    expected = quillmar.disparity(*as_bytes, labels=6)
    for got in (quillmar.disparity(left, right, labels=6),
                quillmar.disparity(left.astype(np.float64), right.astype(np.float64), labels=6),
                quillmar.disparity(*(b[:, :, ::-1] for b in as_bytes), labels=6, channel_order="rgb")):
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_array_equal(got[1], expected[1])
