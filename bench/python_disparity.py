#!/usr/bin/python3
"""quillmar.disparity from Python, first call and later ones, beside a kept
quillmar.StereoSolver and OpenCV's StereoSGBM::compute (MODE_SGBM_3WAY,
block size 3, grey, P1 = 8 * 9, P2 = 32 * 9, numDisparities the labels
rounded up to 16), on the same thread count:

    PYTHONPATH=build/python /usr/bin/python3 bench/python_disparity.py DATA \\
        [--build build] [--threads 8] [--calls 6] [--rounds 3]

DATA holds teddy/ (teddy-imL.png, teddy-imR.png); synthetic pairs of
1280x720 with 128 disparities and 1242x375 with 192 are drawn by
BUILD/quillmar-costs. Each round starts a fresh process per pair, which
times its first quillmar.disparity call (the worker pool started and every
buffer faulted in), then CALLS later ones, CALLS computes of a StereoSolver
(after one untimed) and CALLS of SGBM (after one untimed); the table gives
the fastest round's first call and the fastest of all later calls of each.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time


def child(args):
    import cv2

    import quillmar

    cv2.setNumThreads(args.threads)
    left, right = cv2.imread(args.left), cv2.imread(args.right)
    start = time.perf_counter()
    quillmar.disparity(left, right, labels=args.labels, threads=args.threads)
    first = time.perf_counter() - start

    def fastest(call):
        best = float("inf")
        for _ in range(args.calls):
            start = time.perf_counter()
            call()
            best = min(best, time.perf_counter() - start)
        return best

    later = fastest(lambda: quillmar.disparity(left, right, labels=args.labels, threads=args.threads))
    solver = quillmar.StereoSolver(labels=args.labels, threads=args.threads)
    solver.compute(left, right)
    kept = fastest(lambda: solver.compute(left, right))
    grey_left, grey_right = (cv2.cvtColor(image, cv2.COLOR_BGR2GRAY) for image in (left, right))
    matcher = cv2.StereoSGBM_create(minDisparity=0, numDisparities=(args.labels + 15) // 16 * 16, blockSize=3,
                                    P1=8 * 9, P2=32 * 9, mode=cv2.STEREO_SGBM_MODE_SGBM_3WAY)
    matcher.compute(grey_left, grey_right)
    sgbm = fastest(lambda: matcher.compute(grey_left, grey_right))
    print(json.dumps(dict(first=first, later=later, kept=kept, sgbm=sgbm)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data", nargs="?")
    parser.add_argument("--build", default="build")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--calls", type=int, default=6)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--left")
    parser.add_argument("--right")
    parser.add_argument("--labels", type=int)
    args = parser.parse_args()
    if args.child:
        return child(args)
    work = tempfile.mkdtemp()
    pairs = [("Teddy", os.path.join(args.data, "teddy", "teddy-imL.png"),
              os.path.join(args.data, "teddy", "teddy-imR.png"), 60)]
    for size, labels in (("1280x720", 128), ("1242x375", 192)):
        folder = os.path.join(work, size)
        subprocess.run([os.path.join(args.build, "quillmar-costs"), "synthetic", "--size", size, "--labels",
                        str(labels), "--images-only", "--out", folder], check=True, stdout=subprocess.DEVNULL)
        pairs.append(("synthetic " + size, os.path.join(folder, "left.png"), os.path.join(folder, "right.png"),
                      labels))
    print("| pair | labels | first (s) | later (s) | StereoSolver (s) | SGBM (s) | first / later | later / SGBM "
          "| StereoSolver / SGBM | first / SGBM |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, left, right, labels in pairs:
        best = {}
        for _ in range(args.rounds):
            out = subprocess.run([sys.executable, __file__, "--child", "--left", left, "--right", right, "--labels",
                                  str(labels), "--threads", str(args.threads), "--calls", str(args.calls)],
                                 check=True, capture_output=True, text=True).stdout
            for key, value in json.loads(out).items():
                best[key] = min(best.get(key, value), value)
        print("| %s | %d | %.4f | %.4f | %.4f | %.4f | %.2f x | %.2f x | %.2f x | %.2f x |" % (
            name, labels, best["first"], best["later"], best["kept"], best["sgbm"], best["first"] / best["later"],
            best["later"] / best["sgbm"], best["kept"] / best["sgbm"], best["first"] / best["sgbm"]))
    subprocess.run(["rm", "-rf", work], check=True)


if __name__ == "__main__":
    main()
