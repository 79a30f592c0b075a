#!/usr/bin/env python3
"""Benchmark: a batch of Level II volumes read by one process, by a process pool and by a Dask cluster.

    python bench/bench_batch.py [--reads 42] [--processes 2,4,8] [--modes volume,summary]
                                [--runners single,pool,cluster,direct] [--rounds 3] [--start-method fork]

The batch is every Level II sample file, those wrapped whole in gzip or
bzip2 unwrapped into a temporary folder, repeated in turn to --reads reads.
It is read

* single: by this interpreter alone, one file after another, with the
  module's full pool (VARDLE_NUM_THREADS unset: as many threads as CPUs);
* pool N: by a ProcessPoolExecutor of N processes (start method
  --start-method), VARDLE_NUM_THREADS = CPUs / N in each;
* cluster N: by a dask.distributed LocalCluster of N worker processes of one
  thread each, VARDLE_NUM_THREADS = CPUs / N in each, through client.map
  and as_completed, with a Client as made by default: its results come
  through the scheduler, which pickles what it passes on at protocol 4, so
  whatever is not a NumPy array goes in-band;
* direct N: the same cluster with Client(direct_to_workers=True), which
  fetches each result from its worker at protocol 5, arrays out of band.

Each task returns what a user gets, in one of two modes: "volume", the
VolumeData that read_nexrad returns (which then crosses back to this
process, pickled), or "summary", a few values computed where the volume was
read (the site, the start time, and per sweep its number, angle and largest
reflectivity). The single process computes the same summary. Each result is
dropped as it arrives.

Every run is a fresh interpreter (this script with --run) that starts its
pool or cluster, reads the largest file once in each worker, and then times
the batch alone; the start (pool or cluster and warm-up) is reported apart. It
reports volumes per second, the one-minute load average before and after
the run, and peak resident sizes (VmHWM): of the process that collects the
results, and the largest of the workers' (measured in each worker once the
batch is done). The runs alternate round by round; the best round of each
configuration is printed with every round's rate.

This is a benchmark, not a test: it prints figures and asserts nothing. The
cluster runs need dask.distributed (a test requirement of the project).
"""

import argparse
import bz2
import gzip
import json
import multiprocessing as mp
import os
import pathlib
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import _vardle
import benchlib

# The one worker per process that the warm-up and the resident-size report
# each reach: a task that waits until every worker holds one.
_barrier = None


