"""Stereo and denoise batches, and tiled huge pairs, on a dask.distributed cluster.

    python3 -m quillmar.batch stereo LEFT_GLOB RIGHT_GLOB --labels L --out DIR [options]
    python3 -m quillmar.batch denoise GLOB --out DIR [options]
    python3 -m quillmar.batch stereo-tiles LEFT RIGHT --labels L --tile N --overlap K --out DIR [options]

stereo pairs the files of the two patterns by sorted name, one task each, and
writes for each pair, as soon as it is solved, the files `quillmar-costs
disparity` writes (byte for byte the same) into DIR/NAME/, NAME being the left
file's name without its extension. denoise does the same for `quillmar-costs
denoise` (DIR/NAME/denoised.png). stereo-tiles splits one pair too large for
one machine into overlapping tiles, solves them across the cluster and
stitches DIR/disparity.pfm, valid.png and disparity.png (with labels.txt and
disparity-color.png, as the tool writes them).

Without --scheduler a LocalCluster of --workers processes starts on this
machine; with it the tasks go to the workers behind that scheduler, which must
be able to import quillmar (checked before any task is sent) and see DIR and
the input files under the same paths. Each finished item gets one line in
DIR/index.jsonl; an item that fails (an unreadable file, sizes that differ)
gets one in DIR/failed.jsonl, with its reason, and the others go on. Run again
into the same DIR, a batch does only what index.jsonl does not name. --timeout
and Ctrl-C end the batch keeping what is saved.
"""
import argparse
import glob
import json
import os
import pathlib
import signal
import socket
import sys
import threading
import time

import numpy as np

INDEX = "index.jsonl"
FAILED = "failed.jsonl"
TILE_FOLDER = ".tiles"
STEREO_FILES = ("labels.txt", "disparity.png", "disparity-color.png", "disparity.pfm", "valid.png")
DENOISE_FILES = ("denoised.png",)

# Exit statuses: 0 all done, 1 some items failed, 2 bad arguments or no
# usable cluster, 3 timed out, 130 interrupted (as a shell reports SIGINT).
EXIT_FAILED, EXIT_USAGE, EXIT_TIMEOUT, EXIT_INTERRUPTED = 1, 2, 3, 130


class ItemError(Exception):
    """A failure of one item that says what is wrong with its files."""


# ---------------------------------------------------------------- tasks --
# These run on the workers. Each worker thread keeps its own StereoSolver
# per set of options, so a sequence of pairs reuses one workspace.

_kept = threading.local()


def thread_solver(options):
    """The calling thread's StereoSolver for these options, made on first use."""
    import quillmar
    solvers = getattr(_kept, "solvers", None)
    if solvers is None:
        solvers = _kept.solvers = {}
    key = tuple(sorted(options.items()))
    if key not in solvers:
        solvers[key] = quillmar.StereoSolver(**options)
    return solvers[key]


def _read(path, name):
    from quillmar import _files
    try:
        return _files.read_image(str(path))
    except ValueError:
        raise ItemError(f"cannot read the {name} image '{path}'") from None


def _worker_name():
    try:
        from dask.distributed import get_worker
        return get_worker().address
    except (ImportError, ValueError):
        return socket.gethostname()


def _fraction(valid):
    return round(float(np.count_nonzero(valid)) / valid.size, 6)


def _item_task(function):
    """function returning {"failed": reason} for an ItemError: the item's
    own fault, reported without the worker logging a failed task."""
    import functools

    @functools.wraps(function)
    def task(*args):
        try:
            return function(*args)
        except ItemError as error:
            return {"failed": str(error)}
    return task


@_item_task
def stereo_task(name, left_path, right_path, folder, options, unknown_infinity):
    """Solves one pair and writes its files into folder; returns its index entry."""
    from quillmar import _files
    started = time.perf_counter()
    left, right = _read(left_path, "left"), _read(right_path, "right")
    if left.shape[:2] != right.shape[:2]:
        raise ItemError(f"the images differ in size: left {left.shape[1]} x {left.shape[0]}, "
                        f"right {right.shape[1]} x {right.shape[0]}")
    disparity, valid = thread_solver(options).compute(left, right)
    os.makedirs(folder, exist_ok=True)
    _files.write_disparity_files(str(folder), disparity, valid, min_disparity=options["min_disparity"],
                                 labels=options["labels"], unknown_infinity=unknown_infinity)
    return dict(name=name, left=str(left_path), right=str(right_path), width=int(left.shape[1]),
                height=int(left.shape[0]), seconds=round(time.perf_counter() - started, 4),
                confirmed=_fraction(valid), worker=_worker_name())


