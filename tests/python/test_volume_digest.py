"""The digest the tests compare results with (volume_digest.py): it reads
every public attribute and method of the result classes, a change in
any of them changes it, and it consumes what it digests as documented."""

import inspect
import math

import numpy as np
import pytest

import _vardle
import l2synth
import volume_digest
from conftest import data_file
from volume_digest import FIELDS, TAKERS, digest, digest_hex

SIGMET_RHI = "sigmet/example_sigmet_rhi.sigmet"


class TestCoverage:
    @pytest.mark.parametrize("name", sorted(FIELDS))
    def test_every_public_attribute_is_digested(self, name):
        cls = getattr(_vardle, name)
        public = {a for a in dir(cls) if not a.startswith("_")}
        assert set(FIELDS[name]) == public
        assert len(FIELDS[name]) == len(public)

    @pytest.mark.parametrize("name", sorted(FIELDS))
    def test_the_methods_are_the_takers(self, name):
        cls = getattr(_vardle, name)
        methods = {a for a in FIELDS[name] if not inspect.isgetsetdescriptor(getattr(cls, a))}
        assert methods == {field for (owner, field) in TAKERS if owner == name}

    def test_every_result_class_is_digested(self):
        classes = {n for n, v in vars(_vardle).items()
                   if isinstance(v, type) and not issubclass(v, BaseException)}
        assert classes == set(FIELDS)


# --- a change in any field --------------------------------------------------
#
# A read is seen through stand-ins: objects of the same class name that
# answer every attribute as the real object does, except one along a path,
# whose value is changed. A path is a tuple of steps ("attr", name),
# ("call", method, args) and ("item", index).


def seen_with(value, steps, change):
    """`value` with the value at the end of `steps` replaced by change(it)."""
    if not steps:
        return change(value)
    (kind, *step), rest = steps[0], steps[1:]
    if kind == "item":
        items = list(value)
        items[step[0]] = seen_with(items[step[0]], rest, change)
        return items
    field, args = step[0], (step[1] if kind == "call" else None)

    def __getattr__(self, attr):
        got = getattr(value, attr)
        if attr != field:
            return got
        if kind == "attr":
            return seen_with(got, rest, change)
        return lambda *a: seen_with(got(*a), rest, change) if a == args else got(*a)

    return type(type(value).__name__, (), {"__getattr__": __getattr__})()


def changed(value):
    """Another value of the same kind (None and objects: a value of another)."""
    if value is None:
        return "changed"
    if isinstance(value, bool):
        return not value
    if isinstance(value, int):
        return value - 1 if value else 1  # fewer, so that counts still index
    if isinstance(value, float):
        return value + 1.0 if math.isfinite(value) else 0.0
    if isinstance(value, str):
        return value + "~"
    if isinstance(value, np.ndarray):
        if value.size == 0:
            return np.zeros(1, value.dtype)
        out = value.copy()
        out.reshape(-1).view(np.uint8)[0] ^= 1  # one bit of one cell
        return out
    if isinstance(value, list):
        return value[:-1] if value else ["changed"]
    if isinstance(value, tuple):
        return value + (0,)
    if isinstance(value, dict):
        return {**value, "changed": "changed"}
    return None


def fields_of(value, prefix=()):
    """(class, field, path) of every field reached from `value`, of the first
    sweep, moment and list item only; consumes `value` as the digest does."""
    name = type(value).__name__
    out, seen = [], {}
    for field in FIELDS[name]:
        calls = TAKERS.get((name, field))
        if calls is None:
            step, got = ("attr", field), getattr(value, field)
            seen[field] = got
        else:
            arglist = calls(seen)
            if not arglist:
                continue
            got = getattr(value, field)(*arglist[0])
            step = ("call", field, arglist[0])
            if field not in ("get_sweep", "get_moment"):
                seen[field] = got
        path = prefix + (step,)
        out.append((name, field, path))
        if isinstance(got, list) and got and type(got[0]).__name__ in FIELDS:
            got, path = got[0], path + (("item", 0),)
        if type(got).__name__ in FIELDS:
            out += fields_of(got, path)
    return out


def synthetic_level2():
    return _vardle.read_nexrad_bytes(l2synth.uncompressed_volume(n_rays=4, gates=3))


def sigmet_rhi():
    return _vardle.read_sigmet(str(data_file(SIGMET_RHI)))


def test_a_change_in_any_field_changes_the_digest():
    # The Level II volume reaches every class but the two SIGMET records;
    # the SIGMET one reaches those.
    reached = set()
    for read in (synthetic_level2, sigmet_rhi):
        base = digest_hex(read())
        assert digest_hex(read()) == base
        for owner, field, path in fields_of(read()):
            reached.add((owner, field))
            # The stand-ins alone change nothing...
            assert digest_hex(seen_with(read(), path, lambda v: v)) == base, path
            # ...and the change of one field shows.
            assert digest_hex(seen_with(read(), path, changed)) != base, path
    assert reached == {(owner, field) for owner, fields in FIELDS.items() for field in fields}


