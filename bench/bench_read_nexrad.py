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
import json
import os
import pathlib
import struct
import subprocess
import sys
import time

import benchlib

DEFAULT_FILE = "nexrad_level2/KLBB20160601_150025_V06"
DEFAULT_PEERS = benchlib.DEFAULT_PEERS


def ldm_payloads(raw):
    """The bzip2 payloads of the LDM records after the 24-byte volume header."""
    pos = 24 if raw[:4] == b"AR2V" else 0
    out = []
    while pos + 4 <= len(raw):
        (size,) = struct.unpack(">i", raw[pos : pos + 4])
        size = abs(size)
        pos += 4
        if size == 0 or pos + size > len(raw):
            break
        out.append(raw[pos : pos + size])
        pos += size
    return out


def bzip2_floor(path):
    raw = pathlib.Path(path).read_bytes()
    payloads = ldm_payloads(raw)
    if not payloads:
        return None

    def run():
        for p in payloads:
            bz2.BZ2Decompressor().decompress(p)

    return run


def vardle_read(path):
    import _vardle

    def run():
        volume = _vardle.read_nexrad(str(path))
        cells = 0
        for i in range(volume.num_sweeps):
            sweep = volume.get_sweep(i)
            for name in sweep.moment_names():
                cells += sweep.get_moment(name).data().size
        return cells

    return run


SINGLE_SCRIPT = r"""
import json, sys, time, _vardle
path, repeat = sys.argv[1], int(sys.argv[2])
def run():
    v = _vardle.read_nexrad(path)
    for i in range(v.num_sweeps):
        s = v.get_sweep(i)
        for n in s.moment_names():
            s.get_moment(n).data()
run()
times = []
for _ in range(repeat):
    t0 = time.perf_counter(); run(); times.append(time.perf_counter() - t0)
print(json.dumps({"best": min(times)}))
"""


def single_thread(path, repeat):
    """The same read in a child process whose worker pool has one thread."""
    env = dict(os.environ, VARDLE_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    try:
        proc = subprocess.run([sys.executable, "-c", SINGLE_SCRIPT, str(path), str(repeat)],
                              capture_output=True, text=True, env=env, timeout=600)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if proc.returncode != 0:
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])["best"]


PEER_SCRIPT = r"""
import json, sys, time, warnings
warnings.simplefilter("ignore")
kind, path, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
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
times = []
for _ in range(repeat):
    t0 = time.perf_counter()
    run()
    times.append(time.perf_counter() - t0)
print(json.dumps({"best": min(times)}))
"""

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

    read = vardle_read(path)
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
