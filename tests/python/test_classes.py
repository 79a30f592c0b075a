"""The result classes, exercised through the Level II readers: take-once
hand-over, borrow flags, zero-copy arrays, getters that copy, reprs,
equality and hashing."""

import gc
import math
import pathlib
import re
import tracemalloc

import numpy as np
import pytest

import _vardle
import l2synth
from conftest import data_file

KLBB = "nexrad_level2/KLBB20160601_150025_V06"


@pytest.fixture
def volume():
    """Three sweeps of 8 rays x 6 gates, moments DBZH and VRADH."""
    return _vardle.read_nexrad_bytes(l2synth.uncompressed_volume())


@pytest.fixture
def sweep(volume):
    return volume.get_sweep(0)


@pytest.fixture(scope="module")
def real_scan_pair():
    p = data_file(KLBB)
    return _vardle.scan_nexrad(str(p)), _vardle.scan_nexrad_bytes(p.read_bytes())


class TestVolumeData:
    def test_take_once(self, volume):
        s = volume.get_sweep(1)
        assert type(s) is _vardle.SweepData
        with pytest.raises(RuntimeError) as info:
            volume.get_sweep(1)
        assert str(info.value) == "Sweep 1 has already been consumed"
        assert volume.num_sweeps == 3
        assert repr(volume) == "VolumeData(instrument='KTST', sweeps=3, consumed=1)"

    def test_invalid_index_consumes_nothing(self, volume):
        with pytest.raises(RuntimeError) as info:
            volume.get_sweep(3)
        assert str(info.value) == "Invalid sweep index: 3"
        assert repr(volume).endswith("consumed=0)")

    @pytest.mark.parametrize("index,exc", [(-1, OverflowError), (2**64, OverflowError),
                                           ("0", TypeError), (0.0, TypeError),
                                           (None, TypeError)])
    def test_bad_index_carries_the_note(self, volume, index, exc):
        with pytest.raises(exc) as info:
            volume.get_sweep(index)
        assert info.value.__notes__ == ["while processing 'index'"]
        assert repr(volume).endswith("consumed=0)")

    def test_index_forms(self, volume):
        assert volume.get_sweep(index=0).sweep_number == 1
        assert volume.get_sweep(np.int64(1)).sweep_number == 2
        with pytest.raises(TypeError):
            volume.get_sweep()
        with pytest.raises(TypeError):
            volume.get_sweep(0, 1)
        with pytest.raises(TypeError):
            volume.get_sweep(idx=0)

    def test_everything_but_sweeps_outlives_the_takes(self, volume):
        for i in range(3):
            volume.get_sweep(i)
        assert volume.num_sweeps == 3
        assert volume.metadata.instrument_name == "KTST"
        assert volume.incomplete_sweeps == volume.metadata.incomplete_sweeps
        assert repr(volume) == "VolumeData(instrument='KTST', sweeps=3, consumed=3)"

    def test_metadata_is_a_new_copy_each_time(self, volume):
        a, b = volume.metadata, volume.metadata
        assert a is not b
        assert type(a) is _vardle.VolumeMetadata
        assert a.sweep_group_names == b.sweep_group_names == ["sweep_0", "sweep_1", "sweep_2"]

    def test_sweeps_in_decode_order(self, volume):
        assert [volume.get_sweep(i).sweep_number for i in range(3)] == [1, 2, 3]

    def test_read_only(self, volume):
        with pytest.raises(AttributeError):
            volume.num_sweeps = 1
        with pytest.raises(AttributeError):
            volume.extra = 1
        with pytest.raises(AttributeError):
            del volume.metadata


class TestBorrowFlags:
    """An __index__ that calls back into the volume runs while get_sweep holds
    the exclusive borrow."""

    def make_index(self, action):
        class Index:
            def __index__(self):
                action()
                return 0
        return Index()

    def test_getter_during_take(self, volume):
        with pytest.raises(RuntimeError) as info:
            volume.get_sweep(self.make_index(lambda: volume.num_sweeps))
        assert str(info.value) == "Already mutably borrowed"

    def test_repr_during_take(self, volume):
        with pytest.raises(RuntimeError, match="Already mutably borrowed"):
            volume.get_sweep(self.make_index(lambda: repr(volume)))

    def test_take_during_take(self, volume):
        with pytest.raises(RuntimeError) as info:
            volume.get_sweep(self.make_index(lambda: volume.get_sweep(1)))
        assert str(info.value) == "Already borrowed"

    def test_borrow_released_after_failure(self, volume):
        with pytest.raises(RuntimeError):
            volume.get_sweep(self.make_index(lambda: volume.num_sweeps))
        assert volume.num_sweeps == 3
        assert volume.get_sweep(0).sweep_number == 1
        assert repr(volume).endswith("consumed=1)")