def cpus():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def peak_rss():
    """This process's peak resident size (VmHWM), bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def summary(path):
    """What the summary mode computes where the volume is read."""
    volume = _vardle.read_nexrad(path)
    meta = volume.metadata
    sweeps = []
    for i in range(volume.num_sweeps):
        sweep = volume.get_sweep(i)
        moment = sweep.get_moment("DBZH")
        top = None if moment is None else float(np.fmax.reduce(moment.data(), axis=None))
        sweeps.append((sweep.sweep_number, sweep.fixed_angle, top))
    return meta.instrument_name, meta.time_coverage_start, sweeps


TASKS = {"volume": _vardle.read_nexrad, "summary": summary}


def batch_files(folder, reads):
    """The batch: every Level II sample, unwrapped into `folder` where
    wrapped, in turn until `reads` paths."""
    root = benchlib.data_root("nexrad_level2", "the sample data") / "nexrad_level2"
    files = []
    for p in sorted(root.iterdir()):
        if p.suffix in (".gz", ".bz2"):
            unwrap = gzip.decompress if p.suffix == ".gz" else bz2.decompress
            q = folder / p.stem
            q.write_bytes(unwrap(p.read_bytes()))
            p = q
        files.append(str(p))
    return [files[k % len(files)] for k in range(max(reads, len(files)))]


def _init_worker(barrier):
    global _barrier
    _barrier = barrier


def _pool_report(_):
    """One per worker: its pid and peak resident size."""
    _barrier.wait(60)
    return os.getpid(), peak_rss()


def _pool_warm(path):
    _barrier.wait(60)
    return summary(path)


def warm_file(batch):
    """The file every worker reads once before the timing: the largest."""
    return max(batch, key=os.path.getsize)


def run_single(mode, batch):
    task = TASKS[mode]
    t = time.perf_counter()
    task(warm_file(batch))
    start = time.perf_counter() - t
    t = time.perf_counter()
    for path in batch:
        task(path)
    return start, time.perf_counter() - t, [peak_rss()]


def run_pool(mode, batch, n, method):
    task = TASKS[mode]
    ctx = mp.get_context(method)
    barrier = ctx.Barrier(n)
    t = time.perf_counter()
    with ProcessPoolExecutor(n, mp_context=ctx, initializer=_init_worker, initargs=(barrier,)) as pool:
        list(pool.map(_pool_warm, [warm_file(batch)] * n))
        start = time.perf_counter() - t
        t = time.perf_counter()
        for _ in pool.map(task, batch):
            pass
        elapsed = time.perf_counter() - t
        peaks = dict(pool.map(_pool_report, range(n)))
    return start, elapsed, list(peaks.values())


def run_cluster(mode, batch, n, direct):
    import distributed

    task = TASKS[mode]
    t = time.perf_counter()
    env = {"VARDLE_NUM_THREADS": os.environ["VARDLE_NUM_THREADS"]}
    with (distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=None,
                                   env=env) as cluster,
          distributed.Client(cluster, direct_to_workers=direct) as client):
        client.wait_for_workers(n)
        # One warm-up read on each worker.
        client.run(summary, warm_file(batch))
        start = time.perf_counter() - t
        t = time.perf_counter()
        for future in distributed.as_completed(client.map(task, batch, pure=False)):
            future.result()
            future.release()
        elapsed = time.perf_counter() - t
        peaks = client.run(peak_rss)
    return start, elapsed, list(peaks.values())


def child(args):
    """One run, in this fresh interpreter: prints its JSON line."""
    batch = json.loads(sys.stdin.read())
    load = os.getloadavg()[0]
    if args.run == "single":
        start, elapsed, workers = run_single(args.mode, batch)
    elif args.run == "pool":
        start, elapsed, workers = run_pool(args.mode, batch, args.n, args.start_method)
    else:
        start, elapsed, workers = run_cluster(args.mode, batch, args.n, args.run == "direct")
    print(json.dumps({"start": start, "seconds": elapsed, "load": [load, os.getloadavg()[0]],
                      "collector_peak": peak_rss(), "worker_peak": max(workers), "workers": len(workers)}),
          flush=True)


def configurations(args):
    out = []
    for mode in args.modes:
        for runner in args.runners:
            for n in ([1] if runner == "single" else args.processes):
                out.append((runner, mode, n))
    return out


def run_one(runner, mode, n, batch, args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    if runner == "single":
        env.pop("VARDLE_NUM_THREADS", None)
    else:
        env["VARDLE_NUM_THREADS"] = str(max(1, cpus() // n))
    cmd = [sys.executable, __file__, "--run", runner, "--mode", mode, "--n", str(n),
           "--start-method", args.start_method]
    proc = subprocess.run(cmd, input=json.dumps(batch), capture_output=True, text=True, env=env,
                          timeout=1800)
    if proc.returncode != 0:
        tail = (proc.stderr or proc.stdout).strip().splitlines()[-1:] or ["failed"]
        return {"error": tail[0]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def label(runner, n):
    if runner == "single":
        return f"single, {cpus()} threads"
    return f"{runner} {n} x {max(1, cpus() // n)} threads"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reads", type=int, default=42, help="reads in the batch (at least 40 for the figures)")
    ap.add_argument("--processes", default="2,4,8", help="pool and cluster sizes")
    ap.add_argument("--modes", default="volume,summary", help="what a task returns: volume, summary")
    ap.add_argument("--runners", default="single,pool,cluster,direct", help="single, pool, cluster, direct")
    ap.add_argument("--rounds", type=int, default=3, help="runs of each configuration, alternated")
    ap.add_argument("--start-method", default=mp.get_start_method(), help="the pool's start method")
    ap.add_argument("--run", help=argparse.SUPPRESS)
    ap.add_argument("--mode", help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, default=1, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.run:
        child(args)
        return
    args.processes = [int(x) for x in args.processes.split(",")]
    args.modes = args.modes.split(",")
    args.runners = args.runners.split(",")

    with tempfile.TemporaryDirectory(prefix="bench-batch-") as tmp:
        batch = batch_files(pathlib.Path(tmp), args.reads)
        configs = configurations(args)
        print(f"batch: {len(batch)} reads of {len(set(batch))} Level II files; {cpus()} CPUs; "
              f"pool start method {args.start_method}; {args.rounds} rounds")
        results = {c: [] for c in configs}
        for r in range(args.rounds):
            order = configs if r % 2 == 0 else configs[::-1]
            for c in order:
                out = run_one(*c, batch, args)
                results[c].append(out)
                if "error" in out:
                    print(f"  round {r + 1}: {c[1]:7} {label(c[0], c[2]):28} failed: {out['error']}", flush=True)
                else:
                    print(f"  round {r + 1}: {c[1]:7} {label(c[0], c[2]):28} {len(batch) / out['seconds']:7.1f} "
                          f"volumes/s  load {out['load'][0]:.1f}-{out['load'][1]:.1f}", flush=True)

    print()
    print("| mode | runner | volumes/s (best; every round) | load | start (s) | peak RSS per worker (MiB) "
          "| peak RSS of the collector (MiB) |")
    print("|---|---|---|---|---|---|---|")
    for c in configs:
        good = [o for o in results[c] if "error" not in o]
        if not good:
            print(f"| {c[1]} | {label(c[0], c[2])} | failed: {results[c][0]['error']} | | | | |")
            continue
        best = min(good, key=lambda o: o["seconds"])
        rates = ", ".join(f"{len(batch) / o['seconds']:.1f}" for o in good)
        loads = [x for o in good for x in o["load"]]
        print(f"| {c[1]} | {label(c[0], c[2])} | {len(batch) / best['seconds']:.1f}; {rates} "
              f"| {min(loads):.1f}-{max(loads):.1f} | {best['start']:.2f} "
              f"| {max(o['worker_peak'] for o in good) / 2**20:.0f} "
              f"| {max(o['collector_peak'] for o in good) / 2**20:.0f} |")


if __name__ == "__main__":
    main()
