"""Leaks: memory stays flat over many reads, goes back once the process idles,
reference counts balance, and failing calls leave nothing behind."""

import gc
import sys

import pytest

import _vardle
import l2synth
from conftest import data_file
from memtools import IDLE_RELEASE_S, rss_bytes, rss_meaningful, traced_growth

KLBB = "nexrad_level2/KLBB20160601_150025_V06"

def consume(volume, take_arrays):
    kept = []
    for i in range(volume.num_sweeps):
        sweep = volume.get_sweep(i)
        for name in sweep.moment_names():
            m = sweep.get_moment(name)
            if take_arrays:
                kept.append(m.data())
    return kept


@rss_meaningful
@pytest.mark.parametrize("take_arrays", [False, True])
def test_repeated_reads_keep_memory_flat(take_arrays):
    path = str(data_file(KLBB))
    for _ in range(2):  # warm up allocator arenas and the worker pool
        consume(_vardle.read_nexrad(path), take_arrays)
    base = rss_bytes()
    for _ in range(6):
        consume(_vardle.read_nexrad(path), take_arrays)
        _vardle.read_nexrad(path)  # dropped untouched: every sweep still inside
    # One volume holds about 100 MB of moment data: keeping even one sweep of
    # each read would add far more than this margin.
    assert rss_bytes() - base < 48 * 2**20


def test_reused_grid_memory_leaves_held_arrays_alone():
    """The grids of a freed volume are reused by the next read. Arrays still
    held keep their cells, and a read into reused memory gives the same
    arrays as the first."""
    path = str(data_file(KLBB))
    chunk_dir = data_file("nexrad_level2_chunks/KLOT_20260328-201457")
    chunks = [p.read_bytes() for p in sorted(chunk_dir.iterdir())]
    held = consume(_vardle.read_nexrad(path), True)
    first = [a.tobytes() for a in held]
    for _ in range(3):
        again = consume(_vardle.read_nexrad(path), True)
        assert [a.tobytes() for a in again] == first
        del again
        # Other shapes, freed at once.
        consume(_vardle.read_nexrad_chunks(chunks), True)
    assert [a.tobytes() for a in held] == first


@rss_meaningful
def test_untaken_volume_is_released():
    data = l2synth.uncompressed_volume(n_rays=360, gates=400)
    _vardle.read_nexrad_bytes(data)
    gc.collect()
    base = rss_bytes()
    for _ in range(40):
        v = _vardle.read_nexrad_bytes(data)
        v.get_sweep(0)  # one taken, two left inside
        del v
    gc.collect()
    assert rss_bytes() - base < 16 * 2**20


# A fresh process reads a volume, takes every array, drops it all and idles:
# with no call of its own, its resident size comes back to within this much
# of what it was before the read, once the module's idle delay has passed.
# With several threads, each reads it `reads` times, dropping each volume.
IDLE_MARGIN = 32 * 2**20
IDLE_CHILD = """
import gc, json, sys, threading, time
import numpy
import _vardle

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

kind, where, idle = sys.argv[1], sys.argv[2], float(sys.argv[3])
threads, reads = int(sys.argv[4]), int(sys.argv[5])
def read():
    if kind == "file":
        return _vardle.read_nexrad(where)
    if kind == "sigmet":
        return _vardle.read_sigmet(where)
    import pathlib
    return _vardle.read_nexrad_chunks([p.read_bytes() for p in sorted(pathlib.Path(where).iterdir())])

held = 0
held_lock = threading.Lock()
def reader():
    global held
    for _ in range(reads):
        volume = read()
        arrays = []
        for i in range(volume.num_sweeps):
            sweep = volume.get_sweep(i)
            for name in sweep.moment_names():
                arrays.append(sweep.get_moment(name).data())
        with held_lock:
            held = max(held, rss())
        del arrays, sweep, volume

before = rss()
if threads == 1:
    reader()
else:
    workers = [threading.Thread(target=reader) for _ in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
gc.collect()
dropped = rss()
time.sleep(idle)
print(json.dumps({"before": before, "held": held, "dropped": dropped, "idle": rss()}))
"""


@rss_meaningful
@pytest.mark.parametrize("kind, name, threads, reads, workers", [
    ("file", KLBB, 1, 1, None),
    ("chunks", "nexrad_level2_chunks/KLOT_20260328-201457", 1, 1, None),
    ("sigmet", "sigmet/cor-main131125105503.RAW2049", 1, 1, None),
    # Eight threads reading at once, on the pool of a 16-core machine: the
    # C heap of every reading thread and every worker has held input files
    # and decompression state by then, and trimming does not shrink those
    # heaps; what the module allocates there must come from its own pool.
    ("file", KLBB, 8, 10, 16),
], ids=["file", "chunks", "sigmet", "file-8-threads"])
def test_memory_goes_back_once_idle(kind, name, threads, reads, workers):
    import json
    import os
    import subprocess
    env = dict(os.environ)
    if workers is not None:
        env["VARDLE_NUM_THREADS"] = str(workers)
    # Half a second past the delay: the release runs on its own thread.
    out = subprocess.run([sys.executable, "-c", IDLE_CHILD, kind, str(data_file(name)),
                          str(IDLE_RELEASE_S + 0.5), str(threads), str(reads)],
                         capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    sizes = json.loads(out.stdout)
    # The read held far more than the margin, so the check can fail.
    assert sizes["held"] - sizes["before"] > 2 * IDLE_MARGIN, sizes
    assert sizes["idle"] - sizes["before"] < IDLE_MARGIN, sizes


def test_reference_counts_balance():
    data = l2synth.uncompressed_volume()
    types = [_vardle.VolumeData, _vardle.VolumeMetadata, _vardle.SweepData,
             _vardle.MomentData, _vardle.NexradVolumeAttrs, _vardle.NexradSweepAttrs]
    before = [sys.getrefcount(t) for t in types]
    local = object()
    one_name = sys.getrefcount(local)  # the count of an object held by one local
    vol = _vardle.read_nexrad_bytes(data)
    assert sys.getrefcount(vol) == one_name
    meta = vol.metadata
    attrs = meta.nexrad_attrs
    sweep_attrs = attrs.sweep_attrs
    sweep = vol.get_sweep(0)
    assert sys.getrefcount(vol) == one_name and sys.getrefcount(sweep) == one_name
    moment = sweep.get_moment("DBZH")
    arr = moment.data()
    base = arr.base
    assert sys.getrefcount(base) == one_name + 1  # the array holds the other one
    assert sys.getrefcount(moment) == one_name
    del vol, meta, attrs, sweep_attrs, sweep, moment, base
    gc.collect()
    assert [sys.getrefcount(t) for t in types] == before
    assert arr.shape == (8, 6)


def test_failing_calls_leave_nothing_behind():
    data = l2synth.uncompressed_volume()
    vol = _vardle.read_nexrad_bytes(data)
    sweep = vol.get_sweep(0)
    moment = sweep.get_moment("DBZH")
    moment.data()

    def failures():
        for call in (
            lambda: _vardle.read_nexrad(None),
            lambda: _vardle.read_nexrad_bytes([1, 300]),
            lambda: _vardle.read_nexrad_bytes(b"xyz"),
            lambda: _vardle.read_nexrad_chunks([]),
            lambda: _vardle.read_nexrad("/nonexistent/x", "KEEP"),
            lambda: vol.get_sweep(0),
            lambda: vol.get_sweep(-1),
            lambda: moment.data(),
            lambda: sweep.get_moment(5),
        ):
            try:
                call()
            except (TypeError, ValueError, RuntimeError, OverflowError):
                pass

    assert traced_growth(failures) < 50_000