@_item_task
def denoise_task(name, path, folder, options):
    """Restores one image and writes folder/denoised.png; returns its index entry."""
    import quillmar
    from quillmar import _files
    started = time.perf_counter()
    image = _read(path, "noisy")
    try:
        restored = quillmar.denoise(image, **options)
    except ValueError as error:
        raise ItemError(str(error)) from None
    os.makedirs(folder, exist_ok=True)
    _files.write_image(os.path.join(folder, "denoised.png"), restored)
    return dict(name=name, image=str(path), width=int(image.shape[1]), height=int(image.shape[0]),
                channels=1 if image.ndim == 2 else 3, seconds=round(time.perf_counter() - started, 4),
                worker=_worker_name())


def tile_task(name, store, window, core, options):
    """Solves one tile of the pair in store (the two views as .npy files,
    read here as memory maps, so only the tile's rows are read) and writes
    its core into the stitched maps there. window and core are (x0, y0, x1,
    y1) in the pair's pixels; the core lies inside the window."""
    started = time.perf_counter()
    x0, y0, x1, y1 = window
    cx0, cy0, cx1, cy1 = core
    left = np.load(os.path.join(store, "left.npy"), mmap_mode="r")
    right = np.load(os.path.join(store, "right.npy"), mmap_mode="r")
    disparity, valid = thread_solver(options).compute(np.ascontiguousarray(left[y0:y1, x0:x1]),
                                                      np.ascontiguousarray(right[y0:y1, x0:x1]))
    del left, right
    stitched = np.load(os.path.join(store, "disparity.npy"), mmap_mode="r+")
    confirmed = np.load(os.path.join(store, "valid.npy"), mmap_mode="r+")
    stitched[cy0:cy1, cx0:cx1] = disparity[cy0 - y0:cy1 - y0, cx0 - x0:cx1 - x0]
    confirmed[cy0:cy1, cx0:cx1] = valid[cy0 - y0:cy1 - y0, cx0 - x0:cx1 - x0]
    stitched.flush()
    confirmed.flush()
    return dict(name=name, window=list(window), core=list(core), seconds=round(time.perf_counter() - started, 4),
                confirmed=_fraction(valid[cy0 - y0:cy1 - y0, cx0 - x0:cx1 - x0]), worker=_worker_name())


def _module_version():
    """What the check of the workers runs on each of them."""
    import quillmar
    import quillmar.batch  # noqa: F401 - the tasks are this module's functions
    return quillmar.__version__


# ------------------------------------------------------------ the batch --

def matched_pairs(left_pattern, right_pattern):
    """(name, left, right) of the two patterns' files paired by sorted name,
    or ValueError saying why they do not pair."""
    lefts, rights = sorted(glob.glob(left_pattern)), sorted(glob.glob(right_pattern))
    if not lefts:
        raise ValueError(f"no file matches '{left_pattern}'")
    if len(lefts) != len(rights):
        raise ValueError(f"{len(lefts)} files match '{left_pattern}' but {len(rights)} match '{right_pattern}'")
    names = [pathlib.Path(path).stem for path in lefts]
    if len(set(names)) != len(names):
        raise ValueError(f"two left files of '{left_pattern}' have the same name without their extension")
    return list(zip(names, lefts, rights))


def done_names(out, files):
    """The items out's index names whose files are all present. A line cut
    short by a stopped run is passed over."""
    names = set()
    try:
        lines = (out / INDEX).read_text().splitlines()
    except FileNotFoundError:
        return names
    for line in lines:
        try:
            name = json.loads(line)["name"]
        except (ValueError, KeyError, TypeError):
            continue
        if all((out / name / file).is_file() for file in files):
            names.add(name)
    return names