class TestVolumeMetadata:
    def test_values(self, volume):
        m = volume.metadata
        assert m.instrument_name == "KTST"
        assert m.latitude == pytest.approx(35.0) and m.longitude == pytest.approx(-97.0)
        assert isinstance(m.altitude, float)
        assert m.num_sweeps == 3 and m.volume_number == 0
        assert isinstance(m.institution, str)
        assert m.platform_type == "fixed"
        assert m.sigmet_attrs is None
        assert type(m.nexrad_attrs) is _vardle.NexradVolumeAttrs
        assert all(type(a) is float for a in m.sweep_fixed_angles)
        assert m.time_coverage_start == "2016-05-31T00:00:00Z"
        assert m.time_coverage_end == "2016-05-31T00:00:20Z"

    def test_attribute_order(self):
        names = [n for n in vars(_vardle.VolumeMetadata) if not n.startswith("__")]
        assert names == [
            "instrument_name", "latitude", "longitude", "altitude", "sweep_fixed_angles",
            "sweep_group_names", "num_sweeps", "incomplete_sweeps", "institution",
            "attributes", "volume_number", "time_coverage_start", "time_coverage_end",
            "platform_type", "nexrad_attrs", "sigmet_attrs"]

    def test_attributes_dict_is_fresh(self, volume):
        m = volume.metadata
        a = m.attributes
        assert set(a) == {"scan_name", "vcp", "vcp_description"}
        a["vcp"] = "changed"
        a["new"] = "x"
        assert m.attributes["vcp"] != "changed" and "new" not in m.attributes

    def test_lists_are_fresh(self, volume):
        m = volume.metadata
        names = m.sweep_group_names
        names.append("x")
        assert m.sweep_group_names == ["sweep_0", "sweep_1", "sweep_2"]

    def test_repr(self, volume):
        assert repr(volume.metadata) == (
            "VolumeMetadata(instrument='KTST', lat=35.0000, lon=-97.0000, alt=390.0, sweeps=3)")

    def test_repr_without_volume_block(self):
        # No VOL block and no station in the volume header: no site at all.
        data = l2synth.volume_header(icao=b"\0\0\0\0") + l2synth.volume_stream(vol=False)
        m = _vardle.scan_nexrad_bytes(data)
        assert math.isnan(m.latitude)
        assert repr(m) == "VolumeMetadata(instrument='UNKN', lat=NaN, lon=NaN, alt=NaN, sweeps=3)"

    def test_fraction_of_a_second_is_cut(self):
        m = _vardle.scan_nexrad_bytes(l2synth.uncompressed_volume(mjd=1, base_ms=500,
                                                                   sweep_ms=0))
        assert m.time_coverage_start == "1970-01-01T00:00:00Z"

    def test_real_repr(self, real_scan_pair):
        assert repr(real_scan_pair[0]) == (
            "VolumeMetadata(instrument='KLBB', lat=33.6541, lon=-101.8142, alt=1029.0, "
            "sweeps=11)")


