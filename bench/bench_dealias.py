"""Benchmark of dealias_region_based on a 720 x 1832 sweep, against Py-ART.

Three synthetic folded wind fields (Nyquist velocity 10 m/s):
  smooth   a 25 m/s wind varying with azimuth and range, every gate valid
  noisy    the same with 1.5 m/s of gate noise: many small regions
  speckle  the smooth field with 70% of the gates masked at random

For each field it reports our best time over several calls, the peak working
memory of one call beyond its inputs (bytes per gate, read from the process's
peak resident size in a fresh subprocess), and, where Py-ART imports, the time
of pyart.correct.dealias_region_based on the same input (run as a black box in
a subprocess, cut off after --pyart-timeout seconds), the speed ratio and the
number of valid gates whose folds differ.

Run with a Python that imports both _vardle and, for the comparison, pyart:
  PYTHONPATH=build/dev/python /path/to/venv/bin/python bench/bench_dealias.py
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

RAYS, GATES, NYQUIST = 720, 1832, 10.0
FIELDS = ("smooth", "noisy", "speckle")


def make_field(name):
    rng = np.random.default_rng(7)
    az = np.linspace(0.0, 2.0 * np.pi, RAYS, endpoint=False)[:, None]
    frac = np.arange(GATES)[None, :] / GATES
    true = 25.0 * np.cos(az - 0.5) * (0.3 + 0.7 * frac)
    vel = np.mod(true + NYQUIST, 2.0 * NYQUIST) - NYQUIST
    mask = np.ones((RAYS, GATES), bool)
    if name == "noisy":
        vel = vel + 1.5 * rng.standard_normal(vel.shape)
    elif name == "speckle":
        mask = rng.random(vel.shape) >= 0.7
    return vel.astype(np.float32), mask


# ---------------------------------------------------------------------------
# Child processes: one field each, so that peak memory and cut-offs are clean.

def _status_kib(field):
    """A size field of /proc/self/status ("VmHWM", "VmRSS") in KiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def child_memory(name):
    import _vardle

    vel, mask = make_field(name)
    _vardle.dealias_region_based(vel[:8, :8].copy(), mask[:8, :8].copy(), NYQUIST, True, 3, 8, 8)
    before = _status_kib("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # reset the peak resident size
    except OSError:
        return None
    out = _vardle.dealias_region_based(vel, mask, NYQUIST, True)
    peak = _status_kib("VmHWM")
    del out
    return (peak - before) * 1024 / vel.size


def child_pyart(name, folds_path):
    import warnings

    import pyart

    vel, mask = make_field(name)
    radar = pyart.testing.make_empty_ppi_radar(GATES, RAYS, 1)
    radar.add_field("velocity", {"data": np.ma.array(vel.copy())}, replace_existing=True)
    gatefilter = False
    if not mask.all():
        gatefilter = pyart.filters.GateFilter(radar)
        gatefilter.exclude_gates(~mask)
    # Best of several calls while they are quick (the smooth field), one
    # call otherwise.
    times = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        while len(times) < 5 and sum(times) < 3.0:
            t0 = time.perf_counter()
            out = pyart.correct.dealias_region_based(
                radar, vel_field="velocity", nyquist_vel=NYQUIST, gatefilter=gatefilter,
                rays_wrap_around=True)
            times.append(time.perf_counter() - t0)
    elapsed = min(times)
    corrected = np.ma.getdata(out["data"]).astype(np.float64)
    folds = np.rint((corrected - vel) / (2.0 * NYQUIST)).astype(np.int32)
    np.save(folds_path, folds)
    return {"seconds": elapsed, "version": pyart.__version__}


def run_child(args, timeout):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", *args]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, check=True)
    except subprocess.TimeoutExpired:
        return "timeout"
    except subprocess.CalledProcessError as e:
        return {"error": (e.stderr or "").strip().splitlines()[-1:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=20, help="calls of ours per round (best kept)")
    ap.add_argument("--pyart-timeout", type=float, default=900.0)
    ap.add_argument("--no-pyart", action="store_true")
    ap.add_argument("--fields", nargs="*", default=list(FIELDS), choices=FIELDS)
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    a = ap.parse_args()

    if a.child:
        kind, name = a.child[0], a.child[1]
        result = child_memory(name) if kind == "memory" else child_pyart(name, a.child[2])
        print(json.dumps(result))
        return

    import _vardle

    try:
        if a.no_pyart:
            raise ImportError
        import pyart  # noqa: F401  (only to know whether the comparison can run)

        have_pyart = True
    except ImportError:
        have_pyart = False

    print(f"sweep {RAYS} x {GATES}, nyquist {NYQUIST}, numpy {np.__version__}, "
          f"python {sys.version.split()[0]}")
    rows = []
    for name in a.fields:
        vel, mask = make_field(name)
        times = []

        def time_ours():
            for _ in range(a.repeat):
                t0 = time.perf_counter()
                folds = _vardle.dealias_region_based(vel, mask, NYQUIST, True)
                times.append(time.perf_counter() - t0)
            return folds

        ours = time_ours()
        memory = run_child(["memory", name], timeout=600)
        row = {"field": name, "ours_ms": min(times) * 1e3, "bytes_per_gate": memory}
        if have_pyart:
            with tempfile.TemporaryDirectory() as tmp:
                folds_path = os.path.join(tmp, "folds.npy")
                res = run_child(["pyart", name, folds_path], timeout=a.pyart_timeout)
                # Ours again right after Py-ART, so that both sides meet the
                # same load of the machine; the best of all calls counts.
                time_ours()
                best = min(times)
                row["ours_ms"] = best * 1e3
                if isinstance(res, dict) and "seconds" in res:
                    theirs = np.load(folds_path)
                    row["pyart_s"] = res["seconds"]
                    row["pyart_version"] = res["version"]
                    row["ratio"] = res["seconds"] / best
                    row["differing_gates"] = int((mask & (ours != theirs)).sum())
                else:
                    row["pyart_s"] = res
        rows.append(row)
        print(json.dumps(row))

    print()
    print(f"{'field':8} {'ours ms':>9} {'B/gate':>7} {'Py-ART s':>10} {'ratio':>8} {'differ':>7}")
    for r in rows:
        mem = r["bytes_per_gate"]
        mem_text = f"{mem:7.1f}" if isinstance(mem, float) else f"{'?':>7}"
        p = r.get("pyart_s")
        if isinstance(p, float):
            print(f"{r['field']:8} {r['ours_ms']:9.2f} {mem_text} {p:10.3f} "
                  f"{r['ratio']:7.0f}x {r['differing_gates']:7d}")
        else:
            cut = f">{a.pyart_timeout:.0f}" if p == "timeout" else "-"
            ratio = f">{a.pyart_timeout / (r['ours_ms'] / 1e3):.0f}x" if p == "timeout" else "-"
            print(f"{r['field']:8} {r['ours_ms']:9.2f} {mem_text} {cut:>10} {ratio:>8} {'-':>7}")


if __name__ == "__main__":
    main()
