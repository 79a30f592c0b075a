"""read_cfradial1 / scan_cfradial1: real sample files, small ncgen fixtures, errors."""

import json
import math
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _vardle

from conftest import data_file

DOW8 = "cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc"
HOUKA = "cfradial1/houkasacrcfrM1.a1.20210922.150006.nc"

# (file, instrument, sweep mode, rays, gates, moment names)
REAL_FILES = [
    ("cfradial1/example_cfradial_ppi.nc", "xsapr-sgp", "azimuth_surveillance", 40, 42,
     ["reflectivity_horizontal"]),
    ("cfradial1/example_cfradial_rhi.nc", "xsapr-sgp", "elevation_surveillance", 40, 45,
     ["reflectivity_horizontal"]),
    (DOW8, "DOW8", "elevation_surveillance", 148, 950,
     ["DBMHC", "DBZHC", "NCP", "SNRHC", "VEL", "VL1", "VS1", "WIDTH"]),
    (HOUKA, "KaSACR-1", "azimuth_surveillance", 62, 967,
     ["co_to_crosspol_correlation_coeff", "crosspolar_differential_phase",
      "linear_depolarization_ratio_v", "mean_doppler_velocity", "reflectivity",
      "signal_to_noise_ratio_copolar_h", "signal_to_noise_ratio_crosspolar_v", "spectral_width"]),
    ("cfradial1/MLL2217907250U.003.nc", "L", "azimuth_surveillance", 360, 492,
     ["differential_reflectivity", "reflectivity", "reflectivity_hh_clut", "reflectivity_vv",
      "signal_to_noise_ratio", "spectrum_width", "uncorrected_cross_correlation_ratio",
      "uncorrected_differential_phase", "velocity"]),
]


@pytest.mark.parametrize("rel,instrument,mode,rays,gates,moments", REAL_FILES,
                         ids=[pathlib.Path(r[0]).name for r in REAL_FILES])
def test_real_file_reads(rel, instrument, mode, rays, gates, moments):
    path = str(data_file(rel))
    volume = _vardle.read_cfradial1(path)
    assert volume.num_sweeps == 1
    assert volume.metadata.instrument_name == instrument
    assert volume.metadata.sweep_group_names == ["sweep_0"]
    sweep = volume.get_sweep(0)
    assert sweep.sweep_mode == mode
    assert (sweep.num_rays, sweep.num_gates) == (rays, gates)
    assert sweep.time.dtype == np.float64 and sweep.time.shape == (rays,)
    assert sweep.azimuth.shape == sweep.elevation.shape == (rays,)
    assert sweep.range.shape == (gates,)
    assert sweep.moment_names() == moments
    for name in moments:
        data = sweep.get_moment(name).data()
        assert data.dtype == np.float32 and data.shape == (rays, gates)
        assert data.flags["C_CONTIGUOUS"]
    scanned = _vardle.scan_cfradial1(path)
    assert scanned.instrument_name == instrument
    assert scanned.num_sweeps == 1


# Float moments of MLL2217907250U.003.nc whose _FillValue is -9999: those
# gates are missing data, NaN like the fills of packed moments. (moment,
# gates at the fill value)
MLL_FILLS = [
    ("differential_reflectivity", 144775),
    ("reflectivity", 156065),
    ("velocity", 143951),
    ("signal_to_noise_ratio", 0),
]


@pytest.mark.parametrize("name,fills", MLL_FILLS, ids=[f[0] for f in MLL_FILLS])
def test_float_fill_values_are_missing_data(name, fills):
    sweep = _vardle.read_cfradial1(str(data_file("cfradial1/MLL2217907250U.003.nc"))).get_sweep(0)
    data = sweep.get_moment(name).data()
    assert data.size == 360 * 492
    assert int(np.isnan(data).sum()) == fills
    assert not (data == -9999).any()
    assert np.isfinite(data).sum() == data.size - fills


