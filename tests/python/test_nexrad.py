"""The Level II reader functions: argument rules, results and the
conversion of their failures."""

import gzip
import os
import pathlib

import numpy as np
import pytest

import _vardle
import l2synth
from conftest import data_file
from volume_digest import digest

KLBB = "nexrad_level2/KLBB20160601_150025_V06"
KTLX = "nexrad_level2/KTLX19990503_235621.gz"
KVWX = "nexrad_level2/KVWX_20050626_221551.gz"
CHUNK_DIR = "nexrad_level2_chunks/KLOT_20260328-201457"


def note_of(excinfo):
    return getattr(excinfo.value, "__notes__", [])


@pytest.fixture(scope="module")
def synth():
    return l2synth.uncompressed_volume()


@pytest.fixture(scope="module")
def chunks():
    d = data_file(CHUNK_DIR)
    return [p.read_bytes() for p in sorted(d.iterdir())]


class TestReadNexrad:
    def test_real_volume(self):
        vol = _vardle.read_nexrad(str(data_file(KLBB)))
        m = vol.metadata
        assert vol.num_sweeps == 11 and m.num_sweeps == 11
        assert m.instrument_name == "KLBB"
        assert m.latitude == pytest.approx(33.6541, abs=1e-4)
        assert m.longitude == pytest.approx(-101.8142, abs=1e-4)
        assert m.attributes["vcp"] == "21"
        assert m.nexrad_attrs is not None and len(m.nexrad_attrs.sweep_attrs) == 11
        assert vol.incomplete_sweeps == []

    def test_str_subclass_path(self):
        class P(str):
            pass
        assert _vardle.read_nexrad(P(data_file(KLBB))).num_sweeps == 11

    @pytest.mark.parametrize("bad", [pathlib.Path("x"), b"x", None, 5])
    def test_path_must_be_str(self, bad):
        with pytest.raises(TypeError) as info:
            _vardle.read_nexrad(bad)
        assert note_of(info) == ["while processing 'path'"]

    def test_none_path_message(self):
        with pytest.raises(TypeError) as info:
            _vardle.scan_nexrad(None)
        assert str(info.value) == "'None' is not an instance of 'str'"

    def test_pathlib_refused_but_str_works(self):
        p = data_file(KLBB)
        with pytest.raises(TypeError, match="'PosixPath' object is not an instance of 'str'"):
            _vardle.scan_nexrad(p)
        assert _vardle.scan_nexrad(str(p)).instrument_name == "KLBB"

    def test_missing_file(self, tmp_path):
        missing = str(tmp_path / "missing")
        with pytest.raises(RuntimeError) as info:
            _vardle.read_nexrad(missing)
        assert str(info.value) == (
            "Failed to read NEXRAD file: I/O error: No such file or directory (os error 2)")
        with pytest.raises(RuntimeError, match=r"^Failed to scan NEXRAD file: I/O error: "):
            _vardle.scan_nexrad(missing)

    def test_nul_in_path(self):
        with pytest.raises(RuntimeError) as info:
            _vardle.read_nexrad("/tmp/a\0b")
        assert str(info.value) == ("Failed to read NEXRAD file: I/O error: "
                                   "file name contained an unexpected NUL byte")

    def test_directory(self, tmp_path):
        with pytest.raises(RuntimeError, match=r"^Failed to read NEXRAD file: I/O error: .*"
                                               r"\(os error 21\)$"):
            _vardle.read_nexrad(str(tmp_path))

    def test_lone_surrogate_path(self):
        with pytest.raises(UnicodeEncodeError) as info:
            _vardle.read_nexrad("\udc80")
        assert note_of(info) == ["while processing 'path'"]

    def test_file_and_bytes_give_the_same_volume(self):
        p = data_file(KLBB)
        a = digest(_vardle.read_nexrad(str(p)))
        b = digest(_vardle.read_nexrad_bytes(p.read_bytes()))
        assert a == b

    @pytest.mark.parametrize("icao, from_path, from_bytes", [
        (b"KXYZ", "KXYZ", "KXYZ"),      # the volume header's station comes first
        (b"\0\0\0\0", "KABC", "UNKN"),  # none there: the file name, for paths only
        (b"K YZ", "KABC", "UNKN"),      # not four letters or digits
    ])
    def test_instrument_without_a_vol_block(self, tmp_path, icao, from_path, from_bytes):
        data = l2synth.volume_header(icao=icao) + l2synth.volume_stream(vol=False)
        path = tmp_path / "KABC20200101_000000_V06"
        path.write_bytes(data)
        assert _vardle.scan_nexrad(str(path)).instrument_name == from_path
        assert _vardle.read_nexrad(str(path)).metadata.instrument_name == from_path
        assert _vardle.scan_nexrad_bytes(data).instrument_name == from_bytes
        assert _vardle.read_nexrad_bytes(data).metadata.instrument_name == from_bytes

    def test_vol_block_station_before_the_header(self):
        data = l2synth.volume_header(icao=b"KXYZ") + l2synth.volume_stream(vol=True)
        assert _vardle.scan_nexrad_bytes(data).instrument_name == "KTST"


