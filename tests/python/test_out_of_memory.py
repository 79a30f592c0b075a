"""Running out of memory while reading the real sample files: under any
address-space limit from the process's size upward, every reader and moment
function either completes or raises MemoryError, on the first read of a
process (the pool and the C++ runtime's per-thread state start under the
limit) and on a read after a read, with the pool at its default size and
with one thread.

Each call runs in a fresh child process (limits_child.py) that imports NumPy
at its defaults, so that OpenBLAS's threads and their memory are there as a
caller has them, reads the input files into memory, then sets the limit to
its size plus a margin. The margins step from 0 up to past what the call
needs without a limit, measured first in a child of the same kind; the
smallest margins also run with the free top of the C heap taken down to a
few sizes, as what the heap has spare decides which allocation meets the
limit first. Any end of the child other than a reported "ok" or MemoryError fails: another
exception, a signal (std::terminate's abort), a non-zero exit, or no end
within the timeout.

CfRadial1 reads are not among the calls: libhdf5 itself fails when malloc
does inside H5Dread, whatever the caller does.
"""

import collections
import concurrent.futures
import os
import signal

import pytest

import _vardle
import l2synth
import limits_child
from conftest import data_file

needs_rlimit = pytest.mark.skipif(
    limits_child.UNDER_ASAN,
    reason="AddressSanitizer reserves terabytes of address space: no address-space limit fits")

MiB = 2**20
KiB = 2**10

KLBB = "nexrad_level2/KLBB20160601_150025_V06"
KLOT = "nexrad_level2_chunks/KLOT_20260328-201457"

# name: (expression, the inputs it names). Inputs reached through data() are
# in the child's memory before the limit, as a caller holding the bytes has
# them; path() leaves the reading to the call.
CALLS = {
    "read_nexrad": ("_vardle.read_nexrad(path('klbb'))", "klbb"),
    # Every chunk of the volume, in name order.
    "read_nexrad_chunks": ("_vardle.read_nexrad_chunks([data(n) for n in chunk_names])", "chunks"),
    "read_sigmet_cor_main": ("_vardle.read_sigmet(path('cor_main'))", "cor_main"),
    "read_sigmet_kpjv": ("_vardle.read_sigmet(path('kpjv'))", "kpjv"),
    # The largest LDM record of KLBB, decompressed.
    "decode_nexrad_record_moment": (
        "_vardle.decode_nexrad_record_moment(data('record'), 'REF', tuple(record_shape), 'u1')", "record"),
    "nexrad_record_moment_encoding": ("_vardle.nexrad_record_moment_encoding(data('record'))", "record"),
    # The whole KLBB file as one span: its 46 records decompressed on the pool.
    "decode_nexrad_sweep_moment": (
        "_vardle.decode_nexrad_sweep_moment(data('klbb'), 'PHI', tuple(span_shape), 'u2')", "klbb"),
    "nexrad_sweep_moment_encoding": ("_vardle.nexrad_sweep_moment_encoding(data('klbb'))", "klbb"),
}

Variant = collections.namedtuple("Variant", "warm_up threads repeats per_repeat heap_tops")

# Margins too small for the C heap to grow (glibc grows it by at least
# 128 KiB). Each runs with the free top of the heap taken down to each of
# the variant's heap tops (None: as the process has it): what the heap has
# spare decides which of the call's first allocations finds no memory, and
# whether that one can be reported.
TIGHT_MARGINS = (0, 64 * KiB)