def test_a_getter_that_may_raise_is_digested_as_its_error():
    # SweepData.time_utc raises ValueError for times that cannot be placed
    # in UTC; the digest records the error, and any other exception passes.
    def sweep_raising(exc):
        sweep = synthetic_level2().get_sweep(0)

        def __getattr__(self, attr):
            if attr == "time_utc":
                raise exc
            return getattr(sweep, attr)

        return type("SweepData", (), {"__getattr__": __getattr__})()

    tree = digest(sweep_raising(ValueError("units 'fortnights since 2020' do not parse")))
    assert tree["time_utc"] == ("raises", "ValueError", "units 'fortnights since 2020' do not parse")
    assert tree["nyquist_velocity"][0] == "<f4"
    base = digest_hex(sweep_raising(ValueError("a")))
    assert digest_hex(sweep_raising(ValueError("b"))) != base
    assert digest_hex(synthetic_level2().get_sweep(0)) != base
    with pytest.raises(RuntimeError):
        digest(sweep_raising(RuntimeError("not a value")))


# --- reads that differ in one fact ------------------------------------------


def level2(*, icao=b"KTST", lat=35.0, vcp=21, gates=4, moments=("REF", "VEL"),
           elevations=(0.5, 1.5), last_complete=True, gate_bump=None, azimuth_bump=None,
           time_bump=None):
    """Two whole sweeps of 360 radials; a bump (sweep, ray) changes one gate
    of the first moment, one azimuth or one radial time."""
    msgs = []
    for k, elev in enumerate(elevations):
        for i in range(360):
            if i == 0:
                status = l2synth.START_VOLUME if k == 0 else l2synth.START_ELEVATION
            elif i == 359 and (last_complete or k == 0):
                status = l2synth.END_VOLUME if k == len(elevations) - 1 else l2synth.END_ELEVATION
            else:
                status = l2synth.INTERMEDIATE
            raw = [bytes((10 * k + i + g) % 256 for g in range(gates)) for _ in moments]
            if gate_bump == (k, i):
                raw[0] = bytes([raw[0][0] ^ 1]) + raw[0][1:]
            az = i + 0.5 + (0.25 if azimuth_bump == (k, i) else 0.0)
            ms = 10_000 * k + 50 * i + (7 if time_bump == (k, i) else 0)
            body = l2synth.msg31_body(az, elev, k + 1, i + 1, status, list(zip(moments, raw)),
                                      time_ms=ms, radar_id=icao, vol=l2synth.vol_block(lat=lat, vcp=vcp))
            msgs.append(l2synth.message(31, body, ms=ms))
    return _vardle.read_nexrad_bytes(l2synth.volume_header(icao=icao) + b"".join(msgs))


def leaves_that_differ(a, b, at=""):
    """The dotted paths of the leaves where two digest trees differ."""
    if isinstance(a, dict) and isinstance(b, dict):
        return {p for k in a.keys() | b.keys()
                for p in leaves_that_differ(a.get(k), b.get(k), f"{at}.{k}" if at else str(k))}
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        return {p for i, (x, y) in enumerate(zip(a, b)) for p in leaves_that_differ(x, y, f"{at}[{i}]")}
    return set() if a == b else {at}


# (what differs, the read's arguments, a leaf that must differ)
ONE_FACT = [
    ("station", dict(icao=b"KXYZ"), "metadata.instrument_name"),
    ("site latitude", dict(lat=35.25), "metadata.latitude"),
    ("pattern", dict(vcp=212), "metadata.attributes.vcp"),
    ("one gate of one moment", dict(gate_bump=(1, 200)), "get_sweep[1].get_moment.DBZH.data"),
    ("one azimuth", dict(azimuth_bump=(0, 10)), "get_sweep[0].azimuth"),
    ("one radial time", dict(time_bump=(1, 359)), "get_sweep[1].time"),
    ("an elevation angle", dict(elevations=(0.5, 2.5)), "metadata.sweep_fixed_angles[1]"),
    ("a moment fewer", dict(moments=("REF",)), "get_sweep[0].moment_names"),
    ("a gate more", dict(gates=5), "get_sweep[0].range"),
    ("last sweep unfinished", dict(last_complete=False), "get_sweep[1].is_complete"),
]


@pytest.mark.parametrize("what,kwargs,leaf", ONE_FACT, ids=[c[0] for c in ONE_FACT])
def test_reads_that_differ_in_one_fact(what, kwargs, leaf):
    base, other = digest(level2()), digest(level2(**kwargs))
    assert digest(level2()) == base
    assert leaf in leaves_that_differ(base, other)
    assert volume_digest.hex_of(base) != volume_digest.hex_of(other)


# --- what the digest takes ---------------------------------------------------


class TestTaking:
    def test_it_takes_every_sweep(self):
        volume = synthetic_level2()
        digest(volume)
        with pytest.raises(RuntimeError, match="^Sweep 0 has already been consumed$"):
            volume.get_sweep(0)

    def test_a_sweep_taken_before_raises(self):
        volume = synthetic_level2()
        volume.get_sweep(1)
        with pytest.raises(RuntimeError, match="^Sweep 1 has already been consumed$"):
            digest(volume)

    def test_a_moment_taken_before_is_none(self):
        sweep = synthetic_level2().get_sweep(0)
        sweep.get_moment("VRADH")
        tree = digest(sweep)
        assert tree["moment_names"] == ["DBZH", "VRADH"]
        assert tree["get_moment"]["VRADH"] is None
        assert tree["get_moment"]["DBZH"]["data"][1] == (4, 3)

    def test_data_taken_before_raises(self):
        moment = synthetic_level2().get_sweep(0).get_moment("DBZH")
        moment.data()
        with pytest.raises(RuntimeError, match=r"^MomentData.data\(\) has already been consumed$"):
            digest(moment)

    def test_unknown_values_are_refused(self):
        with pytest.raises(TypeError, match="does not know values of type object"):
            digest([1, object()])
