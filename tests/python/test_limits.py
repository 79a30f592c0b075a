"""Clean failure on tight machines and odd inputs: running out of memory is
MemoryError from every reader and moment function, the worker pool works
with the threads the system lets it start, whole-file reads are bounded for
pipes, devices and growing files, and an empty path is refused.

Address-space limits apply to a whole process, so every case that sets one
runs in its own child process (tests/python/limits_child.py), which imports
NumPy at its defaults and reports the outcome of its call as one JSON line.
test_out_of_memory.py runs the readers on the real sample files under the
whole range of limits."""

import bz2
import os
import pathlib
import struct
import subprocess
import sys

import pytest

import _vardle
import l2synth
import limits_child
from conftest import data_file
from memtools import IDLE_RELEASE_S

needs_rlimit = pytest.mark.skipif(
    limits_child.UNDER_ASAN,
    reason="AddressSanitizer reserves terabytes of address space: no address-space limit fits")

MiB = 2**20

# ---------------------------------------------------------------------------
# Hostile inputs, a few hundred bytes each, that decode into volumes far
# larger than the limits below (but within the readers' own size budgets).
# ---------------------------------------------------------------------------

def _radial(az, az_num, status, moments, vol=None):
    """A MSG_31 of 8-bit moment blocks (name, raw bytes) at elevation 0.5 of
    sweep 1, unpadded; its length fields (16 bits) are clipped, as the
    reader bounds a radial by the stream."""
    body = l2synth.msg31_body(az, 0.5, 1, az_num, status, moments, vol=vol, clip_radial_length=True)
    return l2synth.message(31, body, pad=False)


def level2_huge_sweep():
    """One LDM record: a sweep of 1024 radials whose first radial carries
    65534 gates of every moment, the rest one gate each; the sweep's grids
    take 1.75 GiB."""
    stream = []
    for i in range(1024):
        gates = 65534 if i == 0 else 1
        status = l2synth.START_VOLUME if i == 0 else (
            l2synth.END_VOLUME if i == 1023 else l2synth.INTERMEDIATE)
        stream.append(_radial(i * 360.0 / 1024, i + 1, status, [(m, bytes(gates)) for m in l2synth.MOMENTS],
                              l2synth.vol_block() if i == 0 else None))
    return l2synth.volume_header() + l2synth.ldm_record(b"".join(stream))


def _put16(b, off, v):
    struct.pack_into("<H", b, off, v & 0xFFFF)


def _put32(b, off, v):
    struct.pack_into("<I", b, off, v & 0xFFFFFFFF)


def sigmet_huge_sweep(rays=2048, gates=32768, types=(1, 2, 3, 4, 5)):
    """An IRIS RAW file: the product and ingest headers and one sweep whose
    data headers declare `rays` rays of `gates` bins for each of `types`,
    every ray empty (one end-of-ray code each). Five types of 2048 x 32768
    cells are 1.25 GiB of grids, from 36 KB."""
    rec = 6144
    b = bytearray(2 * rec)
    _put16(b, 0, 27)                    # PRODUCT_HDR
    h = rec
    _put16(b, h, 23)                    # INGEST_HEADER
    ic, tc = h + 12, h + 492
    _put32(b, ic + 88, 3723)            # volume start: seconds, ms, y, m, d
    for off, v in ((ic + 94, 2020), (ic + 96, 6), (ic + 98, 15)):
        _put16(b, off, v)
    b[ic + 124:ic + 128] = b"8.12"
    mask = 0
    for t in types:
        mask |= 1 << t
    _put32(b, tc + 136, mask)
    _put32(b, tc + 140, 0xFFFFFFFF)     # extended header type: not in the mask
    _put32(b, tc + 268, 1000)           # PRF
    _put32(b, tc + 772, 100000)         # first bin, cm
    _put32(b, tc + 776, 100000 + 25 * gates)
    _put16(b, tc + 782, gates)
    _put32(b, tc + 788, 25)             # bin step, cm
    _put16(b, tc + 932, 4)              # PPI (continuous)
    _put16(b, tc + 938, 1)              # one sweep
    _put32(b, tc + 1252, 531)           # wavelength
    s = 2 * rec
    record = [0]

    def block_header():
        b.extend(bytes(12))
        _put16(b, len(b) - 12, record[0])   # record number
        _put16(b, len(b) - 10, 1)           # sweep number
        record[0] += 1

    block_header()
    b.extend(bytes(76 * len(types)))
    for k, t in enumerate(types):
        d = s + 12 + 76 * k
        _put32(b, d + 12, 43200)
        for off, v in ((d + 18, 2020), (d + 20, 6), (d + 22, 15)):
            _put16(b, off, v)
        _put16(b, d + 26, 360)          # rays in 360 degrees
        _put16(b, d + 30, rays)         # rays expected
        _put16(b, d + 36, 8)            # bits per bin
        _put16(b, d + 38, t)
    for _ in range(rays * len(types)):
        if len(b) % rec == 0:
            block_header()
        b.extend(struct.pack("<H", 1))  # end of ray: no data
    b.extend(bytes(-len(b) % rec))
    return bytes(b)