class TestSweepData:
    def test_values(self, sweep):
        assert sweep.sweep_number == 1
        assert sweep.is_complete is False
        assert sweep.sweep_mode == "azimuth_surveillance"
        assert sweep.prt_mode == "not_set" and sweep.follow_mode == "not_set"
        assert sweep.num_rays == 8 and sweep.num_gates == 6
        assert type(sweep.nexrad_attrs) is _vardle.NexradSweepAttrs
        assert sweep.sigmet_attrs is None

    def test_coordinates(self, sweep):
        az, el, rng, t = sweep.azimuth, sweep.elevation, sweep.range, sweep.time
        assert (az.dtype, el.dtype, rng.dtype, t.dtype) == (np.float32, np.float32, np.float32,
                                                            np.float64)
        assert az.shape == el.shape == t.shape == (8,) and rng.shape == (6,)
        assert np.all(np.diff(az) > 0)
        assert rng[0] == 2125.0 and rng[1] - rng[0] == 250.0
        assert t[0] == pytest.approx(16952 * 86400.0)

    def test_per_ray_values(self, sweep):
        # The synthetic radials carry no radial data block: no Nyquist
        # velocity or unambiguous range; their UTC times are their times.
        nyquist, unambiguous, utc = sweep.nyquist_velocity, sweep.unambiguous_range, sweep.time_utc
        assert (nyquist.dtype, unambiguous.dtype, utc.dtype) == (np.float32, np.float32,
                                                                 np.dtype("datetime64[ns]"))
        assert nyquist.shape == unambiguous.shape == utc.shape == (8,)
        assert np.isnan(nyquist).all() and np.isnan(unambiguous).all()
        assert not np.isnat(utc).any()
        # `time` holds whole microseconds; these radials have whole milliseconds.
        assert np.array_equal(utc.astype("int64"), np.round(sweep.time * 1e6).astype("int64") * 1000)

    @pytest.mark.parametrize("name", ["azimuth", "time", "time_utc", "nyquist_velocity",
                                      "unambiguous_range"])
    def test_coordinates_are_fresh_copies(self, sweep, name):
        a = getattr(sweep, name)
        assert a is not getattr(sweep, name)
        assert a.flags.owndata and a.flags.writeable
        before = a.tobytes()
        a.view(np.uint8)[:] = 0x7F
        assert getattr(sweep, name).tobytes() == before

    def test_repr(self, sweep):
        assert re.fullmatch(r"SweepData\(sweep=1, angle=0\.48°, rays=8, gates=6, moments=2\)",
                            repr(sweep))

    def test_moment_names_sorted_bytewise(self):
        data = l2synth.uncompressed_volume(moments=("ZDR", "REF", "VEL", "PHI"))
        s = _vardle.read_nexrad_bytes(data).get_sweep(0)
        assert s.moment_names() == ["DBZH", "PHIDP", "VRADH", "ZDR"]
        assert s.moment_names() is not s.moment_names()

    def test_get_moment_take_once(self, sweep):
        m = sweep.get_moment("DBZH")
        assert type(m) is _vardle.MomentData
        assert sweep.get_moment("DBZH") is None
        assert sweep.get_moment(name="VRADH") is not None
        assert sweep.moment_names() == ["DBZH", "VRADH"]
        assert re.search(r"moments=2\)$", repr(sweep))

    @pytest.mark.parametrize("name", ["dbzh", "DBZH ", "REF", "", "KDP"])
    def test_unknown_names_give_none(self, sweep, name):
        assert sweep.get_moment(name) is None
        assert sweep.get_moment("DBZH") is not None

    @pytest.mark.parametrize("name,message", [
        (1, "'int' object is not an instance of 'str'"),
        (None, "'None' is not an instance of 'str'"),
        (b"DBZH", "'bytes' object is not an instance of 'str'"),
    ])
    def test_name_must_be_str(self, sweep, name, message):
        with pytest.raises(TypeError) as info:
            sweep.get_moment(name)
        assert str(info.value) == message
        assert info.value.__notes__ == ["while processing 'name'"]

    def test_attrs_are_fresh_copies(self, sweep):
        assert sweep.nexrad_attrs is not sweep.nexrad_attrs
        assert sweep.nexrad_attrs == sweep.nexrad_attrs

    def test_attribute_order(self):
        getters = [n for n, v in vars(_vardle.SweepData).items()
                   if type(v).__name__ == "getset_descriptor"]
        assert getters == ["sweep_number", "is_complete", "fixed_angle", "sweep_mode",
                           "prt_mode", "follow_mode", "num_rays", "num_gates", "azimuth",
                           "elevation", "range", "time", "time_utc", "nyquist_velocity",
                           "unambiguous_range", "nexrad_attrs", "sigmet_attrs"]