def test_dow8_metadata_and_unpacked_values():
    volume = _vardle.read_cfradial1(str(data_file(DOW8)))
    meta = volume.metadata
    assert meta.time_coverage_start == "2021-10-11T22:36:02Z"
    assert meta.time_coverage_end == "2021-10-11T22:36:12Z"
    assert meta.platform_type == "fixed"  # from the platform_type character variable
    assert meta.volume_number == 255
    assert meta.latitude == pytest.approx(40.0148, abs=1e-4)
    sweep = volume.get_sweep(0)
    assert sweep.sweep_number == 2
    assert sweep.fixed_angle == pytest.approx(184.0002, abs=1e-4)
    # Ray times as stored: seconds from the file's own reference.
    assert sweep.time[0] == pytest.approx(0.712, abs=1e-3)
    dbz = sweep.get_moment("DBZHC")
    assert dbz.units == "dBZ"
    values = dbz.data()
    # Stored as shorts scaled by 0.01: the values are dBZ, fills are NaN.
    assert np.nanmax(values) == pytest.approx(49.53, abs=1e-3)
    assert np.nanmin(values) == pytest.approx(-52.68, abs=1e-3)
    assert np.isnan(values).sum() == 70851


def test_scan_time_coverage_from_variables():
    meta = _vardle.scan_cfradial1(str(data_file(HOUKA)))
    # Kept only as character variables in this file.
    assert meta.time_coverage_start == "2021-09-22T15:00:06Z"
    assert meta.time_coverage_end == "2021-09-22T15:02:10Z"
    assert meta.latitude == pytest.approx(29.67, abs=1e-5)  # a scalar variable
    assert meta.sweep_fixed_angles == [pytest.approx(1.016251, abs=1e-6)]


@pytest.mark.parametrize("func,template", [
    (_vardle.read_cfradial1, "Failed to read file: {}"),
    (_vardle.scan_cfradial1, "Failed to scan file: {}"),
])
@pytest.mark.parametrize("rel,inner", [
    ("cfradial1/edge_netcdf.nc", "Missing required variable: latitude"),
])
def test_rejected_files(func, template, rel, inner):
    with pytest.raises(RuntimeError) as info:
        func(str(data_file(rel)))
    assert str(info.value) == template.format(inner)


SGP = "cfradial1/sgpxsaprcfrvptI4.a1.20200205.100827.nc"


def test_sgp_coverage_from_ray_times():
    # No time coverage in the file, neither attribute nor variable: the
    # earliest and latest ray give it ("seconds since 2020-02-05 10:08:25
    # 0:00", rays at 2.453999 s to 38.315999 s), printed in whole seconds.
    path = str(data_file(SGP))
    for meta in (_vardle.scan_cfradial1(path), _vardle.read_cfradial1(path).metadata):
        assert meta.time_coverage_start == "2020-02-05T10:08:27Z"
        assert meta.time_coverage_end == "2020-02-05T10:09:03Z"
        assert meta.num_sweeps == 360
    volume = _vardle.read_cfradial1(path)
    assert volume.num_sweeps == 360
    for i in (0, 359):
        sweep = volume.get_sweep(i)
        assert (sweep.num_rays, sweep.num_gates) == (1, 201)


@pytest.mark.parametrize("func,prefix", [
    (_vardle.read_cfradial1, "Failed to read file: "),
    (_vardle.scan_cfradial1, "Failed to scan file: "),
])
def test_path_errors(tmp_path, func, prefix):
    with pytest.raises(RuntimeError) as info:
        func(str(tmp_path / "missing.nc"))
    assert str(info.value).startswith(prefix + "NetCDF error: netcdf error(2): ")
    with pytest.raises(RuntimeError) as info:
        func(str(tmp_path / "a\0b.nc"))
    assert str(info.value) == prefix + "I/O error: file name contained an unexpected NUL byte"


@pytest.mark.parametrize("func", [_vardle.read_cfradial1, _vardle.scan_cfradial1])
def test_argument_types(func, tmp_path):
    for bad in (b"volume.nc", pathlib.Path(tmp_path / "volume.nc"), None, 3):
        with pytest.raises(TypeError) as info:
            func(bad)
        assert "while processing 'path'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError):
        func()
    with pytest.raises(TypeError):
        func("a.nc", "b.nc")
    with pytest.raises(TypeError):
        func(path="a.nc", extra=1)


