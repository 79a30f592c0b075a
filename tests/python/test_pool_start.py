"""The worker pool starting while memory runs out.

Each child process imports NumPy with its defaults (which brings in the C++
runtime through dlopen, so a thread's exception state is allocated on the
thread's first use of it, and glibc ends the process when that allocation
fails), limits its stack size to 256 KiB before it starts any thread and its
address space to 200 MiB above its size after the imports, asks for 32
workers and reads a Level II volume. Glibc gives every thread that allocates
a 64 MiB malloc arena, so only a few workers find memory: the rest fail to
start, or start while the others fill the address space. Every run must end
with the volume read or with MemoryError, never with the process ended by
the C library (exit status 127, "cannot allocate memory for thread-local
data").
"""

import json
import os
import resource
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import _vardle
import pytest

from conftest import data_file

MiB = 1 << 20
LEVEL2 = "nexrad_level2/KLBB20160601_150025_V06"
WORKERS = 32
STACK = 256 * 1024
MARGIN = 200 * MiB
# The start-up went wrong in about one run in five before workers prepared
# their exception state (in some batches in none), so this many runs show it
# nearly always. A run takes a fraction of a second; on a loaded machine the
# batch stops starting runs after DEADLINE seconds.
RUNS = 64
AT_ONCE = 4
DEADLINE = 30.0
RUN_TIMEOUT = 20

CHILD = r"""
import json, os, resource, sys
import numpy  # with its defaults, before the module
import _vardle

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise SystemExit("no VmSize in /proc/self/status")

def threads():
    return len(os.listdir("/proc/self/task"))

limit = vm_size() + int(sys.argv[2])
before = threads()
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
out = {"before": before}
try:
    volume = _vardle.read_nexrad(sys.argv[1])
    out.update(outcome="ok", angles=[float(a) for a in volume.metadata.sweep_fixed_angles])
except BaseException as e:  # the parent judges the outcome
    out.update(outcome=type(e).__name__, message=str(e))
out["after"] = threads()
print(json.dumps(out), flush=True)
"""

needs_rlimit = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS and /proc are Linux's")


def _limit_stack():
    # Before the interpreter starts: every thread the child makes, the pool's
    # included, gets a stack of this size.
    resource.setrlimit(resource.RLIMIT_STACK, (STACK, STACK))


def _run_child(path):
    moddir = os.path.dirname(_vardle.__file__)
    env = dict(os.environ, VARDLE_NUM_THREADS=str(WORKERS),
               PYTHONPATH=os.pathsep.join([moddir, os.environ.get("PYTHONPATH", "")]))
    env.pop("OPENBLAS_NUM_THREADS", None)  # NumPy's own thread pool as a user has it
    proc = subprocess.run([sys.executable, "-c", CHILD, path, str(MARGIN)], capture_output=True, text=True,
                          env=env, timeout=RUN_TIMEOUT, preexec_fn=_limit_stack)
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    return proc.returncode, (json.loads(lines[-1]) if lines else None), proc.stderr[-500:]


@needs_rlimit
def test_pool_start_under_memory_limit_never_ends_the_process():
    path = str(data_file(LEVEL2))
    expected = [float(a) for a in _vardle.read_nexrad(path).metadata.sweep_fixed_angles]
    stop = time.monotonic() + DEADLINE

    def run(_):
        return _run_child(path) if time.monotonic() < stop else None

    with ThreadPoolExecutor(AT_ONCE) as ex:
        runs = [r for r in ex.map(run, range(RUNS)) if r is not None]
    assert runs
    died = [(rc, err) for rc, out, err in runs if rc != 0 or out is None]
    assert not died, f"{len(died)} of {len(runs)} children died: {died[:3]}"
    outcomes = [out for _, out, _ in runs]
    unexpected = [o for o in outcomes if o["outcome"] not in ("ok", "MemoryError")]
    assert not unexpected, unexpected[:3]
    for o in outcomes:
        if o["outcome"] == "ok":
            assert o["angles"] == expected
        # Within the limit glibc can give only a few threads a heap of their
        # own; a worker without one cannot be sure of memory for its
        # exception state and leaves, so the pool never reaches its size.
        assert o["after"] - o["before"] < WORKERS - 1, o