def _ref_record():
    """Two MSG_31 radials with a three- and a one-gate REF block."""
    def radial(az, words):
        return _radial(az, 1, l2synth.INTERMEDIATE, [("REF", bytes(words))])
    return radial(20.0, [10, 11, 12]) + radial(10.0, [20])


# ---------------------------------------------------------------------------
# Child processes
# ---------------------------------------------------------------------------


def run_child(job, env=None, ulimit_stack_kb=None, timeout=120):
    """Runs limits_child.py on `job` (see there) and returns its JSON answer;
    a child that dies, hangs or prints nothing fails the test with its
    output."""
    def preexec():
        import resource
        v = ulimit_stack_kb * 1024
        resource.setrlimit(resource.RLIMIT_STACK, (v, v))

    res = limits_child.spawn(job, env=env, timeout=timeout,
                             preexec_fn=preexec if ulimit_stack_kb is not None else None)
    assert res.returncode == 0 and res.answer is not None, (
        f"child {'timed out' if res.timed_out else f'exited with {res.returncode}'}\n"
        f"stdout: {res.stdout[-2000:]}\nstderr: {res.stderr[-2000:]}")
    return res.answer


@pytest.fixture(scope="module")
def hostile_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("hostile")
    files = {
        "level2": level2_huge_sweep(),
        "sigmet": sigmet_huge_sweep(),
        "ref_record": _ref_record(),
        "ref_span": l2synth.ldm_record(_ref_record(), negative=True),
        "ldm_volume": l2synth.ldm_volume(),
    }
    paths = {}
    for name, blob in files.items():
        p = d / name
        p.write_bytes(blob)
        paths[name] = str(p)
    return paths


def test_hostile_inputs_are_small_and_declare_huge_volumes(hostile_files):
    # The inputs are what the limit cases claim: a few kilobytes whose
    # declared sizes make gigabytes of grids.
    sizes = {k: os.path.getsize(p) for k, p in hostile_files.items()}
    assert sizes["level2"] < 8192 and sizes["sigmet"] < 65536
    blob = pathlib.Path(hostile_files["level2"]).read_bytes()
    report = _vardle.nexrad_record_moment_encoding(bz2.decompress(blob[28:]))
    assert report["radial_count"] == 1024
    assert {name: m["max_gate_count"] for name, m in report["moments"].items()} == {
        name.strip(): 65534 for name in l2synth.MOMENTS}
    meta = _vardle.scan_sigmet(hostile_files["sigmet"])
    assert list(meta.sweep_fixed_angles) == [0.0]


