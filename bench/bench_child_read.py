#!/usr/bin/env python3
"""Benchmark: how fast fork, forkserver and spawn children read against their parent.

    python bench/bench_child_read.py [FILE] [--children 9] [--rounds 3] [--methods fork,forkserver,spawn]

Each round runs, per start method, a fresh interpreter
(tests/python/process_child.py speed) that reads FILE (default: KLBB) until
warm and then starts the children one after another; each child reads FILE
twice. Before each child and after the last the parent times a warm read of
its own. Printed per method and round: the medians of the parent's warm
reads, of the children's first reads and of their second reads, the two
ratios to the parent's, and the one-minute load average before and after.
VARDLE_NUM_THREADS applies to parent and children alike (unset: all CPUs).

This is a benchmark, not a test: it prints figures and asserts nothing
(tests/python/test_processes.py holds the second read to a generous bound).
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

import benchlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
CHILD = ROOT / "tests" / "python" / "process_child.py"
DEFAULT_FILE = "nexrad_level2/KLBB20160601_150025_V06"


def run(method, children, path):
    import _vardle

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(_vardle.__file__), str(CHILD.parent), os.environ.get("PYTHONPATH", "")]))
    load = os.getloadavg()[0]
    proc = subprocess.run([sys.executable, str(CHILD), "speed", method, str(children), str(path)],
                          capture_output=True, text=True, env=env, timeout=600)
    if proc.returncode != 0:
        tail = (proc.stderr or proc.stdout).strip().splitlines()[-1:] or ["failed"]
        return {"error": tail[0]}
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    out["load"] = [load, os.getloadavg()[0]]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("file", nargs="?", help="Level II file (default: %s)" % DEFAULT_FILE)
    ap.add_argument("--children", type=int, default=9, help="children per run")
    ap.add_argument("--rounds", type=int, default=3, help="runs per start method, alternated")
    ap.add_argument("--methods", default="fork,forkserver,spawn")
    args = ap.parse_args()
    path = pathlib.Path(args.file) if args.file else benchlib.sample_path(DEFAULT_FILE)
    methods = args.methods.split(",")
    threads = os.environ.get("VARDLE_NUM_THREADS", f"(all {len(os.sched_getaffinity(0))} CPUs)")
    print(f"file: {path}; VARDLE_NUM_THREADS={threads}; {args.children} children per run")
    print("| method | round | parent's warm read (ms) | child's first read (ms, x) | child's second read (ms, x) "
          "| load |")
    print("|---|---|---|---|---|---|")
    for r in range(args.rounds):
        for method in (methods if r % 2 == 0 else methods[::-1]):
            out = run(method, args.children, path)
            if "error" in out:
                print(f"| {method} | {r + 1} | failed: {out['error']} | | | |", flush=True)
                continue
            parent = statistics.median(out["parent"])
            first = statistics.median(c[0] for c in out["children"])
            second = statistics.median(c[1] for c in out["children"])
            print(f"| {method} | {r + 1} | {parent * 1e3:.1f} | {first * 1e3:.1f} ({first / parent:.2f}x) "
                  f"| {second * 1e3:.1f} ({second / parent:.2f}x) | {out['load'][0]:.1f}-{out['load'][1]:.1f} |",
                  flush=True)


if __name__ == "__main__":
    main()
