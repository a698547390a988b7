#!/usr/bin/python3
"""What calls of quillmar.disparity cost the rest of their host process: the
time of OpenCV's StereoSGBM::compute (MODE_SGBM_3WAY, block size 3, grey,
P1 = 8 * 9, P2 = 32 * 9) in a process that calls quillmar.disparity before
each compute, against a process that runs compute alone. The two kinds of
process alternate, ROUNDS of each, every process timing CALLS computes; the
ratio is of the medians over all computes of each kind (minimums beside).

    PYTHONPATH=build/python /usr/bin/python3 bench/host_work.py LEFT RIGHT \
        [--size WxH] [--labels 128] [--threads 0] [--calls 8] [--rounds 5]

--size resizes both images first (Teddy to 1280x720, say); --threads is
both libraries' thread count (0: one per core). To tell causes apart:
--pause S sleeps S seconds after each disparity call (the helpers asleep by
then), --gap S sleeps before each compute of the process that runs it alone
(the same idle time without quillmar). Minor page faults per compute are
printed beside.
"""
import argparse
import json
import resource
import statistics
import subprocess
import sys
import time


def child(args):
    import cv2
    import numpy as np

    threads = args.threads if args.threads > 0 else len(__import__("os").sched_getaffinity(0))
    cv2.setNumThreads(threads)
    left = cv2.imread(args.left, cv2.IMREAD_GRAYSCALE)
    right = cv2.imread(args.right, cv2.IMREAD_GRAYSCALE)
    if args.size:
        w, h = (int(v) for v in args.size.split("x"))
        left = cv2.resize(left, (w, h), interpolation=cv2.INTER_LINEAR)
        right = cv2.resize(right, (w, h), interpolation=cv2.INTER_LINEAR)
    matcher = cv2.StereoSGBM_create(minDisparity=0, numDisparities=(args.labels + 15) // 16 * 16, blockSize=3,
                                    P1=8 * 9, P2=32 * 9, mode=cv2.STEREO_SGBM_MODE_SGBM_3WAY)
    beside = args.child == "beside"
    if beside:
        import quillmar
        left_c = np.ascontiguousarray(left)
        right_c = np.ascontiguousarray(right)
    matcher.compute(left, right)  # the first call has the system provide memory: not counted
    times, faulted = [], []
    for _ in range(args.calls):
        if beside:
            quillmar.disparity(left_c, right_c, labels=args.labels, threads=args.threads)
            if args.pause > 0:
                time.sleep(args.pause)
        if not beside and args.gap > 0:
            time.sleep(args.gap)
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        start = time.perf_counter()
        matcher.compute(left, right)
        times.append(time.perf_counter() - start)
        faulted.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults)
    print(json.dumps([times, faulted]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("left")
    parser.add_argument("right")
    parser.add_argument("--size", default="")
    parser.add_argument("--labels", type=int, default=128)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--calls", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--gap", type=float, default=0.0)
    parser.add_argument("--pause", type=float, default=0.0)
    parser.add_argument("--child", default="")
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    runs = {"alone": [], "beside": []}
    faults = {"alone": [], "beside": []}
    for _ in range(args.rounds):
        for kind in ("alone", "beside"):
            out = subprocess.run([sys.executable, __file__, "--child", kind] + sys.argv[1:],
                                 check=True, capture_output=True, text=True).stdout
            times, faulted = json.loads(out.strip().splitlines()[-1])
            runs[kind] += times
            faults[kind] += faulted
    alone, beside = statistics.median(runs["alone"]), statistics.median(runs["beside"])
    print("SGBM compute, median (min) of %d: alone %.4f s (%.4f), beside quillmar.disparity %.4f s (%.4f)"
          % (len(runs["alone"]), alone, min(runs["alone"]), beside, min(runs["beside"])))
    print("minor page faults per compute, median: alone %d, beside %d"
          % (statistics.median(faults["alone"]), statistics.median(faults["beside"])))
    print("ratio beside/alone: %.2f (median), %.2f (min)" % (beside / alone, min(runs["beside"]) / min(runs["alone"])))


if __name__ == "__main__":
    main()
