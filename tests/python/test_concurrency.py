"""Threads: concurrent reads give exactly the serial results, volumes taken
apart and dropped on other threads do not disturb readers, and take-once
objects hit from many threads at once hand each piece to exactly one taker.

The readers hold the interpreter lock for a whole call, but their work runs
on the shared worker pool; the moment functions and the dealiaser release
the lock around their core and so truly run side by side.
"""

import contextlib
import gc
import json
import os
import queue
import subprocess
import sys
import threading

import numpy as np
import pytest

import _vardle
import l2synth
from conftest import data_file
from volume_digest import digest_hex

THREADS = 16

L2_SMALL = "nexrad_level2/example_nexrad_archive_msg31_compressed.ar2v"
L2_TINY = "nexrad_level2/KJKL_20240227_102059"
CHUNKS = "nexrad_level2_chunks/KLOT_20260328-201457"
SIGMET_RHI = "sigmet/example_sigmet_rhi.sigmet"
CF_PPI = "cfradial1/example_cfradial_ppi.nc"
CF_RHI = "cfradial1/example_cfradial_rhi.nc"


@contextlib.contextmanager
def fast_switching():
    """Makes the interpreter hand the lock between threads as often as it
    can, so that races get their chance."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


def first_radial_record(path):
    """The decompressed second LDM record of a small volume (its radials)."""
    data = path.read_bytes()
    return l2synth.record_stream(data, 1), data[l2synth.ldm_record_ranges(data)[1][0]:]


def folded_wind(rays=180, gates=120, nyquist=10.0, seed=7):
    rng = np.random.default_rng(seed)
    az = np.linspace(0, 2 * np.pi, rays, endpoint=False)[:, None]
    true = 25.0 * np.sin(az) * np.linspace(0.3, 1.0, gates)[None, :]
    folded = (true + nyquist) % (2 * nyquist) - nyquist
    mask = rng.random((rays, gates)) > 0.1
    return folded.astype(np.float32), mask


def calls():
    """Named calls of every reader and of the lock-releasing functions."""
    l2 = data_file(L2_SMALL)
    tiny = data_file(L2_TINY).read_bytes()
    chunk_dir = data_file(CHUNKS)
    chunks = [p.read_bytes() for p in sorted(chunk_dir.iterdir())][:12]
    sig = data_file(SIGMET_RHI)
    record, span = first_radial_record(l2)
    n_rays = _vardle.nexrad_record_moment_encoding(record)["radial_count"]
    velocity, mask = folded_wind()
    return {
        "read_nexrad": lambda: _vardle.read_nexrad(str(l2)),
        "read_nexrad_bytes": lambda: _vardle.read_nexrad_bytes(tiny),
        "read_nexrad_chunks": lambda: _vardle.read_nexrad_chunks(chunks, "pad"),
        "read_sigmet": lambda: _vardle.read_sigmet(str(sig)),
        "read_sigmet_bytes": lambda: _vardle.read_sigmet_bytes(sig.read_bytes()),
        "read_cfradial1_ppi": lambda: _vardle.read_cfradial1(str(data_file(CF_PPI))),
        "read_cfradial1_rhi": lambda: _vardle.read_cfradial1(str(data_file(CF_RHI))),
        "record_moment": lambda: _vardle.decode_nexrad_record_moment(
            record, "REF", (n_rays, 1840), "u1"),
        "sweep_moment": lambda: _vardle.decode_nexrad_sweep_moment(
            span, "ZDR", (n_rays, 1200), "u2", scale=32.0, offset=418.0, sort_by_azimuth=True),
        "record_encoding": lambda: _vardle.nexrad_record_moment_encoding(record),
        "sweep_encoding": lambda: _vardle.nexrad_sweep_moment_encoding(span),
        "dealias": lambda: _vardle.dealias_region_based(velocity, mask, 10.0, True),
    }


def run_threads(n, target):
    errors = []
    barrier = threading.Barrier(n)

    def body(i):
        try:
            barrier.wait()
            target(i)
        except BaseException as e:  # reported below, with its thread
            errors.append((i, repr(e)))

    threads = [threading.Thread(target=body, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a thread never finished"
    return errors


def test_threads_match_serial_reads():
    table = calls()
    names = sorted(table)
    serial = {name: digest_hex(table[name]()) for name in names}
    got = [[] for _ in range(THREADS)]

    def work(i):
        # Every thread runs the same first call at the same moment, then
        # every call in its own rotation, so that different and identical
        # inputs overlap.
        got[i].append((names[0], digest_hex(table[names[0]]())))
        for k in range(len(names)):
            name = names[(i + k) % len(names)]
            got[i].append((name, digest_hex(table[name]())))

    with fast_switching():
        errors = run_threads(THREADS, work)
    assert not errors
    for i, results in enumerate(got):
        assert len(results) == len(names) + 1
        for name, digest in results:
            assert digest == serial[name], f"thread {i}: {name} differs from the serial read"


def test_reading_while_other_threads_drop_half_taken_volumes():
    table = calls()
    readers = ["read_nexrad", "read_nexrad_bytes", "read_sigmet", "read_sigmet_bytes",
               "read_cfradial1_ppi", "read_nexrad_chunks"]
    handed = queue.Queue(maxsize=8)
    per_reader = 6
    n_readers = n_droppers = THREADS // 2
    dropped = []

    def work(i):
        if i < n_readers:
            for k in range(per_reader):
                handed.put(table[readers[(i + k) % len(readers)]]())
            return
        while True:
            volume = handed.get()
            if volume is None:
                return
            # Take every other sweep, of those every other moment, and of
            # those every other array; drop the rest with the volume.
            for s in range(0, volume.num_sweeps, 2):
                sweep = volume.get_sweep(s)
                for j, name in enumerate(sweep.moment_names()):
                    if j % 2 == 0:
                        moment = sweep.get_moment(name)
                        if j % 4 == 0:
                            moment.data().sum()
            del volume
            gc.collect(0)
            dropped.append(i)

    def stop_droppers_when_read():
        for t in reader_threads:
            t.join()
        for _ in range(n_droppers):
            handed.put(None)

    with fast_switching():
        reader_threads = []
        errors = []
        barrier = threading.Barrier(THREADS)

        def body(i):
            try:
                barrier.wait()
                work(i)
            except BaseException as e:
                errors.append((i, repr(e)))
                if i >= n_readers:  # keep the readers' puts from blocking
                    while handed.get() is not None:
                        pass

        threads = [threading.Thread(target=body, args=(i,)) for i in range(THREADS)]
        reader_threads = threads[:n_readers]
        for t in threads:
            t.start()
        stop_droppers_when_read()
        for t in threads:
            t.join(timeout=300)
    assert not errors
    assert len(dropped) == n_readers * per_reader


def _takes_once(take, pieces, consumed):
    """Every thread tries to take every piece; returns who got what and every
    refusal seen."""
    taken = {p: [] for p in pieces}
    refusals = []
    lock = threading.Lock()

    def work(i):
        order = pieces[i % len(pieces):] + pieces[:i % len(pieces)]
        for p in order:
            try:
                got = take(p)
            except RuntimeError as e:
                with lock:
                    refusals.append((p, str(e)))
                continue
            if got is not None:
                with lock:
                    taken[p].append(got)

    with fast_switching():
        errors = run_threads(THREADS, work)
    assert not errors
    for p, takers in taken.items():
        assert len(takers) == 1, f"{p!r} was handed out {len(takers)} times"
    allowed = {"Already borrowed", "Already mutably borrowed"}
    for p, text in refusals:
        assert text in allowed or text == consumed(p), (p, text)
    return taken


class TestTakeOnce:
    def test_sweeps(self):
        volume = _vardle.read_nexrad(str(data_file(L2_SMALL)))
        sig = _vardle.read_sigmet(str(data_file(SIGMET_RHI)))
        for vol in (volume, sig):
            pieces = list(range(vol.num_sweeps))
            _takes_once(vol.get_sweep, pieces, lambda i: f"Sweep {i} has already been consumed")

    def test_moments(self):
        sweep = _vardle.read_nexrad(str(data_file(L2_SMALL))).get_sweep(0)
        names = sweep.moment_names()
        assert len(names) > 1
        # get_moment answers None once a moment is gone: never a refusal
        # text of its own.
        taken = _takes_once(sweep.get_moment, names, lambda name: None)
        assert sorted(m[0].name for m in taken.values()) == sorted(names)

    def test_arrays(self):
        volume = _vardle.read_sigmet(str(data_file(SIGMET_RHI)))
        moments = []
        for i in range(volume.num_sweeps):
            sweep = volume.get_sweep(i)
            moments += [sweep.get_moment(n) for n in sweep.moment_names()]
        want = [None] * len(moments)
        pieces = list(range(len(moments)))
        taken = _takes_once(lambda k: moments[k].data(), pieces,
                            lambda k: "MomentData.data() has already been consumed")
        for k, (arr,) in taken.items():
            want[k] = arr
        # Each array is whole and owned by exactly one NumPy array.
        for arr in want:
            assert arr is not None and arr.base is not None and arr.ndim == 2


# A fresh interpreter in which NumPy is not yet imported: a second thread
# uses an object in a loop while the main thread makes the first NumPy array
# of the process from that same object. Importing NumPy runs Python code and
# lets the other thread run; it must not find the object borrowed. Beside
# data() (an exclusive borrow) a getter is refused; beside a coordinate getter
# (a shared borrow) the take-once get_moment is, here of a name the sweep
# lacks, which answers None every time.
_FIRST_NUMPY_CHILD = r"""
import json, sys, threading
import _vardle, l2synth
assert "numpy" not in sys.modules
sweep = _vardle.read_nexrad_bytes(l2synth.uncompressed_volume(n_rays=4, gates=3)).get_sweep(0)
moment = sweep.get_moment("DBZH")
target, first_use, plain = {
    "data": (moment, lambda: moment.data(), lambda: moment.name),
    "azimuth": (sweep, lambda: sweep.azimuth, lambda: sweep.get_moment("ABSENT")),
    "elevation": (sweep, lambda: sweep.elevation, lambda: sweep.get_moment("ABSENT")),
    "range": (sweep, lambda: sweep.range, lambda: sweep.get_moment("ABSENT")),
    "time": (sweep, lambda: sweep.time, lambda: sweep.get_moment("ABSENT")),
}[sys.argv[1]]
started, stop, in_call = threading.Event(), threading.Event(), threading.Event()
counts = {"errors": 0, "reads_in_call": 0, "first_error": None}
def reader():
    started.set()
    while not stop.is_set():
        try:
            plain()
        except RuntimeError as e:
            counts["errors"] += 1
            counts["first_error"] = counts["first_error"] or str(e)
        if in_call.is_set():
            counts["reads_in_call"] += 1
sys.setswitchinterval(1e-6)
t = threading.Thread(target=reader)
t.start()
started.wait()
in_call.set()
array = first_use()
in_call.clear()
stop.set()
t.join()
counts["numpy_loaded"] = "numpy" in sys.modules
counts["array"] = type(array).__name__
print(json.dumps(counts))
"""


@pytest.mark.parametrize("first_use", ["data", "azimuth", "elevation", "range", "time"])
def test_first_numpy_use_beside_a_reader_thread(first_use):
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = here + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", _FIRST_NUMPY_CHILD, first_use], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    counts = json.loads(out.stdout)
    assert counts["numpy_loaded"] and counts["array"] == "ndarray"
    # The reader really ran while the first array was being made...
    assert counts["reads_in_call"] > 0
    # ...and never found the object borrowed.
    assert counts["errors"] == 0, counts["first_error"]
