"""Leaks across every reader and the lock-releasing functions: a thousand
repeated calls whose results are dropped untouched, partly taken or fully
taken keep the resident size flat after warm-up and leave the reference
counts of their inputs and of the result classes where they were.

test_memory.py covers the Level II reader on the large sample volume and the
failing calls; this file runs the same promise over every other entry, on
small inputs so that a thousand calls stay quick. The calls cycle through the
three ways of treating a result. CfRadial1 reads (each one opens the file
through libnetcdf) run 250 times by default; VARDLE_STRESS=1 runs every entry
five thousand times.
"""

import ctypes
import gc
import os
import struct
import sys

import numpy as np
import pytest

import _vardle
import l2synth
from conftest import data_file
from memtools import rss_bytes, rss_meaningful

STRESS = os.environ.get("VARDLE_STRESS") == "1"
REPEATS = 5000 if STRESS else 1000
SLOW_REPEATS = 5000 if STRESS else 250
SLOW = {"read_cfradial1", "scan_cfradial1"}
# Resident growth allowed after warm-up: allocator noise, not one leaked
# result per call (the smallest result here is tens of kB, so a thousand
# leaked ones would be tens of MB).
FLAT_BYTES = 4 * 2**20

CLASSES = [_vardle.VolumeData, _vardle.VolumeMetadata, _vardle.SweepData, _vardle.MomentData,
           _vardle.NexradVolumeAttrs, _vardle.NexradSweepAttrs, _vardle.SigmetVolumeAttrs,
           _vardle.SigmetSweepAttrs]


def _steady_allocator():
    """A fixed mmap threshold (glibc raises it after every large free, which
    moves later large buffers onto the heap and shows as sudden growth) and
    no new arenas: resident size then follows what is allocated."""
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallopt(-3, 256 * 1024)  # M_MMAP_THRESHOLD
        libc.mallopt(-8, 2)  # M_ARENA_MAX
    except (OSError, AttributeError):
        pass


_steady_allocator()


def take(volume, how):
    """Drops the volume untouched, takes every other sweep with one moment's
    array, or takes everything, touching each getter on the way."""
    if how == "dropped":
        return
    for i in range(volume.num_sweeps):
        if how == "partly" and i % 2:
            continue
        sweep = volume.get_sweep(i)
        _ = (sweep.azimuth, sweep.range, sweep.time, sweep.elevation, repr(sweep))
        for j, name in enumerate(sweep.moment_names()):
            if how == "partly" and j:
                break
            moment = sweep.get_moment(name)
            _ = (moment.units, moment.raw_codes(), repr(moment))
            moment.data()
    _ = (volume.metadata, repr(volume))


def first_radial_record_and_span():
    """The first 60 radials of the small sample volume as one decompressed
    record, and the same as a two-record compressed span."""
    data = data_file("nexrad_level2/example_nexrad_archive_msg31_compressed.ar2v").read_bytes()
    stream = l2synth.record_stream(data, 1)
    pos, starts = 0, []
    while pos + 16 <= len(stream) and len(starts) <= 60:
        starts.append(pos)
        size_hw, kind = struct.unpack(">H", stream[pos + 12:pos + 14])[0], stream[pos + 15]
        pos += 12 + 2 * size_hw if kind == 31 else 2432
    record = stream[:starts[60]]
    return record, l2synth.ldm_record(stream[:starts[30]]) + l2synth.ldm_record(stream[starts[30]:starts[60]])


def readers(tmp_dir):
    """(name, input, call) for every volume reader on a small input."""
    # A small synthetic LDM volume: the small sample files hold no sweeps
    # or take long to decode.
    level2 = l2synth.ldm_volume(n_rays=90, gates=100)
    tiny = tmp_dir / "KTST20160601_150025_V06"
    tiny.write_bytes(level2)
    chunk_dir = data_file("nexrad_level2_chunks/KLOT_20260328-201457")
    files = sorted(chunk_dir.iterdir())
    # The start chunk and the smallest intermediate one.
    chunks = [files[0].read_bytes(), min((p for p in files[1:-1]), key=lambda p: p.stat().st_size)
              .read_bytes()]
    sig = data_file("sigmet/example_sigmet_rhi.sigmet")
    cf = data_file("cfradial1/example_cfradial_rhi.nc")
    tiny_bytes, sig_bytes = level2, sig.read_bytes()
    return [
        ("read_nexrad", str(tiny), lambda a: _vardle.read_nexrad(a)),
        ("read_nexrad_bytes", tiny_bytes, lambda a: _vardle.read_nexrad_bytes(a)),
        ("read_nexrad_chunks", chunks, lambda a: _vardle.read_nexrad_chunks(a)),
        ("read_sigmet", str(sig), lambda a: _vardle.read_sigmet(a)),
        ("read_sigmet_bytes", sig_bytes, lambda a: _vardle.read_sigmet_bytes(a)),
        ("read_cfradial1", str(cf), lambda a: _vardle.read_cfradial1(a)),
    ]


