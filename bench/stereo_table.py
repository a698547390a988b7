#!/usr/bin/python3
"""Indoor and outdoor scores of `quillmar-costs disparity` beside OpenCV's
SGBM: the three Middlebury pairs, the four KITTI 2012 pairs, Motorcycle
and the synthetic scenes.

    bench/stereo_table.py [--data DATA] [--build BUILD] [--work DIR]
                          [--only NAME,...] [--no-sgbm] [--kitti-labels N]
                          [--scene-build BUILD] [-- DISPARITY OPTIONS]

DATA holds tsukuba/, venus/, teddy/ (as bench/stereo_quality.py reads them)
and kitti/NAME/ with left.png, right.png and truth.png (16 bits, disparity
= value / 256, 0 = unknown: the laser's sparse truth). KITTI runs with
--kitti-labels labels (default 128: the largest truth of the four pairs is
121.2). Motorcycle and the scenes come as in stereo_quality.py.
Everything after `--` goes to every disparity run. --scene-build names the
build whose `synthetic` draws the scenes (default BUILD: an older build may
not know the newer scenes).

Scored over the pixels with known truth, in %: D1 (|error| > 3 and > 5 %
of the truth, KITTI's measure), bad > 3, bad > 1 and bad > 0.5, of
labels.txt (`int`), disparity.pfm (`pfm`) and SGBM with its holes filled.
SGBM: StereoSGBM on the grey images, P1 = 8 * block^2, P2 = 32 * block^2,
numDisparities the labels rounded up to 16, each hole (and the band at the
left border) filled along its row with the smaller of the nearest valid
values (the farther surface); per pair the best of MODE_SGBM_3WAY and
MODE_HH with blocks 3, 5 and 7, by D1 on KITTI and by bad > 1 elsewhere
(its choice in the last column).
Prints one Markdown row per pair and the means per group.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stereo_quality import (PAIRS, SCENES, known_truth, motorcycle, pair_truth, read_labels,  # noqa: E402
                            read_pfm, run_disparity)

# The scenes of stereo_quality.py and those that stand for outdoor failures:
# a gain difference between the views, a ground plane spanning 114
# disparities.
TABLE_SCENES = SCENES + [("gain", "450x375", 64, 8), ("ground", "640x480", 128, 9)]
KITTI_SCALE = 256.0
SGBM_MODES = [("3way", cv2.STEREO_SGBM_MODE_SGBM_3WAY), ("hh", cv2.STEREO_SGBM_MODE_HH)]
SGBM_BLOCKS = [3, 5, 7]


def scores(estimate, truth, known):
    """D1, bad > 3, > 1 and > 0.5 over the known pixels, in %."""
    error = np.abs(estimate - truth)[known]
    d1 = (error > 3.0) & (error > 0.05 * truth[known])
    return [100.0 * np.mean(x) for x in (d1, error > 3.0, error > 1.0, error > 0.5)]


def fill_rows_fast(disparity, valid):
    """Each invalid pixel takes the smaller of the nearest valid values to
    its left and right in the row (the one there is at the ends, 0 in a row
    without any)."""
    h, w = disparity.shape
    columns = np.broadcast_to(np.arange(w), (h, w))
    left_index = np.maximum.accumulate(np.where(valid, columns, -1), axis=1)
    right_index = np.flip(np.minimum.accumulate(np.flip(np.where(valid, columns, w), axis=1), axis=1), axis=1)
    rows = np.arange(h)[:, None]
    left = np.where(left_index >= 0, disparity[rows, np.clip(left_index, 0, w - 1)], np.inf)
    right = np.where(right_index < w, disparity[rows, np.clip(right_index, 0, w - 1)], np.inf)
    choice = np.minimum(left, right)
    choice[np.isinf(choice)] = 0.0
    return np.where(valid, disparity, choice)


def sgbm_best(left_path, right_path, labels, truth, known, by_d1):
    """The best SGBM-filled scores over the modes and blocks, and its name."""
    left = cv2.imread(left_path, cv2.IMREAD_GRAYSCALE)
    right = cv2.imread(right_path, cv2.IMREAD_GRAYSCALE)
    count = (labels + 15) // 16 * 16
    best = None
    for mode_name, mode in SGBM_MODES:
        for block in SGBM_BLOCKS:
            matcher = cv2.StereoSGBM_create(minDisparity=0, numDisparities=count, blockSize=block,
                                            P1=8 * block * block, P2=32 * block * block, mode=mode)
            raw = matcher.compute(left, right).astype(np.float64) / 16.0
            figures = scores(fill_rows_fast(raw, raw >= 0.0), truth, known)
            key = figures[0] if by_d1 else figures[2]
            if best is None or key < best[0]:
                best = (key, figures, f"{mode_name} {block}")
    return best[1], best[2]


def kitti_cases(data, labels):
    cases = []
    root = os.path.join(data, "kitti")
    if not os.path.isdir(root):
        return cases
    for name in sorted(os.listdir(root)):
        folder = os.path.join(root, name)
        truth_path = os.path.join(folder, "truth.png")
        if not os.path.exists(truth_path):
            continue
        raw = cv2.imread(truth_path, cv2.IMREAD_UNCHANGED).astype(np.float64)
        cases.append((name, "kitti", os.path.join(folder, "left.png"), os.path.join(folder, "right.png"), labels,
                      raw / KITTI_SCALE, raw > 0))
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", default="/work/shared/data")
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None, help="keep the outputs here (default: a temporary folder)")
    parser.add_argument("--only", default="", help="comma-separated pair, scene or group (kitti) names")
    parser.add_argument("--no-sgbm", action="store_true")
    parser.add_argument("--kitti-labels", type=int, default=128)
    parser.add_argument("--scene-build", default=None)
    parser.add_argument("extra", nargs="*", help="options for disparity, after --")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    scene_build = os.path.abspath(args.scene_build or args.build)
    only = set(filter(None, args.only.split(",")))
    work = args.work or tempfile.mkdtemp(prefix="stereo_table.")
    os.makedirs(work, exist_ok=True)

    def wanted(name, group):
        return not only or name in only or group in only

    cases = []  # (row name, group, left, right, labels, truth, known)
    for name, labels, scale in PAIRS:
        folder = os.path.join(args.data, name)
        if wanted(name, "pair") and os.path.isdir(folder):
            cases.append((name, "pair", os.path.join(folder, name + "-imL.png"),
                          os.path.join(folder, name + "-imR.png"), labels) + pair_truth(args.data, name, scale))
    cases += [case for case in kitti_cases(args.data, args.kitti_labels) if wanted(case[0], "kitti")]
    if wanted("motorcycle", "motorcycle"):
        case = motorcycle(work)
        if case:
            cases.append(case[:1] + ("motorcycle",) + case[2:])
    for scene, size, labels, seed in TABLE_SCENES:
        name = f"{scene}-{size}-L{labels}"
        if not (wanted(name, "scene") or scene in only):
            continue
        folder = os.path.join(work, "scene-" + name)
        subprocess.run([os.path.join(scene_build, "quillmar-costs"), "synthetic", "--scene", scene, "--size", size,
                        "--labels", str(labels), "--seed", str(seed), "--images-only", "--out", folder],
                       check=True, stdout=subprocess.DEVNULL)
        cases.append((name, "scene", os.path.join(folder, "left.png"), os.path.join(folder, "right.png"), labels) +
                     known_truth(read_pfm(os.path.join(folder, "truth.pfm"))))

    print("| pair | labels | int D1 / > 3 / > 1 / > 0.5 | pfm D1 / > 3 / > 1 / > 0.5 | "
          "SGBM filled D1 / > 3 / > 1 / > 0.5 | SGBM |")
    print("|---|---|---|---|---|---|")
    text = lambda values: " / ".join(f"{v:.2f}" for v in values)  # noqa: E731
    sums = {}
    for name, group, left, right, labels, truth, known in cases:
        folder = os.path.join(work, "out-" + name)
        run_disparity(build, left, right, labels, folder, args.extra)
        whole = read_labels(os.path.join(folder, "labels.txt"), truth.shape)
        refined = read_pfm(os.path.join(folder, "disparity.pfm"))
        figures = scores(whole, truth, known) + scores(refined, truth, known)
        chosen = ""
        if not args.no_sgbm:
            sgbm_figures, chosen = sgbm_best(left, right, labels, truth, known, group == "kitti")
            figures += sgbm_figures
        total = sums.setdefault(group, [0, np.zeros(len(figures))])
        total[0] += 1
        total[1] += np.array(figures)
        sgbm_text = text(figures[8:]) if len(figures) > 8 else ""
        print(f"| {name} | {labels} | {text(figures[:4])} | {text(figures[4:8])} | {sgbm_text} | {chosen} |",
              flush=True)
    for group, (count, total) in sums.items():
        if count < 2:
            continue
        mean = total / count
        sgbm_text = text(mean[8:]) if len(mean) > 8 else ""
        print(f"| mean of the {count} {group}s | | {text(mean[:4])} | {text(mean[4:8])} | {sgbm_text} | |")


if __name__ == "__main__":
    sys.exit(main())