class TestRealFiles:
    """Files as a user meets them, decompressed from their gzip wrappers first."""

    def test_legacy_archive2_volume(self, tmp_path):
        data = gzip.decompress(data_file(KTLX).read_bytes())
        assert data[:12] == b"ARCHIVE2.031" and data[20:24] == b"\0\0\0\0"
        path = tmp_path / "KTLX19990503_235621"
        path.write_bytes(data)
        for vol, station in [(_vardle.read_nexrad(str(path)), "KTLX"),  # from the file name
                             (_vardle.read_nexrad_bytes(data), "UNKN")]:
            m = vol.metadata
            assert vol.num_sweeps == 16 and m.sweep_group_names[-1] == "sweep_15"
            assert m.instrument_name == station
            assert m.time_coverage_start == "1999-05-03T23:56:21Z"
            assert m.time_coverage_end == "1999-05-04T00:01:14Z"
            assert m.nexrad_attrs.vcp_pulse_width == ""  # message-1 radials: a derived pattern
            assert vol.incomplete_sweeps == []
            rays = [vol.get_sweep(i) for i in range(16)]
            assert [s.num_rays for s in rays] == [367] * 8 + [366, 367, 366, 366, 365, 364,
                                                             363, 362]
            assert rays[0].moment_names() == ["DBZH"]
            assert rays[1].moment_names() == ["VRADH", "WRADH"]
            assert rays[15].moment_names() == ["DBZH", "VRADH", "WRADH"]
            assert np.isfinite(rays[0].get_moment("DBZH").data()).any()
        assert _vardle.scan_nexrad_bytes(data).num_sweeps == 16

    @pytest.mark.parametrize("short, sweeps, rays, incomplete", [
        (4, 11, 4027, []),       # the padding of the last frame: every radial is there
        (3432, 11, 4026, [10]),  # inside the last radial, which ends the volume
    ])
    def test_legacy_volume_cut_short_reads_what_it_holds(self, tmp_path, short, sweeps, rays,
                                                         incomplete):
        data = gzip.decompress(data_file(KVWX).read_bytes())[:-short]
        path = tmp_path / "KVWX_20050626_221551"
        path.write_bytes(data)
        for vol in (_vardle.read_nexrad(str(path)), _vardle.read_nexrad_bytes(data)):
            assert vol.num_sweeps == sweeps
            assert sum(vol.get_sweep(i).num_rays for i in range(sweeps)) == rays
            assert vol.incomplete_sweeps == incomplete
        assert _vardle.scan_nexrad(str(path)).num_sweeps == sweeps
        assert _vardle.read_nexrad(str(path), incomplete_sweep="drop").num_sweeps == sweeps - len(incomplete)

    def test_legacy_archive2_volume_is_detected_by_content(self, tmp_path):
        data = gzip.decompress(data_file(KTLX).read_bytes())
        path = tmp_path / "legacy.bin"
        path.write_bytes(data[:4096])
        assert _vardle.auto_backend_name(str(path)) == "nexrad_level2"
        assert _vardle.auto_backend_name_for_bytes(data[:16]) == "nexrad_level2"

    def test_waveform_labels_of_vcp_21(self):
        attrs = _vardle.scan_nexrad(str(data_file(KLBB))).nexrad_attrs.sweep_attrs
        cs, cd = "contiguous_surveillance", "contiguous_doppler"
        cdx = "contiguous_doppler_without_ambiguity_resolution"
        # Split cuts at 0.5 and 1.5 degrees, batch cuts from 2.4 to 6.0, then
        # Doppler cuts without range unfolding.
        assert [a.waveform_type for a in attrs] == [cs, cd, cs, cd] + ["batch"] * 4 + [cdx] * 3

    def test_station_of_a_legacy_volume_from_its_header(self, tmp_path):
        data = gzip.decompress(data_file(KVWX).read_bytes())
        assert data[20:24] == b"KVWX"
        # The original name is no Archive II name; the header names the station.
        path = tmp_path / "KVWX_20050626_221551"
        path.write_bytes(data)
        assert _vardle.read_nexrad(str(path)).metadata.instrument_name == "KVWX"
        assert _vardle.scan_nexrad_bytes(data).instrument_name == "KVWX"

    @pytest.mark.parametrize("vcp, description", [
        (11, "Convective precipitation, severe weather"),
        (211, "Convective precipitation, severe weather"),
        (21, "Convective precipitation, mid-range"),
        (221, "Convective precipitation, mid-range"),
        (212, "Convective precipitation, dual-pol"),
        (0, "Unknown VCP"),
        (222, "Unknown VCP"),
    ])
    def test_pattern_of_a_volume_without_msg5_from_its_vol_block(self, vcp, description):
        m = _vardle.scan_nexrad_bytes(l2synth.uncompressed_volume(vcp=vcp))
        assert m.attributes == {"scan_name": f"VCP-{vcp}", "vcp": str(vcp),
                                "vcp_description": description}
        assert m.nexrad_attrs.number_elevation_cuts == 3  # the cuts stay synthetic

    def test_no_vol_block_no_pattern_number(self):
        m = _vardle.scan_nexrad_bytes(l2synth.uncompressed_volume(vol=False))
        assert m.attributes["vcp"] == "0"


