#!/usr/bin/env python3
"""Benchmark: read a full NEXRAD Level II volume and take every moment's array.

Times ``_vardle.read_nexrad`` plus ``data()`` of every moment of every sweep,
and compares it in the same run with

* the bzip2 floor: decompressing every LDM record of the file with Python's
  ``bz2`` module (libbz2), one after another, which any reader has to do;
* when a peer environment is available (``--peers-python``, default
  ``/work/venv-peers/bin/python``): Py-ART ``pyart.io.read_nexrad_archive``,
  MetPy ``metpy.io.Level2File`` and xradar ``open_nexradlevel2_datatree``
  (with ``.load()`` so that its lazy arrays are decoded too). Each peer runs
  in its own process as a black box.

Usage: PYTHONPATH=build/dev/python python bench/bench_read_nexrad.py [FILE] [--repeat N]
This is a benchmark, not a test: it prints timings and ratios and asserts nothing.
"""

import argparse
import bz2
import os
import pathlib
import sys

import benchlib

DEFAULT_FILE = "nexrad_level2/KLBB20160601_150025_V06"
DEFAULT_PEERS = benchlib.DEFAULT_PEERS


def bzip2_floor(path):
    raw = pathlib.Path(path).read_bytes()
    payloads = [raw[start + 4:end] for start, end in benchlib.ldm_record_ranges(raw)]
    if not payloads:
        return None

    def run():
        for p in payloads:
            bz2.BZ2Decompressor().decompress(p)

    return run


# Our own reader in a child whose worker pool has one thread, timed the
# way the peers are.
SINGLE_SCRIPT = benchlib.peer_script(r"""
import benchlib
run = benchlib.vardle_reader("read_nexrad", path)
""")


def single_thread(path, repeat):
    """The same read in a child process whose worker pool has one thread."""
    env = dict(os.environ, VARDLE_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    best, _ = benchlib.run_script(sys.executable, SINGLE_SCRIPT, ["vardle", path, repeat], env=env,
                                  timeout=600)
    return best


PEER_SCRIPT = benchlib.peer_script(r"""
if kind == "pyart":
    import pyart
    def run():
        radar = pyart.io.read_nexrad_archive(path)
        for f in radar.fields.values():
            f["data"].sum()
elif kind == "metpy":
    from metpy.io import Level2File
    def run():
        Level2File(path)
elif kind == "xradar":
    import xradar
    def run():
        dt = xradar.io.open_nexradlevel2_datatree(path)
        dt.load()
else:
    raise SystemExit("unknown peer " + kind)
""", warm_up=False)

PEERS = [
    ("pyart", "Py-ART read_nexrad_archive", 30.0),
    ("metpy", "MetPy Level2File", 10.0),
    ("xradar", "xradar open_nexradlevel2_datatree", 10.0),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("file", nargs="?", help="Archive II file (default: %s)" % DEFAULT_FILE)
    ap.add_argument("--repeat", type=int, default=5, help="runs per reader; the best is kept")
    ap.add_argument("--peers-python", default=DEFAULT_PEERS,
                    help="interpreter of the peer environment ('' to skip peers)")
    args = ap.parse_args()
    path = pathlib.Path(args.file) if args.file else benchlib.sample_path(DEFAULT_FILE)

    print(f"file: {path} ({path.stat().st_size} bytes)")
    print(f"threads: VARDLE_NUM_THREADS={os.environ.get('VARDLE_NUM_THREADS', '(all CPUs)')}, "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}")

    read = benchlib.vardle_reader("read_nexrad", path)
    cells = read()  # warm-up, and the amount of data moved
    t_vardle = benchlib.best_of(read, args.repeat)
    print(f"vardle read_nexrad + data(): {t_vardle * 1e3:9.1f} ms  ({cells} cells)")

    t_single = single_thread(path, args.repeat)
    if t_single is not None:
        print(f"vardle with one thread:      {t_single * 1e3:9.1f} ms")

    floor = bzip2_floor(path)
    if floor is not None:
        t_floor = benchlib.best_of(floor, args.repeat)
        print(f"bzip2 floor (sequential):   {t_floor * 1e3:9.1f} ms  "
              f"vardle/floor = {t_vardle / t_floor:.2f}")

    if args.peers_python and pathlib.Path(args.peers_python).exists():
        peer_repeat = max(1, min(args.repeat, 3))
        for kind, label, target in PEERS:
            t_peer, err = benchlib.run_peer(args.peers_python, PEER_SCRIPT, kind, path, peer_repeat)
            if t_peer is None:
                print(f"{label:34s} unavailable: {err}")
                continue
            ratio = t_peer / t_vardle
            verdict = "meets" if ratio >= target else "below"
            single = f", one thread {t_peer / t_single:.1f}x" if t_single else ""
            print(f"{label:34s} {t_peer * 1e3:9.1f} ms  speed-up {ratio:6.1f}x "
                  f"(target {target:.0f}x: {verdict}{single})")
    else:
        print("peers: skipped (no peer interpreter)")


if __name__ == "__main__":
    main()
