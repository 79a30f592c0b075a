"""Pickling and copying the result classes: every class, by pickle at
protocols 2 and 5 (in band and out of band) and by copy.copy and
copy.deepcopy, untaken, partly taken and wholly taken, on sample files of
every format, whole and cut; the out-of-band buffers against takes and
writes; the restorer against malformed states; and a round trip of every
readable sample file."""

import copy
import gc
import gzip
import bz2
import pickle
import sys

import numpy as np
import pytest

import _vardle
import limits_child
import pickle_fuzz
from conftest import DATA_DIR, data_file
from pickle_fuzz import BODY, CLASS, COORDINATES, METADATA, MOMENT, ORDER, RECORD, SWEEP, VERSION, VOLUME
from pickle_fuzz import replaced, state_of, with_codes, with_record_codes
from volume_digest import digest, digest_taken

KLBB = "nexrad_level2/KLBB20160601_150025_V06"
MSG31 = "nexrad_level2/example_nexrad_archive_msg31_compressed.ar2v"
KVWX = "nexrad_level2/KVWX_20050626_221551.gz"
CHUNKS = "nexrad_level2_chunks/KLOT_20260328-201457"
SIGMET_RHI = "sigmet/example_sigmet_rhi.sigmet"
CFRADIAL_PPI = "cfradial1/example_cfradial_ppi.nc"


def unwrapped(rel):
    raw = data_file(rel).read_bytes()
    if rel.endswith(".gz"):
        return gzip.decompress(raw)
    if rel.endswith(".bz2"):
        return bz2.decompress(raw)
    return raw


def codes_volume(width):
    """A one-sweep volume whose first moment carries raw codes, as a Level
    III product's would (no Python function reads one)."""
    sweep = _vardle.read_nexrad(str(data_file(MSG31))).get_sweep(0)
    sweep = _vardle._restore(with_record_codes(state_of(sweep), width))

    class Volume:  # what the table needs of a volume: get_sweep(0)
        def get_sweep(self, i):
            assert i == 0
            return sweep
    return Volume()


