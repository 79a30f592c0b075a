"""The module in a forked child (multiprocessing and ProcessPoolExecutor fork
by default on Linux up to Python 3.13).

The module's threads (the worker pool's and the kept memory's releaser)
stop before a fork, so a process that has read forks with no thread of the
module's, and Python (3.12 and later) has no multi-threaded fork to warn
of. Parent and child start them again on their next read, so the child
reads as fast as the parent; and a fork taken while other threads are
inside the module (holding the pool's, a task group's or the kept memory's
locks) gives a child that completes its own reads.

A fork may also land while another thread makes the process's first call
of a function that releases the interpreter lock, as it makes something
once: the child must not inherit that making half done (a function-local
static's guard held by a thread it does not have). A preloaded shim
(guard_delay.c) widens the window a guard is held in, so that the fork lands
inside it whenever the module takes one.

Each scenario runs in a fresh interpreter, with a timeout, so that a child
that hangs fails the test instead of hanging the run.
"""

import json
import os
import pathlib
import shlex
import subprocess
import sys
import sysconfig

import pytest

import _vardle
import l2synth
from conftest import data_file

LEVEL2 = "nexrad_level2/KLBB20160601_150025_V06"
# A forked child's best read may take this much longer than the parent's.
# Before children started their own pool they read serially: about 6 times
# the parent's time with 8 workers, 2 times with 2.
MAX_RATIO = 1.3
ROUNDS = 3
READS = 3
ATTEMPTS = 3
FORKS = 48
# A child's read takes well under a second; one that has not ended by then
# is taken as hung (and killed).
CHILD_TIMEOUT = 30
RUN_TIMEOUT = 300

TIMING = r"""
import json, multiprocessing as mp, sys, time
import _vardle

path, rounds, reads, child_timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])

def best(n):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        _vardle.read_nexrad(path)
        times.append(time.perf_counter() - t)
    return min(times)

def child(conn):
    # Reads when asked, so that its reads and the parent's take turns.
    while conn.recv():
        conn.send(best(reads))
    conn.close()

if __name__ == "__main__":
    _vardle.read_nexrad(path)  # the pool starts here, before the fork
    ctx = mp.get_context("fork")
    ours, theirs = ctx.Pipe()
    p = ctx.Process(target=child, args=(theirs,))
    p.start()
    theirs.close()

    def ask():
        ours.send(True)
        if not ours.poll(child_timeout):
            p.kill()
            sys.exit("the forked child did not answer: hung")
        return ours.recv()

    ask()  # the child's warm-up, as the parent had its own
    parent, in_child = [], []
    for _ in range(rounds):
        parent.append(best(reads))
        in_child.append(ask())
    ours.send(False)
    p.join()
    print(json.dumps({"parent": min(parent), "child": min(in_child)}), flush=True)
"""

FORK_WHILE_READING = r"""
import json, os, sys, threading, time
# Imported before the threads start: a child forked while another thread
# imports a module (the module's first call imports NumPy's C part) waits
# in the import machinery for that thread, which is gone, whatever the
# module does.
import numpy
import _vardle

path, offset, forks, child_timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
with open(path, "rb") as f:
    data = f.read()
span = data[offset:]
stop = threading.Event()
errors = []

def loop(call):
    while not stop.is_set():
        try:
            call()
        except BaseException as e:
            errors.append(repr(e))
            return

# The span function releases the interpreter lock around its parallel map,
# so forks land while its group runs; the reads hold the lock for a whole
# call, so forks land between them, while workers may still hold the
# pool's and the kept memory's locks.
threads = [threading.Thread(target=loop, args=(lambda: _vardle.nexrad_sweep_moment_encoding(span),)),
           threading.Thread(target=loop, args=(lambda: _vardle.read_nexrad_bytes(data),))]
for t in threads:
    t.start()
# The first forks land while the threads' first calls start the pool.
outcomes = []
for k in range(forks):
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            v = _vardle.read_nexrad_bytes(data)
            s = v.get_sweep(0)
            code = 0 if v.num_sweeps > 0 and s.get_moment("DBZH").data().shape[0] > 0 else 2
        except BaseException:
            pass
        os._exit(code)
    deadline = time.monotonic() + child_timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            outcomes.append(os.waitstatus_to_exitcode(status))
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            outcomes.append("hung")
            break
        time.sleep(0.002)
    if outcomes[-1] != 0:
        break  # one is enough, and each hung child costs the timeout
    time.sleep(0.001 * (k % 7))
stop.set()
for t in threads:
    t.join()
print(json.dumps({"outcomes": outcomes, "errors": errors}), flush=True)
"""

