"""The six Level II reader functions: argument rules, results and the
conversion of their failures."""

import gzip
import os
import pathlib

import numpy as np
import pytest

import _vardle
import l2synth
from conftest import data_file

KLBB = "nexrad_level2/KLBB20160601_150025_V06"
CHUNK_DIR = "nexrad_level2_chunks/KLOT_20260328-201457"


def note_of(excinfo):
    return getattr(excinfo.value, "__notes__", [])


def volume_digest(volume):
    """Everything a volume holds, as plain values (takes every sweep)."""
    m = volume.metadata
    out = {
        "instrument": m.instrument_name, "lat": m.latitude, "lon": m.longitude,
        "names": m.sweep_group_names, "angles": m.sweep_fixed_angles,
        "incomplete": m.incomplete_sweeps, "start": m.time_coverage_start,
        "end": m.time_coverage_end, "sweeps": [],
    }
    for i in range(volume.num_sweeps):
        s = volume.get_sweep(i)
        sweep = {"az": s.azimuth.tobytes(), "range": s.range.tobytes(), "time": s.time.tobytes()}
        for name in s.moment_names():
            sweep[name] = s.get_moment(name).data().tobytes()
        out["sweeps"].append(sweep)
    return out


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
        a = volume_digest(_vardle.read_nexrad(str(p)))
        b = volume_digest(_vardle.read_nexrad_bytes(p.read_bytes()))
        assert a == b

    def test_instrument_from_file_name_only_for_paths(self, tmp_path):
        # Without a VOL block the file name supplies the station; a buffer has none.
        data = l2synth.uncompressed_volume(vol=False)
        path = tmp_path / "KABC20200101_000000_V06"
        path.write_bytes(data)
        assert _vardle.scan_nexrad(str(path)).instrument_name == "KABC"
        assert _vardle.read_nexrad(str(path)).metadata.instrument_name == "KABC"
        assert _vardle.scan_nexrad_bytes(data).instrument_name == "UNKN"
        assert _vardle.read_nexrad_bytes(data).metadata.instrument_name == "UNKN"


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

    @pytest.mark.parametrize("fn", ["read_nexrad_bytes", "read_nexrad_chunks"])
    def test_policies(self, fn):
        data = l2synth.uncompressed_volume(n_rays=360, gates=4, last_complete=False)
        call = getattr(_vardle, fn)
        arg = data if fn == "read_nexrad_bytes" else [data]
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
        expected = volume_digest(_vardle.read_nexrad_bytes(synth))
        assert volume_digest(_vardle.read_nexrad_bytes(conv(synth))) == expected
        assert _vardle.scan_nexrad_bytes(conv(synth)).sweep_group_names == expected["names"]

    def test_strided_uint8_view(self, synth):
        doubled = np.repeat(np.frombuffer(synth, dtype=np.uint8), 2)[::2]
        assert not doubled.flags.c_contiguous
        assert volume_digest(_vardle.read_nexrad_bytes(doubled)) == volume_digest(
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
        a = volume_digest(_vardle.read_nexrad_bytes(l2synth.uncompressed_volume()))
        b = volume_digest(_vardle.read_nexrad_bytes(l2synth.ldm_volume()))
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
        a, b = volume_digest(vol), volume_digest(joined)
        assert a["sweeps"] == b["sweeps"]
        assert a["instrument"] == b["instrument"] == "KLOT"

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
        assert volume_digest(vol) == volume_digest(_vardle.read_nexrad_bytes(synth))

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
