"""quillmar.denoise against OpenCV's non-local means: time ratio and memory.

Two images: skimage's camera (512 x 512 grey) against fastNlMeansDenoising,
and astronaut scaled to 1920 x 1080 by cubic interpolation (colour) against
fastNlMeansDenoisingColored, both with h = sigma and Gaussian noise of
sigma (seed 1). Each case runs at every thread count given, OpenCV's count
set alike (cv2.setNumThreads), the two alternately; the fastest of the
repeats is printed, with ours / OpenCV's. With --memory, then the peak
resident memory of one denoise of the colour image at each sigma, each in a
child process of its own (--images none: the memory alone).

  PYTHONPATH=build/python python3 bench/denoise_ratio.py [--threads 15,1] [--sigmas 5,10,25,50] [--repeats R] [--memory]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np
import skimage.data


def image(name, sigma):
    if name == "grey":
        clean = skimage.data.camera()
    else:
        clean = cv2.resize(skimage.data.astronaut(), (1920, 1080), interpolation=cv2.INTER_CUBIC)
    noise = np.random.default_rng(1).normal(0, sigma, clean.shape)
    return np.clip(np.round(clean.astype(np.float64) + noise), 0, 255).astype(np.uint8)


def nlm(picture, sigma):
    if picture.ndim == 2:
        return cv2.fastNlMeansDenoising(picture, None, float(sigma))
    return cv2.fastNlMeansDenoisingColored(picture, None, float(sigma), float(sigma))


def seconds(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def peak_memory(name, sigma, threads):
    # A child of its own that loads only numpy and quillmar, so that the
    # peak is the call's (beside the interpreter's few tens of MiB).
    import quillmar
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "image.npy")
        np.save(path, image(name, sigma))
        # VmHWM, the process's own peak (ru_maxrss keeps the parent's
        # across the exec).
        code = (f"import sys; sys.path[:0] = {sys.path!r}; import numpy, quillmar; "
                f"peak = lambda: int(open('/proc/self/status').read().split('VmHWM:')[1].split()[0]); "
                f"p = numpy.load({path!r}); base = peak(); quillmar.denoise(p, threads={threads}); "
                f"print(peak(), base)")
        peak, before = map(int, subprocess.check_output([sys.executable, "-c", code], text=True).split())
    return peak / 1024.0, before / 1024.0


def main():
    import quillmar
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", default="15,1")
    parser.add_argument("--sigmas", default="5,10,25,50")
    parser.add_argument("--images", default="grey,colour")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--memory", action="store_true", help="also the peak resident memory (colour, every sigma)")
    args = parser.parse_args()
    print("| image | sigma | threads | quillmar.denoise | OpenCV NL-means | ratio |")
    print("|---|---|---|---|---|---|")
    for name in filter(lambda n: n in ("grey", "colour"), args.images.split(",")):
        for threads in map(int, args.threads.split(",")):
            cv2.setNumThreads(threads)
            for sigma in map(int, args.sigmas.split(",")):
                picture = image(name, sigma)
                ours = theirs = float("inf")
                for _ in range(args.repeats):
                    ours = min(ours, seconds(lambda: quillmar.denoise(picture, threads=threads)))
                    theirs = min(theirs, seconds(lambda: nlm(picture, sigma)))
                size = "512x512 grey" if name == "grey" else "1920x1080 colour"
                print(f"| {size} | {sigma} | {threads} | {ours:.3f} s | {theirs:.3f} s | {ours / theirs:.2f} |",
                      flush=True)
    if args.memory:
        for sigma in map(int, args.sigmas.split(",")):
            peak, before = peak_memory("colour", sigma, 15)
            print(f"peak resident memory, 1920x1080 colour, sigma {sigma}: {peak:.0f} MiB "
                  f"({before:.0f} MiB before the call)", flush=True)


if __name__ == "__main__":
    main()
