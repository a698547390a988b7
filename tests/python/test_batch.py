"""python3 -m quillmar.batch on a LocalCluster of two worker processes: the
files of quillmar-costs byte for byte, the index, resume, failed items,
timeouts, and a tiled pair against the untiled run."""
import filecmp
import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")
pytest.importorskip("dask.distributed")

from quillmar import batch  # noqa: E402

COSTS_TOOL = os.environ.get("QUILLMAR_COSTS_BINARY")
needs_tool = pytest.mark.skipif(not COSTS_TOOL, reason="QUILLMAR_COSTS_BINARY is not set")
pytestmark = needs_tool
LABELS = "12"


def run_batch(*args, timeout=300):
    return subprocess.run([sys.executable, "-m", "quillmar.batch", *map(str, args), "--no-progress"],
                          capture_output=True, text=True, timeout=timeout)


def summary(run):
    return run.stdout.strip().splitlines()[-1]


def index_entries(out, file=batch.INDEX):
    try:
        return [json.loads(line) for line in (out / file).read_text().splitlines()]
    except FileNotFoundError:
        return []


def read_pfm(path):
    with open(path, "rb") as file:
        assert file.readline().strip() == b"Pf"
        width, height = map(int, file.readline().split())
        assert float(file.readline()) < 0
        return np.flipud(np.frombuffer(file.read(), "<f4").reshape(height, width))


def synthetic(folder, size, labels, seed, scene=None):
    command = [COSTS_TOOL, "synthetic", "--size", size, "--labels", str(labels), "--seed", str(seed),
               "--images-only", "--out", str(folder)]
    subprocess.run(command + (["--scene", scene] if scene else []), check=True, capture_output=True)


def same_files(expected, actual, names):
    """The names whose bytes differ between the two folders."""
    return [name for name in names if not filecmp.cmp(expected / name, actual / name, shallow=False)]


@pytest.fixture(scope="module")
def pairs(tmp_path_factory):
    """12 small pairs (grey and colour, two sizes, three scenes) in left/ and
    right/, and what quillmar-costs disparity writes for each in tool/NAME."""
    root = tmp_path_factory.mktemp("pairs")
    palette = np.random.default_rng(7).integers(0, 256, size=(256, 3), dtype=np.uint8)
    for side in ("left", "right", "tool"):
        (root / side).mkdir()
    scenes = [None, "slanted", "thin"]
    for k in range(12):
        name = f"frame-{k:02d}"
        scratch = root / "scratch" / name
        synthetic(scratch, "64x48" if k % 2 else "72x40", LABELS, seed=k + 1, scene=scenes[k % 3])
        for side in ("left", "right"):
            grey = cv2.imread(str(scratch / f"{side}.png"), cv2.IMREAD_UNCHANGED)
            image = palette[grey] if k % 4 == 3 else grey  # every fourth pair in colour
            assert cv2.imwrite(str(root / side / f"{name}.png"), image)
        subprocess.run([COSTS_TOOL, "disparity", root / "left" / f"{name}.png", root / "right" / f"{name}.png",
                        "--labels", LABELS, "--out", root / "tool" / name], check=True, capture_output=True)
    return root


def stereo_batch(pairs, out, *extra):
    return run_batch("stereo", pairs / "left" / "*.png", pairs / "right" / "*.png", "--labels", LABELS,
                     "--out", out, *extra)


def test_a_batch_writes_the_tools_files_byte_for_byte_and_resumes_what_is_missing(pairs, tmp_path):
    out = tmp_path / "out"
    run = stereo_batch(pairs, out, "--workers", "2", "--threads", "1")
    assert run.returncode == 0, run.stderr
    assert re.fullmatch(rf"12 pairs done, 0 already in {out}, on 2 workers in [0-9.]+ s "
                        r"\([0-9.]+ pairs/s, [0-9.]+ % confirmed\)", summary(run)), run.stdout
    names = sorted(path.stem for path in (pairs / "left").iterdir())
    for name in names:
        assert same_files(pairs / "tool" / name, out / name, batch.STEREO_FILES) == [], name
    entries = index_entries(out)
    assert sorted(entry["name"] for entry in entries) == names  # each pair once
    for entry in entries:
        valid = cv2.imread(str(out / entry["name"] / "valid.png"), cv2.IMREAD_UNCHANGED)
        assert (entry["height"], entry["width"]) == valid.shape
        assert entry["confirmed"] == pytest.approx(np.count_nonzero(valid) / valid.size, abs=1e-6)
        assert entry["left"].endswith(f"left/{entry['name']}.png") and entry["worker"].startswith("tcp://")
    assert len({entry["worker"] for entry in entries}) <= 2

    # A stopped run: one pair lost a file, another's index line is cut
    # short. Run again, the batch does those two and nothing else.
    (out / "frame-04" / "disparity.pfm").unlink()
    lines = (out / batch.INDEX).read_text().splitlines()
    kept = [line for line in lines if json.loads(line)["name"] != "frame-09"]
    (out / batch.INDEX).write_text("\n".join(kept) + "\n" + '{"name": "frame-09", "le')
    run = stereo_batch(pairs, out, "--workers", "2", "--threads", "1")
    assert run.returncode == 0, run.stderr
    assert summary(run).startswith(f"2 pairs done, 10 already in {out}"), run.stdout
    for name in ("frame-04", "frame-09"):
        assert same_files(pairs / "tool" / name, out / name, batch.STEREO_FILES) == [], name
    # The cut line is ended, not continued: the new lines stay whole.
    lines = (out / batch.INDEX).read_text().splitlines()
    assert lines[len(kept)] == '{"name": "frame-09", "le'
    assert sorted(json.loads(line)["name"] for line in lines[len(kept) + 1:]) == ["frame-04", "frame-09"]
    run = stereo_batch(pairs, out, "--workers", "1")
    assert run.returncode == 0 and summary(run).startswith(f"0 pairs done, 12 already in {out}"), run.stdout