# warm_up: what runs without a limit first: nothing (None), the same call
# ("same"), or an expression; threads: VARDLE_NUM_THREADS (None: the pool's
# default size); heap_tops: those of the tight margins. Above them, each repeat steps through the margins up to the
# call's need, `per_repeat` of them, shifted by a part of a step from the
# repeat before: where the pool's threads start and race for what is left,
# an outcome depends on timing as well as on the margin.
FIRST_READ_HEAP_TOPS = (None, 0, 16 * KiB, 32 * KiB, 48 * KiB, 64 * KiB, 96 * KiB)
LATER_READ_HEAP_TOPS = (None, 16 * KiB, 48 * KiB)
VARIANTS = {
    "first_read": Variant(None, None, 2, 12, FIRST_READ_HEAP_TOPS),
    "first_read_one_thread": Variant(None, "1", 1, 8, FIRST_READ_HEAP_TOPS),
    "read_after_read": Variant("same", None, 1, 6, LATER_READ_HEAP_TOPS),
    "read_after_read_one_thread": Variant("same", "1", 1, 6, LATER_READ_HEAP_TOPS),
    # A small volume first starts the pool but leaves most of its threads
    # without an item: under the limit they meet their first one, and
    # whatever a thread sets up on its first use, with no memory to spare.
    "read_after_small_read": Variant("_vardle.read_nexrad_bytes(data('small'))", None, 1, 6, LATER_READ_HEAP_TOPS),
}

MIN_STEP = 256 * KiB
MAX_STEP = 32 * MiB
# The last margin lies half as much again and this far past what the call
# needed without a limit (which varies from run to run with the heaps the
# C library gives the pool's threads): with it, the call completes.
HEADROOM = 64 * MiB
TIMEOUT = 60


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """The files of each input and the values the expressions use."""
    klbb = data_file(KLBB)
    buf = klbb.read_bytes()
    record = max((l2synth.record_stream(buf, i) for i in range(len(l2synth.ldm_record_ranges(buf)))), key=len)
    record_path = tmp_path_factory.mktemp("oom") / "record"
    record_path.write_bytes(record)
    small_path = record_path.with_name("small")
    small_path.write_bytes(l2synth.ldm_volume())
    chunks = {f"chunk{i:03d}": str(p) for i, p in enumerate(sorted(data_file(KLOT).iterdir()))}
    rec_enc = _vardle.nexrad_record_moment_encoding(record)
    span_enc = _vardle.nexrad_sweep_moment_encoding(buf)
    files = {
        "klbb": {"klbb": str(klbb)},
        "chunks": chunks,
        "cor_main": {"cor_main": str(data_file("sigmet/cor-main131125105503.RAW2049"))},
        "kpjv": {"kpjv": str(data_file("sigmet/SUR210819000227.RAWKPJV"))},
        "record": {"record": str(record_path)},
        # Three sweeps of eight radials in one LDM record.
        "small": {"small": str(small_path)},
    }
    values = {
        "chunk_names": sorted(chunks),
        "record_shape": [rec_enc["radial_count"], rec_enc["moments"]["REF"]["max_gate_count"]],
        "span_shape": [span_enc["radial_count"], span_enc["moments"]["PHI"]["max_gate_count"]],
    }
    return files, values


def run(call, variant, inputs, margin, heap_top=None):
    files, values = inputs
    expr, name = CALLS[call]
    v = VARIANTS[variant]
    warm_up = expr if v.warm_up == "same" else v.warm_up
    job = {"files": dict(files[name], **files["small"]), "values": values, "call": expr, "warm_up": warm_up,
           "limit_margin_bytes": margin, "heap_top_bytes": heap_top}
    env = {"VARDLE_NUM_THREADS": v.threads} if v.threads else {}
    return limits_child.spawn(job, env=env, timeout=TIMEOUT)


def first_read_of(variant):
    """The first-read variant with the same pool size."""
    threads = VARIANTS[variant].threads
    return next(name for name, v in VARIANTS.items() if v.warm_up is None and v.threads == threads)


