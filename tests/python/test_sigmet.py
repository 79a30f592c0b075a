"""The three SIGMET/IRIS RAW reader functions: argument rules, results and
the conversion of their failures."""

import gzip
import os
import random
import subprocess
import sys

import numpy as np
import pytest

import _vardle
from conftest import data_file
from volume_digest import digest

PPI10 = "sigmet/cor-main131125105503.RAW2049"
PPI16 = "sigmet/SUR210819000227.RAWKPJV"
RHI = "sigmet/example_sigmet_rhi.sigmet"
PRODUCT_GZ = "sigmet/SUR160703221033.RHI71PE.gz"


class TestReadSigmet:
    def test_ten_sweep_volume(self):
        vol = _vardle.read_sigmet(str(data_file(PPI10)))
        m = vol.metadata
        assert vol.num_sweeps == 10 and m.num_sweeps == 10
        assert m.instrument_name == "Corozal, Radar"
        assert m.institution == "Vaisala / SIGMET"
        assert m.latitude == pytest.approx(9.331, abs=1e-6)
        assert m.longitude == pytest.approx(-75.283, abs=1e-6)
        assert m.altitude == 143.0
        assert m.time_coverage_start == "2013-11-25T10:55:03Z"
        assert m.time_coverage_end == "2013-11-25T10:59:24Z"
        assert m.sweep_group_names == [f"sweep_{i}" for i in range(10)]
        assert m.sweep_fixed_angles == pytest.approx([0.5, 1, 2, 3, 5, 7, 10, 15, 20, 30], abs=0.005)
        assert m.attributes == {"scan_name": "SURV_HV_300", "scan_mode": "PPI", "iris_version": "8.12"}
        a = m.sigmet_attrs
        assert (a.task_name, a.iris_version, a.scan_mode) == ("SURV_HV_300", "8.12", "PPI")
        assert a.prf_hz == 500.0 and a.prf_low_hz == 0.0
        assert a.nyquist_velocity_ms == pytest.approx(6.6625)
        assert a.unambiguous_range_m == pytest.approx(299792.448, rel=1e-6)
        assert m.nexrad_attrs is None
        names = {"DBZH", "VRADH", "ZDR", "KDP", "PHIDP", "RHOHV", "DB_HCLASS"}
        for i in range(10):
            s = vol.get_sweep(i)
            assert s.sweep_number == i
            assert (s.num_rays, s.num_gates) == (360, 664)
            assert set(s.moment_names()) == names
            assert s.sweep_mode == "azimuth_surveillance"
            assert s.sigmet_attrs.sweep_mode == "azimuth_surveillance"
            assert s.sigmet_attrs.fixed_angle_deg == pytest.approx(s.fixed_angle)
            assert s.nexrad_attrs is None
            assert np.all(np.diff(s.azimuth) >= 0)
            d = s.get_moment("DBZH")
            assert d.units == "dBZ" and d.standard_name == "radar_equivalent_reflectivity_factor_h"
            arr = d.data()
            assert arr.dtype == np.float32 and arr.shape == (360, 664)
            hc = s.get_moment("DB_HCLASS")
            assert hc.units == "" and hc.standard_name is None and hc.long_name is None

    def test_sixteen_bit_single_sweep(self):
        vol = _vardle.read_sigmet(str(data_file(PPI16)))
        assert vol.num_sweeps == 1
        assert vol.metadata.sigmet_attrs.task_name == "PPI1_H"
        s = vol.get_sweep(0)
        assert (s.num_rays, s.num_gates) == (360, 833)
        assert sorted(s.moment_names()) == sorted(
            ["DBTH", "DBZH", "VRADH", "WRADH", "ZDR", "KDP", "RHOHV", "SQIH", "PHIDP", "SNRH",
             "DB_HCLASS2"])
        # One expected ray was never written: no angle, sorted last, no values.
        az = s.azimuth
        assert np.isnan(az[-1]) and not np.isnan(az[:-1]).any()
        snr = s.get_moment("SNRH").data()
        assert np.isnan(snr[-1]).all()
        assert snr[0, 0] == pytest.approx(54.14)

    def test_rhi(self):
        vol = _vardle.read_sigmet(str(data_file(RHI)))
        assert vol.metadata.sigmet_attrs.scan_mode == "RHI"
        s = vol.get_sweep(0)
        assert (s.num_rays, s.num_gates) == (20, 25)
        assert s.sweep_mode == "elevation_surveillance"
        assert s.sigmet_attrs.sweep_mode == "rhi"
        assert s.fixed_angle == pytest.approx(37.3, abs=0.005)
        assert np.all(np.diff(s.elevation) > 0)
        assert s.moment_names() == ["DBZH"]
        assert (s.get_moment("DBZH").data() == 0).all()

    def test_pathlib_refused_but_str_works(self):
        p = data_file(RHI)
        with pytest.raises(TypeError):
            _vardle.read_sigmet(p)
        with pytest.raises(TypeError):
            _vardle.scan_sigmet(p)
        assert _vardle.read_sigmet(str(p)).num_sweeps == 1

    def test_missing_file(self, tmp_path):
        missing = str(tmp_path / "missing.raw")
        with pytest.raises(RuntimeError) as e:
            _vardle.read_sigmet(missing)
        assert str(e.value) == (
            "Failed to read Sigmet file: I/O error: No such file or directory (os error 2)")
        with pytest.raises(RuntimeError) as e:
            _vardle.scan_sigmet(missing)
        assert str(e.value) == (
            "Failed to scan Sigmet file: I/O error: No such file or directory (os error 2)")

    def test_non_raw_product(self, tmp_path):
        # The reader never decompresses gzip: the test does, into a temp file.
        raw = gzip.decompress(data_file(PRODUCT_GZ).read_bytes())
        p = tmp_path / "SUR160703221033.RHI71PE"
        p.write_bytes(raw)
        text = "Invalid file format: expected INGEST_HEADER (id=23) at offset 6144, got id=-1"
        with pytest.raises(RuntimeError) as e:
            _vardle.read_sigmet(str(p))
        assert str(e.value) == "Failed to read Sigmet file: " + text
        with pytest.raises(RuntimeError) as e:
            _vardle.scan_sigmet(str(p))
        assert str(e.value) == "Failed to scan Sigmet file: " + text
        with pytest.raises(RuntimeError) as e:
            _vardle.read_sigmet_bytes(raw)
        assert str(e.value) == "Failed to read Sigmet bytes: " + text

    def test_instrument_name_from_the_file_name(self, tmp_path):
        raw = bytearray(data_file(RHI).read_bytes())
        raw[6144 + 12 + 150:6144 + 12 + 166] = bytes(16)  # empty site name
        p = tmp_path / "XYZ240101.RAW"
        p.write_bytes(raw)
        assert _vardle.read_sigmet(str(p)).metadata.instrument_name == "XYZ240101"
        assert _vardle.scan_sigmet(str(p)).instrument_name == "XYZ240101"
        assert _vardle.read_sigmet_bytes(bytes(raw)).metadata.instrument_name == "<bytes>"


