"""Child process of the address-space limit tests: one call under a limit.

Reads a JSON job on standard input:
``{"files": {name: path}, "values": {name: JSON value}, "call": expr,
"warm_up": expr or null, "idle_after_warm_up": seconds or null,
"limit_bytes": n or null, "limit_margin_bytes": n or null, "heap_top_bytes":
n or null}``.
It imports NumPy (with its defaults, as a caller has it) and _vardle, reads
the named files into memory, evaluates "warm_up" (if any) without a limit,
sleeps "idle_after_warm_up" seconds (if given), takes the free top of its C heap down to "heap_top_bytes" (if given; see
fill_heap_top), then limits its address space to "limit_bytes", or to its
current size plus "limit_margin_bytes" (neither: no limit, to measure what
the call needs),
evaluates "call" once, and prints one JSON line:
``{"outcome": "ok" or the exception's class name, "message": str(exception),
"value": the call's value when it is JSON, "threads": threads of the
process after the call (the module's memory releaser not counted),
"threads_at_limit": those when the limit was set,
"size": address-space size when the limit was set, "peak": peak
address-space size after the call, "rss": resident size when the limit was
set, "peak_rss": peak resident size after the call, where the peak was set
back to "rss" at the limit (see reset_peak_rss)}``.
In the expressions, ``path(name)`` is the path of a named file,
``data(name)`` its bytes, and each of "values" a variable. The process then
ends under its limit.

The tests start it through spawn(), which runs it as a caller's process
would run: with no thread-count settings of NumPy's libraries or of the
pool in its environment but those the test passes.
"""

import dataclasses
import json
import os
import resource
import subprocess
import sys
import time

import numpy  # noqa: F401  (imported before the limit, as a caller would have it)

import _vardle

# Set aside before the limit and freed before the report, so that writing the
# report does not depend on what the call left of the address space. Larger
# than glibc's mmap threshold, so freeing it unmaps it.
RESERVE_BYTES = 4 << 20


def status_bytes(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise SystemExit(f"no {key} in /proc/self/status")


def fill_heap_top(leave):
    """Allocates blocks from the free top of the C heap (glibc's main arena)
    until at most `leave` bytes and 1 KiB of it are left, and returns them,
    to be kept alive. What the heap has spare serves small allocations under
    any limit, so how much of it there is decides which allocation of a call
    meets the limit first; without this, that is whatever the process's
    start left. No effect where the C library has no mallinfo2."""
    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
            "keepcost")]

    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return []
    mallinfo2.restype = MallInfo2
    held = []
    for _ in range(10000):
        top = mallinfo2().keepcost  # the size of the top chunk
        if top <= leave + 1024:
            break
        # Smaller than the top, so the heap does not grow; blocks that free
        # chunks elsewhere serve first leave the top as it is, the loop goes on.
        held.append(bytearray(min(top - leave - 1024, 16384)))
    return held


def reset_peak_rss():
    """Sets the peak resident size back to the current one, so that the
    peak after the call is the call's own. Where the system does not let
    it, the peak counts the child's start too."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


# The module's own memory releaser is a thread, but not one of the pool's.
RELEASER = "vardle-release"


def thread_count():
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % tid) as f:
                if f.read().strip() == RELEASER:
                    continue
        except OSError:  # the thread ended meanwhile
            continue
        count += 1
    return count


def main():
    job = json.load(sys.stdin)
    files = job["files"]
    blobs = {name: open(p, "rb").read() for name, p in files.items()}
    scope = {"_vardle": _vardle, "path": files.__getitem__, "data": blobs.__getitem__}
    scope.update(job.get("values") or {})
    if job.get("warm_up"):
        eval(job["warm_up"], scope)
    if job.get("idle_after_warm_up"):
        time.sleep(job["idle_after_warm_up"])
    # Preformatted answers in case even the report finds no memory.
    fallback = {"ok": b'{"outcome": "ok"}\n', "MemoryError": b'{"outcome": "MemoryError"}\n'}
    reserve = bytearray(RESERVE_BYTES)
    held = [] if job.get("heap_top_bytes") is None else fill_heap_top(job["heap_top_bytes"])
    size = status_bytes("VmSize")
    reset_peak_rss()
    rss = status_bytes("VmRSS")
    threads_at_limit = thread_count()
    limit = job.get("limit_bytes")
    if limit is None and job.get("limit_margin_bytes") is not None:
        limit = size + job["limit_margin_bytes"]
    if limit is not None:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    outcome, message, value = "ok", None, None
    try:
        value = eval(job["call"], scope)
    except BaseException as e:  # the outcome is what the parent judges
        outcome, message = type(e).__name__, str(e)
    del reserve, held
    try:
        out = {"outcome": outcome}
        if message is not None:
            out["message"] = message
        try:
            out["value"] = json.loads(json.dumps(value))
        except (TypeError, ValueError):
            pass
        value = None
        out["threads"] = thread_count()
        out["threads_at_limit"] = threads_at_limit
        out["size"] = size
        out["peak"] = status_bytes("VmPeak")
        out["rss"] = rss
        out["peak_rss"] = status_bytes("VmHWM")
        line = (json.dumps(out) + "\n").encode()
    except (MemoryError, OSError):  # OSError: /proc found no memory either
        line = fallback.get(outcome, b'{"outcome": "unreported"}\n')
    os.write(1, line)


# ---------------------------------------------------------------------------
# The parent's side
# ---------------------------------------------------------------------------

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@dataclasses.dataclass
class ChildResult:
    returncode: int | None  # None: killed at the timeout
    stdout: str
    stderr: str
    answer: dict | None     # the JSON line, when the child printed one

    @property
    def timed_out(self):
        return self.returncode is None


def child_env(env=None):
    """The test process's environment without any *_NUM_THREADS setting
    (OpenBLAS, OpenMP, the pool...), so NumPy's libraries and the pool start
    at their defaults unless `env` says otherwise, and with _vardle's folder
    on the module path."""
    out = {k: v for k, v in os.environ.items() if not k.endswith("_NUM_THREADS")}
    moddir = os.path.dirname(_vardle.__file__)
    out["PYTHONPATH"] = os.pathsep.join([moddir, os.environ.get("PYTHONPATH", "")])
    out.update(env or {})
    return out


def spawn(job, env=None, timeout=120, preexec_fn=None):
    """Runs this file on `job` in a new process and returns how it ended."""
    try:
        proc = subprocess.run([sys.executable, os.path.abspath(__file__)], input=json.dumps(job),
                              capture_output=True, text=True, env=child_env(env), timeout=timeout,
                              preexec_fn=preexec_fn)
    except subprocess.TimeoutExpired as e:
        def text(b):
            return b.decode(errors="replace") if isinstance(b, bytes) else (b or "")
        return ChildResult(None, text(e.stdout), text(e.stderr), None)
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    answer = json.loads(lines[-1]) if lines else None
    return ChildResult(proc.returncode, proc.stdout, proc.stderr, answer)


if __name__ == "__main__":
    main()