class TestIncompleteSweep:
    # (text, quoted form in the message)
    BAD = [
        ("KEEP", '"KEEP"'),
        ("", '""'),
        (" keep", '" keep"'),
        ('a"b', r'"a\"b"'),
        ("a\\b", r'"a\\b"'),
        ("\t\r\n\0", r'"\t\r\n\0"'),
        ("\x01\x1f\x7f", r'"\u{1}\u{1f}\u{7f}"'),
        ("\x80\x85\x9f\xa0", '"\\u{80}\\u{85}\\u{9f}\xa0"'),  # C1 controls; U+00A0 prints
        ("é→", '"é→"'),
    ]

    @pytest.mark.parametrize("text,quoted", BAD)
    def test_unknown_policy_text(self, text, quoted):
        with pytest.raises(ValueError) as info:
            _vardle.read_nexrad_bytes(b"", text)
        assert str(info.value) == (
            f"invalid incomplete_sweep={quoted}: expected 'keep', 'drop', or 'pad'")

    def test_policy_checked_before_the_file(self, tmp_path):
        with pytest.raises(ValueError, match="invalid incomplete_sweep"):
            _vardle.read_nexrad(str(tmp_path / "missing"), incomplete_sweep="KEEP")
        with pytest.raises(ValueError, match="invalid incomplete_sweep"):
            _vardle.read_nexrad_chunks([], "Drop")

    @pytest.mark.parametrize("bad", [None, b"keep", 0])
    def test_policy_must_be_str(self, bad):
        with pytest.raises(TypeError) as info:
            _vardle.read_nexrad_bytes(b"", bad)
        assert note_of(info) == ["while processing 'incomplete_sweep'"]

    @pytest.mark.parametrize("n_sweeps, az_res, step, error", [
        (8, 2, 1.0, "Data conversion error: Level II volume over its budget of 536870912 cells: the "
                    "360 x 65534 cells of each of the 7 moment grids of sweep 3 bring it to 660584768 cells"),
        (1, 0, 0.25, "Data conversion error: array shape 1440 x 65534 exceeds the limit of 67108864 "
                     "cells per moment"),
    ])
    def test_pad_is_charged_at_the_size_it_returns(self, n_sweeps, az_res, step, error):
        data = l2synth.open_two_radial_sweeps(n_sweeps, az_res, step)
        assert len(data) < 16384
        kept = _vardle.read_nexrad_bytes(data, "keep")
        assert kept.num_sweeps == n_sweeps and kept.incomplete_sweeps == list(range(n_sweeps))
        with pytest.raises(RuntimeError) as info:
            _vardle.read_nexrad_bytes(data, "pad")
        assert str(info.value) == "Failed to read NEXRAD bytes: " + error

    @pytest.mark.parametrize("fn", ["read_nexrad", "read_nexrad_bytes", "read_nexrad_chunks"])
    def test_policies(self, fn, tmp_path):
        data = l2synth.uncompressed_volume(n_rays=360, gates=4, last_complete=False)
        call = getattr(_vardle, fn)
        path = tmp_path / "volume.ar2v"
        path.write_bytes(data)
        arg = {"read_nexrad": str(path), "read_nexrad_bytes": data, "read_nexrad_chunks": [data]}[fn]
        keep = call(arg)
        assert keep.num_sweeps == 3 and keep.incomplete_sweeps == [2]
        assert call(arg, incomplete_sweep="keep").num_sweeps == 3
        drop = call(arg, "drop")
        assert drop.num_sweeps == 2
        assert drop.incomplete_sweeps == [2]
        assert drop.metadata.sweep_group_names == ["sweep_0", "sweep_1"]
        pad = call(arg, incomplete_sweep="pad")
        assert pad.num_sweeps == 3
        assert pad.get_sweep(2).num_rays == 360


