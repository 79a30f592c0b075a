"""The import under an interpreter out of memory: the module's execution step
fails with an exception, never by ending the process, and leaves nothing
half made that a later import trips over.

The interpreter's own allocations are made to fail with _testcapi's
allocation hooks, every one from the k-th on, for every k from 0 to the
first one at which the step no longer fails; each k runs in its own child
process (tests/python/exec_alloc_child.py), since the class objects are made
once per process."""

import json
import os
import pathlib
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import _vardle

pytest.importorskip("_testcapi", reason="the interpreter's allocation-failure hooks live in _testcapi")

CHILD = pathlib.Path(__file__).with_name("exec_alloc_child.py")
# Far more allocations than the step makes; reaching it means the step
# never succeeded.
MAX_FIRST = 20000
BATCH = 64


def run_child(first):
    proc = subprocess.run([sys.executable, str(CHILD), _vardle.__file__, str(first)],
                          capture_output=True, text=True, timeout=120)
    if proc.returncode != 0:
        return {"outcome": f"exit status {proc.returncode}", "stderr": proc.stderr[-2000:]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def acceptable(report):
    """What an import may raise when memory runs out: MemoryError, or the
    RuntimeError that names the class whose type could not be made."""
    if report["outcome"] in ("ok", "MemoryError"):
        return True
    return (report["outcome"] == "RuntimeError"
            and report["message"].startswith("An error occurred while initializing class "))


def test_execution_step_out_of_memory_is_an_exception():
    expected_names = list(_vardle.__all__)
    reports = {}
    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        first = 0
        while first < MAX_FIRST:
            batch = range(first, first + BATCH)
            for k, report in zip(batch, pool.map(run_child, batch)):
                reports[k] = report
            first += BATCH
            if reports[first - 1]["outcome"] == "ok":
                break
    assert reports[max(reports)]["outcome"] == "ok", "the execution step never succeeded"
    # The hooks took effect.
    assert sum(r["outcome"] != "ok" for r in reports.values()) > 0

    bad = {k: r for k, r in reports.items() if not acceptable(r)}
    assert not bad, f"{len(bad)} failure points; the first: {sorted(bad.items())[:3]}"
    broken = {k: r for k, r in reports.items()
              if r["names"] != expected_names or r["moment_error_module"] != "vardle"}
    assert not broken, f"a later import is broken after: {sorted(broken.items())[:3]}"