class TestMomentData:
    def test_values(self, sweep):
        m = sweep.get_moment("DBZH")
        assert m.name == "DBZH" and m.units == "dBZ"
        assert m.standard_name == "radar_equivalent_reflectivity_factor_h"
        assert isinstance(m.long_name, str)
        assert m.shape == (8, 6)
        assert (m.value_min, m.value_increment, m.n_levels, m.data_floor_code) == (None,) * 4

    def test_data_take_once(self, sweep):
        m = sweep.get_moment("DBZH")
        assert repr(m) == "MomentData(name='DBZH', units='dBZ', shape=(8, 6), owned)"
        a = m.data()
        assert a.dtype == np.float32 and a.shape == (8, 6)
        assert a.flags.c_contiguous and a.flags.writeable
        with pytest.raises(RuntimeError) as info:
            m.data()
        assert str(info.value) == "MomentData.data() has already been consumed"
        assert m.shape == (8, 6)
        assert repr(m) == "MomentData(name='DBZH', units='dBZ', shape=(8, 6), consumed)"

    def test_data_values(self, sweep):
        # Raw words (i + g) % 256 with scale 2 and offset 66; codes 0 and 1 carry no value.
        a = sweep.get_moment("DBZH").data()
        raw = np.add.outer(np.arange(8), np.arange(6)).astype(np.float32)
        expected = np.where(raw < 2, np.nan, (raw - 66) / 2).astype(np.float32)
        np.testing.assert_array_equal(a, expected)

    def test_raw_codes_absent_for_level2(self, sweep):
        m = sweep.get_moment("DBZH")
        assert m.raw_codes() is None and m.raw_codes() is None
        assert m.raw_codes_u16() is None and m.raw_codes_u16() is None
        assert m.data().shape == (8, 6)

    def test_zero_copy(self, sweep):
        m = sweep.get_moment("DBZH")
        a = m.data()
        assert not a.flags.owndata
        assert a.base is not None and not isinstance(a.base, np.ndarray)

    def test_no_copy_of_a_large_buffer(self):
        vol = _vardle.read_nexrad(str(data_file(KLBB)))
        m = vol.get_sweep(0).get_moment("DBZH")
        tracemalloc.start()
        try:
            a = m.data()
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert a.nbytes > 4_000_000
        assert peak < 64_000  # NumPy's own allocations are traced; the buffer is not copied

    def test_array_outlives_its_owners(self):
        vol = _vardle.read_nexrad_bytes(l2synth.uncompressed_volume())
        sweep = vol.get_sweep(0)
        m = sweep.get_moment("VRADH")
        a = m.data()
        expected = a.copy()
        del vol, sweep, m
        gc.collect()
        _vardle.read_nexrad_bytes(l2synth.uncompressed_volume())  # reuse freed memory
        np.testing.assert_array_equal(a, expected)
        a[0, 0] = 1.5
        assert a[0, 0] == 1.5

    def test_read_only(self, sweep):
        m = sweep.get_moment("DBZH")
        for attr in ("name", "shape", "units", "value_min"):
            with pytest.raises(AttributeError):
                setattr(m, attr, None)


class TestNexradAttrs:
    def test_scan_of_file_and_bytes_compare_equal(self, real_scan_pair):
        a, b = (m.nexrad_attrs for m in real_scan_pair)
        assert a is not b
        assert a == b
        assert not (a != b)

    def test_values(self, real_scan_pair):
        a = real_scan_pair[0].nexrad_attrs
        assert a.number_elevation_cuts == 11
        assert a.doppler_velocity_resolution == 0.5
        assert a.vcp_pulse_width in ("short", "long")
        assert isinstance(a.avset_enabled, bool) and isinstance(a.rda_build_number, int)
        ranges = a.sweep_time_ranges
        assert len(ranges) == len(a.sweep_attrs) == 11
        assert all(type(r) is tuple and len(r) == 2 and r[0] <= r[1] for r in ranges)

    def test_foreign_operands(self, real_scan_pair):
        a = real_scan_pair[0].nexrad_attrs
        assert (a == 5) is False
        assert (a != 5) is True
        assert a != a.sweep_attrs[0]
        with pytest.raises(TypeError):
            a < a  # noqa: B015
        with pytest.raises(TypeError):
            a.sweep_attrs[0] >= a.sweep_attrs[0]  # noqa: B015

    def test_unhashable(self, real_scan_pair):
        a = real_scan_pair[0].nexrad_attrs
        with pytest.raises(TypeError):
            hash(a)
        with pytest.raises(TypeError):
            {a.sweep_attrs[0]}

    def test_sweep_attrs_fresh_but_equal(self, real_scan_pair):
        a = real_scan_pair[0].nexrad_attrs
        assert a.sweep_attrs[0] == a.sweep_attrs[0]
        assert a.sweep_attrs[0] is not a.sweep_attrs[0]
        assert a.sweep_attrs is not a.sweep_attrs
        assert a.sweep_time_ranges is not a.sweep_time_ranges

    def test_field_difference_breaks_equality(self, real_scan_pair):
        sa = real_scan_pair[0].nexrad_attrs.sweep_attrs
        waveforms = {s.waveform_type for s in sa}
        assert len(waveforms) > 1  # KLBB mixes surveillance and Doppler cuts
        assert any(x != y for x, y in zip(sa, sa[1:]))

    def test_volumes_with_other_times_differ(self):
        a = _vardle.scan_nexrad_bytes(l2synth.uncompressed_volume()).nexrad_attrs
        b = _vardle.scan_nexrad_bytes(l2synth.uncompressed_volume(base_ms=1000)).nexrad_attrs
        assert a.sweep_attrs == b.sweep_attrs
        assert a != b  # only sweep_time_ranges differ

    def test_sweep_attrs_fields(self, real_scan_pair):
        s = real_scan_pair[0].nexrad_attrs.sweep_attrs[0]
        assert isinstance(s.waveform_type, str) and isinstance(s.channel_config, str)
        for flag in ("sails_cut", "mrle_cut", "mpda_cut", "base_tilt_cut"):
            assert isinstance(getattr(s, flag), bool)
        for num in ("super_resolution", "sails_sequence_number", "mrle_sequence_number"):
            assert isinstance(getattr(s, num), int)

    def test_default_repr(self, real_scan_pair):
        assert repr(real_scan_pair[0].nexrad_attrs).startswith("<builtins.NexradVolumeAttrs")


