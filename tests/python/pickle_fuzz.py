"""Mutated pickle states for _vardle._restore: every class's state with
items dropped, duplicated, retyped, resized, swapped and bit-flipped, and
pickle streams cut short and altered. The only contract: the restorer
returns an object or raises TypeError or ValueError, and an object it
returns answers every attribute and gives up every piece it holds (the
digest of volume_digest.digest_taken reads them all), never a crash.

    seed_states()          (label, state) pairs of every class, small
    cases(seeds, n, seed)  n mutated cases, the same ones for the same seed
    run_case(case)         the outcome of one case: "restored", "refused" or
                           "pickle" (the pickle machinery refused the stream);
                           anything else raises CaseFailure

Run by test_pickle.py for a few thousand cases, and from the command line
for as many as asked (under AddressSanitizer for memory errors and leaks):

    python tests/python/pickle_fuzz.py --cases 100000 [--seed 1]

which ends by replaying 2000 cases to count the objects they leave behind
(scripts/pickle-fuzz-asan.sh runs it under the sanitizers).

The layout of each class's state (the indices below) is that of
python/src/pickle_state.cpp's encoders.
"""

import argparse
import io
import math
import os
import pathlib
import pickle
import random
import struct
import sys
import time

import _vardle
import l2synth
from volume_digest import digest_taken

# The frame: (version, class name, byte order, body).
VERSION, CLASS, ORDER, BODY = range(4)
# MomentData's body.
MOMENT = dict(name=0, units=1, standard_name=2, long_name=3, declared_scale=4, rows=5, cols=6,
              data=7, raw_codes=8, raw_codes_u16=9)
# A moment of a sweep: (name, record); the record's items.
RECORD = dict(name=0, units=1, standard_name=2, long_name=3, cf_fill_value=4, cf_scale_factor=5,
              cf_add_offset=6, declared_scale=7, rows=8, cols=9, data=10, raw_codes=11,
              raw_codes_u16=12)
# SweepData's body, and a sweep of a volume.
SWEEP = dict(sweep_number=0, fixed_angle=1, sweep_mode=2, prt_mode=3, follow_mode=4,
             is_complete=5, coordinates=6, nexrad_attrs=7, sigmet_attrs=8, level3_attrs=9,
             moments=10)
COORDINATES = dict(time=0, range=1, azimuth=2, elevation=3, nyquist_velocity=4,
                   unambiguous_range=5, time_utc=6, time_utc_error=7)
# VolumeData's body: (metadata, sweeps); VolumeMetadata's body.
VOLUME = dict(metadata=0, sweeps=1)
METADATA = dict(instrument_name=0, institution=1, latitude=2, longitude=3, altitude=4,
                altitude_agl=5, frequency=6, time_coverage_start=7, time_coverage_end=8,
                sweep_group_names=9, sweep_fixed_angles=10, incomplete_sweeps=11, attributes=12,
                volume_number=13, platform_type=14, site_id=15, nexrad_attrs=16, sigmet_attrs=17)

CLASSES = ("VolumeData", "VolumeMetadata", "SweepData", "MomentData", "NexradVolumeAttrs",
           "NexradSweepAttrs", "SigmetVolumeAttrs", "SigmetSweepAttrs")


class CaseFailure(AssertionError):
    pass


def state_of(obj):
    """The state pickle would hand the restorer (arrays as bytes)."""
    restorer, (state,) = obj.__reduce_ex__(4)
    assert restorer is _vardle._restore
    return state


def replaced(tree, path, value):
    """`tree` (nested tuples) with the item at `path` replaced by `value`."""
    if not path:
        return value
    items = list(tree)
    items[path[0]] = replaced(items[path[0]], path[1:], value)
    return tuple(items)