def test_failed_pairs_are_named_with_their_reason_and_the_others_go_on(pairs, tmp_path):
    folder = tmp_path / "in"
    for side in ("left", "right"):
        (folder / side).mkdir(parents=True)
        for k in (0, 1, 3):
            shutil.copy(pairs / side / f"frame-{k:02d}.png", folder / side / f"frame-{k:02d}.png")
    # An unreadable right view (cut short), and views of different sizes.
    shutil.copy(pairs / "left" / "frame-00.png", folder / "left" / "cut.png")
    (folder / "right" / "cut.png").write_bytes((pairs / "right" / "frame-00.png").read_bytes()[:60])
    shutil.copy(pairs / "left" / "frame-00.png", folder / "left" / "sizes.png")
    shutil.copy(pairs / "right" / "frame-01.png", folder / "right" / "sizes.png")
    out = tmp_path / "out"
    for attempt in range(2):  # failures are tried again; what was done is not
        run = stereo_batch(folder, out, "--workers", "2", "--threads", "1")
        assert run.returncode == 1, run.stdout + run.stderr
        assert summary(run).startswith(f"{3 if attempt == 0 else 0} pairs done, 2 failed (see {out / batch.FAILED}), "
                                       f"{0 if attempt == 0 else 3} already"), run.stdout
        failed = {entry["name"]: entry["reason"] for entry in index_entries(out, batch.FAILED)}
        assert failed == {"cut": f"cannot read the right image '{folder / 'right' / 'cut.png'}'",
                          "sizes": "the images differ in size: left 72 x 40, right 64 x 48"}
    assert sorted(entry["name"] for entry in index_entries(out)) == ["frame-00", "frame-01", "frame-03"]
    for name in ("frame-00", "frame-01", "frame-03"):
        assert same_files(pairs / "tool" / name, out / name, batch.STEREO_FILES) == [], name
    assert not (out / "cut").exists() and not (out / "sizes").exists()


@pytest.mark.parametrize("arguments, message", [
    (["stereo", "{left}/*.png", "{right}/frame-0*.png", "--labels", "12"], "12 files match"),
    (["stereo", "{left}/none-*.png", "{right}/*.png", "--labels", "12"], "no file matches"),
    (["stereo", "{left}/*.png", "{right}/*.png", "--labels", "0"], "labels"),
    (["stereo", "{left}/*.png", "{right}/*.png", "--labels", "12", "--median-window", "0"], "median-window"),
    (["stereo-tiles", "{left}/frame-00.png", "{right}/frame-01.png", "--labels", "12", "--tile", "64",
      "--overlap", "8"], "differ in size"),
    (["denoise", "{left}/none-*.png"], "no file matches"),
])
def test_arguments_that_cannot_run_end_with_one_line_and_status_2(pairs, tmp_path, arguments, message):
    filled = [a.format(left=pairs / "left", right=pairs / "right") for a in arguments]
    run = run_batch(*filled, "--out", tmp_path / "out", "--workers", "1")
    assert run.returncode == 2, run.stdout + run.stderr
    assert message in run.stderr.strip().splitlines()[-1], run.stderr
    assert index_entries(tmp_path / "out") == []


def test_a_timeout_keeps_what_is_saved_and_a_second_run_finishes(pairs, tmp_path):
    out = tmp_path / "out"
    run = stereo_batch(pairs, out, "--workers", "2", "--threads", "1", "--timeout", "0.001")
    assert run.returncode == 3, run.stdout + run.stderr
    assert "timed out after 0.001 s" in summary(run), run.stdout
    saved = {entry["name"] for entry in index_entries(out)}
    assert len(saved) < 12
    run = stereo_batch(pairs, out, "--workers", "2", "--threads", "1")
    assert run.returncode == 0 and summary(run).startswith(f"{12 - len(saved)} pairs done, {len(saved)} already")
    for name in sorted(path.stem for path in (pairs / "left").iterdir()):
        assert same_files(pairs / "tool" / name, out / name, batch.STEREO_FILES) == [], name