def others():
    """(name, input, call) for the scans, detection and lock-releasing calls."""
    record, span = first_radial_record_and_span()
    rays = _vardle.nexrad_record_moment_encoding(record)["radial_count"]
    rng = np.random.default_rng(3)
    velocity = rng.uniform(-10, 10, (120, 110)).astype(np.float32)
    mask = rng.random((120, 110)) > 0.2
    sig = str(data_file("sigmet/example_sigmet_rhi.sigmet"))
    cf = str(data_file("cfradial1/example_cfradial_rhi.nc"))
    tiny = l2synth.ldm_volume(n_rays=90, gates=100)
    return [
        ("scan_nexrad_bytes", tiny, lambda a: _vardle.scan_nexrad_bytes(a)),
        ("scan_sigmet", sig, lambda a: _vardle.scan_sigmet(a)),
        ("scan_cfradial1", cf, lambda a: _vardle.scan_cfradial1(a)),
        ("auto_backend_name", sig, lambda a: _vardle.auto_backend_name(a)),
        ("auto_backend_name_for_bytes", tiny[:64], lambda a: _vardle.auto_backend_name_for_bytes(a)),
        ("decode_nexrad_record_moment", record,
         lambda a: _vardle.decode_nexrad_record_moment(a, "REF", (rays, 1840), "u1")),
        ("decode_nexrad_sweep_moment", span,
         lambda a: _vardle.decode_nexrad_sweep_moment(a, "VEL", (rays, 1200), "u2",
                                                      scale=2.0, offset=129.0)),
        ("nexrad_record_moment_encoding", record,
         lambda a: _vardle.nexrad_record_moment_encoding(a)),
        ("nexrad_sweep_moment_encoding", span, lambda a: _vardle.nexrad_sweep_moment_encoding(a)),
        ("dealias_region_based", (velocity, mask),
         lambda a: _vardle.dealias_region_based(a[0], a[1], 10.0, False)),
    ]




@pytest.fixture(scope="module")
def reader_table(tmp_path_factory):
    return {name: (arg, call) for name, arg, call in readers(tmp_path_factory.mktemp("leaks"))}


@pytest.fixture(scope="module")
def other_table():
    return {name: (arg, call) for name, arg, call in others()}


def repeated(call, arg, after, repeats):
    for i in range(6):
        after(call(arg), i)
    base = rss_bytes()
    for i in range(repeats):
        after(call(arg), i)
    return rss_bytes() - base


READER_NAMES = ["read_nexrad", "read_nexrad_bytes", "read_nexrad_chunks", "read_sigmet",
                "read_sigmet_bytes", "read_cfradial1"]
OTHER_NAMES = ["scan_nexrad_bytes", "scan_sigmet", "scan_cfradial1", "auto_backend_name",
               "auto_backend_name_for_bytes", "decode_nexrad_record_moment",
               "decode_nexrad_sweep_moment", "nexrad_record_moment_encoding",
               "nexrad_sweep_moment_encoding", "dealias_region_based"]


HOW = ("dropped", "partly", "fully")


@rss_meaningful
@pytest.mark.parametrize("name", READER_NAMES)
def test_reads_keep_memory_flat(reader_table, name):
    arg, call = reader_table[name]
    n = SLOW_REPEATS if name in SLOW else REPEATS
    grown = repeated(call, arg, lambda v, i: take(v, HOW[i % 3]), n)
    assert grown < FLAT_BYTES, f"{name}: resident size grew by {grown} bytes over {n} reads"


@rss_meaningful
@pytest.mark.parametrize("name", OTHER_NAMES)
def test_other_calls_keep_memory_flat(other_table, name):
    arg, call = other_table[name]
    n = SLOW_REPEATS if name in SLOW else REPEATS
    grown = repeated(call, arg, lambda r, i: None, n)
    assert grown < FLAT_BYTES, f"{name}: resident size grew by {grown} bytes over {n} calls"


def refcounts(arg):
    items = arg if isinstance(arg, (list, tuple)) else [arg]
    return [sys.getrefcount(x) for x in items] + [sys.getrefcount(c) for c in CLASSES]


@pytest.mark.parametrize("name", READER_NAMES + OTHER_NAMES)
def test_reference_counts_balance(reader_table, other_table, name):
    arg, call = {**reader_table, **other_table}[name]
    for how in ("dropped", "partly", "fully"):
        result = call(arg)
        if hasattr(result, "get_sweep"):
            take(result, how)
        del result
    gc.collect()
    before = refcounts(arg)
    objects = len(gc.get_objects())
    for i in range(100):
        result = call(arg)
        if hasattr(result, "get_sweep"):
            take(result, ("dropped", "partly", "fully")[i % 3])
        del result
    gc.collect()
    assert refcounts(arg) == before, f"{name}: reference counts moved"
    # Nothing the calls made stays reachable: the tracked object count is
    # where it was, give or take the interpreter's own caches.
    assert len(gc.get_objects()) - objects < 50, f"{name}: objects left behind"