def steps(need, first_need, variant):
    """(margin, heap top) of each child: the tight margins with each of the
    variant's heap tops; then, per repeat, from one step up to `need` in
    steps of need / per_repeat (within MIN_STEP and MAX_STEP), each repeat
    shifted by a part of a step; last one and a half times the larger of
    `need` and `first_need` (what a first read needed) and HEADROOM. A read
    after a read needs no more than a first read, but what it needs varies
    more: with how many of the pool's threads the first read gave a heap."""
    v = VARIANTS[variant]
    out = [(m, top) for m in TIGHT_MARGINS for top in v.heap_tops]
    step = min(max(need // v.per_repeat, MIN_STEP), MAX_STEP)
    for r in range(v.repeats):
        shift = r * step // v.repeats
        out += [(m + shift, None) for m in range(step, need + 1, step)]
    bound = max(need, first_need)
    return out + [(bound + bound // 2 + HEADROOM, None)]


def need_of(res):
    return res.answer["peak"] - res.answer["size"]


def fault(res):
    """What is wrong with how the child ended, or None."""
    if res.timed_out:
        return f"no end within {TIMEOUT} s"
    if res.returncode < 0:
        return f"killed by {signal.Signals(-res.returncode).name}"
    if res.returncode != 0:
        return f"exit {res.returncode}"
    if res.answer is None:
        return "no answer"
    if res.answer["outcome"] not in ("ok", "MemoryError"):
        return f"{res.answer['outcome']}: {res.answer.get('message')}"
    return None


def selected_cases(request):
    cases = []
    for item in request.session.items:
        if item.module is request.module and hasattr(item, "callspec"):
            p = item.callspec.params
            if "call" in p and "variant" in p:
                cases.append((p["call"], p["variant"]))
    return cases


@pytest.fixture(scope="module")
def sweeps(request, inputs):
    """For every selected (call, variant): the unlimited child and the
    ((margin, heap top), child) of each step. The children of all cases run
    together, as many at a time as the machine has CPUs."""
    cases = selected_cases(request)
    measured = set(cases) | {(call, first_read_of(variant)) for call, variant in cases}
    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as ex:
        unlimited = {c: ex.submit(run, *c, inputs, None) for c in sorted(measured)}
        done = {c: f.result() for c, f in unlimited.items()}
        started = collections.defaultdict(list)
        for call, variant in cases:
            res, first = done[(call, variant)], done[(call, first_read_of(variant))]
            if all(fault(r) is None and r.answer["outcome"] == "ok" for r in (res, first)):
                started[(call, variant)] = [(s, ex.submit(run, call, variant, inputs, *s))
                                            for s in steps(need_of(res), need_of(first), variant)]
        return {c: (done[c], [(s, f.result()) for s, f in started[c]]) for c in cases}


def describe_step(step):
    margin, top = step
    where = f"+{margin / MiB:.2f} MiB"
    return where if top is None else f"{where}, heap top {top // KiB} KiB"


@needs_rlimit
@pytest.mark.parametrize("variant", sorted(VARIANTS))
@pytest.mark.parametrize("call", sorted(CALLS))
def test_out_of_memory_completes_or_raises_memory_error(call, variant, sweeps):
    unlimited, results = sweeps[(call, variant)]
    assert fault(unlimited) is None and unlimited.answer["outcome"] == "ok", (
        f"without a limit: {fault(unlimited) or unlimited.answer}\nstderr: {unlimited.stderr[-3000:]}")
    need = need_of(unlimited)
    assert results, f"no limits tried: the {first_read_of(variant)} variant failed without a limit"
    faults = [(s, fault(r), r) for s, r in results if fault(r) is not None]
    if faults:
        lines = [f"{call} ({variant}), needing {need / MiB:.1f} MiB without a limit: "
                 f"{len(faults)} of {len(results)} limits fail"]
        lines += [f"  {describe_step(s)}: {what}" for s, what, _ in faults]
        shown = set()
        for s, what, r in faults:
            kind = what.split(":")[0]
            if kind not in shown:
                shown.add(kind)
                lines.append(f"stderr at {describe_step(s)} ({kind}):\n{r.stderr[-3000:]}")
        pytest.fail("\n".join(lines), pytrace=False)
    # The steps span the transition: with the last margin the call
    # completes, and on a first read that needs more than a heap can have
    # spare, the tight margins find no memory. (A read after a read may
    # complete in what the first one left.)
    last_step, last = results[-1]
    assert last.answer["outcome"] == "ok", (describe_step(last_step), last.answer)
    if VARIANTS[variant].warm_up is None and need > 4 * MiB:
        tight = [r.answer["outcome"] for s, r in results if s[0] in TIGHT_MARGINS]
        assert set(tight) == {"MemoryError"}, tight
