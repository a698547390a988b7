#!/usr/bin/env python3
"""The figures README.md shows for the Middlebury pairs and the demo, made
anew: the Python session on Teddy (the share of confirmed pixels and the
refined map's bad pixels) and the `disparity` column of the table of bad
pixels. Fails (status 1, naming each figure) when a figure in README.md is
not what the build gives; --write puts the new figures in.

    scripts/readme_figures.py [--data DATA] [--build BUILD] [--write]

DATA holds tsukuba/, venus/ and teddy/ with Middlebury's NAME-imL.png,
NAME-imR.png and NAME-truedispL.png (default $QUILLMAR_DATA, else
shared/data beside the clone); without them the script says so and exits with 77,
which CTest counts as skipped. Run it with the Python the module was built
for (Debian's /usr/bin/python3)."""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(__file__).resolve().parent.parent
SKIPPED = 77

# The table's rows: pair, --labels, score --scale.
PAIRS = [("tsukuba", 16, 16), ("venus", 20, 8), ("teddy", 60, 4)]
ROW_NAMES = {"tsukuba": "Tsukuba", "venus": "Venus", "teddy": "Teddy"}


def run(*command):
    return subprocess.run([str(part) for part in command], check=True, capture_output=True, text=True).stdout


def bad_share(costs, folder, truth, scale):
    """score's first figure: the share of known pixels with |error| > 1."""
    out = run(costs, "score", folder / "labels.txt", truth, "--scale", scale)
    return float(re.match(r"bad pixels \(\|error\| > 1\): ([0-9.]+)", out).group(1))


def table_figures(costs, data, work):
    """The `disparity` column, as "2.32 %", keyed by the row's pair name."""
    figures = {}
    demo = work / "demo"
    run(costs, "synthetic", "--size", "160x120", "--labels", 16, "--seed", 1, "--images-only", "--out", demo)
    run(costs, "disparity", demo / "left.png", demo / "right.png", "--labels", 16, "--out", demo / "run")
    figures["demo (synthetic 160×120)"] = bad_share(costs, demo / "run", demo / "truth.png", 17)
    for name, labels, scale in PAIRS:
        folder = data / name
        out = work / name
        run(costs, "disparity", folder / f"{name}-imL.png", folder / f"{name}-imR.png", "--labels", labels,
            "--out", out)
        figures[ROW_NAMES[name]] = bad_share(costs, out, folder / f"{name}-truedispL.png", scale)
    return {row: f"{100 * share:.2f} %" for row, share in figures.items()}


def python_figures(build, data):
    """The Python session's outputs on Teddy, as README.md prints them."""
    sys.path.insert(0, str(build / "python"))
    import cv2
    import numpy as np
    import quillmar
    teddy = data / "teddy"
    left = cv2.imread(str(teddy / "teddy-imL.png"))
    right = cv2.imread(str(teddy / "teddy-imR.png"))
    disparity, valid = quillmar.disparity(left, right, labels=60)
    truth = cv2.imread(str(teddy / "teddy-truedispL.png"), cv2.IMREAD_GRAYSCALE) / 4.0
    error = np.abs(disparity - truth)[truth > 0]
    return {"share": f"{valid.mean():.1%}",
            "bad": f"{(error > 1).mean():.4f} {(error > 0.5).mean():.4f}"}


def renew(text, figures, table):
    """README.md's text with the figures put in, and the figures that differed."""
    stale = []

    def put(pattern, new, what):
        nonlocal text
        match = re.search(pattern, text, re.MULTILINE)
        if not match:
            raise SystemExit(f"readme_figures: README.md has no line for {what}")
        if match.group(1) != new:
            stale.append(f"{what}: README.md shows {match.group(1)}, the build gives {new}")
            text = text[:match.start(1)] + new + text[match.end(1):]

    put(r"^    \(dtype\('float32'\), \(375, 450\), dtype\('bool'\), '([0-9.]+%)'\)$", figures["share"],
        "the share of Teddy's confirmed pixels")
    put(r"^    '([0-9.]+ [0-9.]+)'$", figures["bad"], "the refined Teddy map's bad pixels")
    for row, figure in table.items():
        put(r"^\| " + re.escape(row) + r" \|(?: [^|]* \|){4} ([0-9.]+ %) \|$", figure, f"the table's {row}")
    return text, stale


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=pathlib.Path,
                        default=pathlib.Path(os.environ.get("QUILLMAR_DATA", SOURCE.parent / "shared" / "data")))
    parser.add_argument("--build", type=pathlib.Path, default=SOURCE / "build")
    parser.add_argument("--write", action="store_true", help="put the new figures into README.md")
    args = parser.parse_args()
    missing = [name for name, _, _ in PAIRS if not (args.data / name / f"{name}-truedispL.png").is_file()]
    if missing:
        print(f"readme_figures: skipped: {args.data} lacks {', '.join(missing)}")
        return SKIPPED
    costs = args.build.resolve() / "quillmar-costs"
    with tempfile.TemporaryDirectory() as work:
        table = table_figures(costs, args.data, pathlib.Path(work))
    readme = SOURCE / "README.md"
    text, stale = renew(readme.read_text(), python_figures(args.build.resolve(), args.data), table)
    if args.write:
        readme.write_text(text)
        for line in stale:
            print(f"readme_figures: renewed {line}")
        return 0
    for line in stale:
        print(f"readme_figures: stale: {line}", file=sys.stderr)
    if stale:
        print("readme_figures: run scripts/readme_figures.py --write", file=sys.stderr)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
