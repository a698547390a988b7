#!/usr/bin/env python3
"""Disparity from a rectified stereo pair with NumPy, OpenCV and quillmar.

    python3 examples/stereo_disparity.py LEFT RIGHT --labels L [--truth TRUTH --scale K] [--out disparity.png]

The data cost of disparity d at left pixel x is min(|left(x) - right(x - d)|, T)
on grey values (a match left of column 0 uses column 0), the same as
`quillmar-costs stereo --cost ad --no-bounds`; the smoothness is min(T/2 * |a - b|, 3T/2). The
disparity image is disparity * (255 // (L - 1)), so near is bright. With
--truth, the fraction of known pixels off by more than one is printed.

quillmar must be importable: PYTHONPATH=build/python in the build tree,
PYTHONPATH=PREFIX/lib/python3/dist-packages once installed.
"""
import argparse
import time

import cv2
import numpy as np

import quillmar


def stereo_costs(left, right, labels, truncate):
    """(H, W, L) float32 costs: |left(x) - right(max(x - d, 0))| truncated at truncate."""
    height, width = left.shape
    left = left.astype(np.float32)
    right = right.astype(np.float32)
    costs = np.empty((height, width, labels), dtype=np.float32)
    columns = np.arange(width)
    for d in range(labels):
        shifted = right[:, np.maximum(columns - d, 0)]
        costs[:, :, d] = np.minimum(np.abs(left - shifted), truncate)
    return costs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("left")
    parser.add_argument("right")
    parser.add_argument("--labels", type=int, required=True, help="number of disparities L")
    parser.add_argument("--truncate", type=float, default=20.0, help="T, largest cost of a mismatch")
    parser.add_argument("--iterations", type=int, default=10, help="sweeps per grid level")
    parser.add_argument("--out", default="disparity.png", help="disparity image to write")
    parser.add_argument("--truth", help="ground-truth disparity image (disparity * K, 0 = unknown)")
    parser.add_argument("--scale", type=float, default=1.0, help="K of the ground truth")
    args = parser.parse_args()

    left = cv2.imread(args.left, cv2.IMREAD_GRAYSCALE)
    right = cv2.imread(args.right, cv2.IMREAD_GRAYSCALE)
    if left is None or right is None or left.shape != right.shape:
        parser.error("LEFT and RIGHT must be readable images of the same size")

    started = time.perf_counter()
    costs = stereo_costs(left, right, args.labels, args.truncate)
    costed = time.perf_counter()
    disparity = quillmar.solve(costs, iterations=args.iterations, c_cost=args.truncate / 2,
                               d_cost=1.5 * args.truncate)
    solved = time.perf_counter()
    step = 255 // max(args.labels - 1, 1)
    cv2.imwrite(args.out, (disparity * step).astype(np.uint8))

    height, width = left.shape
    print(f"{width} x {height} pixels, {args.labels} disparities: "
          f"costs {costed - started:.3f} s, solve {solved - costed:.3f} s")
    print(f"wrote {args.out} (disparity x {step})")
    if args.truth:
        truth = cv2.imread(args.truth, cv2.IMREAD_UNCHANGED).astype(np.float64) / args.scale
        known = truth > 0
        bad = np.abs(disparity[known] - truth[known]) > 1
        print(f"bad pixels (|error| > 1): {bad.mean():.4f} ({bad.sum()} of {known.sum()})")


if __name__ == "__main__":
    main()