AFTER_A_READ = r"""
import json, os, sys, time, warnings
import numpy  # with its defaults, before the module's threads are told apart
import _vardle
from volume_digest import digest_hex

path, child_timeout = sys.argv[1], float(sys.argv[2])

def tasks():
    return set(os.listdir("/proc/self/task"))

def names(tids):
    out = []
    for tid in sorted(tids):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                out.append(f.read().strip())
        except OSError:
            out.append("?")  # ended meanwhile
    return out

others = tasks()
before = digest_hex(_vardle.read_nexrad(path))
# The threads the read started: the pool's workers and the releaser.
module = tasks() - others
r, w = os.pipe()
# Recorded, not raised: CPython clears a warning about the fork that a
# filter turned into an error, so "error" would hide it.
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    pid = os.fork()
    if pid == 0:
        alone = tasks()
        out = {"threads": len(alone)}
        try:
            out["digest"] = digest_hex(_vardle.read_nexrad(path))
        except BaseException as e:
            out["error"] = repr(e)
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    parent = tasks()
os.close(w)
deadline = time.monotonic() + child_timeout
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done == pid:
        break
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        sys.exit("the forked child did not end: hung")
    time.sleep(0.002)
with os.fdopen(r, "rb") as f:
    child = json.loads(f.read() or b"{}")
print(json.dumps({
    "module_threads": len(module),
    "module_in_parent": names(parent & module),
    "parent_threads": names(parent),
    "child": child,
    "fork_warnings": [str(c.message) for c in caught if issubclass(c.category, DeprecationWarning)],
    "before": before,
    "parent_after": digest_hex(_vardle.read_nexrad(path)),
}), flush=True)
"""

FIRST_CALL = r"""
import ctypes, json, multiprocessing as mp, os, select, sys, threading, time
import numpy as np  # before the thread starts, as in FORK_WHILE_READING
import _vardle
import l2synth

how, call, child_timeout, job = sys.argv[1], sys.argv[2], float(sys.argv[3]), json.loads(sys.argv[4])
span = l2synth.ldm_volume()
record = l2synth.record_stream(span, 0)
span_shape, record_shape = tuple(job["span_shape"]), tuple(job["record_shape"])
velocity = ((np.arange(72 * 60).reshape(72, 60) % 19) - 9).astype(np.float32)
mask = np.ones((72, 60), dtype=bool)

def first_call():
    eval(call)

shim = ctypes.CDLL(None)  # the global scope, where the preloaded shim is
r, w = os.pipe()
shim.guard_delay_watch(w)
shim.guard_delay_count.restype = ctypes.c_ulong
t = threading.Thread(target=first_call)
t.start()
# Forks at once when the thread is granted a guard of the module's (the
# shim holds it there a while), else soon, while the call may still run.
noticed = bool(select.select([r], [], [], 0.05)[0])

def ended_in_time(wait, kill):
    if wait(child_timeout):
        return True
    kill()
    return False

if how == "os.fork":
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            first_call()
            code = 0
        finally:
            os._exit(code)
    status = []
    def wait(timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            done, st = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                status.append(os.waitstatus_to_exitcode(st))
                return True
            time.sleep(0.002)
        return False
    def kill():
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    outcome = status[0] if ended_in_time(wait, kill) else "hung"
else:
    p = mp.get_context("fork").Process(target=first_call)
    p.start()
    def wait(timeout):
        p.join(timeout)
        return p.exitcode is not None
    def kill():
        p.kill()
        p.join()
    outcome = p.exitcode if ended_in_time(wait, kill) else "hung"
t.join()
print(json.dumps({"child": outcome, "forked_on_a_guard": noticed, "guards_delayed": shim.guard_delay_count()}),
      flush=True)
"""

# The functions that release the interpreter lock, each as its first call
# in a process (inputs: FIRST_CALL).
FIRST_CALLS = {
    "decode_nexrad_sweep_moment": "_vardle.decode_nexrad_sweep_moment(span, 'REF', span_shape, 'u1')",
    "decode_nexrad_record_moment": "_vardle.decode_nexrad_record_moment(record, 'REF', record_shape, 'u1')",
    "nexrad_sweep_moment_encoding": "_vardle.nexrad_sweep_moment_encoding(span)",
    "nexrad_record_moment_encoding": "_vardle.nexrad_record_moment_encoding(record)",
    "dealias_region_based": "_vardle.dealias_region_based(velocity, mask, 10.0, True, 3, 10, 10)",
}
# A child's call takes milliseconds; one that has not ended by then waits
# for a thread it does not have.
FIRST_CALL_TIMEOUT = 10

needs_fork = pytest.mark.skipif(not hasattr(os, "fork") or not sys.platform.startswith("linux"),
                                reason="fork() as Linux has it")


