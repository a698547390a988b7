"""Denoising in grey and colour against the plain filters.

Images: skimage's camera, astronaut (grey and colour), coffee, chelsea,
brick, grass, gravel, text and moon, and the left views of the stereo pairs
under DATA (each NAME/NAME-imL.png, grey and colour), at sigma 5, 10, 25
and 50: Gaussian noise with a fixed seed, rounded and clipped to 0..255.
Prints one markdown row a case: PSNR (and SSIM) of the noisy image, of
quillmar.denoise with its defaults (sigma estimated) and its estimate, of
cv2.xphoto.dctDenoising (sigma given, the image padded by reflection first,
since its last rows and columns come out wrong) and of
cv2.fastNlMeansDenoising / fastNlMeansDenoisingColored (h = sigma); with
--tv also skimage's TV at its best weight (slow). Then the means at every
sigma.

  PYTHONPATH=build/python python3 bench/denoise_table.py [--data DIR] [--threads N] [--only a,b] [--tv]
"""
import argparse
import glob
import os
import time

import cv2
import numpy as np
import skimage.color
import skimage.data
from skimage.metrics import structural_similarity

import quillmar
# The noise, the PSNR and TV at its best weight are the grey benchmark's.
from denoise_quality import best_tv, noisy, psnr

SIGMAS = [5, 10, 25, 50]


def images(data):
    astronaut = skimage.data.astronaut()
    found = {
        "camera": skimage.data.camera(),
        "astronaut": np.round(skimage.color.rgb2gray(astronaut) * 255).astype(np.uint8),
        "astronaut-rgb": astronaut,
        "coffee": skimage.data.coffee(),
        "chelsea": skimage.data.chelsea(),
        "brick": skimage.data.brick(),
        "grass": skimage.data.grass(),
        "gravel": skimage.data.gravel(),
        "text": skimage.data.text(),
        "moon": skimage.data.moon(),
    }
    for path in sorted(glob.glob(os.path.join(data, "*", "*-imL.png"))):
        name = os.path.basename(path)[:-len("-imL.png")]
        colour = cv2.imread(path, cv2.IMREAD_COLOR)
        if colour is None:
            continue
        found[name] = cv2.cvtColor(colour, cv2.COLOR_BGR2GRAY)
        found[name + "-rgb"] = colour[:, :, ::-1].copy()
    return found


def ssim(a, b):
    if a.ndim == 3:
        return structural_similarity(a, b, channel_axis=2, data_range=255)
    return structural_similarity(a, b, data_range=255)


def dct(image, sigma):
    pad = 16
    # Grey as one float channel (as three equal channels it loses 2 dB).
    src = cv2.copyMakeBorder(image, pad, pad, pad, pad, cv2.BORDER_REFLECT).astype(np.float32)
    out = np.empty_like(src)
    cv2.xphoto.dctDenoising(src, out, float(sigma))
    return np.clip(np.round(out[pad:-pad, pad:-pad]), 0, 255).astype(np.uint8)


def nlm(image, sigma):
    if image.ndim == 2:
        return cv2.fastNlMeansDenoising(image, None, float(sigma))
    return cv2.fastNlMeansDenoisingColored(image, None, float(sigma), float(sigma))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", default="/work/shared/data")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", default="", help="comma-separated image names")
    parser.add_argument("--sigmas", default=",".join(map(str, SIGMAS)))
    parser.add_argument("--tv", action="store_true")
    args = parser.parse_args()
    cv2.setNumThreads(args.threads)
    sigmas = [int(s) for s in args.sigmas.split(",")]
    wanted = set(filter(None, args.only.split(",")))
    head = "| image | sigma | noisy | denoise (SSIM) | DCT (SSIM) | NLM (SSIM) |" + (" TV |" if args.tv else "")
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    by_sigma = {s: [] for s in sigmas}
    below = worse_than_tv = 0
    for name, clean in images(args.data).items():
        if wanted and name not in wanted:
            continue
        for sigma in sigmas:
            image = noisy(clean, sigma, args.seed)
            start = time.perf_counter()
            restored = quillmar.denoise(image, threads=args.threads)
            seconds = time.perf_counter() - start
            ours, theirs_dct, theirs_nlm = restored, dct(image, sigma), nlm(image, sigma)
            row = [psnr(clean, image), psnr(clean, ours), ssim(clean, ours), psnr(clean, theirs_dct),
                   ssim(clean, theirs_dct), psnr(clean, theirs_nlm), ssim(clean, theirs_nlm)]
            below += row[1] < row[0]
            line = (f"| {name} | {sigma} | {row[0]:.2f} | {row[1]:.2f} ({row[2]:.3f}) | "
                    f"{row[3]:.2f} ({row[4]:.3f}) | {row[5]:.2f} ({row[6]:.3f}) |")
            if args.tv:
                p_tv = best_tv(clean, image, steps=14)
                worse_than_tv += row[1] < p_tv - 0.3
                row.append(p_tv)
                line += f" {p_tv:.2f} |"
            by_sigma[sigma].append(row)
            print(line + f" <!-- {seconds:.2f} s -->", flush=True)
    for sigma in sigmas:
        rows = np.array(by_sigma[sigma])
        if len(rows) == 0:
            continue
        m = rows.mean(axis=0)
        line = f"| mean | {sigma} | {m[0]:.2f} | {m[1]:.2f} ({m[2]:.3f}) | {m[3]:.2f} ({m[4]:.3f}) | {m[5]:.2f} ({m[6]:.3f}) |"
        if args.tv:
            line += f" {m[7]:.2f} |"
        print(line)
    print(f"\nCases worse than the noisy input: {below}" + (f"; more than 0.3 dB below TV: {worse_than_tv}" if args.tv else ""))


if __name__ == "__main__":
    main()
