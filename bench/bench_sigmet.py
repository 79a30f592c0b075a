#!/usr/bin/env python3
"""Benchmark: read a SIGMET/IRIS RAW volume and take every moment's array.

Times ``_vardle.read_sigmet`` plus ``data()`` of every moment of every sweep,
and compares it in the same run, when a peer environment is available
(``--peers-python``, default ``/work/venv-peers/bin/python``), with Py-ART
``pyart.io.read_sigmet`` (every field's array touched) and xradar
``open_iris_datatree`` (with ``.load()`` so that its lazy arrays are decoded
too). Each peer runs in its own process as a black box.

Usage: PYTHONPATH=build/dev/python python bench/bench_sigmet.py [FILE] [--repeat N]
This is a benchmark, not a test: it prints timings and ratios and asserts nothing.
"""

import argparse
import os
import pathlib

import benchlib

DEFAULT_FILE = "sigmet/cor-main131125105503.RAW2049"
DEFAULT_PEERS = benchlib.DEFAULT_PEERS
TARGET = 10.0


PEER_SCRIPT = benchlib.peer_script(r"""
if kind == "pyart":
    import numpy as np
    import pyart
    def run():
        radar = pyart.io.read_sigmet(path)
        for f in radar.fields.values():
            np.asarray(f["data"]).sum()
elif kind == "xradar":
    import xradar
    def run():
        dt = xradar.io.open_iris_datatree(path)
        dt.load()
else:
    raise SystemExit("unknown peer " + kind)
""")

PEERS = [
    ("pyart", "Py-ART read_sigmet"),
    ("xradar", "xradar open_iris_datatree"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("file", nargs="?", help="IRIS RAW file (default: %s)" % DEFAULT_FILE)
    ap.add_argument("--repeat", type=int, default=10, help="runs per reader; the best is kept")
    ap.add_argument("--peers-python", default=DEFAULT_PEERS,
                    help="interpreter of the peer environment ('' to skip peers)")
    args = ap.parse_args()
    path = pathlib.Path(args.file) if args.file else benchlib.sample_path(DEFAULT_FILE)

    print(f"file: {path} ({path.stat().st_size} bytes)")
    print(f"threads: VARDLE_NUM_THREADS={os.environ.get('VARDLE_NUM_THREADS', '(all CPUs)')}")

    read = benchlib.vardle_reader("read_sigmet", path)
    cells = read()  # warm-up, and the amount of data moved
    times = benchlib.timings(read, args.repeat)
    t_vardle, t_median = times[0], times[len(times) // 2]
    print(f"vardle read_sigmet + data(): {t_vardle * 1e3:9.1f} ms best, "
          f"{t_median * 1e3:.1f} ms median  ({cells} cells)")

    if args.peers_python and pathlib.Path(args.peers_python).exists():
        peer_repeat = max(1, min(args.repeat, 3))
        for kind, label in PEERS:
            t_peer, err = benchlib.run_peer(args.peers_python, PEER_SCRIPT, kind, path, peer_repeat)
            if t_peer is None:
                print(f"{label:28s} unavailable: {err}")
                continue
            ratio = t_peer / t_vardle
            verdict = "meets" if ratio >= TARGET else "below"
            print(f"{label:28s} {t_peer * 1e3:9.1f} ms  speed-up {ratio:6.1f}x "
                  f"(target {TARGET:.0f}x: {verdict})")
    else:
        print("peers: skipped (no peer interpreter)")


if __name__ == "__main__":
    main()
