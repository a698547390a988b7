#!/usr/bin/python3
"""Bad pixels of `quillmar-costs disparity` and of OpenCV's SGBM on the
Middlebury pairs and the synthetic scenes.

    bench/stereo_quality.py [--data DATA] [--build BUILD] [--work DIR]
                            [--only NAME,...] [--no-sgbm] [-- DISPARITY OPTIONS]

DATA holds tsukuba/, venus/ and teddy/ (Middlebury's MRF benchmark files:
NAME-imL.png, NAME-imR.png, NAME-truedispL.png); pairs that are missing are
left out. So is Middlebury 2014's Motorcycle, down-sampled four times,
which scikit-image ships (python3-skimage, 741 x 500, disparities 7 to 60,
64 labels): a real pair none of the defaults was tuned on. The scenes are
drawn by `quillmar-costs synthetic --scene`.
Everything after `--` goes to every disparity run. Bad pixels: |error| > 0.5
and > 1 over every pixel with known truth, whole image; `int` scores
labels.txt (whole disparities), `pfm` disparity.pfm (refined), `guessed`
the share of known pixels that valid.png does not confirm, and how many of
them are bad (> 1). SGBM: StereoSGBM in MODE_SGBM_3WAY, block 3,
P1 = 8 * 9, P2 = 32 * 9, on the grey images, numDisparities the labels
rounded up to 16, each hole (and the band at the left border it leaves)
filled along its row with the smaller of the nearest valid disparities.
Prints one Markdown row per pair, then the averages of the three pairs and
of the scenes.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

# (name, size, labels, seed): sizes and ranges of the Middlebury 2003-2006
# full pairs' order (60 to 160 disparities, 450 to 640 pixels wide).
SCENES = [
    ("boxes", "450x375", 64, 1),
    ("untextured", "450x375", 64, 2),
    ("slanted", "450x375", 64, 3),
    ("thin", "450x375", 64, 4),
    ("border", "640x480", 128, 5),
    ("slanted", "640x480", 160, 6),
    ("untextured", "640x480", 160, 7),
]
PAIRS = [("tsukuba", 16, 16), ("venus", 20, 8), ("teddy", 60, 4)]


def read_pfm(path):
    with open(path, "rb") as f:
        if f.readline().strip() != b"Pf":
            raise ValueError(path + " is not a grey PFM")
        width, height = map(int, f.readline().split())
        scale = float(f.readline())
        data = np.frombuffer(f.read(), dtype="<f4" if scale < 0 else ">f4")
    return np.flipud(data.reshape(height, width)).astype(np.float64)


def read_labels(path, shape):
    return np.loadtxt(path, dtype=np.float64).reshape(shape)


def bad(estimate, truth, known):
    error = np.abs(estimate - truth)[known]
    return 100.0 * np.mean(error > 0.5), 100.0 * np.mean(error > 1.0)


def fill_rows(disparity, valid):
    """Each invalid pixel takes the smaller of the nearest valid values to its
    left and right in the row (the one there is at the ends)."""
    filled = disparity.copy()
    h, w = disparity.shape
    big = np.inf
    for y in range(h):
        row, ok = disparity[y], valid[y]
        left = np.full(w, big)
        right = np.full(w, big)
        last = big
        for x in range(w):
            if ok[x]:
                last = row[x]
            left[x] = last
        last = big
        for x in range(w - 1, -1, -1):
            if ok[x]:
                last = row[x]
            right[x] = last
        choice = np.minimum(left, right)
        choice[np.isinf(choice)] = 0.0
        filled[y] = np.where(ok, row, choice)
    return filled


def sgbm(left_path, right_path, labels):
    left = cv2.imread(left_path, cv2.IMREAD_GRAYSCALE)
    right = cv2.imread(right_path, cv2.IMREAD_GRAYSCALE)
    count = (labels + 15) // 16 * 16
    matcher = cv2.StereoSGBM_create(minDisparity=0, numDisparities=count, blockSize=3, P1=8 * 9, P2=32 * 9,
                                    mode=cv2.STEREO_SGBM_MODE_SGBM_3WAY)
    raw = matcher.compute(left, right).astype(np.float64) / 16.0
    return fill_rows(raw, raw >= 0.0)


def known_truth(truth):
    """Truth with its unknown (infinite) pixels at 0, and where it is known."""
    known = np.isfinite(truth)
    return np.where(known, truth, 0.0).astype(np.float64), known


def pair_truth(data, name, scale):
    """A Middlebury pair's truth in pixels and where it is known."""
    raw = cv2.imread(os.path.join(data, name, name + "-truedispL.png"), cv2.IMREAD_GRAYSCALE).astype(np.float64)
    return raw / scale, raw > 0


def motorcycle_pair():
    """skimage's Motorcycle: left and right (RGB) and the truth, or None without skimage."""
    try:
        import skimage.data
        return skimage.data.stereo_motorcycle()
    except (ImportError, OSError, ValueError):
        return None