def _cpus():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def _run(script, *args, env=None):
    moddir = os.path.dirname(_vardle.__file__)
    here = str(pathlib.Path(__file__).resolve().parent)  # volume_digest
    env = dict(os.environ, **(env or {}),
               PYTHONPATH=os.pathsep.join([moddir, here, os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=RUN_TIMEOUT)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads([ln for ln in proc.stdout.splitlines() if ln.startswith("{")][-1])


@needs_fork
def test_forked_child_reads_as_fast_as_its_parent():
    path = data_file(LEVEL2)
    workers = os.environ.get("VARDLE_NUM_THREADS")
    if _cpus() < 2 or workers == "1":
        pytest.skip("a pool of one thread: a child that reads serially would be no slower")
    runs = []
    for _ in range(ATTEMPTS):
        r = _run(TIMING, path, ROUNDS, READS, CHILD_TIMEOUT)
        runs.append(r)
        if r["child"] <= MAX_RATIO * r["parent"]:
            return
    shown = ", ".join(f"parent {r['parent'] * 1e3:.0f} ms, child {r['child'] * 1e3:.0f} ms" for r in runs)
    pytest.fail(f"the forked child read more than {MAX_RATIO}x slower than its parent in every run: {shown}")


@needs_fork
def test_fork_while_other_threads_read_gives_a_child_that_reads():
    path = data_file(LEVEL2)
    data = path.read_bytes()
    offset = l2synth.ldm_record_ranges(data)[1][0]
    r = _run(FORK_WHILE_READING, path, offset, FORKS, CHILD_TIMEOUT)
    assert not r["errors"], r["errors"]
    bad = [(k, o) for k, o in enumerate(r["outcomes"]) if o != 0]
    assert not bad, f"children that hung or failed (fork, outcome): {bad}"


@pytest.fixture(scope="module")
def fork_after_a_read():
    """One run of AFTER_A_READ: read, fork, read again in both processes."""
    if not hasattr(os, "fork") or not os.path.isdir("/proc/self/task"):
        pytest.skip("fork() and /proc/self/task as Linux has them")
    return _run(AFTER_A_READ, data_file(LEVEL2), CHILD_TIMEOUT)


class TestForkAfterARead:
    def test_no_thread_of_the_module_outlives_the_fork(self, fork_after_a_read):
        r = fork_after_a_read
        # The read started them: the releaser at least (none under ASan,
        # where nothing is kept), and the workers.
        if os.environ.get("VARDLE_NUM_THREADS") != "1" and "libasan" not in os.environ.get("LD_PRELOAD", ""):
            assert r["module_threads"] >= 2, r
        assert r["module_in_parent"] == [], f"the module's threads in the parent right after the fork: {r}"
        assert r["child"].get("threads") == 1, r

    def test_reads_after_the_fork_give_what_the_read_before_it_gave(self, fork_after_a_read):
        r = fork_after_a_read
        assert "error" not in r["child"], r["child"]
        assert r["child"]["digest"] == r["before"]
        assert r["parent_after"] == r["before"]

    def test_python_does_not_warn_of_a_multi_threaded_fork(self, fork_after_a_read):
        if sys.version_info < (3, 12):
            pytest.skip("Python warns of a fork with threads running from 3.12 on")
        r = fork_after_a_read
        assert r["fork_warnings"] == [], f"threads in the parent right after the fork: {r['parent_threads']}"


@pytest.fixture(scope="module")
def guard_delay_shim(tmp_path_factory):
    """guard_delay.c built as a shared library with the C compiler that
    Python's own extensions are built with."""
    out = tmp_path_factory.mktemp("shim") / "guard_delay.so"
    cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
    src = pathlib.Path(__file__).resolve().parent / "guard_delay.c"
    proc = subprocess.run([*cc, "-shared", "-fPIC", "-O2", "-o", str(out), str(src), "-ldl"],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return out


@pytest.fixture(scope="module")
def first_call_job():
    """The output shapes of FIRST_CALL's inputs, found with the module here,
    so that the fresh interpreter's first call is the one under test."""
    span = l2synth.ldm_volume()
    record = l2synth.record_stream(span, 0)
    shapes = {}
    for key, enc in (("span_shape", _vardle.nexrad_sweep_moment_encoding(span)),
                     ("record_shape", _vardle.nexrad_record_moment_encoding(record))):
        shapes[key] = [enc["radial_count"], enc["moments"]["REF"]["max_gate_count"]]
    return json.dumps(shapes)


@needs_fork
class TestForkDuringAFirstCall:
    """Fork while another thread makes the process's first call of a
    function that releases the interpreter lock: the child's own call of it
    completes."""

    @pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
    @pytest.mark.parametrize("call", list(FIRST_CALLS))
    def test_child_completes_the_call(self, call, how, guard_delay_shim, first_call_job):
        # After what is preloaded already (a sanitizer's runtime comes first).
        preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(guard_delay_shim)]))
        r = _run(FIRST_CALL, how, FIRST_CALLS[call], FIRST_CALL_TIMEOUT, first_call_job,
                 env={"LD_PRELOAD": preload})
        assert r["child"] == 0, f"the child of a fork during {call}'s first call: {r}"