# Each source reads a fresh volume; "cut" ones are read from part of a file.
SOURCES = {
    "level2 msg31": ("level2", lambda: _vardle.read_nexrad(str(data_file(MSG31)))),
    "level2 legacy cut": ("level2", lambda: (lambda raw: _vardle.read_nexrad_bytes(
        raw[:len(raw) // 5], "pad"))(unwrapped(KVWX))),
    "level2 chunks cut": ("level2", lambda: _vardle.read_nexrad_chunks(
        [p.read_bytes() for p in sorted(data_file(CHUNKS).iterdir())[:2]])),
    "sigmet": ("sigmet", lambda: _vardle.read_sigmet(str(data_file(SIGMET_RHI)))),
    "cfradial1": ("cfradial1", lambda: _vardle.read_cfradial1(str(data_file(CFRADIAL_PPI)))),
    "u8 codes": ("codes", lambda: codes_volume(8)),
    "u16 codes": ("codes", lambda: codes_volume(16)),
}

# What each kind of source has of each class, from a fresh volume.
MAKERS = {
    "VolumeData": lambda v: v,
    "VolumeMetadata": lambda v: v.metadata,
    "SweepData": lambda v: v.get_sweep(0),
    "MomentData": lambda v: (lambda s: s.get_moment(s.moment_names()[0]))(v.get_sweep(0)),
    "NexradVolumeAttrs": lambda v: v.metadata.nexrad_attrs,
    "NexradSweepAttrs": lambda v: v.get_sweep(0).nexrad_attrs,
    "SigmetVolumeAttrs": lambda v: v.metadata.sigmet_attrs,
    "SigmetSweepAttrs": lambda v: v.get_sweep(0).sigmet_attrs,
}
CLASSES_OF = {
    "level2": ["VolumeData", "VolumeMetadata", "SweepData", "MomentData", "NexradVolumeAttrs",
               "NexradSweepAttrs"],
    "sigmet": ["VolumeData", "VolumeMetadata", "SweepData", "MomentData", "SigmetVolumeAttrs",
               "SigmetSweepAttrs"],
    "cfradial1": ["VolumeData", "VolumeMetadata", "SweepData", "MomentData"],
    "codes": ["SweepData", "MomentData"],
}


def take(obj, stage):
    """Takes from `obj`: nothing ("untaken"), its first piece ("partly") or
    every piece ("all"); a class with nothing to take has "untaken" only."""
    if stage == "untaken":
        return obj
    name = type(obj).__name__
    if name == "VolumeData":
        for i in range(obj.num_sweeps if stage == "all" else min(1, obj.num_sweeps)):
            obj.get_sweep(i)
    elif name == "SweepData":
        names = obj.moment_names()
        for n in names if stage == "all" else names[:1]:
            obj.get_moment(n)
    elif name == "MomentData":
        obj.data()
        if stage == "all":
            obj.raw_codes()
            obj.raw_codes_u16()
    return obj


STAGES = {"VolumeData": ("untaken", "partly", "all"), "SweepData": ("untaken", "partly", "all"),
          "MomentData": ("untaken", "partly", "all")}


class OutOfBand:
    """A protocol-5 pickle with its buffers, kept alive through the test."""

    def __init__(self, obj):
        self.buffers = []
        self.stream = pickle.dumps(obj, 5, buffer_callback=self.buffers.append)

    def load(self):
        return pickle.loads(self.stream, buffers=self.buffers)


def out_of_band(obj):
    oob = OutOfBand(obj)
    return oob.load(), oob


HOWS = {
    "pickle 2": lambda obj: (pickle.loads(pickle.dumps(obj, 2)), None),
    "pickle 5": lambda obj: (pickle.loads(pickle.dumps(obj, 5)), None),
    "pickle 5 out of band": out_of_band,
    "copy": lambda obj: (copy.copy(obj), None),
    "deepcopy": lambda obj: (copy.deepcopy(obj), None),
}


class Case:
    def __init__(self, source, cls, stage, how):
        self.source, self.cls, self.stage, self.how = source, cls, stage, how

    def make(self):
        return take(MAKERS[self.cls](SOURCES[self.source][1]()), self.stage)

    def __str__(self):
        return f"{self.cls}-{self.stage}-{self.how}-{self.source}"


CASES = [Case(source, cls, stage, how)
         for source, (kind, _) in SOURCES.items()
         for cls in CLASSES_OF[kind]
         for stage in STAGES.get(cls, ("untaken",))
         for how in HOWS]


class TestRoundTrip:
    @pytest.mark.parametrize("case", CASES, ids=str)
    def test_equal_in_everything_and_independent(self, case):
        original, reference = case.make(), case.make()
        twin, oob = HOWS[case.how](original)
        assert type(twin) is type(original) and twin is not original
        want = digest_taken(reference)
        # The twin first: taking all it holds takes nothing from the original.
        assert digest_taken(twin) == want
        assert digest_taken(original) == want
        if oob is not None:
            # The original gave everything up while the buffers lived; they
            # still hold what was pickled.
            del original, twin
            gc.collect()
            assert digest_taken(oob.load()) == digest_taken(case.make())

    @pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
    def test_every_protocol(self, protocol):
        volume = _vardle.read_sigmet(str(data_file(SIGMET_RHI)))
        volume.get_sweep(0).get_moment("DBZH")  # taken: not in the copy either
        want = digest_taken(_vardle.read_sigmet(str(data_file(SIGMET_RHI))).get_sweep(0))
        restored = pickle.loads(pickle.dumps(_vardle.read_sigmet(str(data_file(SIGMET_RHI))), protocol))
        assert digest_taken(restored.get_sweep(0)) == want
        assert "consumed=1" in repr(pickle.loads(pickle.dumps(volume, protocol)))

    def test_times_without_a_place_in_utc_keep_their_reason(self):
        sweep = _vardle.read_cfradial1(str(data_file(CFRADIAL_PPI))).get_sweep(0)
        state = state_of(sweep)
        coordinates = state[BODY][SWEEP["coordinates"]]
        nat = np.full(sweep.num_rays, np.iinfo(np.int64).min, dtype=np.int64).tobytes()
        coordinates = replaced(replaced(coordinates, (COORDINATES["time_utc"],), nat),
                               (COORDINATES["time_utc_error"],), "time:units do not parse")
        made = _vardle._restore(at_body(state, (SWEEP["coordinates"],), coordinates))
        for twin in (made, pickle.loads(pickle.dumps(made, 5)), copy.copy(made)):
            with pytest.raises(ValueError, match="^time:units do not parse$"):
                twin.time_utc
            np.testing.assert_array_equal(twin.time, sweep.time)
        assert digest_taken(pickle.loads(pickle.dumps(made, 2))) == digest_taken(copy.deepcopy(made))

    def test_reduce_names_the_private_restorer(self):
        moment = MAKERS["MomentData"](SOURCES["sigmet"][1]())
        restorer, (state,) = moment.__reduce_ex__(5)
        assert restorer is _vardle._restore and restorer.__module__ == "_vardle"
        assert "_restore" not in _vardle.__all__
        assert state[:3] == (1, "MomentData", sys.byteorder)
        assert isinstance(state[BODY][MOMENT["data"]], pickle.PickleBuffer)
        assert isinstance(moment.__reduce_ex__(4)[1][0][BODY][MOMENT["data"]], bytes)

    def test_a_pickle_loads_in_a_fresh_interpreter(self, tmp_path):
        import subprocess
        stream = pickle.dumps(_vardle.read_cfradial1(str(data_file(CFRADIAL_PPI))), 5)
        (tmp_path / "volume.pickle").write_bytes(stream)
        code = ("import pickle, sys; sys.path.insert(0, sys.argv[2]); from volume_digest import digest_hex;"
                "print(digest_hex(pickle.load(open(sys.argv[1], 'rb'))))")
        out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "volume.pickle"),
                              str(pickle_fuzz.__file__).rsplit("/", 1)[0]],
                             capture_output=True, text=True, check=True)
        from volume_digest import digest_hex
        assert out.stdout.strip() == digest_hex(_vardle.read_cfradial1(str(data_file(CFRADIAL_PPI))))


def arrays_taken_from(obj):
    """Every array that obj gives up, taken."""
    name = type(obj).__name__
    if name == "VolumeData":
        return [a for i in range(obj.num_sweeps) for a in arrays_taken_from(obj.get_sweep(i))]
    if name == "SweepData":
        return [a for n in obj.moment_names() for a in arrays_taken_from(obj.get_moment(n))]
    return [a for a in (obj.data(), obj.raw_codes(), obj.raw_codes_u16()) if a is not None]


class TestBuffers:
    """Protocol 5's out-of-band buffers view the pickled object's memory."""

    @pytest.mark.parametrize("source,cls", [
        ("level2 msg31", "VolumeData"), ("level2 msg31", "SweepData"), ("level2 msg31", "MomentData"),
        ("u16 codes", "MomentData"), ("u8 codes", "SweepData"),
    ])
    def test_takes_and_writes_while_buffers_live_leave_them_whole(self, source, cls):
        make = lambda: MAKERS[cls](SOURCES[source][1]())  # noqa: E731
        original = make()
        oob = OutOfBand(original)
        before = [bytes(b.raw()) for b in oob.buffers]
        arrays = arrays_taken_from(original)
        assert arrays
        for a in arrays:
            assert a.flags.writeable and a.flags.owndata is False
            a[...] = 1  # writes through the taken arrays reach no buffer
        assert [bytes(b.raw()) for b in oob.buffers] == before
        del original, arrays
        gc.collect()
        assert [bytes(b.raw()) for b in oob.buffers] == before
        assert digest(oob.load()) == digest(make())

    def test_the_buffers_view_the_grid_itself(self):
        def address(a):
            return np.asarray(a).__array_interface__["data"][0]

        moment = MAKERS["MomentData"](SOURCES["level2 msg31"][1]())
        oob = OutOfBand(moment)
        (grid,) = [address(np.frombuffer(b, dtype=np.uint8)) for b in oob.buffers]
        del oob
        gc.collect()
        pickle.dumps(moment, 5)  # in band: its views live only while it pickles
        # No view lives any more: the take moves the very grid they viewed.
        assert address(moment.data()) == grid

    def test_a_take_while_a_buffer_lives_is_a_copy(self):
        moment = MAKERS["MomentData"](SOURCES["level2 msg31"][1]())
        oob = OutOfBand(moment)
        (buffer,) = oob.buffers
        data = moment.data()
        view = np.frombuffer(buffer, np.uint8)
        assert data.__array_interface__["data"][0] != view.__array_interface__["data"][0]
        assert data.tobytes() == view.tobytes()

    def test_taken_before_pickling_is_not_in_the_buffers(self):
        moment = MAKERS["MomentData"](SOURCES["level2 msg31"][1]())
        data = moment.data()
        oob = OutOfBand(moment)
        assert oob.buffers == []
        data[...] = 0
        with pytest.raises(RuntimeError, match="already been consumed"):
            oob.load().data()

    def test_buffers_are_read_only(self):
        oob = OutOfBand(MAKERS["MomentData"](SOURCES["level2 msg31"][1]()))
        (buffer,) = oob.buffers
        assert buffer.raw().readonly and memoryview(buffer).readonly
        with pytest.raises(TypeError, match="read-only"):
            memoryview(buffer).cast("B")[0] = 1
        view = np.frombuffer(buffer, dtype=np.float32)
        assert not view.flags.writeable
        with pytest.raises(ValueError):
            view.flags.writeable = True

    def test_the_stream_is_small_and_the_arrays_go_out_of_band(self):
        volume = _vardle.read_nexrad(str(data_file(MSG31)))
        oob = OutOfBand(volume)
        in_band = pickle.dumps(_vardle.read_nexrad(str(data_file(MSG31))), 5)
        sweep = _vardle.read_nexrad(str(data_file(MSG31))).get_sweep(0)
        grids = sum(sweep.get_moment(n).data().nbytes for n in sweep.moment_names())
        listed = sum(a.nbytes for a in (sweep.time, sweep.range, sweep.azimuth, sweep.elevation))
        per_ray_most = sweep.num_rays * (4 + 4 + 8)  # the per-ray lists no getter shows, when full
        oob_bytes = sum(b.raw().nbytes for b in oob.buffers)
        assert grids + listed <= oob_bytes <= grids + listed + per_ray_most
        assert len(oob.stream) < 4096
        assert oob_bytes <= len(in_band) <= oob_bytes + 4096

    def test_copies_share_no_grid(self):
        original = MAKERS["MomentData"](SOURCES["level2 msg31"][1]())
        want = digest(MAKERS["MomentData"](SOURCES["level2 msg31"][1]()).data())
        copied = copy.copy(original)
        original.data()[...] = 5
        deep = copy.deepcopy(copied)
        copied.data()[...] = 6
        assert digest(deep.data()) == want


class TestByteOrder:
    # The dtype of every array of a sweep's state, by place.
    COORDINATE_TYPES = {"time": "f8", "range": "f4", "azimuth": "f4", "elevation": "f4",
                        "nyquist_velocity": "f4", "unambiguous_range": "f4", "time_utc": "i8"}
    GRID_TYPES = {"data": "f4", "raw_codes": "u1", "raw_codes_u16": "u2"}

    @staticmethod
    def swapped(raw, dtype):
        return np.frombuffer(raw, dtype=dtype).byteswap().tobytes()

    def swapped_sweep(self, body):
        coordinates = body[SWEEP["coordinates"]]
        for name, dtype in self.COORDINATE_TYPES.items():
            i = COORDINATES[name]
            coordinates = replaced(coordinates, (i,), self.swapped(coordinates[i], dtype))
        moments = tuple((name, record if record is None else tuple(
            self.swapped(v, self.GRID_TYPES[k]) if k in self.GRID_TYPES and v is not None else v
            for k, v in zip(RECORD, record))) for name, record in body[SWEEP["moments"]])
        return replaced(replaced(body, (SWEEP["coordinates"],), coordinates),
                        (SWEEP["moments"],), moments)

    def test_a_pickle_of_the_other_byte_order_loads(self):
        volume = _vardle.read_sigmet(str(data_file(SIGMET_RHI)))
        state = state_of(volume)
        other = "big" if sys.byteorder == "little" else "little"
        body = state[BODY]
        sweeps = tuple(self.swapped_sweep(s) for s in body[VOLUME["sweeps"]])
        foreign = (state[VERSION], state[CLASS], other, replaced(body, (VOLUME["sweeps"],), sweeps))
        assert digest(_vardle._restore(foreign)) == digest(_vardle.read_sigmet(str(data_file(SIGMET_RHI))))
        moment = with_codes(state_of(MAKERS["MomentData"](SOURCES["sigmet"][1]())), 16)
        foreign = moment[:ORDER] + (other,) + (tuple(
            self.swapped(v, self.GRID_TYPES[k]) if k in self.GRID_TYPES and v is not None else v
            for k, v in zip(MOMENT, moment[BODY])),)
        assert digest(_vardle._restore(foreign)) == digest(_vardle._restore(moment))


# ---------------------------------------------------------------- malformed

def sigmet_state(cls):
    return state_of(MAKERS[cls](SOURCES["sigmet"][1]()))


def moment_state():
    return sigmet_state("MomentData")


def at_body(state, path, value):
    return replaced(state, (BODY,) + tuple(path), value)


def first_record(state):
    return state[BODY][SWEEP["moments"]][0][1]


def with_record(state, **changes):
    """A SweepData state whose first moment's record has `changes`."""
    name, record = state[BODY][SWEEP["moments"]][0]
    for k, v in changes.items():
        record = replaced(record, (RECORD[k],), v)
    return at_body(state, (SWEEP["moments"], 0), (name, record))


def many_large_moments(count):
    """A SweepData state of `count` moments of 8192 x 8192 cells that share
    one 256 MiB buffer (left untouched: its pages are never written)."""
    rays = gates = 8192
    state = sigmet_state("SweepData")
    cells = bytes(rays * gates * 4)
    coordinates = (bytes(8 * rays), bytes(4 * gates), bytes(4 * rays), bytes(4 * rays), b"", b"", b"", "")
    name, record = state[BODY][SWEEP["moments"]][0]
    record = replaced(replaced(replaced(record, (RECORD["rows"],), rays), (RECORD["cols"],), gates),
                      (RECORD["data"],), cells)
    moments = tuple((f"M{i:02d}", record) for i in range(count))
    return at_body(at_body(state, (SWEEP["coordinates"],), coordinates), (SWEEP["moments"],), moments)


MD, SD, VD, VM = "MomentData", "SweepData", "VolumeData", "VolumeMetadata"

# (what is wrong, the state, the exception, the start of its text after "_restore: ")
MALFORMED = [
    ("the state is a list", lambda: list(moment_state()), TypeError,
     "the state must be a tuple, not list"),
    ("three items", lambda: moment_state()[:3], ValueError, "the state must hold 4 items"),
    ("version 2", lambda: replaced(moment_state(), (VERSION,), 2), ValueError,
     r"the state is of a version this module does not read \(2; it reads version 1\)"),
    ("version 0", lambda: replaced(moment_state(), (VERSION,), 0), ValueError, "the state is of a version"),
    ("version of 80 digits", lambda: replaced(moment_state(), (VERSION,), 10**80), ValueError,
     r"the state is of a version this module does not read \(out of range"),
    ("version a str", lambda: replaced(moment_state(), (VERSION,), "1"), TypeError,
     "the state's version must be an int, not str"),
    ("version True", lambda: replaced(moment_state(), (VERSION,), True), TypeError,
     "the state's version must be an int, not bool"),
    ("an unknown class", lambda: replaced(moment_state(), (CLASS,), "Moment"), ValueError,
     "the state names no class of this module"),
    ("class name as bytes", lambda: replaced(moment_state(), (CLASS,), b"MomentData"), TypeError,
     "the state's class name must be a str"),
    ("another class's body", lambda: replaced(moment_state(), (CLASS,), SD), ValueError,
     r"SweepData state, body: a tuple of 10 items, 11 expected"),
    ("byte order 'middle'", lambda: replaced(moment_state(), (ORDER,), "middle"), ValueError,
     "the state's byte order must be 'little' or 'big'"),
    ("the body a list", lambda: replaced(moment_state(), (BODY,), list(moment_state()[BODY])), TypeError,
     "MomentData state, body: expected a tuple, not list"),
    ("a field dropped", lambda: replaced(moment_state(), (BODY,), moment_state()[BODY][:-1]), ValueError,
     "MomentData state, body: a tuple of 9 items, 10 expected"),
    ("a field added", lambda: replaced(moment_state(), (BODY,), moment_state()[BODY] + (None,)),
     ValueError, "MomentData state, body: a tuple of 11 items, 10 expected"),
    ("name an int", lambda: at_body(moment_state(), (MOMENT["name"],), 5), TypeError,
     "MomentData state, body.name: expected a str, not int"),
    ("name with a lone surrogate", lambda: at_body(moment_state(), (MOMENT["name"],), "\ud800"),
     ValueError, "MomentData state, body.name: a str with surrogates that stand for no byte"),
    ("rows negative", lambda: at_body(moment_state(), (MOMENT["rows"],), -1), ValueError,
     "MomentData state, body.rows: an int from 0 to 18446744073709551615 expected"),
    ("rows a float", lambda: at_body(moment_state(), (MOMENT["rows"],), 20.0), TypeError,
     "MomentData state, body.rows: expected an int, not float"),
    ("rows a bool", lambda: at_body(moment_state(), (MOMENT["rows"],), True), TypeError,
     "MomentData state, body.rows: expected an int, not bool"),
    ("rows past the array limit", lambda: at_body(moment_state(), (MOMENT["rows"],), 2**26 + 1),
     ValueError, "MomentData state, body: 67108865 x 25 cells, past the limit of 67108864 cells per array"),
    ("one byte short", lambda: at_body(moment_state(), (MOMENT["data"],), moment_state()[BODY][7][:-1]),
     ValueError, "MomentData state, body.data: 1999 bytes, where its shape gives 500 cells of 4 bytes"),
    ("data a list", lambda: at_body(moment_state(), (MOMENT["data"],), [0.0] * 500), TypeError,
     "MomentData state, body.data: expected a bytes-like object, not list"),
    ("data a str", lambda: at_body(moment_state(), (MOMENT["data"],), "x" * 2000), TypeError,
     "MomentData state, body.data: expected a bytes-like object, not str"),
    ("data a strided view", lambda: at_body(moment_state(), (MOMENT["data"],), memoryview(bytes(4000))[::2]),
     TypeError, "MomentData state, body.data: expected a contiguous bytes-like object"),
    ("both code arrays", lambda: at_body(with_codes(moment_state(), 8), (MOMENT["raw_codes_u16"],),
                                         bytes(1000)), ValueError,
     "MomentData state, body: both raw_codes and raw_codes_u16 present"),
    ("codes of another shape", lambda: at_body(moment_state(), (MOMENT["raw_codes"],), bytes(499)),
     ValueError, "MomentData state, body.raw_codes: 499 bytes, where its shape gives 500 cells of 1 bytes"),
    ("a floor code of 9", lambda: at_body(moment_state(), (MOMENT["declared_scale"],), (0.0, 0.5, 254, 9)),
     ValueError, r"MomentData state, body.declared_scale.data_floor_code: a floor code of at most 8"),
    ("a float32 field of 0.1", lambda: at_body(moment_state(), (MOMENT["declared_scale"],), (0.1, 0.5, 254, 2)),
     ValueError, "MomentData state, body.declared_scale.value_min: a float that a float32 holds exactly"),
    ("a float32 field of 1e300", lambda: with_record(sigmet_state(SD), cf_fill_value=1e300), ValueError,
     r"SweepData state, body.moments\[0\].moment.cf_fill_value: a float that a float32"),
    ("sweep mode 10", lambda: at_body(sigmet_state(SD), (SWEEP["sweep_mode"],), 10), ValueError,
     "SweepData state, body.sweep_mode: a code below 10 expected"),
    ("prt mode 5", lambda: at_body(sigmet_state(SD), (SWEEP["prt_mode"],), 5), ValueError,
     "SweepData state, body.prt_mode: a code below 5 expected"),
    ("an azimuth missing", lambda: at_body(sigmet_state(SD), (SWEEP["coordinates"], COORDINATES["azimuth"]),
                                           sigmet_state(SD)[BODY][6][2][:-4]), ValueError,
     "SweepData state, body.coordinates: 19 azimuths and 20 elevations for 20 ray times"),
    ("ray times of 7 bytes each", lambda: at_body(sigmet_state(SD), (SWEEP["coordinates"], COORDINATES["time"]),
                                                  bytes(140)), ValueError,
     "SweepData state, body.coordinates.time: 140 bytes, not a whole number of 8-byte values"),
    ("Nyquist velocities of another length",
     lambda: at_body(sigmet_state(SD), (SWEEP["coordinates"], COORDINATES["nyquist_velocity"]), bytes(8)),
     ValueError, "SweepData state, body.coordinates: a per-ray list of 2 values for 20 rays"),
    ("a moment of another shape than its sweep", lambda: with_record(sigmet_state(SD), rows=19,
                                                                    data=bytes(19 * 25 * 4)),
     ValueError, r"SweepData state, body.moments\[0\].moment: a moment of 19 x 25 cells in a sweep of 20 rays"),
    ("a moment given twice", lambda: at_body(sigmet_state(SD), (SWEEP["moments"],),
                                             sigmet_state(SD)[BODY][10] * 2), ValueError,
     r"SweepData state, body.moments\[1\]: keys not in strictly ascending order"),
    ("a moment's entry of three items", lambda: at_body(sigmet_state(SD), (SWEEP["moments"], 0),
                                                        sigmet_state(SD)[BODY][10][0] + (None,)),
     ValueError, r"SweepData state, body.moments\[0\]: a tuple of 3 items, 2 expected"),
    ("a taken moment in a volume's sweep",
     lambda: at_body(sigmet_state(VD), (VOLUME["sweeps"], 0, SWEEP["moments"], 0, 1), None), ValueError,
     r"VolumeData state, body.sweeps\[0\].moments\[0\].moment: None, but the sweeps of a volume hold"),
    ("more sweeps than names", lambda: at_body(sigmet_state(VD), (VOLUME["sweeps"],),
                                               sigmet_state(VD)[BODY][1] * 2), ValueError,
     "VolumeData state, body.sweeps: 2 sweeps for 1 sweep group names"),
    ("more names than angles", lambda: at_body(sigmet_state(VM), (METADATA["sweep_group_names"],),
                                               ("sweep_0", "sweep_1")), ValueError,
     "VolumeMetadata state, body: 1 sweep fixed angles for 2 sweep group names"),
    ("second 86400 of a day", lambda: at_body(sigmet_state(VM), (METADATA["time_coverage_start"],),
                                              (0, 86400, 0)), ValueError,
     "VolumeMetadata state, body.time_coverage_start: a second of the day from 0 to 86399"),
    ("a day count past any reader's", lambda: at_body(sigmet_state(VM), (METADATA["time_coverage_end"],),
                                                      (2**62, 0, 0)), ValueError,
     "VolumeMetadata state, body.time_coverage_end.days: a day count from"),
    ("a nanosecond of 10**9", lambda: at_body(sigmet_state(VM), (METADATA["time_coverage_end"],),
                                              (0, 0, 10**9)), ValueError,
     "VolumeMetadata state, body.time_coverage_end: a nanosecond from 0 to 999999999"),
    ("an attribute given twice", lambda: at_body(sigmet_state(VM), (METADATA["attributes"],),
                                                 (("a", "1"), ("a", "2"))), ValueError,
     r"VolumeMetadata state, body.attributes\[1\]: keys not in strictly ascending order"),
    ("platform type 5", lambda: at_body(sigmet_state(VM), (METADATA["platform_type"],), 5), ValueError,
     "VolumeMetadata state, body.platform_type: a code below 5 expected"),
    ("volume number past 32 bits", lambda: at_body(sigmet_state(VM), (METADATA["volume_number"],), 2**32),
     ValueError, "VolumeMetadata state, body.volume_number: an int from 0 to 4294967295 expected"),
    ("fewer time ranges than sweep attributes",
     lambda: at_body(state_of(_vardle.read_nexrad(str(data_file(MSG31))).metadata.nexrad_attrs), (3,), ()),
     ValueError, "NexradVolumeAttrs state, body: 0 sweep time ranges for 1 sweep attribute records"),
    ("a bool given as an int", lambda: replaced(state_of(MAKERS["NexradSweepAttrs"](SOURCES["level2 msg31"][1]())),
                                                (BODY, 3), 1), TypeError,
     "NexradSweepAttrs state, body.sails_cut: expected a bool, not int"),
    ("sigmet attrs short", lambda: (1, "SigmetSweepAttrs", sys.byteorder, ("rhi",)), ValueError,
     "SigmetSweepAttrs state, body: a tuple of 1 items, 2 expected"),
    ("nine moments past the read's limit together", lambda: many_large_moments(9), ValueError,
     r"SweepData state, body.moments\[8\].moment.data: the moment arrays of the state hold more than "
     "536870912 cells, past the limit of one read"),
]


class TestMalformedStates:
    @pytest.mark.parametrize("what,make,exc,text", MALFORMED, ids=[m[0] for m in MALFORMED])
    def test_refused_with_the_path_of_the_fault(self, what, make, exc, text):
        state = make()
        with pytest.raises(exc, match="^_restore: " + text) as info:
            _vardle._restore(state)
        assert type(info.value) is exc

    @pytest.mark.skipif(limits_child.UNDER_ASAN, reason="AddressSanitizer reserves terabytes of "
                        "address space: no address-space limit fits")
    def test_arrays_past_the_limit_together_are_refused_before_any_is_copied(self):
        # Nine moments of 2**26 cells, each within the per-array limit, all
        # over one 256 MiB buffer: copied, they would take 2.25 GiB.
        cells = 8192 * 8192
        job = {"warm_up": (
            f"(state := (1, 'SweepData', {sys.byteorder!r}, (0, 0.0, 0, None, None, True, "
            f"(bytes(8 * 8192), bytes(4 * 8192), bytes(4 * 8192), bytes(4 * 8192), b'', b'', b'', ''), "
            f"None, None, None, tuple((f'M{{i}}', ('M', '', None, None, None, None, None, None, 8192, "
            f"8192, cells, None, None)) for i in range(9) for cells in [bytes({cells * 4})]))))"),
            "call": "_vardle._restore(state)", "files": {}, "limit_margin_bytes": 1 << 30}
        result = limits_child.spawn(job)
        assert result.answer is not None, result.stderr
        assert result.answer["outcome"] == "ValueError", result.answer
        assert "past the limit of one read" in result.answer["message"]
        assert result.answer["peak_rss"] - result.answer["rss"] < 64 << 20

    def test_no_argument_or_two(self):
        with pytest.raises(TypeError, match="_restore"):
            _vardle._restore()
        with pytest.raises(TypeError, match="_restore"):
            _vardle._restore(1, 2)

    @pytest.mark.parametrize("cut", [1, 2, 10, 100, -1])
    def test_a_truncated_pickle_never_reaches_the_restorer(self, cut):
        stream = pickle.dumps(MAKERS["MomentData"](SOURCES["sigmet"][1]()), 5)
        with pytest.raises((pickle.UnpicklingError, EOFError, ValueError)):
            pickle.loads(stream[:cut])

    def test_an_altered_pickle(self):
        stream = pickle.dumps(MAKERS["MomentData"](SOURCES["sigmet"][1]()), 4)
        with pytest.raises(ValueError, match="^_restore: the state names no class of this module$"):
            pickle.loads(stream.replace(b"MomentData", b"MomentDatb"))
        with pytest.raises(ValueError, match="^_restore: MomentData state, body.units: a str with"):
            pickle.loads(stream.replace(b"dBZ", b"\xed\xa0\x80"))  # a UTF-8-encoded surrogate


class TestMutatedStates:
    """A few thousand of the mutated cases of pickle_fuzz.py (the long run:
    `python tests/python/pickle_fuzz.py --cases 100000`)."""

    def test_no_case_crashes_or_fails(self):
        seeds = pickle_fuzz.seed_states(DATA_DIR)
        classes = {state[CLASS] for _, state in seeds}
        assert classes == set(pickle_fuzz.CLASSES)
        outcomes = {}
        for case in pickle_fuzz.cases(seeds, 3000, seed=7):
            outcome = pickle_fuzz.run_case(case)
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        # Both kinds of outcome are reached, not only refusals.
        assert outcomes.get("restored", 0) > 100 and outcomes.get("refused", 0) > 1000

    def test_no_case_leaks_an_object(self):
        growth, cases = pickle_fuzz.object_growth(pickle_fuzz.seed_states(DATA_DIR), 1500, seed=11)
        assert growth < cases // 10


# ------------------------------------------------------------ sample files

def readable_files():
    if DATA_DIR is None:
        return []
    out = []
    for p in sorted(DATA_DIR.rglob("*")):
        rel = p.relative_to(DATA_DIR).as_posix()
        top = rel.split("/", 1)[0]
        if p.is_file() and top in ("nexrad_level2", "sigmet", "cfradial1"):
            out.append(rel)
    return out + [CHUNKS]


def read_and_scan(rel):
    """A fresh volume and scan of a sample file, each call."""
    top = rel.split("/", 1)[0]
    if top == "nexrad_level2_chunks":
        chunks = [p.read_bytes() for p in sorted(data_file(rel).iterdir())]
        return _vardle.read_nexrad_chunks(chunks), _vardle.scan_nexrad_chunks(chunks)
    if top == "nexrad_level2":
        raw = unwrapped(rel)
        return _vardle.read_nexrad_bytes(raw), _vardle.scan_nexrad_bytes(raw)
    path = str(data_file(rel))
    if top == "sigmet":
        return _vardle.read_sigmet(path), _vardle.scan_sigmet(path)
    return _vardle.read_cfradial1(path), _vardle.scan_cfradial1(path)


@pytest.mark.parametrize("rel", readable_files())
def test_every_readable_sample_file_round_trips(rel):
    try:
        volume, scan = read_and_scan(rel)
    except RuntimeError as e:
        pytest.skip(f"not readable: {e}")
    oob = OutOfBand(volume)
    in_band = pickle.dumps(scan, 2)
    del volume
    want_volume, want_scan = (digest(x) for x in read_and_scan(rel))
    assert digest(oob.load()) == want_volume
    assert digest(pickle.loads(in_band)) == want_scan
    assert digest(copy.deepcopy(read_and_scan(rel)[0])) == want_volume
