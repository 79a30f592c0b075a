"""What test_processes.py runs outside the test process: the outcome of a
call as the tests compare it, and two programs that it starts in a fresh
interpreter, whose only threads are then its own and the module's.

    python process_child.py pool METHOD JOBS
        Runs every job of JOBS (JSON: a list of [function, path]) once here
        (so that the module's threads run and its memory is kept before any
        fork, as in a program that has read), then on a ProcessPoolExecutor
        of two processes with the start method METHOD, one task per job:
        _vardle.<function>(path) itself, whose result or exception crosses
        back pickled and is digested here. Prints one JSON line: "outcomes"
        (one per job, see outcome()), "module_threads" (the module's threads
        before the pool), "module_threads_at_fork" (the module's threads in
        this process right after each fork, by name) and "fork_warnings"
        (the texts of the warnings of a fork with threads running, which
        Python gives from 3.12 on).

    python process_child.py speed METHOD CHILDREN PATH
        Reads PATH until warm, then starts CHILDREN children one after
        another with the start method METHOD; each reads PATH twice and
        reports both times. Before each child and after the last, this
        process times a warm read of its own. Prints one JSON line:
        "parent" (its warm reads), "children" ([first, second] per child,
        seconds).

Both print their JSON line last, after whatever a library wrote.
"""

import json
import multiprocessing as mp
import os
import sys
import time
import warnings
from concurrent.futures import ProcessPoolExecutor

import numpy  # noqa: F401  (with its defaults, before the module, as a caller has it)

import _vardle
from volume_digest import digest_hex

# A worker's task takes well under a second; one not done by then is hung.
TASK_TIMEOUT = 120


def outcome(value=None, error=None):
    """What the tests compare of a call: ["ok", digest] for a result,
    ["raises", type, text, notes] for an exception."""
    if error is not None:
        return ["raises", type(error).__name__, str(error), list(getattr(error, "__notes__", []))]
    return ["ok", digest_hex(value)]


def call(function, path):
    """The outcome of _vardle.<function>(path), computed where it runs."""
    try:
        value = getattr(_vardle, function)(path)
    except Exception as e:
        return outcome(error=e)
    return outcome(value)


def module_threads():
    """The names of the threads of this process that are the module's."""
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # ended meanwhile
        if name.startswith("vardle-"):
            names.append(name)
    return sorted(names)


def run_pool(method, jobs):
    for function, path in jobs:
        call(function, path)
    before = module_threads()
    at_fork = []
    os.register_at_fork(after_in_parent=lambda: at_fork.append(module_threads()))
    # Recorded, not raised: CPython clears a warning about the fork that a
    # filter turned into an error.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with ProcessPoolExecutor(max_workers=2, mp_context=mp.get_context(method)) as pool:
            futures = [pool.submit(getattr(_vardle, function), path) for function, path in jobs]
            outcomes = []
            for f in futures:
                error = f.exception(timeout=TASK_TIMEOUT)
                outcomes.append(outcome(error=error) if error is not None else outcome(f.result()))
    return {
        "outcomes": outcomes,
        "module_threads": before,
        "module_threads_at_fork": at_fork,
        "fork_warnings": [str(w.message) for w in caught
                          if issubclass(w.category, DeprecationWarning) and "fork" in str(w.message)],
    }


def timed_read(path):
    t = time.perf_counter()
    _vardle.read_nexrad(path)
    return time.perf_counter() - t


def child_reads(path, conn):
    conn.send([timed_read(path), timed_read(path)])
    conn.close()


def run_speed(method, children, path):
    ctx = mp.get_context(method)
    for _ in range(3):
        timed_read(path)
    parent, reads = [], []
    for _ in range(children):
        parent.append(timed_read(path))
        ours, theirs = ctx.Pipe(duplex=False)
        p = ctx.Process(target=child_reads, args=(path, theirs))
        p.start()
        theirs.close()
        if not ours.poll(TASK_TIMEOUT):
            p.kill()
            sys.exit(f"a {method} child did not report its reads: hung")
        reads.append(ours.recv())
        p.join(TASK_TIMEOUT)
        if p.exitcode != 0:
            sys.exit(f"a {method} child ended with {p.exitcode}")
    parent.append(timed_read(path))
    return {"parent": parent, "children": reads}


def main(argv):
    if argv[1] == "pool":
        out = run_pool(argv[2], json.loads(argv[3]))
    elif argv[1] == "speed":
        out = run_speed(argv[2], int(argv[3]), argv[4])
    else:
        sys.exit(f"unknown program {argv[1]}")
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main(sys.argv)