class _Recorder:
    """Appends each finished item's line to the index (or failed.jsonl) as
    its task ends, from the client's thread, so the files are only ever
    written by one process; the index line follows the item's files."""

    def __init__(self, out, total):
        self.out, self.total = out, total
        self.lock = threading.Lock()
        self.ended = self.done = 0
        self.failed = []
        self.seconds = 0.0
        self.confirmed = []
        # A line a stopped run cut short ends where the next one would
        # begin: end it first, so the next line stays whole.
        try:
            with open(out / INDEX, "rb+") as index:
                if index.seek(0, os.SEEK_END) and (index.seek(-1, os.SEEK_END), index.read(1))[1] != b"\n":
                    index.write(b"\n")
        except FileNotFoundError:
            pass

    def __call__(self, name, future):
        try:
            if future.cancelled():
                return
            error = future.exception()
            entry = future.result() if error is None else None
            if entry is not None and "failed" in entry:
                error = ItemError(entry["failed"])
            if error is None:
                self._append(INDEX, entry)
                with self.lock:
                    self.done += 1
                    self.seconds += entry["seconds"]
                    if "confirmed" in entry:
                        self.confirmed.append(entry["confirmed"])
            else:
                reason = str(error) if isinstance(error, ItemError) else f"{type(error).__name__}: {error}"
                self._append(FAILED, dict(name=name, reason=reason))
                with self.lock:
                    self.failed.append(name)
        except Exception as error:  # a callback must not raise; count the item as failed
            with self.lock:
                self.failed.append(name)
            print(f"quillmar.batch: cannot record '{name}': {error}", file=sys.stderr)
        finally:
            with self.lock:
                self.ended += 1

    def _append(self, file, entry):
        line = json.dumps(entry) + "\n"
        with self.lock, open(self.out / file, "a") as stream:
            stream.write(line)


def check_workers(client):
    """{worker: quillmar version}, or RuntimeError in one line naming a worker
    that cannot import quillmar.batch. A worker without the module would
    fail to read every task sent to it, and the batch would wait for ever."""
    try:
        # The check travels by name: it needs nothing on the worker.
        return client.run(eval, "__import__('quillmar.batch').batch._module_version()")
    except ImportError as error:
        raise RuntimeError(f"a worker cannot import quillmar.batch ({error}): install quillmar there, or set the "
                           f"workers' PYTHONPATH to the folder that holds the package") from None


def run_tasks(client, submissions, out, *, timeout=None, show_progress=True):
    """Submits (name, function, args) each as one task and records each in
    out's index or failed list as it ends. Returns (recorder, outcome):
    outcome is "done", "timeout" or "interrupted"; on the last two the tasks
    still running are cancelled and what was recorded stays."""
    from dask.distributed import progress, wait

    recorder = _Recorder(out, len(submissions))
    futures = []
    for name, function, args in submissions:
        # key: the item's name, so a resubmitted batch is recognised in the
        # dashboard; pure=False: a rerun solves again.
        future = client.submit(function, *args, key=f"{function.__name__}-{name}-{time.time_ns()}", retries=0,
                               pure=False)
        future.add_done_callback(lambda f, name=name: recorder(name, f))
        futures.append(future)
    bar = None
    if show_progress and futures:
        # progress blocks until the tasks end; the wait below keeps the
        # timeout and Ctrl-C.
        bar = threading.Thread(target=progress, args=(futures,), kwargs=dict(notebook=False), daemon=True)
        bar.start()
    outcome = "done"
    try:
        wait(futures, timeout=timeout)
    except TimeoutError:
        outcome = "timeout"
    except KeyboardInterrupt:
        outcome = "interrupted"
    if outcome != "done":
        client.cancel(futures)
    # The callbacks run on the client's event loop; the last may still be
    # writing its line.
    deadline = time.monotonic() + 30
    while outcome == "done" and recorder.ended < len(futures) and time.monotonic() < deadline:
        time.sleep(0.01)
    if bar is not None and outcome == "done":
        bar.join(timeout=2)  # its last line, before the summary
    return recorder, outcome


def _start_client(args):
    from dask.distributed import Client, LocalCluster
    if args.scheduler:
        return Client(args.scheduler), None
    # Port 0: any free port, for the dashboard or (without bokeh) the
    # scheduler's web server, as several batches may share a machine. The
    # worker processes start with SIGINT ignored (kept across their exec):
    # a terminal's Ctrl-C reaches the whole process group, and it is this
    # process that ends the batch and closes the cluster.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0")
    finally:
        signal.signal(signal.SIGINT, previous)
    return Client(cluster), cluster


def _dashboard(client):
    """The scheduler's dashboard address, or None when it runs none. A
    scheduler without bokeh still reports the port of its web server,
    which then answers 404: its Python is asked too (by name, so the
    scheduler needs nothing of ours)."""
    try:
        if not client.scheduler_info().get("services", {}).get("dashboard"):
            return None
        if not client.run_on_scheduler(eval, "__import__('importlib.util').util.find_spec('bokeh') is not None"):
            return None
        return client.dashboard_link
    except Exception:  # an older scheduler or one that does not say: nothing to print
        return None