class TestScanSigmet:
    def test_scan_matches_read(self):
        p = str(data_file(PPI10))
        md = _vardle.scan_sigmet(p)
        vm = _vardle.read_sigmet(p).metadata
        for field in ("instrument_name", "latitude", "longitude", "altitude", "sweep_group_names",
                      "sweep_fixed_angles", "time_coverage_start", "time_coverage_end",
                      "attributes", "num_sweeps"):
            assert getattr(md, field) == getattr(vm, field), field
        assert md.sigmet_attrs.nyquist_velocity_ms == vm.sigmet_attrs.nyquist_velocity_ms


class TestReadSigmetBytes:
    @pytest.mark.parametrize("rel", [RHI, PPI16])
    def test_every_form_gives_the_same_volume(self, rel):
        raw = data_file(rel).read_bytes()
        # Everything but the instrument name: a file read names a volume
        # without a site name after its path, a bytes read cannot (these
        # files have one, and both take it).
        want = digest(_vardle.read_sigmet(str(data_file(rel))))
        want["metadata"]["instrument_name"] = None
        for form in (raw, bytearray(raw), list(raw)):
            got = digest(_vardle.read_sigmet_bytes(form))
            got["metadata"]["instrument_name"] = None
            assert got == want, type(form)

    def test_private_copy(self):
        buf = bytearray(data_file(RHI).read_bytes())
        vol = _vardle.read_sigmet_bytes(buf)
        buf[:] = bytes(len(buf))
        assert vol.get_sweep(0).num_rays == 20

    @pytest.mark.parametrize("arg, exc", [
        ("not bytes", TypeError),
        (None, TypeError),
        (12, TypeError),
        ([1, 2, 256], OverflowError),
    ])
    def test_refused(self, arg, exc):
        with pytest.raises(exc) as e:
            _vardle.read_sigmet_bytes(arg)
        assert "while processing 'data'" in getattr(e.value, "__notes__", [""])[0]

    @staticmethod
    def hclass2_of_width(bits):
        """The 16-bit sample with its DB_HCLASS2 data header declaring `bits`
        bits per bin."""
        raw = bytearray(data_file(PPI16).read_bytes())
        for at in range(12288 + 12, 12288 + 12 + 76 * 12, 76):
            if raw[at + 38] == 56:
                raw[at + 36:at + 38] = bits.to_bytes(2, "little", signed=True)
                return bytes(raw)
        raise AssertionError("no DB_HCLASS2 header in the first sweep")

    @pytest.mark.parametrize("data, text", [
        (b"", "Malformed record at offset 0: file too short for STRUCTURE_HEADER"),
        (lambda: TestReadSigmetBytes.hclass2_of_width(8),
         "Malformed record at offset 13060: data header of DB_HCLASS2 (type 56) declares 8 bits per bin; "
         "the type has 16"),
        (lambda: TestReadSigmetBytes.hclass2_of_width(-16),
         "Malformed record at offset 13060: data header of DB_HCLASS2 (type 56) declares -16 bits per bin; "
         "the type has 16"),
        (b"\x05\x00" + bytes(20),
         "Invalid file format: unexpected structure_identifier 5; expected 23 (INGEST_HEADER) or "
         "27 (PRODUCT_HDR)"),
        (b"\x17\x00" + bytes(10), "Malformed record at offset 0: INGEST_HEADER does not fit in file"),
    ])
    def test_undecodable(self, data, text):
        with pytest.raises(RuntimeError) as e:
            _vardle.read_sigmet_bytes(data() if callable(data) else data)
        assert str(e.value) == "Failed to read Sigmet bytes: " + text

    def test_gzip_is_not_decompressed(self):
        packed = gzip.compress(data_file(RHI).read_bytes())
        with pytest.raises(RuntimeError, match=r"^Failed to read Sigmet bytes: Invalid file format: "
                                               r"unexpected structure_identifier -29921;"):
            _vardle.read_sigmet_bytes(packed)

    def test_truncations_and_corruptions(self):
        raw = data_file(PPI16).read_bytes()
        rng = random.Random(8)
        cuts = [0, 1, 11, 12, 6144, 6636, 8527, 12288, 12300, 20000, len(raw) - 1]
        cuts += [rng.randrange(len(raw)) for _ in range(20)]
        for cut in cuts:
            try:
                _vardle.read_sigmet_bytes(raw[:cut])
            except RuntimeError as e:
                assert str(e).startswith("Failed to read Sigmet bytes: "), cut
        for _ in range(40):
            buf = bytearray(raw)
            for _ in range(rng.randrange(1, 5)):
                at = rng.randrange(3 * 6144 if rng.random() < 0.5 else len(buf))
                buf[at] ^= 1 << rng.randrange(8)
            try:
                vol = _vardle.read_sigmet_bytes(buf)
                for i in range(vol.num_sweeps):
                    s = vol.get_sweep(i)
                    for name in s.moment_names():
                        assert s.get_moment(name).data().shape == (s.num_rays, s.num_gates)
            except RuntimeError as e:
                assert str(e).startswith("Failed to read Sigmet bytes: ")


_DIGEST_CHILD = """
import sys
import _vardle
import volume_digest
print(volume_digest.digest_hex(_vardle.read_sigmet(sys.argv[1])))
"""


def test_same_volume_for_pool_sizes_one_and_eight():
    path = str(data_file(PPI10))
    moddir = os.path.dirname(_vardle.__file__)
    here = os.path.dirname(os.path.abspath(__file__))
    digests = []
    for threads in ("1", "8"):
        env = dict(os.environ, VARDLE_NUM_THREADS=threads,
                   PYTHONPATH=os.pathsep.join([moddir, here, os.environ.get("PYTHONPATH", "")]))
        out = subprocess.run([sys.executable, "-c", _DIGEST_CHILD, path], env=env,
                             capture_output=True, text=True, check=True)
        digests.append(out.stdout.strip())
    assert digests[0] and digests[0] == digests[1]