# (call, the exception's text or the texts it may have; None: any text).
# Each runs with 300 MiB of address space beyond what the process has after
# its imports, set before the first call into _vardle, so the pool starts
# under the limit too.
MEMORY_CASES = {
    "read_nexrad": ("_vardle.read_nexrad(path('level2'))", None),
    "read_nexrad_bytes": ("_vardle.read_nexrad_bytes(data('level2'))", None),
    "read_nexrad_chunks": ("_vardle.read_nexrad_chunks([data('level2')])", None),
    "read_sigmet": ("_vardle.read_sigmet(path('sigmet'))",
                    "Failed to read Sigmet file: Data conversion error: out of memory while building sweep 0"),
    "read_sigmet_bytes": ("_vardle.read_sigmet_bytes(data('sigmet'))",
                          "Failed to read Sigmet bytes: Data conversion error: out of memory while building sweep 0"),
    "decode_nexrad_record_moment": (
        "_vardle.decode_nexrad_record_moment(data('ref_record'), 'REF', (16384, 32768), 'u1')",
        "could not allocate 536870912 x 1 bytes for the output array"),
    # The span is decompressed on the pool, whose threads take their share
    # of the 300 MiB: libbz2 may be the one that finds no memory.
    "decode_nexrad_sweep_moment": (
        "_vardle.decode_nexrad_sweep_moment(data('ref_span'), 'REF', (16384, 32768), 'u1')",
        ("could not allocate 536870912 x 1 bytes for the output array",
         "Decode error: bzip2 decompression failed at record offset 0: bzip2: out of memory")),
}


@needs_rlimit
@pytest.mark.parametrize("case", sorted(MEMORY_CASES))
def test_out_of_memory_is_memory_error(case, hostile_files):
    call, text = MEMORY_CASES[case]
    out = run_child({"files": hostile_files, "limit_margin_bytes": 300 * MiB, "call": call})
    assert out["outcome"] == "MemoryError", out
    if isinstance(text, str):
        assert out["message"] == text
    elif text is not None:
        assert out["message"] in text


# libbz2 allocates its block state when it reads a stream's first block
# header: 400,000 bytes per 100k of block size, 3.6 MB for the level-9
# streams of these inputs. After a warm-up with the same call, the limit
# leaves 1 MiB less than that state, so the state cannot be had while the
# call's other allocations fit (the control completes with 1 MiB more than
# the state); libbz2's BZ_MEM_ERROR must then be MemoryError. The state
# comes from the module's kept memory, which holds the warm-up's for the
# next stream: the child idles past the release delay before the limit, so
# that the state needs new address space again.
# (call, input, the exception's text).
BZIP2_CASES = {
    "read_nexrad_bytes": ("_vardle.read_nexrad_bytes(data('ldm_volume'))", "ldm_volume",
                          "Failed to read NEXRAD bytes: Decode error: bzip2 decompression failed at record "
                          "offset 24: bzip2: out of memory"),
    "decode_nexrad_sweep_moment": ("_vardle.decode_nexrad_sweep_moment(data('ref_span'), 'REF', (2, 3), 'u1')",
                                   "ref_span",
                                   "Decode error: bzip2 decompression failed at record offset 0: bzip2: out of memory"),
    "nexrad_sweep_moment_encoding": ("_vardle.nexrad_sweep_moment_encoding(data('ref_span'))", "ref_span",
                                     "Decode error: bzip2 decompression failed at record offset 0: bzip2: out of "
                                     "memory"),
}

# glibc would still find the state room without new address space in two
# ways, which made the case pass or fail by chance: in the space another
# thread's arena has reserved (a malloc that fails in the caller's arena is
# retried there), and in the warm-up's freed state, when the heap kept it.
# One arena, and a fixed mmap threshold (every block of 256 KiB or more is
# mapped for itself and unmapped when freed), leave the state only new
# address space. The caller alone decompresses these one-record inputs; one
# pool thread keeps the case to that.
BZIP2_ENV = {"MALLOC_ARENA_MAX": "1", "MALLOC_MMAP_THRESHOLD_": str(256 * 1024), "VARDLE_NUM_THREADS": "1"}


def bzip2_state_bytes(blob):
    """What libbz2 allocates for the block state of the first LDM record's
    stream (decompressing with small=0: a 32-bit word per byte of block)."""
    start, _ = l2synth.ldm_record_ranges(blob)[0]
    header = blob[start + 4:start + 8]
    assert header[:3] == b"BZh" and header[3:].isdigit(), header
    return int(header[3:]) * 100_000 * 4


