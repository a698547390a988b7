#!/usr/bin/python3
"""How far a refinement around the whole labels could take the maps that
bench/stereo_quality.py wrote.

    bench/stereo_quality.py --no-sgbm --work RUN
    bench/stereo_quality.py --no-sgbm --work WHOLE -- --subpixel none
    bench/subpixel_bounds.py RUN [--whole WHOLE] [--data DATA]

For every out-NAME folder in RUN, bad pixels at |error| > 0.5 / > 1 over
every pixel with known truth, as stereo_quality.py counts them, of:
  int        labels.txt
  pfm        disparity.pfm
  best conf. the PFM with every confirmed pixel (valid.png) at the truth as
             far as half a pixel from its whole label lets it, the guessed
             ones as they are: the best any refinement of the confirmed
             pixels within half a pixel can do with this fill
  best all   every pixel so, guessed ones too
and the share of the confirmed pixels one label off (error in (0.5, 1])
that the PFM brings within 0.5. With --whole, that whole map's bad pixels
and the > 0.5 the PFM must reach to have 30 % fewer than it.
"""
import argparse
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stereo_quality import (PAIRS, bad, known_truth, motorcycle_pair, pair_truth, read_labels,  # noqa: E402
                            read_pfm)


def truth_of(name, run, data):
    """The truth of a map's pair or scene and where it is known, or None."""
    for pair, _, scale in PAIRS:
        if name == pair:
            return pair_truth(data, name, scale)
    if name == "motorcycle":
        pair = motorcycle_pair()
        return None if pair is None else known_truth(pair[2])
    path = os.path.join(run, "scene-" + name, "truth.pfm")
    return known_truth(read_pfm(path)) if os.path.exists(path) else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("run")
    parser.add_argument("--whole", default=None, help="a stereo_quality.py --work folder of -- --subpixel none")
    parser.add_argument("--data", default="/work/shared/data")
    args = parser.parse_args()
    names = sorted(entry[4:] for entry in os.listdir(args.run) if entry.startswith("out-"))
    print("| map | int > 0.5 / > 1 | pfm | best conf. | best all | one label off brought within 0.5 | "
          "whole map | pfm > 0.5 needed |")
    print("|---|---|---|---|---|---|---|---|")
    for name in names:
        found = truth_of(name, args.run, args.data)
        if found is None:
            continue
        truth, known = found
        folder = os.path.join(args.run, "out-" + name)
        whole = read_labels(os.path.join(folder, "labels.txt"), truth.shape)
        refined = read_pfm(os.path.join(folder, "disparity.pfm"))
        confirmed = cv2.imread(os.path.join(folder, "valid.png"), cv2.IMREAD_GRAYSCALE) > 0
        nearest = np.clip(truth, whole - 0.5, whole + 0.5)
        best_confirmed = np.where(confirmed, nearest, refined)
        off = confirmed & known & (np.abs(whole - truth) > 0.5) & (np.abs(whole - truth) <= 1.0)
        brought = 100.0 * np.mean(np.abs(refined - truth)[off] <= 0.5) if off.any() else 0.0
        needed = " | "
        if args.whole:
            other = os.path.join(args.whole, "out-" + name, "labels.txt")
            if os.path.exists(other):
                over_half, over_one = bad(read_labels(other, truth.shape), truth, known)
                needed = f"{over_half:.2f} / {over_one:.2f} | {0.7 * over_half:.2f}"
        cells = [bad(x, truth, known) for x in (whole, refined, best_confirmed, nearest)]
        text = " | ".join(f"{a:.2f} / {b:.2f}" for a, b in cells)
        print(f"| {name} | {text} | {brought:.0f} % | {needed} |")


if __name__ == "__main__":
    sys.exit(main())
