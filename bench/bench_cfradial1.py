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

Besides the sample files (all single-sweep), a synthetic multi-sweep volume
shaped like an operational PPI volume (10 sweeps of 360 rays x 1000 gates,
six packed short moments, deflate-compressed one sweep per chunk) is written
with the peer environment's general-purpose netCDF4 module and read the same
way (``--no-synthetic`` leaves it out).

Usage: PYTHONPATH=build/dev/python python bench/bench_cfradial1.py [FILE ...] [--repeat N]
This is a benchmark, not a test: it prints timings and ratios and asserts nothing.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

import benchlib

DEFAULT_FILES = [
    "cfradial1/example_cfradial_ppi.nc",
    "cfradial1/example_cfradial_rhi.nc",
    "cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc",
    "cfradial1/houkasacrcfrM1.a1.20210922.150006.nc",
    "cfradial1/MLL2217907250U.003.nc",
]
DEFAULT_PEERS = benchlib.DEFAULT_PEERS


PEER_SCRIPT = benchlib.peer_script(r"""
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
""")

PEERS = [
    ("pyart", "Py-ART read_cfradial"),
    ("xradar", "xradar open_cfradial1_datatree"),
]


MAKE_VOLUME_SCRIPT = r"""
import sys
import numpy as np
import netCDF4
path = sys.argv[1]
sweeps, rays, gates = 10, 360, 1000
n = sweeps * rays
rng = np.random.default_rng(7)
with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
    ds.createDimension("time", n)
    ds.createDimension("range", gates)
    ds.createDimension("sweep", sweeps)
    ds.createDimension("string_length", 32)
    ds.Conventions = "CF-1.7"
    ds.version = "CF-Radial-1.4"
    ds.instrument_name = "SYNTH"
    ds.institution = "benchmark"
    ds.time_coverage_start = "2024-01-01T00:00:00Z"
    ds.time_coverage_end = "2024-01-01T00:05:00Z"
    def var(name, dtype, dims, values, **kw):
        v = ds.createVariable(name, dtype, dims, zlib=True, complevel=4, shuffle=True, **kw)
        v[...] = values
        return v
    var("time", "f8", ("time",), np.arange(n) * 0.08)
    var("range", "f4", ("range",), 125.0 + 250.0 * np.arange(gates))
    var("azimuth", "f4", ("time",), np.tile(np.arange(rays) + 0.5, sweeps))
    var("elevation", "f4", ("time",), np.repeat(0.5 + np.arange(sweeps) * 1.5, rays))
    for name, values in (("latitude", 35.0), ("longitude", -97.0), ("altitude", 370.0)):
        ds.createVariable(name, "f8", ())[...] = values
    var("sweep_number", "i4", ("sweep",), np.arange(sweeps))
    var("fixed_angle", "f4", ("sweep",), 0.5 + np.arange(sweeps) * 1.5)
    var("sweep_start_ray_index", "i4", ("sweep",), np.arange(sweeps) * rays)
    var("sweep_end_ray_index", "i4", ("sweep",), np.arange(sweeps) * rays + rays - 1)
    mode = ds.createVariable("sweep_mode", "S1", ("sweep", "string_length"))
    mode[:] = netCDF4.stringtochar(np.array(["azimuth_surveillance"] * sweeps, dtype="S32"))
    az = np.linspace(0, 2 * np.pi, rays)[:, None]
    rg = np.linspace(0, 1, gates)[None, :]
    for k, name in enumerate(["DBZH", "VRADH", "WRADH", "ZDR", "RHOHV", "PHIDP"]):
        field = np.sin(az * (k + 1)) * np.cos(rg * 7 * (k + 1)) * 30
        field = np.tile(field, (sweeps, 1)) + rng.normal(0, 2, (n, gates))
        codes = np.round(field / 0.01).astype("i2")
        codes[rng.random((n, gates)) < 0.4] = -32768
        v = ds.createVariable(name, "i2", ("time", "range"), zlib=True, complevel=4,
                              shuffle=True, chunksizes=(rays, gates), fill_value=-32768)
        v.set_auto_maskandscale(False)
        v.scale_factor = np.float32(0.01)
        v.add_offset = np.float32(0.0)
        v.units = "dB"
        v[...] = codes
"""


def make_synthetic(python, directory):
    path = pathlib.Path(directory) / "synthetic_10_sweeps.nc"
    proc = subprocess.run([python, "-c", MAKE_VOLUME_SCRIPT, str(path)],
                          capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        print("could not write the synthetic volume:", (proc.stderr or proc.stdout).strip()[-300:])
        return None
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="*", help="CfRadial1 files (default: the readable samples)")
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--peers-python", default=DEFAULT_PEERS)
    ap.add_argument("--no-synthetic", action="store_true")
    args = ap.parse_args()

    if args.files:
        paths = [pathlib.Path(f) for f in args.files]
    else:
        root = benchlib.data_root("cfradial1", "file paths")
        paths = [root / f for f in DEFAULT_FILES if (root / f).exists()]
    peers_available = os.path.exists(args.peers_python)
    if not peers_available:
        print(f"peer interpreter {args.peers_python} not found: timing vardle only")
    tmp = tempfile.TemporaryDirectory()
    if peers_available and not args.no_synthetic:
        synthetic = make_synthetic(args.peers_python, tmp.name)
        if synthetic:
            paths.append(synthetic)

    totals = {"vardle": 0.0, **{k: 0.0 for k, _ in PEERS}}
    complete = {k: True for k, _ in PEERS}
    for path in paths:
        run = benchlib.vardle_reader("read_cfradial1", path)
        cells = run()
        ours = benchlib.best_of(run, args.repeat)
        totals["vardle"] += ours
        print(f"\n{path.name}: {cells} moment cells")
        print(f"  {'vardle read_cfradial1 + data()':40s} {ours * 1e3:9.2f} ms")
        if not peers_available:
            continue
        for kind, label in PEERS:
            t, err = benchlib.run_peer(args.peers_python, PEER_SCRIPT, kind, path, args.repeat)
            if t is None:
                complete[kind] = False
                print(f"  {label:40s} failed: {err}")
                continue
            totals[kind] += t
            print(f"  {label:40s} {t * 1e3:9.2f} ms   {t / ours:5.1f}x vardle's time")

    if peers_available and len(paths) > 1:
        print(f"\nall files: vardle {totals['vardle'] * 1e3:.2f} ms")
        for kind, label in PEERS:
            if complete[kind]:
                ratio = totals[kind] / totals["vardle"]
                print(f"  {label:40s} {totals[kind] * 1e3:9.2f} ms   {ratio:5.1f}x vardle's time")


if __name__ == "__main__":
    main()
