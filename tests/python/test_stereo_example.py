"""examples/stereo_disparity.py computes the costs `quillmar-costs stereo
--cost ad --no-bounds` writes, so its disparity image is exactly the console
tool's labels."""
import os
import pathlib
import subprocess
import sys

import cv2
import numpy as np
import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "stereo_disparity.py"
TOOL = os.environ.get("QUILLMAR_BINARY", "")
COSTS_TOOL = os.environ.get("QUILLMAR_COSTS_BINARY", "")


@pytest.mark.skipif(not TOOL or not COSTS_TOOL, reason="the console tools are not named")
def test_disparity_image_is_the_console_tools_labels(tmp_path):
    subprocess.run([COSTS_TOOL, "synthetic", "--size", "96x64", "--labels", "12", "--seed", "3",
                    "--out", str(tmp_path)], check=True, capture_output=True)
    # The plain grey difference: T = 20, 10 sweeps, no boundaries.
    subprocess.run([COSTS_TOOL, "stereo", str(tmp_path / "left.png"), str(tmp_path / "right.png"), "--labels", "12",
                    "--cost", "ad", "--no-bounds", "--out", str(tmp_path)], check=True, capture_output=True)
    subprocess.run([TOOL], cwd=tmp_path, check=True, capture_output=True)
    tool_labels = np.array([[int(v) for v in row.split()]
                            for row in (tmp_path / "labels.txt").read_text().splitlines()])
    run = subprocess.run([sys.executable, str(EXAMPLE), str(tmp_path / "left.png"), str(tmp_path / "right.png"),
                          "--labels", "12", "--out", str(tmp_path / "disparity.png"),
                          "--truth", str(tmp_path / "truth.png"), "--scale", "23"],
                         check=True, capture_output=True, text=True)
    assert "96 x 64 pixels, 12 disparities" in run.stdout
    assert "bad pixels (|error| > 1): " in run.stdout
    disparity = cv2.imread(str(tmp_path / "disparity.png"), cv2.IMREAD_UNCHANGED)
    assert disparity.dtype == np.uint8 and disparity.shape == (64, 96)
    np.testing.assert_array_equal(disparity, tool_labels * 23)