@needs_rlimit
@pytest.mark.parametrize("case", sorted(BZIP2_CASES))
def test_bzip2_out_of_memory_is_memory_error(case, hostile_files):
    call, name, text = BZIP2_CASES[case]
    state = bzip2_state_bytes(pathlib.Path(hostile_files[name]).read_bytes())
    assert state == 3_600_000
    job = {"files": hostile_files, "warm_up": call, "idle_after_warm_up": IDLE_RELEASE_S + 0.5,
           "call": call}
    out = run_child(dict(job, limit_margin_bytes=state - MiB), env=BZIP2_ENV)
    assert out["outcome"] == "MemoryError", out
    assert out["message"] == text
    control = run_child(dict(job, limit_margin_bytes=state + MiB), env=BZIP2_ENV)
    assert control["outcome"] == "ok", control


# ---------------------------------------------------------------------------
# The worker pool under a thread limit
# ---------------------------------------------------------------------------

# (thread stack size, address space left after import): no helper thread can
# start when each stack is larger than what is left; a few can when it is not.
POOL_CASES = {
    "no_helper_thread": (256 * 1024, 64 * MiB),
    "some_helper_threads": (16 * 1024, 64 * MiB),
}


@needs_rlimit
@pytest.mark.parametrize("case", sorted(POOL_CASES))
def test_pool_runs_with_the_threads_that_started(case):
    path = str(data_file("nexrad_level2/example_nexrad_archive_msg31_compressed.ar2v"))
    stack_kb, margin = POOL_CASES[case]
    expected = _vardle.read_nexrad(path).metadata.sweep_fixed_angles
    call = "[list(_vardle.read_nexrad(%r).metadata.sweep_fixed_angles) for _ in range(3)]" % path
    out = run_child({"files": {}, "limit_margin_bytes": margin, "call": call},
                    env={"VARDLE_NUM_THREADS": "32"}, ulimit_stack_kb=stack_kb)
    assert out["outcome"] == "ok", out
    # Every read, the first (which started the pool) and the later ones.
    assert out["value"] == [list(expected)] * 3
    # The pool's threads: the caller and the helpers that started (the
    # threads NumPy's libraries had started are there before the limit).
    threads = 1 + out["threads"] - out["threads_at_limit"]
    assert 1 <= threads < 32, threads
    if case == "no_helper_thread":
        assert threads == 1


# ---------------------------------------------------------------------------
# The decompressed-volume cap on a wide pool
# ---------------------------------------------------------------------------

CAP_RECORDS = 32
CAP_MESSAGE = ("Failed to read NEXRAD bytes: Decode error: bzip2 decompression failed at record offset {}: "
               "decompressed records exceed the 536870912-byte volume limit (512 MiB)")


@pytest.mark.skipif(limits_child.UNDER_ASAN, reason="resident size is not meaningful under ASan")
def test_volume_cap_holds_on_a_wide_pool(tmp_path):
    # 32 records of 64 MiB of tiny radials each, 20 KB compressed: eight
    # records fit the 512 MiB cap and the ninth passes it. Every worker
    # stops at the cap, so 32 of them hold no more at the peak than one
    # does; a worker that decompresses its record whole before the cap is
    # charged holds 64 MiB past it (3 GiB at 32 workers).
    blob = l2synth.tiny_radial_records(CAP_RECORDS, 64 * MiB)
    assert len(blob) < 1 * MiB
    assert len(l2synth.record_stream(blob, 0)) > 63 * MiB
    path = tmp_path / "tiny_radials"
    path.write_bytes(blob)
    job = {"files": {"volume": str(path)}, "call": "_vardle.read_nexrad_bytes(data('volume'))"}
    peaks = {}
    for workers in ("1", "32"):
        out = run_child(job, env={"VARDLE_NUM_THREADS": workers})
        assert out["outcome"] == "RuntimeError", out
        assert out["message"] == CAP_MESSAGE.format(l2synth.ldm_record_ranges(blob)[8][0])
        peaks[workers] = out["peak_rss"] - out["rss"]
    assert peaks["32"] <= 1.3 * peaks["1"], peaks


