"""Helpers shared by the benchmark scripts: sample data, timing, peer runs."""

import json
import os
import pathlib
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


def run_peer(python, script, kind, path, repeat):
    """Runs a peer reader as a black box in its own interpreter; (best seconds, None) or (None, why)."""
    try:
        proc = subprocess.run(
            [python, "-c", script, kind, str(path), str(repeat)],
            capture_output=True, text=True, timeout=1800,
        )
    except (OSError, subprocess.TimeoutExpired) as exc:
        return None, str(exc)
    if proc.returncode != 0:
        tail = (proc.stderr or proc.stdout).strip().splitlines()[-1:] or ["failed"]
        return None, tail[0]
    return json.loads(proc.stdout.strip().splitlines()[-1])["best"], None