# A two-sweep classic file written by ncgen: a packed short moment and
# character sweep modes, one of them an RHI.
PACKED_CDL = """netcdf packed {
dimensions:
  time = 4 ;
  range = 2 ;
  sweep = 2 ;
  string_length = 8 ;
variables:
  double time(time) ;
  float range(range) ;
  float azimuth(time) ;
  float elevation(time) ;
  int sweep_number(sweep) ;
  float fixed_angle(sweep) ;
  int sweep_start_ray_index(sweep) ;
  int sweep_end_ray_index(sweep) ;
  char sweep_mode(sweep, string_length) ;
  float latitude ;
  float longitude ;
  float altitude ;
  short DBZ(time, range) ;
    DBZ:units = "dBZ" ;
    DBZ:scale_factor = 0.01f ;
    DBZ:add_offset = 0.f ;
    DBZ:_FillValue = -32768s ;
  :instrument_name = "FIXTURE" ;
  :time_coverage_start = "2020-06-01T12:00:00+02:00" ;
  :time_coverage_end = "2020-06-01T12:00:10+02:00" ;
data:
  time = 0, 1, 2, 3 ;
  range = 50, 150 ;
  azimuth = 0, 90, 180, 180 ;
  elevation = 0.5, 0.5, 10, 20 ;
  sweep_number = 0, 1 ;
  fixed_angle = 0.5, 180 ;
  sweep_start_ray_index = 0, 2 ;
  sweep_end_ray_index = 1, 3 ;
  sweep_mode = "ppi", "rhi" ;
  latitude = 10 ;
  longitude = 20 ;
  altitude = 30 ;
  DBZ = 2345, -32768, 0, 1, -100, 100, 5000, 7 ;
}
"""


@pytest.fixture
def packed_file(tmp_path):
    ncgen = shutil.which("ncgen")
    assert ncgen, "ncgen (Debian netcdf-bin) is needed to build the fixture"
    cdl = tmp_path / "packed.cdl"
    cdl.write_text(PACKED_CDL)
    out = tmp_path / "packed.nc"
    subprocess.run([ncgen, "-k", "classic", "-o", str(out), str(cdl)], check=True)
    return str(out)


def test_packed_fixture(packed_file):
    meta = _vardle.scan_cfradial1(packed_file)
    assert meta.time_coverage_start == "2020-06-01T10:00:00Z"
    assert meta.latitude == 10.0
    assert meta.institution == "unknown"
    assert meta.platform_type == "fixed"  # unset reads as fixed
    volume = _vardle.read_cfradial1(packed_file)
    first, second = volume.get_sweep(0), volume.get_sweep(1)
    assert first.sweep_mode == "azimuth_surveillance"
    assert second.sweep_mode == "elevation_surveillance"
    np.testing.assert_array_equal(second.time, [2.0, 3.0])
    dbz = first.get_moment("DBZ").data()
    # code * scale_factor (the f32 value 0.01) + add_offset; the fill code is NaN.
    assert dbz[0, 0] == pytest.approx(23.45, abs=1e-5)
    assert math.isnan(dbz[0, 1])
    np.testing.assert_allclose(dbz[1], [0.0, 0.01], rtol=1e-6)
    np.testing.assert_allclose(second.get_moment("DBZ").data(), [[-1.0, 1.0], [50.0, 0.07]],
                               rtol=1e-6)


def ncgen(tmp_path, cdl_text, name, kind="classic"):
    cdl = tmp_path / (name + ".cdl")
    cdl.write_text(cdl_text)
    out = tmp_path / name
    subprocess.run([shutil.which("ncgen"), "-k", kind, "-o", str(out), str(cdl)], check=True)
    return str(out)


def without_coverage(units):
    """PACKED_CDL without its coverage attributes, the time variable in `units`."""
    cdl = PACKED_CDL.replace('  :time_coverage_start = "2020-06-01T12:00:00+02:00" ;\n', "")
    cdl = cdl.replace('  :time_coverage_end = "2020-06-01T12:00:10+02:00" ;\n', "")
    return cdl.replace("  double time(time) ;\n",
                       f'  double time(time) ;\n    time:units = "{units}" ;\n')