def with_codes(moment_state, width):
    """A MomentData state given raw codes of `width` bits beside its data."""
    body = moment_state[BODY]
    cells = body[MOMENT["rows"]] * body[MOMENT["cols"]]
    codes = bytes(i % 251 for i in range(cells * width // 8))
    slot = MOMENT["raw_codes"] if width == 8 else MOMENT["raw_codes_u16"]
    return replaced(moment_state, (BODY, slot), codes)


def with_record_codes(sweep_state, width):
    """A SweepData state whose first moment has raw codes of `width` bits."""
    moments = sweep_state[BODY][SWEEP["moments"]]
    name, record = moments[0]
    cells = record[RECORD["rows"]] * record[RECORD["cols"]]
    slot = RECORD["raw_codes"] if width == 8 else RECORD["raw_codes_u16"]
    record = replaced(record, (slot,), bytes(i % 253 for i in range(cells * width // 8)))
    return replaced(sweep_state, (BODY, SWEEP["moments"], 0), (name, record))


HAND_MADE = [
    ("sigmet volume attrs", (1, "SigmetVolumeAttrs", sys.byteorder,
                             ("VOL_A", "8.13", 1000.0, 800.0, 16.0, 149896.0, "PPI"))),
    ("sigmet sweep attrs", (1, "SigmetSweepAttrs", sys.byteorder, ("rhi", 45.5))),
]


def _small_files(data_dir):
    if data_dir is None:
        return []
    out = []
    for rel, read in (("sigmet/example_sigmet_rhi.sigmet", _vardle.read_sigmet),
                      ("cfradial1/example_cfradial_ppi.nc", _vardle.read_cfradial1)):
        path = pathlib.Path(data_dir) / rel
        if path.exists():
            out.append((rel, lambda path=path, read=read: read(str(path))))
    return out


def seed_states(data_dir=None):
    """Small states of every class, untaken and partly and wholly taken:
    a synthetic Level II volume (3 sweeps of 8 rays x 6 gates), two small
    sample files where data_dir has them, moments with raw codes, and
    hand-made attribute records."""
    sources = [("level2 synthetic",
                lambda: _vardle.read_nexrad_bytes(l2synth.uncompressed_volume(moments=("REF", "VEL"))))]
    sources += _small_files(data_dir)
    seeds = list(HAND_MADE)
    for label, read in sources:
        volume = read()
        seeds.append((f"{label}: volume", state_of(volume)))
        metadata = volume.metadata
        seeds.append((f"{label}: metadata", state_of(metadata)))
        for attrs in (metadata.nexrad_attrs, metadata.sigmet_attrs):
            if attrs is not None:
                seeds.append((f"{label}: {type(attrs).__name__}", state_of(attrs)))
                for sweep_attrs in getattr(attrs, "sweep_attrs", [])[:1]:
                    seeds.append((f"{label}: sweep attrs", state_of(sweep_attrs)))
        sweep = volume.get_sweep(0)
        seeds.append((f"{label}: volume, a sweep taken", state_of(volume)))
        for s in (sweep.nexrad_attrs, sweep.sigmet_attrs):
            if s is not None:
                seeds.append((f"{label}: {type(s).__name__}", state_of(s)))
        sweep_state = state_of(sweep)
        seeds.append((f"{label}: sweep", sweep_state))
        seeds.append((f"{label}: sweep with u8 codes", with_record_codes(sweep_state, 8)))
        seeds.append((f"{label}: sweep with u16 codes", with_record_codes(sweep_state, 16)))
        seeds.append((f"{label}: sweep, times without a place in UTC", replaced(
            sweep_state, (BODY, SWEEP["coordinates"], COORDINATES["time_utc_error"]), "no units")))
        moment = sweep.get_moment(sweep.moment_names()[0])
        seeds.append((f"{label}: sweep, a moment taken", state_of(sweep)))
        moment_state = state_of(moment)
        seeds.append((f"{label}: moment", moment_state))
        seeds.append((f"{label}: moment with u8 codes", with_codes(moment_state, 8)))
        seeds.append((f"{label}: moment with u16 codes", with_codes(moment_state, 16)))
        moment.data()
        seeds.append((f"{label}: moment, data taken", state_of(moment)))
        for i in range(1, volume.num_sweeps):
            volume.get_sweep(i)
        seeds.append((f"{label}: volume, every sweep taken", state_of(volume)))
    return seeds


# ---------------------------------------------------------------- mutations

# Values of every type the states hold and of some they never do.
ODD_VALUES = [None, True, False, 0, 1, -1, 7, 255, 256, 65536, 2**31, 2**32, 2**63, 2**64, -2**63,
              10**30, 0.0, -0.0, 1.5, 0.1, 1e300, math.nan, math.inf, -math.inf, "", "x", "little",
              "big", "\udc80", "\ud800", "\x00", b"", b"\x00", b"\x00" * 7, b"\xff" * 16, (), (None,),
              ((),), [], {}, bytearray(4), memoryview(b"abcdefgh")[::2], object(), 3j]


def nodes(tree, path=()):
    """Every path into `tree`: its own, then those of its items."""
    yield path
    if isinstance(tree, tuple):
        for i, item in enumerate(tree):
            yield from nodes(item, path + (i,))


def at(tree, path):
    for i in path:
        tree = tree[i]
    return tree


def flip_bit(value, rng):
    if isinstance(value, bool):
        return not value
    if isinstance(value, int):
        return value ^ (1 << rng.randrange(max(8, value.bit_length() + 2)))
    if isinstance(value, float):
        (bits,) = struct.unpack("<Q", struct.pack("<d", value))
        return struct.unpack("<d", struct.pack("<Q", bits ^ (1 << rng.randrange(64))))[0]
    if isinstance(value, (bytes, bytearray)) and value:
        b = bytearray(value)
        i = rng.randrange(len(b))
        b[i] ^= 1 << rng.randrange(8)
        return bytes(b)
    if isinstance(value, str) and value:
        i = rng.randrange(len(value))
        code = ord(value[i]) ^ (1 << rng.randrange(16))
        return value[:i] + chr(code) + value[i + 1:]
    return rng.choice(ODD_VALUES)


def resize(value, rng):
    if isinstance(value, bool):
        return rng.choice(ODD_VALUES)
    if isinstance(value, int):
        return rng.choice([value + 1, value - 1, value * 2, value // 2, -value, value + 2**26,
                           2**26, 2**26 + 1, 2**29 + 1])
    if isinstance(value, (bytes, bytearray)):
        n = len(value)
        k = rng.choice([1, 2, 3, 4, 7, 8, 16, n // 2 or 1, n or 1])
        return bytes(value[:max(0, n - k)]) if rng.random() < 0.5 else bytes(value) + bytes(k)
    if isinstance(value, str):
        return value[:-1] if value and rng.random() < 0.5 else value + "\udcff"
    if isinstance(value, tuple):
        if value and rng.random() < 0.5:
            return value[:rng.randrange(len(value))]
        return value + (value[-1] if value else None,) * rng.choice([1, 2])
    return rng.choice(ODD_VALUES)


def mutate_once(state, rng):
    paths = list(nodes(state))
    path = rng.choice(paths)
    node = at(state, path)
    op = rng.choice(("drop", "duplicate", "retype", "resize", "resize", "flip", "flip", "swap"))
    if op in ("drop", "duplicate", "swap") and path:
        parent, i = at(state, path[:-1]), path[-1]
        items = list(parent)
        if op == "drop":
            del items[i]
        elif op == "duplicate":
            items.insert(i, node)
        elif len(items) > 1:
            j = rng.randrange(len(items))
            items[i], items[j] = items[j], items[i]
        return replaced(state, path[:-1], tuple(items))
    if op == "retype":
        return replaced(state, path, rng.choice(ODD_VALUES))
    if op == "resize":
        return replaced(state, path, resize(node, rng))
    return replaced(state, path, flip_bit(node, rng))


class Case:
    """One call of the restorer: a mutated state, or an altered stream."""

    def __init__(self, label, state=None, stream=None, buffers=None):
        self.label, self.state, self.stream, self.buffers = label, state, stream, buffers

    def __repr__(self):
        what = f"stream of {len(self.stream)} bytes" if self.stream is not None else repr(self.state)
        return f"Case({self.label}: {what[:2000]})"


def altered_stream(state, rng):
    """A pickle of the object of `state` (any protocol from 2, out of band
    or not), cut short or with bytes changed."""
    obj = _vardle._restore(state)
    protocol = rng.choice((2, 3, 4, 5, 5))
    buffers = [] if protocol == 5 and rng.random() < 0.5 else None
    stream = bytearray(pickle.dumps(obj, protocol,
                                    buffer_callback=None if buffers is None else buffers.append))
    buffers = None if buffers is None else [bytes(b.raw()) for b in buffers]
    how = rng.random()
    if how < 0.3:
        del stream[rng.randrange(len(stream)):]
    else:
        for _ in range(rng.choice((1, 1, 2, 4))):
            i = rng.randrange(len(stream))
            stream[i] = rng.randrange(256) if rng.random() < 0.5 else stream[i] ^ (1 << rng.randrange(8))
    if buffers and rng.random() < 0.5:
        k = rng.randrange(len(buffers))
        buffers[k] = resize(buffers[k], rng) if rng.random() < 0.5 else flip_bit(buffers[k], rng)
    return bytes(stream), buffers


def cases(seeds, n, seed=0):
    """n cases spread over the seeds in turn: 4 in 5 mutated states (one to
    three mutations each), 1 in 5 altered streams."""
    rng = random.Random(seed)
    out = []
    for k in range(n):
        label, state = seeds[k % len(seeds)]
        if rng.random() < 0.2:
            stream, buffers = altered_stream(state, rng)
            out.append(Case(label, stream=stream, buffers=buffers))
            continue
        for _ in range(rng.choice((1, 1, 1, 2, 3))):
            state = mutate_once(state, rng)
        out.append(Case(label, state=state))
    return out


# ---------------------------------------------------------------- running

class _Calls:
    """The restorer as the altered streams reach it, recording what it did."""

    def __init__(self):
        self.outcome = None

    def __call__(self, state):
        try:
            obj = _vardle._restore(state)
        except (TypeError, ValueError) as e:
            self.outcome = ("refused", e)
            raise
        except BaseException as e:
            self.outcome = ("bad", e)
            raise
        self.outcome = ("restored", obj)
        return obj


class _OnlyTheRestorer(pickle._Unpickler):
    """Loads what _vardle pickles and nothing else: the restorer, and the
    bytes of protocol 2 (_codecs.encode), so that an altered name never
    calls anything but those. It is the pure-Python unpickler: the C one
    takes an altered memo index for the size of a table it allocates and
    fills, gigabytes for one changed byte (CPython 3.11), which would end
    the run for reasons that are not the restorer's; both hand the restorer
    the same state."""

    def __init__(self, stream, calls, buffers):
        super().__init__(io.BytesIO(stream), buffers=buffers)
        self.calls = calls

    def find_class(self, module, name):
        if (module, name) == ("_vardle", "_restore"):
            return self.calls
        if (module, name) == ("_codecs", "encode"):
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"not loaded here: {module}.{name}")


def _check_restored(case, obj):
    if type(obj).__name__ not in CLASSES or type(obj) is not getattr(_vardle, type(obj).__name__):
        raise CaseFailure(f"{case!r} gave {type(obj)!r}")
    try:
        digest_taken(obj)
    except Exception as e:  # the object breaks when used
        raise CaseFailure(f"{case!r}: the restored object fails: {type(e).__name__}: {e}") from e


def run_case(case):
    """Runs one case; returns "restored", "refused" or "pickle"."""
    if case.stream is None:
        try:
            obj = _vardle._restore(case.state)
        except (TypeError, ValueError):
            return "refused"
        except BaseException as e:
            raise CaseFailure(f"{case!r} raised {type(e).__name__}: {e}") from e
        _check_restored(case, obj)
        return "restored"
    calls = _Calls()
    try:
        obj = _OnlyTheRestorer(case.stream, calls, case.buffers).load()
    except Exception:
        if calls.outcome is not None and calls.outcome[0] == "bad":
            e = calls.outcome[1]
            raise CaseFailure(f"{case!r}: the restorer raised {type(e).__name__}: {e}") from e
        return "refused" if calls.outcome is not None and calls.outcome[0] == "refused" else "pickle"
    if calls.outcome is not None and calls.outcome[0] == "bad":
        raise CaseFailure(f"{case!r}: the restorer raised {calls.outcome[1]!r}")
    if calls.outcome is not None and calls.outcome[0] == "restored":
        _check_restored(case, calls.outcome[1])
        return "restored"
    return "pickle"  # a stream altered into another value, which the restorer never saw


def run(n, seed=0, data_dir=None, report=None):
    """Runs n cases in batches (made as they are needed); returns the count
    of each outcome and the cases run of each class. report(done, counts)
    is called after each batch."""
    seeds = seed_states(data_dir)
    counts, per_class = {}, dict.fromkeys(CLASSES, 0)
    batch = 5000
    for start in range(0, n, batch):
        size = min(batch, n - start)
        for k, case in enumerate(cases(seeds, size, seed * 1_000_003 + start)):
            outcome = run_case(case)
            counts[outcome] = counts.get(outcome, 0) + 1
            per_class[seeds[k % len(seeds)][1][CLASS]] += 1
        if report is not None:
            report(start + size, counts)
    return counts, per_class


def object_growth(seeds, n, seed):
    """The growth of the interpreter's allocated blocks over one more run of
    the same n cases, after two runs that fill its caches; and n. An object
    a case leaves behind counts in it once per case."""
    import gc
    batch = cases(seeds, n, seed)

    def blocks_after_a_run():
        for case in batch:
            run_case(case)
        gc.collect()
        return sys.getallocatedblocks()

    blocks_after_a_run()
    before = blocks_after_a_run()
    return blocks_after_a_run() - before, len(batch)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--data", default=None, help="sample-data folder (default: VARDLE_TEST_DATA)")
    args = parser.parse_args(argv)
    from conftest import DATA_DIR
    began = time.monotonic()

    def report(done, counts):
        print(f"{done} cases, {time.monotonic() - began:.0f} s: " +
              ", ".join(f"{k} {v}" for k, v in sorted(counts.items())), flush=True)

    counts, per_class = run(args.cases, args.seed, args.data or DATA_DIR, report)
    print("cases per class: " + ", ".join(f"{c} {per_class[c]}" for c in CLASSES))
    print(f"{sum(counts.values())} cases: no crash, no failure")
    if os.environ.get("PYTHONMALLOC", "").startswith("malloc"):
        print("objects left behind: not counted here (PYTHONMALLOC=malloc counts no block)")
        return 0
    growth, replayed = object_growth(seed_states(args.data or DATA_DIR), 2000, args.seed)
    print(f"the interpreter's allocated blocks after {replayed} cases replayed once more: {growth:+d}")
    if growth >= replayed // 10:
        print("objects are left behind")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
