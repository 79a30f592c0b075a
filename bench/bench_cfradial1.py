#!/usr/bin/env python3
"""Benchmark: read CfRadial1 volumes and take every moment's array.

Times ``_vardle.read_cfradial1`` plus ``data()`` of every moment of every
sweep, file by file, and compares it in the same run, when a peer environment
is available (``--peers-python``, default ``/work/venv-peers/bin/python``),
with

* Py-ART ``pyart.io.read_cfradial`` (every field's data touched), and
* xradar ``open_cfradial1_datatree`` followed by ``.load()``, so that its lazy
  arrays are really read.

Each peer runs in its own process as a black box. Timings are the best of
``--repeat`` runs with a warm file cache.

Usage: PYTHONPATH=build/dev/python python bench/bench_cfradial1.py [FILE ...] [--repeat N]
This is a benchmark, not a test: it prints timings and ratios and asserts nothing.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

DEFAULT_FILES = [
    "cfradial1/example_cfradial_ppi.nc",
    "cfradial1/example_cfradial_rhi.nc",
    "cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc",
    "cfradial1/houkasacrcfrM1.a1.20210922.150006.nc",
    "cfradial1/MLL2217907250U.003.nc",
]
DEFAULT_PEERS = "/work/venv-peers/bin/python"


def data_root():
    root = os.environ.get("VARDLE_TEST_DATA")
    candidates = [pathlib.Path(root)] if root else []
    here = pathlib.Path(__file__).resolve()
    candidates.append(here.parents[1].parent / "shared" / "data")
    candidates.append(pathlib.Path("/work/shared/data"))
    for c in candidates:
        if (c / "cfradial1").is_dir():
            return c
    sys.exit("sample data not found; pass file paths or set VARDLE_TEST_DATA")


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def vardle_read(path):
    import _vardle

    def run():
        volume = _vardle.read_cfradial1(str(path))
        cells = 0
        for i in range(volume.num_sweeps):
            sweep = volume.get_sweep(i)
            for name in sweep.moment_names():
                cells += sweep.get_moment(name).data().size
        return cells

    return run


PEER_SCRIPT = r"""
import json, sys, time, warnings
warnings.simplefilter("ignore")
kind, path, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
if kind == "pyart":
    import pyart
    def run():
        radar = pyart.io.read_cfradial(path)
        for f in radar.fields.values():
            f["data"].sum()
elif kind == "xradar":
    import xradar
    def run():
        dt = xradar.io.open_cfradial1_datatree(path)
        dt.load()
else:
    raise SystemExit("unknown peer " + kind)
run()  # imports and first-touch costs stay out of the timing
times = []
for _ in range(repeat):
    t0 = time.perf_counter()
    run()
    times.append(time.perf_counter() - t0)
print(json.dumps({"best": min(times)}))
"""

PEERS = [
    ("pyart", "Py-ART read_cfradial"),
    ("xradar", "xradar open_cfradial1_datatree"),
]


def run_peer(python, kind, path, repeat):
    try:
        proc = subprocess.run(
            [python, "-c", PEER_SCRIPT, kind, str(path), str(repeat)],
            capture_output=True, text=True, timeout=1800,
        )
    except (OSError, subprocess.TimeoutExpired) as exc:
        return None, str(exc)
    if proc.returncode != 0:
        tail = (proc.stderr or proc.stdout).strip().splitlines()[-1:] or ["failed"]
        return None, tail[0]
    return json.loads(proc.stdout.strip().splitlines()[-1])["best"], None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="*", help="CfRadial1 files (default: the readable samples)")
    ap.add_argument("--repeat", type=int, default=10)
    ap.add_argument("--peers-python", default=DEFAULT_PEERS)
    args = ap.parse_args()

    if args.files:
        paths = [pathlib.Path(f) for f in args.files]
    else:
        root = data_root()
        paths = [root / f for f in DEFAULT_FILES if (root / f).exists()]
    peers_available = os.path.exists(args.peers_python)
    if not peers_available:
        print(f"peer interpreter {args.peers_python} not found: timing vardle only")

    totals = {"vardle": 0.0, **{k: 0.0 for k, _ in PEERS}}
    complete = {k: True for k, _ in PEERS}
    for path in paths:
        run = vardle_read(path)
        cells = run()
        ours = best_of(run, args.repeat)
        totals["vardle"] += ours
        print(f"\n{path.name}: {cells} moment cells")
        print(f"  {'vardle read_cfradial1 + data()':40s} {ours * 1e3:9.2f} ms")
        if not peers_available:
            continue
        for kind, label in PEERS:
            t, err = run_peer(args.peers_python, kind, path, args.repeat)
            if t is None:
                complete[kind] = False
                print(f"  {label:40s} failed: {err}")
                continue
            totals[kind] += t
            print(f"  {label:40s} {t * 1e3:9.2f} ms   vardle is {t / ours:6.1f}x faster")

    if peers_available and len(paths) > 1:
        print(f"\nall files: vardle {totals['vardle'] * 1e3:.2f} ms")
        for kind, label in PEERS:
            if complete[kind]:
                ratio = totals[kind] / totals["vardle"]
                print(f"  {label:40s} {totals[kind] * 1e3:9.2f} ms   vardle is {ratio:6.1f}x faster")


if __name__ == "__main__":
    main()