# ---------------------------------------------------------------------------
# Whole-file reads
# ---------------------------------------------------------------------------

SIGMET = "sigmet/example_sigmet_rhi.sigmet"
LEVEL2 = "nexrad_level2/example_nexrad_archive_msg31_compressed.ar2v"


# The readers hold the interpreter lock while they read, so whatever feeds a
# pipe runs in another process.
FEEDER = """
import sys
with open(sys.argv[1], "rb") as src, open(sys.argv[2], "wb") as dst:
    while piece := src.read(4096):  # in pieces, as a pipe delivers them
        dst.write(piece)
"""


def _fifo_with_writer(tmp_path, source):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = subprocess.Popen([sys.executable, "-c", FEEDER, str(source), str(fifo)])
    return str(fifo), writer


@pytest.mark.parametrize("rel,read", [
    (SIGMET, lambda p: _vardle.read_sigmet(p).metadata.sweep_fixed_angles),
    (SIGMET, lambda p: _vardle.scan_sigmet(p).sweep_fixed_angles),
    (LEVEL2, lambda p: _vardle.read_nexrad(p).metadata.sweep_fixed_angles),
    (LEVEL2, lambda p: _vardle.scan_nexrad(p).sweep_fixed_angles),
], ids=["read_sigmet", "scan_sigmet", "read_nexrad", "scan_nexrad"])
def test_fifo_with_a_writer_reads_like_the_file(rel, read, tmp_path):
    path = data_file(rel)
    fifo, writer = _fifo_with_writer(tmp_path, path)
    try:
        got = read(fifo)
    finally:
        writer.kill()
        writer.wait(10)
    assert list(got) == list(read(str(path)))


def test_dev_stdin_pipe_is_read():
    path = data_file(SIGMET)
    moddir = os.path.dirname(_vardle.__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([moddir, os.environ.get("PYTHONPATH", "")]))
    code = "import _vardle; print(list(_vardle.read_sigmet('/dev/stdin').metadata.sweep_fixed_angles))"
    proc = subprocess.run([sys.executable, "-c", code], input=path.read_bytes(), capture_output=True,
                          env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode().strip() == str(list(_vardle.scan_sigmet(str(path)).sweep_fixed_angles))


STREAM_LIMIT_TEXT = "I/O error: input that is not a regular file exceeds the 1073741824-byte limit (1024 MiB)"


def test_endless_device_stops_at_the_input_limit():
    # /dev/zero never ends: the read stops one byte past 1 GiB.
    with pytest.raises(RuntimeError) as e:
        _vardle.scan_sigmet("/dev/zero")
    assert str(e.value) == "Failed to scan Sigmet file: " + STREAM_LIMIT_TEXT


# ---------------------------------------------------------------------------
# Empty paths
# ---------------------------------------------------------------------------

NO_SUCH_FILE = "I/O error: " + os.strerror(2) + " (os error 2)"


@pytest.mark.parametrize("fn,template", [
    (_vardle.read_nexrad, "Failed to read NEXRAD file: {}"),
    (_vardle.scan_nexrad, "Failed to scan NEXRAD file: {}"),
    (_vardle.read_sigmet, "Failed to read Sigmet file: {}"),
    (_vardle.scan_sigmet, "Failed to scan Sigmet file: {}"),
    (_vardle.read_cfradial1, "Failed to read file: {}"),
    (_vardle.scan_cfradial1, "Failed to scan file: {}"),
], ids=lambda v: getattr(v, "__name__", None) or "")
def test_empty_path_names_no_file(fn, template):
    # libnetcdf would take "" for a URL; every reader gives the system's
    # answer for a file name that names nothing.
    with pytest.raises(RuntimeError) as e:
        fn("")
    assert str(e.value) == template.format(NO_SUCH_FILE)