class TestByteArguments:
    @pytest.mark.parametrize("form", ["bytes", "bytearray", "list", "tuple", "memoryview",
                                      "uint8", "int64", "bytes_subclass"])
    def test_every_form_gives_the_same_volume(self, synth, form):
        conv = {
            "bytes": bytes, "bytearray": bytearray, "list": list, "tuple": tuple,
            "memoryview": memoryview,
            "uint8": lambda b: np.frombuffer(b, dtype=np.uint8),
            "int64": lambda b: np.frombuffer(b, dtype=np.uint8).astype(np.int64),
            "bytes_subclass": type("B", (bytes,), {}),
        }[form]
        expected = digest(_vardle.read_nexrad_bytes(synth))
        assert digest(_vardle.read_nexrad_bytes(conv(synth))) == expected
        assert (digest(_vardle.scan_nexrad_bytes(conv(synth)))["sweep_group_names"]
                == expected["metadata"]["sweep_group_names"])

    def test_strided_uint8_view(self, synth):
        doubled = np.repeat(np.frombuffer(synth, dtype=np.uint8), 2)[::2]
        assert not doubled.flags.c_contiguous
        assert digest(_vardle.read_nexrad_bytes(doubled)) == digest(
            _vardle.read_nexrad_bytes(synth))

    # (argument, exception, message pattern)
    BAD = [
        ("AR2V", TypeError, "'str' object cannot be converted"),
        (5, TypeError, "'int' object cannot be converted to 'Sequence'"),
        (None, TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
        (iter(b"AR2V"), TypeError, "cannot be converted to 'Sequence'"),
        ([1, 2, 256], OverflowError, "out of range integral type conversion attempted"),
        ([1, -1], OverflowError, "out of range integral type conversion attempted"),
        ([1, 2**80], OverflowError, "out of range integral type conversion attempted"),
        ([1, 2.0], TypeError, "'float' object cannot be interpreted as an integer"),
        (["a"], TypeError, "'str' object cannot be interpreted as an integer"),
        (np.array([1, 300]), OverflowError, "out of range"),
        (np.zeros((2, 2), dtype=np.uint8), TypeError, "integer"),
    ]

    @pytest.mark.parametrize("arg,exc,pattern", BAD)
    @pytest.mark.parametrize("fn", ["read_nexrad_bytes", "scan_nexrad_bytes"])
    def test_refused(self, fn, arg, exc, pattern):
        with pytest.raises(exc, match=pattern) as info:
            getattr(_vardle, fn)(arg)
        assert note_of(info) == ["while processing 'data'"]

    def test_integer_items_through_index(self, synth):
        class Byte:
            def __init__(self, v):
                self.v = v

            def __index__(self):
                return self.v

        small = synth[:40]
        with pytest.raises(RuntimeError) as a:
            _vardle.read_nexrad_bytes([Byte(b) for b in small])
        with pytest.raises(RuntimeError) as b:
            _vardle.read_nexrad_bytes(small)
        assert str(a.value) == str(b.value)

    def test_sequence_claiming_a_huge_length(self):
        # The claimed length must not drive an allocation; the item error comes through.
        class Liar:
            def __len__(self):
                return 10**15

            def __getitem__(self, i):
                if i >= 3:
                    raise IndexError("no more")
                return 65

        for call in (lambda: _vardle.read_nexrad_bytes(Liar()),
                     lambda: _vardle.read_nexrad_chunks(Liar())):
            with pytest.raises((IndexError, TypeError)) as info:
                call()
            assert info.value.__notes__ and info.value.__notes__[0].startswith(
                "while processing '")

    def test_gzip_archive_is_not_decompressed(self, synth):
        with pytest.raises(RuntimeError, match=r"^Failed to read NEXRAD bytes: "):
            _vardle.read_nexrad_bytes(gzip.compress(synth))

    @pytest.mark.parametrize("data", [b"", b"xyz", b"AR2V0006.001" + bytes(12) + b"\xff" * 40])
    def test_undecodable(self, data):
        with pytest.raises(RuntimeError, match=r"^Failed to read NEXRAD bytes: Decode error: "):
            _vardle.read_nexrad_bytes(data)
        with pytest.raises(RuntimeError, match=r"^Failed to scan NEXRAD bytes: Decode error: "):
            _vardle.scan_nexrad_bytes(data)

    def test_ldm_and_uncompressed_agree(self):
        a = digest(_vardle.read_nexrad_bytes(l2synth.uncompressed_volume()))
        b = digest(_vardle.read_nexrad_bytes(l2synth.ldm_volume()))
        assert a == b

    def test_scan_matches_read(self, synth):
        scan = _vardle.scan_nexrad_bytes(synth)
        read = _vardle.read_nexrad_bytes(synth).metadata
        for attr in ("instrument_name", "sweep_group_names", "sweep_fixed_angles",
                     "time_coverage_start", "time_coverage_end", "attributes"):
            assert getattr(scan, attr) == getattr(read, attr)
        assert scan.nexrad_attrs == read.nexrad_attrs


class TestChunks:
    def test_real_chunks(self, chunks):
        vol = _vardle.read_nexrad_chunks(chunks)
        joined = _vardle.read_nexrad_bytes(b"".join(chunks))
        assert vol.num_sweeps == joined.num_sweeps > 0
        a, b = digest(vol), digest(joined)
        assert a == b
        assert a["metadata"]["instrument_name"] == "KLOT"

    def test_scan_chunks(self, chunks):
        scan = _vardle.scan_nexrad_chunks(tuple(chunks))
        assert scan.instrument_name == "KLOT"
        assert scan.nexrad_attrs == _vardle.scan_nexrad_bytes(b"".join(chunks)).nexrad_attrs

    def test_truncated_stream_decodes_what_is_there(self, chunks):
        vol = _vardle.read_nexrad_chunks(chunks[:5])
        assert 0 < vol.num_sweeps <= _vardle.read_nexrad_chunks(chunks).num_sweeps

    def test_chunks_in_any_buffer_form(self, synth):
        half = len(synth) // 2
        vol = _vardle.read_nexrad_chunks([synth[:half], bytearray(synth[half:])])
        assert digest(vol) == digest(_vardle.read_nexrad_bytes(synth))

    @pytest.mark.parametrize("fn", ["read_nexrad_chunks", "scan_nexrad_chunks"])
    def test_empty_list(self, fn):
        with pytest.raises(ValueError) as info:
            getattr(_vardle, fn)([])
        text = str(info.value)
        assert text.startswith("Invalid NEXRAD chunk list: ")
        assert "Invalid file format" not in text

    @pytest.mark.parametrize("fn", ["read_nexrad_chunks", "scan_nexrad_chunks"])
    def test_second_volume_header(self, fn, synth):
        with pytest.raises(ValueError, match=r"^Invalid NEXRAD chunk list: "):
            getattr(_vardle, fn)([synth, synth])

    @pytest.mark.parametrize("fn", ["read_nexrad_chunks", "scan_nexrad_chunks"])
    def test_joined_but_undecodable(self, fn):
        bad = [b"AR2V0006.001" + bytes(12) + b"garbage" * 10]
        with pytest.raises(RuntimeError, match=r"^Failed to read NEXRAD chunks: Decode error: "):
            getattr(_vardle, fn)(bad)

    # (argument, message pattern)
    NOT_SEQUENCES = [
        ("abc", "'str' object cannot be converted to 'Sequence'"),
        (iter([b"AR2V"]), "'list_iterator' object cannot be converted to 'Sequence'"),
        ((c for c in [b"AR2V"]), "'generator' object cannot be converted to 'Sequence'"),
        ({0: b"AR2V"}, "'dict' object cannot be converted to 'Sequence'"),
        (None, "'NoneType' object cannot be converted to 'Sequence'"),
        ([b"AR2V", "I01"], "'str' object cannot be converted"),
        ([b"AR2V", 7], "'int' object cannot be converted to 'Sequence'"),
    ]

    @pytest.mark.parametrize("arg,pattern", NOT_SEQUENCES)
    @pytest.mark.parametrize("fn", ["read_nexrad_chunks", "scan_nexrad_chunks"])
    def test_refused(self, fn, arg, pattern):
        with pytest.raises(TypeError, match=pattern) as info:
            getattr(_vardle, fn)(arg)
        assert note_of(info) == ["while processing 'chunks'"]

    def test_chunk_item_out_of_range(self):
        with pytest.raises(OverflowError) as info:
            _vardle.read_nexrad_chunks([[65, 82, 50, 86, 999]])
        assert note_of(info) == ["while processing 'chunks'"]


class TestHostileInput:
    """Cut and corrupted volumes give a VolumeData or the documented
    RuntimeError, never anything else (run under ASan for memory safety)."""

    @pytest.mark.parametrize("form", ["uncompressed", "ldm"])
    def test_truncations(self, form):
        data = (l2synth.uncompressed_volume(gates=5) if form == "uncompressed"
                else l2synth.ldm_volume(gates=5))
        for cut in sorted(set(range(0, len(data), max(1, len(data) // 150))) | {len(data) - 1}):
            try:
                vol = _vardle.read_nexrad_bytes(data[:cut])
            except RuntimeError as e:
                assert str(e).startswith("Failed to read NEXRAD bytes: ")
                continue
            for i in range(vol.num_sweeps):
                s = vol.get_sweep(i)
                for name in s.moment_names():
                    assert s.get_moment(name).data().shape == (s.num_rays, s.num_gates)

    def test_corruptions(self):
        import random
        rng = random.Random(1234)
        data = bytearray(l2synth.uncompressed_volume(gates=5))
        for _ in range(300):
            bad = bytearray(data)
            for _ in range(rng.randint(1, 8)):
                pos = rng.randrange(len(bad))
                bad[pos] = rng.choice([0, 0xFF, 0x7F, 0x80, rng.randrange(256)])
            for call in (_vardle.read_nexrad_bytes, _vardle.scan_nexrad_bytes):
                try:
                    call(bytes(bad))
                except RuntimeError as e:
                    assert "NEXRAD bytes: " in str(e)