def test_a_denoise_batch_writes_the_tools_denoised_png(pairs, tmp_path):
    folder = tmp_path / "noisy"
    folder.mkdir()
    rng = np.random.default_rng(3)
    for k, source in enumerate(["frame-00", "frame-03", "frame-05"]):  # grey, colour, grey
        image = cv2.imread(str(pairs / "left" / f"{source}.png"), cv2.IMREAD_UNCHANGED).astype(np.float64)
        noisy = np.clip(image + rng.normal(0, 12, image.shape), 0, 255).astype(np.uint8)
        assert cv2.imwrite(str(folder / f"img{k}.png"), noisy)
        subprocess.run([COSTS_TOOL, "denoise", folder / f"img{k}.png", "--levels", "64", "--out",
                        tmp_path / "tool" / f"img{k}"], check=True, capture_output=True)
    out = tmp_path / "out"
    run = run_batch("denoise", folder / "*.png", "--levels", "64", "--out", out, "--workers", "2")
    assert run.returncode == 0, run.stderr
    assert summary(run).startswith(f"3 images done, 0 already in {out}"), run.stdout
    for k in range(3):
        assert same_files(tmp_path / "tool" / f"img{k}", out / f"img{k}", batch.DENOISE_FILES) == [], k
    assert sorted(entry["name"] for entry in index_entries(out)) == ["img0", "img1", "img2"]


@pytest.fixture(scope="module")
def wide_pair(tmp_path_factory):
    """A 600 x 400 pair with 32 disparities, its truth, and the untiled run."""
    root = tmp_path_factory.mktemp("wide")
    synthetic(root, "600x400", 32, seed=2, scene="slanted")
    subprocess.run([COSTS_TOOL, "disparity", root / "left.png", root / "right.png", "--labels", "32",
                    "--out", root / "untiled"], check=True, capture_output=True)
    return root


def tiled(pair, out, tile, overlap, *extra):
    return run_batch("stereo-tiles", pair / "left.png", pair / "right.png", "--labels", "32", "--tile", tile,
                     "--overlap", overlap, "--out", out, *extra)


def test_one_tile_over_the_whole_pair_is_the_untiled_run_byte_for_byte(wide_pair, tmp_path):
    run = tiled(wide_pair, tmp_path / "one", 600, 16, "--workers", "1")
    assert run.returncode == 0, run.stderr
    assert same_files(wide_pair / "untiled", tmp_path / "one", batch.STEREO_FILES) == []


def test_tiles_stitch_without_seams_and_resume(wide_pair, tmp_path):
    out = tmp_path / "tiles"
    run = tiled(wide_pair, out, 150, 24, "--workers", "2")
    assert run.returncode == 0, run.stderr
    assert re.match(r"12 tiles done, 0 already .*; stitched 600 x 400 pixels", summary(run)), run.stdout
    truth = read_pfm(wide_pair / "truth.pfm")
    known = np.isfinite(truth) & (truth > 0)
    untiled, stitched = read_pfm(wide_pair / "untiled" / "disparity.pfm"), read_pfm(out / "disparity.pfm")
    # Within two pixels of each border between tile cores.
    seams = np.zeros_like(known)
    for x in range(150, 600, 150):
        seams[:, x - 2:x + 2] = True
    for y in range(150, 400, 150):
        seams[y - 2:y + 2, :] = True

    def bad(disparity, where):
        return 100 * np.count_nonzero((np.abs(disparity - truth) > 1) & known & where) / np.count_nonzero(known & where)

    everywhere = np.ones_like(known)
    assert abs(bad(stitched, everywhere) - bad(untiled, everywhere)) < 0.2
    assert bad(stitched, seams) < bad(untiled, seams) + 1.0, "errors along the tile borders"
    # Every pixel was written by a tile: none left at the memory map's zero.
    assert np.count_nonzero(np.abs(stitched - untiled) > 1) < 0.01 * stitched.size
    valid = cv2.imread(str(out / "valid.png"), cv2.IMREAD_UNCHANGED)
    assert valid.shape == (400, 600) and set(np.unique(valid)) <= {0, 255}
    grey = cv2.imread(str(out / "disparity.png"), cv2.IMREAD_UNCHANGED)
    # disparity.png: the whole disparities (rounded half away from zero) times 255 // 31.
    np.testing.assert_array_equal(grey, (np.floor(stitched + 0.5) * (255 // 31)).astype(np.uint8))

    # Two tiles lost (not in the index): a second run solves those two and
    # stitches the same map.
    first = (out / "disparity.pfm").read_bytes()
    entries = index_entries(out)
    (out / batch.INDEX).write_text("".join(json.dumps(e) + "\n" for e in entries
                                           if e["name"] not in ("tile-001-002", "tile-002-000")))
    run = tiled(wide_pair, out, 150, 24, "--workers", "2")
    assert run.returncode == 0 and summary(run).startswith("2 tiles done, 10 already"), run.stdout
    assert (out / "disparity.pfm").read_bytes() == first