# A file without time coverage takes it from its ray times (0 to 3 units
# after the reference); without a ray time in UTC it fails as it always has.
@pytest.mark.parametrize("units,start,end", [
    ("seconds since 2020-06-01 12:00:00 0:00", "2020-06-01T12:00:00Z", "2020-06-01T12:00:03Z"),
    ("minutes since 2020-06-01T12:00:00+02:00", "2020-06-01T10:00:00Z", "2020-06-01T10:03:00Z"),
    ("days since 2020-06-01", "2020-06-01T00:00:00Z", "2020-06-04T00:00:00Z"),
    ("seconds", None, None),
    ("fortnights since 2020-06-01", None, None),
])
@pytest.mark.parametrize("kind", ["classic", "nc4"])
def test_coverage_from_ray_times(tmp_path, units, start, end, kind):
    assert "time_coverage" not in without_coverage(units)
    path = ncgen(tmp_path, without_coverage(units), "nocoverage.nc", kind)
    if start is None:
        for func, prefix in ((_vardle.read_cfradial1, "Failed to read file: "),
                             (_vardle.scan_cfradial1, "Failed to scan file: ")):
            with pytest.raises(RuntimeError) as info:
                func(path)
            assert str(info.value) == prefix + "Missing required attribute: time_coverage_start"
        return
    for meta in (_vardle.scan_cfradial1(path), _vardle.read_cfradial1(path).metadata):
        assert (meta.time_coverage_start, meta.time_coverage_end) == (start, end)
    # `time` itself stays as stored.
    np.testing.assert_array_equal(_vardle.read_cfradial1(path).get_sweep(1).time, [2.0, 3.0])


def with_time(units=None, calendar=None, values="0, 1, 2, 3"):
    """PACKED_CDL with the time variable's units and calendar attributes and
    its values (PACKED_CDL's time has no attributes)."""
    attrs = "".join(f'    time:{name} = "{value}" ;\n'
                    for name, value in (("units", units), ("calendar", calendar)) if value is not None)
    return (PACKED_CDL.replace("  double time(time) ;\n", "  double time(time) ;\n" + attrs)
            .replace("  time = 0, 1, 2, 3 ;", f"  time = {values} ;"))


# time_utc of the four rays (time = 0, 1, 2, 3 units after the reference).
@pytest.mark.parametrize("units,calendar,first,step", [
    ("seconds since 2011-05-20T10:54:08Z", None, "2011-05-20T10:54:08", "1s"),
    ("seconds since 2021-09-22 15:00:06 0:00", "gregorian", "2021-09-22T15:00:06", "1s"),
    ("seconds since 2020-03-12", "standard", "2020-03-12T00:00:00", "1s"),
    ("seconds since 2020-03-12 06:30:00.25", None, "2020-03-12T06:30:00.25", "1s"),
    ("seconds since 2020-03-12T06:30:00 UTC", None, "2020-03-12T06:30:00", "1s"),
    ("seconds since 2020-03-12T06:30:00+00:00", None, "2020-03-12T06:30:00", "1s"),
    ("seconds since 2020-03-12T06:30:00+05:30", None, "2020-03-12T01:00:00", "1s"),
    ("minutes since 2020-03-12T06:30Z", None, "2020-03-12T06:30:00", "1m"),
    ("hours since 2020-03-12", None, "2020-03-12T00:00:00", "1h"),
    ("days since 2020-03-12", "proleptic_gregorian", "2020-03-12T00:00:00", "1D"),
])
def test_time_utc_units_forms(tmp_path, units, calendar, first, step):
    path = ncgen(tmp_path, with_time(units, calendar), "units.nc")
    volume = _vardle.read_cfradial1(path)
    start = np.datetime64(first, "ns")
    unit = np.timedelta64(1, step[-1]).astype("timedelta64[ns]")
    for i, rays in ((0, (0, 1)), (1, (2, 3))):
        sweep = volume.get_sweep(i)
        np.testing.assert_array_equal(sweep.time_utc, [start + r * unit for r in rays])
        np.testing.assert_array_equal(sweep.time, [float(r) for r in rays])


