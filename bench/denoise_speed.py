"""Time of quillmar.denoise beside cv2.fastNlMeansDenoising on one image.

skimage's camera (512 x 512) with Gaussian noise of each sigma; both run
with the same thread count, alternately, and the fastest of the repeats is
printed (the machine may be shared).

  PYTHONPATH=build/python python3 bench/denoise_speed.py [--threads N] [--repeats R]
"""
import argparse
import time

import cv2
import numpy as np
import skimage.data

import quillmar


def fastest(run, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    cv2.setNumThreads(args.threads)
    clean = skimage.data.camera().astype(np.float64)
    print(f"| sigma | quillmar.denoise | fastNlMeansDenoising | threads |")
    print("|---|---|---|---|")
    for sigma in [5, 10, 20, 30, 50]:
        image = np.clip(np.round(clean + np.random.default_rng(1).normal(0, sigma, clean.shape)), 0, 255).astype(np.uint8)
        ours, theirs = float("inf"), float("inf")
        for _ in range(args.repeats):
            ours = min(ours, fastest(lambda: quillmar.denoise(image, threads=args.threads), 1))
            theirs = min(theirs, fastest(lambda: cv2.fastNlMeansDenoising(image, None, float(sigma)), 1))
        print(f"| {sigma} | {ours:.3f} s | {theirs:.3f} s | {args.threads} |", flush=True)


if __name__ == "__main__":
    main()
