#!/usr/bin/python3
"""The fastest of REPEATS runs of OpenCV's StereoSGBM::compute on a pair, the
images decoded beforehand: MODE_SGBM_3WAY, block size 3, grey, P1 = 8 * 9,
P2 = 32 * 9, numDisparities the labels rounded up to 16.

    bench/sgbm_time.py LEFT RIGHT LABELS THREADS [REPEATS]
"""
import sys
import time

import cv2


def main():
    left_path, right_path, labels, threads = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    repeats = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    cv2.setNumThreads(threads)
    left = cv2.imread(left_path, cv2.IMREAD_GRAYSCALE)
    right = cv2.imread(right_path, cv2.IMREAD_GRAYSCALE)
    matcher = cv2.StereoSGBM_create(minDisparity=0, numDisparities=(labels + 15) // 16 * 16, blockSize=3,
                                    P1=8 * 9, P2=32 * 9, mode=cv2.STEREO_SGBM_MODE_SGBM_3WAY)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        matcher.compute(left, right)
        best = min(best, time.perf_counter() - start)
    print("%.4f" % best)


if __name__ == "__main__":
    main()