def _solver_threads(args, workers):
    """Solver threads per task: --threads, or on a LocalCluster the cores
    split evenly between its workers (each runs one task at a time)."""
    if args.threads is not None:
        return args.threads
    if args.scheduler:
        return 1
    return max(1, (os.cpu_count() or 1) // max(1, workers))


def _stereo_options(args, threads):
    return dict(labels=args.labels, min_disparity=args.min_disparity, cost=args.cost, truncate=args.truncate,
                weight=args.weight, census_window=args.census_window, bt=args.bt, bounds=not args.no_bounds,
                tolerance=args.tolerance, median_window=args.median_window, threads=threads,
                subpixel=not args.no_subpixel)


def _stereo_submissions(args, out, threads, skip):
    options = _stereo_options(args, threads)
    return [(name, stereo_task, (name, os.path.abspath(left), os.path.abspath(right), str(out / name), options,
                                 args.unknown == "inf"))
            for name, left, right in matched_pairs(args.left, args.right) if name not in skip]


def _denoise_submissions(args, out, threads, skip):
    paths = sorted(glob.glob(args.images))
    if not paths:
        raise ValueError(f"no file matches '{args.images}'")
    names = [pathlib.Path(path).stem for path in paths]
    if len(set(names)) != len(names):
        raise ValueError(f"two files of '{args.images}' have the same name without their extension")
    options = dict(levels=args.levels, sigma=args.sigma, weight=args.weight or 0.0, truncate=args.truncate or 0.0,
                   iterations=args.iterations or 0, threads=threads)
    return [(name, denoise_task, (name, os.path.abspath(path), str(out / name), options))
            for name, path in zip(names, paths) if name not in skip]


# Side of a block of the coarsest of the solver's four grid levels.
COARSEST_BLOCK = 8


def _aligned(start):
    return start - start % COARSEST_BLOCK


def tile_grid(width, height, tile, overlap, reach):
    """(name, window, core) of every tile: cores of tile x tile pixels that
    cover the pair, each solved in a window overlap pixels wider on every
    side (within the pair) and reach more on the left, where the right view's
    matches of the core's left edge lie."""
    tiles = []
    for row, cy0 in enumerate(range(0, height, tile)):
        for column, cx0 in enumerate(range(0, width, tile)):
            cx1, cy1 = min(width, cx0 + tile), min(height, cy0 + tile)
            # The window starts on a multiple of the coarsest grid level's
            # block, so its blocks are those of the whole pair: the tile's
            # coarse-to-fine passes then see the pair's own coarse grids
            # near the core (unaligned, the labels along scene edges that
            # cross a core's border differed from the untiled run's).
            window = (_aligned(max(0, cx0 - overlap - reach)), _aligned(max(0, cy0 - overlap)),
                      min(width, cx1 + overlap), min(height, cy1 + overlap))
            tiles.append((f"tile-{row:03d}-{column:03d}", window, (cx0, cy0, cx1, cy1)))
    return tiles


def _prepare_tiles(args, out):
    """Writes the pair as .npy files the workers read tiles of, and the
    stitched maps they fill in; returns (store, width, height). Kept from a
    previous run into the same DIR when the pair is the same."""
    store = out / TILE_FOLDER
    store.mkdir(parents=True, exist_ok=True)
    source = dict(left=os.path.abspath(args.left), right=os.path.abspath(args.right),
                  left_mtime=os.stat(args.left).st_mtime_ns, right_mtime=os.stat(args.right).st_mtime_ns,
                  tile=args.tile, overlap=args.overlap, options=_stereo_options(args, 0))
    marker = store / "source.json"
    if marker.is_file() and json.loads(marker.read_text()) == source:
        height, width = np.load(store / "disparity.npy", mmap_mode="r").shape
        return store, width, height
    for stale in (out / INDEX, out / FAILED):
        stale.unlink(missing_ok=True)
    left, right = _read(args.left, "left"), _read(args.right, "right")
    if left.shape[:2] != right.shape[:2]:
        raise ItemError(f"the images differ in size: left {left.shape[1]} x {left.shape[0]}, "
                        f"right {right.shape[1]} x {right.shape[0]}")
    if left.ndim != right.ndim:
        # One grey and one colour view: both as colour, as the tool reads them.
        left, right = (np.repeat(view[:, :, None], 3, axis=2) if view.ndim == 2 else view for view in (left, right))
    np.save(store / "left.npy", left)
    np.save(store / "right.npy", right)
    height, width = left.shape[:2]
    del left, right
    np.lib.format.open_memmap(store / "disparity.npy", mode="w+", dtype=np.float32, shape=(height, width)).flush()
    np.lib.format.open_memmap(store / "valid.npy", mode="w+", dtype=np.bool_, shape=(height, width)).flush()
    marker.write_text(json.dumps(source))
    return store, width, height


def _stitch(args, out, store):
    from quillmar import _files
    disparity = np.load(store / "disparity.npy")
    valid = np.load(store / "valid.npy")
    _files.write_disparity_files(str(out), disparity, valid, min_disparity=args.min_disparity, labels=args.labels,
                                 unknown_infinity=args.unknown == "inf")
    return _fraction(valid)


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m quillmar.batch", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)

    def cluster_options(command):
        command.add_argument("--out", required=True, type=pathlib.Path, help="folder of the results, created if missing")
        where = command.add_mutually_exclusive_group()
        where.add_argument("--scheduler", help="address of a running dask scheduler, e.g. tcp://10.0.0.5:8786")
        where.add_argument("--workers", type=int, default=2, help="worker processes of a LocalCluster (default 2)")
        command.add_argument("--threads", type=int,
                             help="solver threads per task (default: on a LocalCluster the cores split evenly "
                                  "between the workers; with --scheduler 1)")
        command.add_argument("--timeout", type=float, help="end the batch after this many seconds, keeping what is saved")
        command.add_argument("--no-progress", action="store_true", help="no progress bar")

    def stereo_options(command):
        command.add_argument("--labels", type=int, required=True, help="number of disparities, 1 to 256")
        command.add_argument("--min-disparity", type=int, default=0, help="disparity of label 0 (default 0)")
        command.add_argument("--cost", default="adcensus", choices=["adcensus", "ad"], help="matching cost")
        command.add_argument("--truncate", type=float,
                             help="T: differences above T cost weight * T (default 48 for adcensus, 20 for ad)")
        command.add_argument("--weight", type=float, default=1.0, help="S: factor of every cost (default 1)")
        command.add_argument("--census-window", type=int, default=7, choices=[3, 5, 7],
                             help="side of the census window (adcensus)")
        command.add_argument("--bt", action="store_true",
                             help="Birchfield-Tomasi dissimilarity instead of |left - right| (picks --cost ad)")
        command.add_argument("--no-bounds", action="store_true", help="do not weaken smoothing across edges")
        command.add_argument("--tolerance", type=int, default=0, help="left and right disparities this far apart agree")
        command.add_argument("--median-window", type=int, default=3, help="side of the median over filled pixels")
        command.add_argument("--no-subpixel", action="store_true", help="whole disparities only")
        command.add_argument("--unknown", default="fill", choices=["fill", "inf"],
                             help="inf: +infinity in disparity.pfm where valid.png is 0")

    stereo = commands.add_parser("stereo", help="one disparity map per pair of a folder (quillmar-costs disparity)")
    stereo.add_argument("left", help="pattern of the left images, e.g. 'data/*_10.png' (quote it)")
    stereo.add_argument("right", help="pattern of the right images, paired with the left ones by sorted name")
    stereo_options(stereo)
    cluster_options(stereo)

    denoise = commands.add_parser("denoise", help="one restored image per file (quillmar-costs denoise)")
    denoise.add_argument("images", help="pattern of the noisy images (quote it)")
    denoise.add_argument("--levels", type=int, default=256, help="grey levels of the result, 2 to 256")
    denoise.add_argument("--sigma", type=float, help="the noise's standard deviation (default: estimated)")
    denoise.add_argument("--weight", type=float, help="factor of the data cost")
    denoise.add_argument("--truncate", type=float, help="squared grey differences above it cost weight * it")
    denoise.add_argument("--iterations", type=int, help="sweeps per grid level of the final pass")
    cluster_options(denoise)

    tiles = commands.add_parser("stereo-tiles", help="one huge pair, solved as overlapping tiles and stitched")
    tiles.add_argument("left", help="the left image")
    tiles.add_argument("right", help="the right image")
    stereo_options(tiles)
    tiles.add_argument("--tile", type=int, required=True, help="side of a tile's core in pixels")
    tiles.add_argument("--overlap", type=int, required=True,
                       help="pixels solved beyond each side of a core, and dropped (besides the disparity "
                            "range on the left)")
    cluster_options(tiles)
    return parser


def _check_arguments(parser, args):
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.threads is not None and args.threads < 0:
        parser.error("--threads must be 0 (one per core) or more")
    if args.command in ("stereo", "stereo-tiles"):
        import quillmar
        try:  # the library's own checks, before any worker starts
            quillmar.StereoSolver(**_stereo_options(args, 0))
        except ValueError as error:
            parser.error(str(error).replace("_", "-"))
    if args.command == "stereo-tiles" and (args.tile < 16 or args.overlap < 0):
        parser.error("--tile must be at least 16 and --overlap at least 0")


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    _check_arguments(parser, args)
    out = args.out
    started = time.perf_counter()
    # Ctrl-C raises KeyboardInterrupt in the wait, not in a worker's start.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        out.mkdir(parents=True, exist_ok=True)
        if args.command == "stereo-tiles":
            store, width, height = _prepare_tiles(args, out)
    except (OSError, ValueError, ItemError) as error:
        print(f"quillmar.batch: {error}", file=sys.stderr)
        return EXIT_USAGE
    client = cluster = None
    try:
        try:
            client, cluster = _start_client(args)
            workers = check_workers(client)
        except (RuntimeError, OSError, TimeoutError) as error:
            print(f"quillmar.batch: {error}", file=sys.stderr)
            return EXIT_USAGE
        dashboard = _dashboard(client)
        if dashboard:
            print(f"Dashboard: {dashboard}", flush=True)
        threads = _solver_threads(args, len(workers))
        try:
            if args.command == "stereo":
                skip = done_names(out, STEREO_FILES)
                submissions = _stereo_submissions(args, out, threads, skip)
            elif args.command == "denoise":
                skip = done_names(out, DENOISE_FILES)
                submissions = _denoise_submissions(args, out, threads, skip)
            else:
                skip = done_names(out, ())
                options = _stereo_options(args, threads)
                reach = max(0, args.min_disparity + args.labels - 1)
                submissions = [(name, tile_task, (name, str(store), window, core, options))
                               for name, window, core in tile_grid(width, height, args.tile, args.overlap, reach)
                               if name not in skip]
        except ValueError as error:
            print(f"quillmar.batch: {error}", file=sys.stderr)
            return EXIT_USAGE
        # What failed last time is tried again; failed.jsonl names this run's failures.
        (out / FAILED).unlink(missing_ok=True)
        recorder, outcome = run_tasks(client, submissions, out, timeout=args.timeout,
                                      show_progress=not args.no_progress)
        noun = "tiles" if args.command == "stereo-tiles" else "pairs" if args.command == "stereo" else "images"
        elapsed = time.perf_counter() - started
        rate = recorder.done / elapsed if elapsed > 0 else 0.0
        confirmed = (f", {100 * sum(recorder.confirmed) / len(recorder.confirmed):.1f} % confirmed"
                     if recorder.confirmed else "")
        stitched = ""
        if args.command == "stereo-tiles" and outcome == "done" and not recorder.failed:
            stitched = f"; stitched {width} x {height} pixels, {100 * _stitch(args, out, store):.1f} % confirmed"
        ended = {"done": "", "timeout": f"; timed out after {args.timeout} s, run again to do the rest",
                 "interrupted": "; interrupted, run again to do the rest"}[outcome]
        failed = f", {len(recorder.failed)} failed (see {out / FAILED})" if recorder.failed else ""
        print(f"\n{recorder.done} {noun} done{failed}, {len(skip)} already in {out}, on {len(workers)} worker{'s' if len(workers) != 1 else ''} in "
              f"{elapsed:.2f} s ({rate:.2f} {noun}/s{confirmed}){stitched}{ended}", flush=True)
        if outcome == "timeout":
            return EXIT_TIMEOUT
        if outcome == "interrupted":
            return EXIT_INTERRUPTED
        return EXIT_FAILED if recorder.failed else 0
    except KeyboardInterrupt:
        print("\nquillmar.batch: interrupted; what is saved stays, run again to do the rest", file=sys.stderr)
        return EXIT_INTERRUPTED
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    # Run as quillmar.batch, not as __main__: the tasks then travel to the
    # workers by name (the workers import the module) rather than by value.
    from quillmar.batch import main as _main
    sys.exit(_main())
