"""Denoising quality against total variation and non-local means.

For skimage's camera, coins, astronaut (as grey) and moon and the left views
of the stereo pairs under DATA (default /work/shared/data, each
NAME/NAME-imL.png), at sigma 5, 10, 20, 30 and 50: Gaussian noise with a
fixed seed, rounded and clipped to 0..255. Prints one markdown table row a
case: PSNR of the noisy image, of quillmar.denoise with its defaults (sigma
estimated), of skimage's denoise_tv_chambolle at its best weight for the
case (a golden-section search over log weight, scored against the truth,
which denoise does not have) and of cv2.fastNlMeansDenoising (h = sigma),
then the means, the worst margin against TV and denoise's time.

  PYTHONPATH=build/python python3 bench/denoise_quality.py [--data DIR] [--threads N] [--seed S]
"""
import argparse
import glob
import os
import time

import cv2
import numpy as np
import skimage.color
import skimage.data
from skimage.restoration import denoise_tv_chambolle

import quillmar

SIGMAS = [5, 10, 20, 30, 50]


def images(data):
    found = {
        "camera": skimage.data.camera(),
        "coins": skimage.data.coins(),
        "astronaut": np.round(skimage.color.rgb2gray(skimage.data.astronaut()) * 255).astype(np.uint8),
        "moon": skimage.data.moon(),
    }
    for path in sorted(glob.glob(os.path.join(data, "*", "*-imL.png"))):
        found[os.path.basename(path)[:-len("-imL.png")]] = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    return found


def noisy(clean, sigma, seed):
    rng = np.random.default_rng(seed)
    return np.clip(np.round(clean.astype(np.float64) + rng.normal(0, sigma, clean.shape)), 0, 255).astype(np.uint8)


def psnr(a, b):
    return 10 * np.log10(255.0 ** 2 / np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2))


def best_tv(clean, image, steps=18):
    """The PSNR of skimage's TV at its best weight, found by a golden-section
    search over log(weight) in steps steps; colour as one image of three
    channels."""
    f = image.astype(np.float64) / 255
    kw = {"channel_axis": 2} if image.ndim == 3 else {}

    def score(log_weight):
        u = denoise_tv_chambolle(f, weight=np.exp(log_weight), **kw)
        return psnr(clean, np.clip(np.round(u * 255), 0, 255))

    a, b = np.log(0.005), np.log(1.0)
    g = (np.sqrt(5) - 1) / 2
    c, d = b - g * (b - a), a + g * (b - a)
    fc, fd = score(c), score(d)
    for _ in range(steps):
        if fc > fd:
            b, d, fd = d, c, fc
            c = b - g * (b - a)
            fc = score(c)
        else:
            a, c, fc = c, d, fd
            d = a + g * (b - a)
            fd = score(d)
    return max(fc, fd)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", default="/work/shared/data")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    cv2.setNumThreads(args.threads)
    print("| image | sigma | noisy | quillmar denoise | TV (best weight) | denoise - TV | NLM (h = sigma) | denoise time |")
    print("|---|---|---|---|---|---|---|---|")
    margins, ours, tvs, nlms, below = [], [], [], [], 0
    for name, clean in images(args.data).items():
        for sigma in SIGMAS:
            image = noisy(clean, sigma, args.seed)
            start = time.perf_counter()
            restored = quillmar.denoise(image, threads=args.threads)
            seconds = time.perf_counter() - start
            p_noisy, p_ours = psnr(clean, image), psnr(clean, restored)
            p_tv = best_tv(clean, image)
            p_nlm = psnr(clean, cv2.fastNlMeansDenoising(image, None, float(sigma)))
            below += p_ours < p_noisy
            margins.append(p_ours - p_tv)
            ours.append(p_ours)
            tvs.append(p_tv)
            nlms.append(p_nlm)
            print(f"| {name} | {sigma} | {p_noisy:.2f} | {p_ours:.2f} | {p_tv:.2f} | {p_ours - p_tv:+.2f} | "
                  f"{p_nlm:.2f} | {seconds:.2f} s |", flush=True)
    print(f"| mean | | | {np.mean(ours):.2f} | {np.mean(tvs):.2f} | {np.mean(margins):+.2f} | {np.mean(nlms):.2f} | |")
    print(f"\nWorst margin against TV: {min(margins):+.2f} dB; cases worse than the noisy input: {below}")


if __name__ == "__main__":
    main()