class TestTypes:
    def test_result_types(self, volume):
        sweep = volume.get_sweep(0)
        moment = sweep.get_moment("DBZH")
        objs = [volume, volume.metadata, sweep, moment, volume.metadata.nexrad_attrs,
                sweep.nexrad_attrs]
        for obj in objs:
            assert type(obj).__module__ == "builtins"
            assert type(obj).__name__ == type(obj).__qualname__
            assert type(obj) is getattr(_vardle, type(obj).__name__)

    # A getter docstring says what the value is in the same words for every
    # format; where a format decides it, the README's "What each format gives"
    # tells how, and the docstring points there. Getters of one format's
    # attributes (nexrad_attrs, the Nexrad and Sigmet classes) name it freely.
    POINTER = 'Per format: see "What each format gives" in the README.'
    FORMAT_WORDS = re.compile(r"\b(NEXRAD|Level I{2,3}|SIGMET|IRIS|CfRadial1|Archive II|MSG_\d+)\b")

    @pytest.mark.parametrize("cls", [_vardle.VolumeData, _vardle.VolumeMetadata, _vardle.SweepData,
                                     _vardle.MomentData])
    def test_getter_docstrings_leave_each_format_to_the_readme(self, cls):
        readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
        assert "\n## What each format gives\n" in readme
        getters = {name: d for name, d in vars(cls).items() if type(d).__name__ == "getset_descriptor"}
        assert getters
        for name, descriptor in getters.items():
            doc = " ".join(descriptor.__doc__.split())
            if not name.endswith("_attrs"):
                assert not self.FORMAT_WORDS.search(doc), f"{cls.__name__}.{name}: {doc}"
            if "Per format" in doc:
                assert doc.endswith(self.POINTER), f"{cls.__name__}.{name}: {doc}"


class TestSizeOf:
    """sys.getsizeof (and Dask's memory accounting, which rests on it) counts the
    arrays a result still holds, and forgets each one as it is taken."""

    @staticmethod
    def arrays_of(volume):
        """Every array of a volume, taking all of it."""
        out = []
        for i in range(volume.num_sweeps):
            s = volume.get_sweep(i)
            out += [s.time, s.range, s.azimuth, s.elevation, s.nyquist_velocity, s.unambiguous_range,
                    s.time_utc]
            for name in s.moment_names():
                out.append(s.get_moment(name).data())
        return out

    def test_a_volume_counts_every_array_it_holds(self):
        import sys

        p = str(data_file(KLBB))
        held = sum(a.nbytes for a in self.arrays_of(_vardle.read_nexrad(p)))
        volume = _vardle.read_nexrad(p)
        size = sys.getsizeof(volume)
        # The arrays and little more: names, units and the object itself.
        assert held <= size < held + 64 * 1024

    def test_takes_move_the_bytes_to_what_took_them(self):
        import sys

        volume = _vardle.read_nexrad(str(data_file(KLBB)))
        whole = sys.getsizeof(volume)
        sweep = volume.get_sweep(0)
        assert sys.getsizeof(volume) + sys.getsizeof(sweep) == pytest.approx(whole, abs=4096)
        moment = sweep.get_moment("DBZH")
        before = sys.getsizeof(moment)
        data = moment.data()
        assert before - sys.getsizeof(moment) == data.nbytes
        assert sys.getsizeof(sweep) < sys.getsizeof(volume)

    def test_dask_sizeof_sees_the_arrays(self):
        dask_sizeof = pytest.importorskip("dask.sizeof").sizeof
        volume = _vardle.read_nexrad(str(data_file(KLBB)))
        assert dask_sizeof(volume) > 90 * 2**20