def test_time_utc_without_a_time(tmp_path):
    path = ncgen(tmp_path, with_time("seconds since 2020-01-01", values="0, NaN, 2, 3"), "nan.nc")
    times = _vardle.read_cfradial1(path).get_sweep(0).time_utc
    assert times[0] == np.datetime64("2020-01-01T00:00:00", "ns") and np.isnat(times[1])


# Units that do not place the times fail nothing but time_utc, which says why.
@pytest.mark.parametrize("units,calendar,message", [
    (None, None, 'time has no units attribute as text: expected "<unit> since <date>[ <time>][ '
                 '<zone>]" with a unit of seconds, minutes, hours or days, as in "seconds since '
                 '2011-05-20T10:54:08Z"'),
    ("seconds since volume start", None,
     'time:units "seconds since volume start" does not parse: expected "<unit> since <date>[ '
     '<time>][ <zone>]" with a unit of seconds, minutes, hours or days, as in "seconds since '
     '2011-05-20T10:54:08Z"'),
    ("days since 2020-01-01", "360_day",
     'time:calendar "360_day" is not supported: only times of the standard, gregorian and '
     'proleptic_gregorian calendars are placed in UTC'),
])
def test_time_utc_refused(tmp_path, units, calendar, message):
    path = ncgen(tmp_path, with_time(units, calendar), "refused.nc")
    volume = _vardle.read_cfradial1(path)
    assert volume.metadata.time_coverage_start == "2020-06-01T10:00:00Z"
    sweep = volume.get_sweep(0)
    np.testing.assert_array_equal(sweep.time, [0.0, 1.0])
    with pytest.raises(ValueError) as info:
        sweep.time_utc
    assert str(info.value) == message
    # The per-ray values do not depend on the times.
    assert np.isnan(sweep.nyquist_velocity).all() and sweep.nyquist_velocity.shape == (2,)


# A per-ray variable that is not one number per ray fails the read.
@pytest.mark.parametrize("decl,data,message", [
    ("float nyquist_velocity(sweep) ;", "nyquist_velocity = 8, 16 ;",
     "variable nyquist_velocity has dimensions (sweep), expected the dimension (time): one value "
     "per ray"),
    ("char unambiguous_range(time) ;", 'unambiguous_range = "abcd" ;',
     "variable unambiguous_range is of type char, expected numbers"),
])
def test_bad_per_ray_variable(tmp_path, decl, data, message):
    cdl = (PACKED_CDL.replace("  short DBZ(time, range) ;", f"  {decl}\n  short DBZ(time, range) ;")
           .replace("  DBZ = ", f"  {data}\n  DBZ = "))
    path = ncgen(tmp_path, cdl, "bad.nc")
    with pytest.raises(RuntimeError) as info:
        _vardle.read_cfradial1(path)
    assert str(info.value) == "Failed to read file: Invalid file format: " + message
    assert _vardle.scan_cfradial1(path).num_sweeps == 2


def test_bad_ray_indices_raise(packed_file, tmp_path):
    cdl = tmp_path / "bad.cdl"
    cdl.write_text(PACKED_CDL.replace("sweep_start_ray_index = 0, 2", "sweep_start_ray_index = 0, 3")
                   .replace("sweep_end_ray_index = 1, 3", "sweep_end_ray_index = 1, 2"))
    out = tmp_path / "bad.nc"
    subprocess.run([shutil.which("ncgen"), "-k", "nc4", "-o", str(out), str(cdl)], check=True)
    with pytest.raises(RuntimeError) as info:
        _vardle.read_cfradial1(str(out))
    assert str(info.value) == (
        "Failed to read file: Invalid file format: sweep 1 has no rays: "
        "sweep_start_ray_index 3, sweep_end_ray_index 2, 4 rays in the file")
    # The scan reads no ray ranges.
    assert _vardle.scan_cfradial1(str(out)).num_sweeps == 2


