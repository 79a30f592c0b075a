#!/usr/bin/env python3
"""Benchmark: pull one moment out of a real sweep span.

For each sweep span of a Level II volume (the LDM records of one elevation)
this times, in the same run:

* ``_vardle.decode_nexrad_sweep_moment`` for REF (identity output, rows sorted
  by azimuth) and ``_vardle.nexrad_sweep_moment_encoding``;
* the bzip2 floor of the span: decompressing its LDM records with Python's
  ``bz2`` module (libbz2), once one after another ("serial") and once with
  the records spread over as many threads as the worker pool has
  ("parallel"; ``bz2`` releases the interpreter lock while it works). The
  span function decompresses every record of the span on each call, so the
  parallel floor is the bound it is measured against.

Then it calls the span function from two Python threads at once and compares
that with the same two calls one after the other: since the interpreter lock
is released around the core work, the concurrent pair must take clearly less
time whenever a span has fewer records than the pool has workers.

The two-thread comparison runs once with the process's pool and once more in
a child process whose pool has a single thread, where each call works on its
calling thread alone and only the released lock lets the two overlap.

Timings are the best of ``--repeat`` runs. The pool size follows
VARDLE_NUM_THREADS, else the CPUs available to the process. The C++ program
bench/moment.cpp measures the same spans against a libbz2 floor without any
Python in the way.

Usage: PYTHONPATH=build/dev/python python bench/bench_moment.py [FILE] [--repeat N]
This is a benchmark, not a test: it prints timings and ratios and asserts nothing.
"""

import argparse
import bz2
import concurrent.futures
import os
import pathlib
import subprocess
import sys
import threading

import benchlib

DEFAULT_FILE = "nexrad_level2/KLBB20160601_150025_V06"


def sweep_spans(buf, vardle):
    """(span bytes, record payloads) per elevation, in volume order."""
    spans, current, elevation = [], [], None
    for start, end in benchlib.ldm_record_ranges(buf):
        elev = vardle.nexrad_sweep_moment_encoding(buf[start:end])["elevation_number"]
        if len(elev) == 0:
            continue
        if elevation is not None and elev[0] != elevation:
            spans.append(current)
            current = []
        elevation = elev[0]
        current.append((start, end))
    spans.append(current)
    return [(buf[recs[0][0]:recs[-1][1]], [buf[s + 4:e] for s, e in recs]) for recs in spans]


def pool_size():
    env = os.environ.get("VARDLE_NUM_THREADS", "")
    if env.isdigit() and int(env) > 0:
        return int(env)
    return len(os.sched_getaffinity(0))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("file", nargs="?", help="Level II Archive II file (default: %s)" % DEFAULT_FILE)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--threads-only", action="store_true", help="only the two-thread comparison")
    args = ap.parse_args()
    import _vardle

    path = pathlib.Path(args.file) if args.file else benchlib.data_root("nexrad_level2") / DEFAULT_FILE
    buf = path.read_bytes()
    if args.threads_only:
        threads_line(_vardle, buf, args.repeat)
        return
    workers = pool_size()
    executor = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
    print(f"file {path.name}, worker pool {workers} threads, best of {args.repeat}")
    print(f"{'span':>4} {'recs':>4} {'rays':>5} {'serial bz2':>11} {'par. bz2':>9} {'decode':>9} "
          f"{'report':>9} {'dec/par':>8} {'dec/ser':>8}")
    ratios = []
    for index, (span, payloads) in enumerate(sweep_spans(buf, _vardle)):
        rep = _vardle.nexrad_sweep_moment_encoding(span)
        n, gates = rep["radial_count"], rep["moments"]["REF"]["max_gate_count"]

        def decode():
            _vardle.decode_nexrad_sweep_moment(span, "REF", (n, gates), "u1", sort_by_azimuth=True)

        serial = benchlib.best_of(lambda: [bz2.decompress(p) for p in payloads], args.repeat)
        parallel = benchlib.best_of(lambda: list(executor.map(bz2.decompress, payloads)), args.repeat)
        t_decode = benchlib.best_of(decode, args.repeat)
        t_report = benchlib.best_of(lambda: _vardle.nexrad_sweep_moment_encoding(span), args.repeat)
        ratios.append(t_decode / parallel)
        print(f"{index:>4} {len(payloads):>4} {n:>5} {serial * 1e3:>9.1f}ms {parallel * 1e3:>7.1f}ms "
              f"{t_decode * 1e3:>7.1f}ms {t_report * 1e3:>7.1f}ms {t_decode / parallel:>8.2f} "
              f"{t_decode / serial:>8.2f}")
    print(f"decode / parallel bzip2 floor: best {min(ratios):.2f}, worst {max(ratios):.2f}")

    executor.shutdown()
    threads_line(_vardle, buf, args.repeat)
    if workers > 1:
        # The same comparison with a one-thread pool in a child process: each
        # call then runs on its calling thread alone, so only the released
        # interpreter lock lets the two calls overlap.
        env = dict(os.environ, VARDLE_NUM_THREADS="1")
        subprocess.run([sys.executable, __file__, str(path), "--repeat", str(args.repeat), "--threads-only"],
                       env=env, check=False)


def threads_line(vardle, buf, repeat):
    """Two threads at once against two calls in a row, on the span with the
    fewest records (so that one call leaves pool workers idle)."""
    span, payloads = min(sweep_spans(buf, vardle), key=lambda s: len(s[1]))
    rep = vardle.nexrad_sweep_moment_encoding(span)
    shape = (rep["radial_count"], rep["moments"]["REF"]["max_gate_count"])

    def one():
        vardle.decode_nexrad_sweep_moment(span, "REF", shape, "u1")

    def in_a_row():
        one()
        one()

    def at_once():
        threads = [threading.Thread(target=one) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    t_row = benchlib.best_of(in_a_row, repeat)
    t_once = benchlib.best_of(at_once, repeat)
    print(f"pool {pool_size()}: two calls on a {len(payloads)}-record span: one after the other {t_row * 1e3:.1f}ms, "
          f"two threads at once {t_once * 1e3:.1f}ms (ratio {t_once / t_row:.2f})")


if __name__ == "__main__":
    main()