def motorcycle(work):
    """Motorcycle as a case, its images written into work, or None without skimage."""
    pair = motorcycle_pair()
    if pair is None:
        return None
    left, right, truth = pair
    folder = os.path.join(work, "pair-motorcycle")
    os.makedirs(folder, exist_ok=True)
    paths = [os.path.join(folder, side + ".png") for side in ("left", "right")]
    for path, image in zip(paths, (left, right)):
        cv2.imwrite(path, cv2.cvtColor(image, cv2.COLOR_RGB2BGR))
    return ("motorcycle", "2014 pair", paths[0], paths[1], 64) + known_truth(truth)


def run_disparity(build, left, right, labels, folder, extra):
    subprocess.run([os.path.join(build, "quillmar-costs"), "disparity", left, right, "--labels", str(labels),
                    "--out", folder] + extra, check=True, stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", default="/work/shared/data")
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None, help="keep the outputs here (default: a temporary folder)")
    parser.add_argument("--only", default="", help="comma-separated pair or scene names")
    parser.add_argument("--no-sgbm", action="store_true")
    parser.add_argument("extra", nargs="*", help="options for disparity, after --")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    only = set(filter(None, args.only.split(",")))
    work = args.work or tempfile.mkdtemp(prefix="stereo_quality.")
    os.makedirs(work, exist_ok=True)

    cases = []  # (row name, kind, left, right, labels, truth, known)
    for name, labels, scale in PAIRS:
        folder = os.path.join(args.data, name)
        if (only and name not in only) or not os.path.isdir(folder):
            continue
        cases.append((name, "pair", os.path.join(folder, name + "-imL.png"), os.path.join(folder, name + "-imR.png"),
                      labels) + pair_truth(args.data, name, scale))
    if not only or "motorcycle" in only:
        case = motorcycle(work)
        if case:
            cases.append(case)
    for scene, size, labels, seed in SCENES:
        name = f"{scene}-{size}-L{labels}"
        if only and scene not in only and name not in only:
            continue
        folder = os.path.join(work, "scene-" + name)
        subprocess.run([os.path.join(build, "quillmar-costs"), "synthetic", "--scene", scene, "--size", size,
                        "--labels", str(labels), "--seed", str(seed), "--images-only", "--out", folder],
                       check=True, stdout=subprocess.DEVNULL)
        cases.append((name, "scene", os.path.join(folder, "left.png"), os.path.join(folder, "right.png"), labels) +
                     known_truth(read_pfm(os.path.join(folder, "truth.pfm"))))

    print("| pair | labels | int > 0.5 / > 1 | pfm > 0.5 / > 1 | guessed (bad > 1 there) | SGBM filled > 0.5 / > 1 |")
    print("|---|---|---|---|---|---|")
    sums = {}
    for name, kind, left, right, labels, truth, known in cases:
        folder = os.path.join(work, "out-" + name)
        run_disparity(build, left, right, labels, folder, args.extra)
        refined = read_pfm(os.path.join(folder, "disparity.pfm"))
        whole = read_labels(os.path.join(folder, "labels.txt"), truth.shape)
        figures = list(bad(whole, truth, known)) + list(bad(refined, truth, known))
        valid_path = os.path.join(folder, "valid.png")
        guessed = ""
        if os.path.exists(valid_path):
            confirmed = cv2.imread(valid_path, cv2.IMREAD_GRAYSCALE) > 0
            share = 100.0 * np.mean(~confirmed[known])
            wrong = 100.0 * np.sum((np.abs(refined - truth) > 1.0) & ~confirmed & known) / np.sum(known)
            guessed = f"{share:.1f} % ({wrong:.2f} %)"
        if args.no_sgbm:
            sgbm_text = ""
        else:
            figures += list(bad(sgbm(left, right, labels), truth, known))
            sgbm_text = f"{figures[4]:.2f} / {figures[5]:.2f}"
        total = sums.setdefault(kind, [0, np.zeros(len(figures))])
        total[0] += 1
        total[1] += np.array(figures)
        print(f"| {name} | {labels} | {figures[0]:.2f} / {figures[1]:.2f} | {figures[2]:.2f} / {figures[3]:.2f} | "
              f"{guessed} | {sgbm_text} |", flush=True)
    for kind, (count, total) in sums.items():
        if count < 2:
            continue
        mean = total / count
        sgbm_text = "" if args.no_sgbm else f"{mean[4]:.2f} / {mean[5]:.2f}"
        print(f"| mean of the {count} {kind}s | | {mean[0]:.2f} / {mean[1]:.2f} | {mean[2]:.2f} / {mean[3]:.2f} | | "
              f"{sgbm_text} |")


if __name__ == "__main__":
    sys.exit(main())