# libnetcdf trusts the counts of a classic header: a dimension count of
# 0x7fffffff overruns a table inside nc_open (the process dies), and an
# attribute text count of 0x7fffffff makes it allocate and fill 2 GB for a
# second or more. Such a file gets the library's "truncated" status instead.
@pytest.mark.parametrize("func,prefix", [
    (_vardle.read_cfradial1, "Failed to read file: "),
    (_vardle.scan_cfradial1, "Failed to scan file: "),
])
@pytest.mark.parametrize("damage", ["dimension count", "attribute text count"])
def test_classic_header_counts_past_the_file_are_refused(packed_file, tmp_path, func, prefix, damage):
    data = bytearray(pathlib.Path(packed_file).read_bytes())
    if damage == "dimension count":
        at = 12  # magic, record count, list tag
    else:
        name = data.index(b"instrument_name")
        at = name + 16 + 4  # the name padded to 16 bytes, the type
    data[at:at + 4] = (0x7FFFFFFF).to_bytes(4, "big")
    bad = tmp_path / "bad.nc"
    bad.write_bytes(bytes(data))
    with pytest.raises(RuntimeError) as info:
        func(str(bad))
    assert str(info.value) == (
        prefix + "NetCDF error: netcdf error(-64): NetCDF: File likely truncated or possibly corrupted")


# The child reads and scans the files on the main thread and on other threads,
# in the order its mode names, and prints one digest per call and thread.
# libhdf5 prints its error stack to stderr on every thread that has not
# switched that printing off, and lookups that the library expects to miss
# (an attribute that the file does not have) fail inside it on every open.
_THREAD_CHILD = r"""
import json, sys, threading
import _vardle
import volume_digest

mode, paths = sys.argv[1], sys.argv[2:]

def digest(func, path):
    try:
        result = func(path)
    except RuntimeError as e:
        return "error: " + str(e)
    return volume_digest.digest_hex(result)

results = {}

def run_all(label):
    results[label] = [digest(func, path) for path in paths
                      for func in (_vardle.read_cfradial1, _vardle.scan_cfradial1)]

def on_threads(labels):
    # Started together, so that first calls on several threads meet.
    start = threading.Barrier(len(labels))
    def body(label):
        start.wait()
        run_all(label)
    threads = [threading.Thread(target=body, args=(label,)) for label in labels]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

if mode == "main first":
    run_all("main")
    on_threads(["second"])
    on_threads(["third"])
elif mode == "thread first":
    on_threads(["first"])
    on_threads(["second"])
    run_all("main")
elif mode == "threads at once":
    on_threads(["a", "b", "c", "d"])
    run_all("main")
print(json.dumps(results))
"""

# netCDF-4 files: a full read, a full read of another layout, one without
# coverage attributes, and (made by the test) one that is rejected; the
# failing lookups of the last two go through the library's error path too.
_THREAD_FILES = [
    "cfradial1/MLL2217907250U.003.nc",
    HOUKA,
    SGP,
]


@pytest.mark.parametrize("mode", ["main first", "thread first", "threads at once"])
def test_reads_on_other_threads_are_quiet_and_equal(mode, tmp_path):
    paths = [str(data_file(rel)) for rel in _THREAD_FILES]
    paths.append(ncgen(tmp_path, without_coverage("seconds"), "rejected.nc", "nc4"))
    moddir = os.path.dirname(_vardle.__file__)
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([moddir, here, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", _THREAD_CHILD, mode, *paths], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-4000:]
    # Nothing at all on stderr: the library's diagnostics are noise to a user.
    assert not out.stderr, f"{out.stderr.count('HDF5-DIAG')} HDF5 diagnostics:\n{out.stderr[:2000]}"
    results = json.loads(out.stdout)
    main = results.pop("main")
    assert len(main) == 2 * len(paths)
    assert main[-2:] == ["error: Failed to read file: Missing required attribute: time_coverage_start",
                         "error: Failed to scan file: Missing required attribute: time_coverage_start"]
    assert not any(d.startswith("error") for d in main[:-2])
    assert results and all(digests == main for digests in results.values()), results
