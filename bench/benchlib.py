"""Helpers shared by the benchmark scripts: sample data, LDM records, timing,
our readers, and peer runs."""

import json
import os
import pathlib
import struct
import subprocess
import sys
import time

DEFAULT_PEERS = "/work/venv-peers/bin/python"


def data_candidates():
    root = os.environ.get("VARDLE_TEST_DATA")
    candidates = [pathlib.Path(root)] if root else []
    candidates.append(pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data")
    candidates.append(pathlib.Path("/work/shared/data"))
    return candidates


def data_root(subdir, what="a file path"):
    """The first sample-data folder that holds `subdir`; exits when none does."""
    for c in data_candidates():
        if (c / subdir).is_dir():
            return c
    sys.exit(f"sample data not found; pass {what} or set VARDLE_TEST_DATA")


def sample_path(rel):
    """One sample file by its path below the data folder; exits when missing."""
    for c in data_candidates():
        p = c / rel
        if p.exists():
            return p
    sys.exit(f"sample file {rel} not found; pass a path or set VARDLE_TEST_DATA")


def ldm_record_ranges(buf):
    """(start, end) byte ranges of the complete LDM records of a Level II
    volume, control word included, after the 24-byte volume header when
    there is one; stops at a zero or cut-short record."""
    p = 24 if buf[:4] == b"AR2V" else 0
    out = []
    while p + 4 <= len(buf):
        n = abs(struct.unpack(">i", buf[p:p + 4])[0])
        if n == 0 or p + 4 + n > len(buf):
            break
        out.append((p, p + 4 + n))
        p += 4 + n
    return out


def vardle_reader(function, path):
    """A call of `_vardle.<function>(path)` that takes every moment's array of
    every sweep and returns the number of cells moved."""
    import _vardle

    read = getattr(_vardle, function)

    def run():
        volume = read(str(path))
        cells = 0
        for i in range(volume.num_sweeps):
            sweep = volume.get_sweep(i)
            for name in sweep.moment_names():
                cells += sweep.get_moment(name).data().size
        return cells

    return run


def timings(fn, repeat):
    """Wall-clock seconds of `repeat` calls of fn, sorted."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return sorted(times)


def best_of(fn, repeat):
    return timings(fn, repeat)[0]


_PEER_PROLOGUE = """
import json, sys, time, warnings
warnings.simplefilter("ignore")
kind, path, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
"""

_PEER_TIMING = """
times = []
for _ in range(repeat):
    t0 = time.perf_counter()
    run()
    times.append(time.perf_counter() - t0)
print(json.dumps({"best": min(times)}))
"""


def peer_script(body, warm_up=True):
    """The child script of a peer run: `body` defines `run()` for the peer
    named by `kind` (and raises SystemExit for an unknown one); the child
    then times `repeat` calls (after one untimed call with `warm_up`) and
    prints the best as JSON."""
    return _PEER_PROLOGUE + body + ("run()  # imports and first-touch costs stay out of the timing\n"
                                    if warm_up else "") + _PEER_TIMING


def run_script(python, script, args, env=None, timeout=1800):
    """Runs a timing script in its own interpreter; (best seconds, None) or
    (None, why)."""
    try:
        proc = subprocess.run([python, "-c", script, *map(str, args)],
                              capture_output=True, text=True, env=env, timeout=timeout)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return None, str(exc)
    if proc.returncode != 0:
        tail = (proc.stderr or proc.stdout).strip().splitlines()[-1:] or ["failed"]
        return None, tail[0]
    return json.loads(proc.stdout.strip().splitlines()[-1])["best"], None


def run_peer(python, script, kind, path, repeat):
    """Runs a peer reader as a black box in its own interpreter; (best seconds, None) or (None, why)."""
    return run_script(python, script, [kind, path, repeat])
