"""The low-level Level II moment functions: argument validation, the arrays and
dictionaries they return, error conversion, and agreement with the volume
reader on real volumes."""

import gc
import gzip
import threading
import time

import numpy as np
import pytest

import _vardle
import l2synth
from conftest import data_file

# ---------------------------------------------------------------------------
# Synthetic records
# ---------------------------------------------------------------------------


# Compact MSG_31 radials: moment blocks only, radial length 0, as the
# demultiplexer sees them.
_block = l2synth.moment_block


def _msg31(blocks=(), azimuth=0.0, elevation=0.5, azimuth_number=1, elevation_number=1,
           time_ms=54025232, date=16954):
    body = l2synth.msg31_blocks_body(azimuth, elevation, elevation_number, azimuth_number, l2synth.INTERMEDIATE,
                                     blocks, time_ms=time_ms, mjd=date, az_res=1, radial_length=0)
    if not blocks:
        body += b"\0" * 4  # the tenth pointer is read then
    return l2synth.message(31, body, julian_date=16954, ms=54025232)


def _frame(msg_type):
    return l2synth.message(msg_type, b"", julian_date=16954, ms=54025232, size=1208)


def _ldm(stream):
    return l2synth.ldm_record(stream, negative=True)


REF_RECORD = _msg31([_block("REF", [10, 11, 12])], azimuth=20.0) + _msg31([_block("REF", [20])], azimuth=10.0)
START_CHUNK = _frame(2) + _frame(5)

LEGACY_TEXT = ("this input carries legacy MSG_1 radials (pre-Build-12, before March 2012); the per-moment "
               "demultiplexer only supports MSG_31. Use vardle.open_datatree() for these files.")


def decode(record=REF_RECORD, moment="REF", out_shape=(3, 4), dtype="u1", **kw):
    return _vardle.decode_nexrad_record_moment(record, moment, out_shape, dtype, **kw)


# ---------------------------------------------------------------------------
# Argument validation
# ---------------------------------------------------------------------------


class TestArguments:
    @pytest.mark.parametrize("name", [" dbzh ", "REF", "ref", "\u3000DBZH\n"])
    def test_reflectivity_names(self, name):
        assert decode(moment=name)[0, :3].tolist() == [10, 11, 12]

    @pytest.mark.parametrize("name, word", [("Phidp", 5), ("vradh", 2), ("WRADH", 3), ("rhohv", 6), ("CCORH", 7),
                                            ("zdr", 4), ("dbzh", 1), ("sw", 3), ("PHI", 5), ("cfp", 7)])
    def test_aliases_resolve(self, name, word):
        rec = _msg31([_block(w, [i + 1]) for i, w in enumerate(l2synth.MOMENTS)])
        assert decode(record=rec, moment=name, out_shape=(1, 1)).tolist() == [[word]]

    @pytest.mark.parametrize("name, shown", [("KDP", '"KDP"'), (' a"b\\c\t ', '"A\\"B\\\\C"'),
                                             ("x\x01y", '"X\\u{1}Y"')])
    def test_unknown_moment(self, name, shown):
        with pytest.raises(ValueError) as e:
            decode(moment=name)
        assert type(e.value) is ValueError
        assert str(e.value) == f"unknown NEXRAD moment {shown}; expected one of REF, VEL, SW, ZDR, PHI, RHO, CFP"

    def test_pairing_is_checked_first(self):
        text = ("scale and offset must be given together — they jointly define the target raw grid "
                "(physical = (raw - offset) / scale)")
        for kw in (dict(scale=2.0), dict(offset=66.0)):
            with pytest.raises(ValueError) as e:
                decode(moment="KDP", dtype="float32", **kw)
            assert str(e.value) == text
        assert decode(scale=None, offset=None).dtype == np.uint8

    @pytest.mark.parametrize("dtype, want", [("u1", np.uint8), ("|u1", np.uint8), (np.uint8, np.uint8),
                                             ("u2", np.uint16), ("=u2", np.uint16), (np.dtype("<u2"), np.uint16)])
    def test_accepted_dtypes(self, dtype, want):
        rec = _msg31([_block("PHI", [0x0FFF], word_size=16, scale=2.8361, offset=2)])
        width_ok = want == np.uint16
        out = _vardle.decode_nexrad_record_moment(rec if width_ok else REF_RECORD, "PHI" if width_ok else "REF",
                                                  (2, 3), dtype)
        assert out.dtype == want
        if width_ok:
            assert out[0].tolist() == [0x03FF, 0, 0]

    def test_big_endian_refused(self):
        with pytest.raises(TypeError) as e:
            decode(dtype=">u2")
        assert str(e.value) == (
            "dtype >u2 requests non-native byte order, but these decoders return native-endian raw words. "
            "Pass np.uint16 (or '=u2') and call .astype('>u2') / .byteswap() yourself if you need big-endian "
            "storage — otherwise .tobytes() would be silently byte-swapped.")

    @pytest.mark.parametrize("dtype, shown, kind, size", [("float32", "float32", "f", 4), ("i2", "int16", "i", 2),
                                                          ("u4", "uint32", "u", 4), ("?", "bool", "b", 1)])
    def test_unsupported_dtypes(self, dtype, shown, kind, size):
        with pytest.raises(TypeError) as e:
            decode(dtype=dtype)
        assert str(e.value) == (
            f"dtype {shown} is not supported — these decoders return the raw NEXRAD words, so the output dtype "
            f"must be uint8 or uint16 (got kind={kind}, itemsize={size}). Apply scale_factor/add_offset yourself "
            "to get floats.")

    def test_invalid_dtype_keeps_numpy_error_as_cause(self):
        with pytest.raises(TypeError) as e:
            decode(dtype="not-a-dtype")
        assert isinstance(e.value.__cause__, TypeError)
        assert str(e.value) == f"'not-a-dtype' is not a valid numpy dtype: TypeError: {e.value.__cause__}"

    @pytest.mark.parametrize("kw, exc, text, param", [
        (dict(out_shape=(10,)), ValueError, "expected tuple of length 2, but got tuple of length 1", "out_shape"),
        (dict(out_shape=[10, 10]), TypeError, None, "out_shape"),
        (dict(out_shape=(10, -1)), OverflowError, "out of range integral type conversion attempted", "out_shape"),
        (dict(out_shape=(10, 2.5)), TypeError, None, "out_shape"),
        (dict(fill_value=70000), OverflowError, "out of range integral type conversion attempted", "fill_value"),
        (dict(fill_value=-1), OverflowError, "out of range integral type conversion attempted", "fill_value"),
        (dict(fill_value=1.5), TypeError, None, "fill_value"),
        (dict(fill_value=None), TypeError, None, "fill_value"),
        (dict(record="abc"), TypeError, None, "record"),
        (dict(record=memoryview(REF_RECORD)), TypeError, None, "record"),
        (dict(moment=b"REF"), TypeError, None, "moment"),
        (dict(scale="x", offset=1.0), TypeError, None, "scale"),
        (dict(scale=1.0, offset=[1]), TypeError, None, "offset"),
    ])
    def test_conversion_errors_name_their_parameter(self, kw, exc, text, param):
        with pytest.raises(exc) as e:
            decode(**kw)
        assert type(e.value) is exc
        if text is not None:
            assert str(e.value) == text
        assert e.value.__notes__ == [f"while processing '{param}'"]

    def test_conversion_comes_before_validation(self):
        # A bad fill_value is reported even though the moment name is unknown too.
        with pytest.raises(OverflowError):
            decode(moment="KDP", fill_value=1 << 20)

    def test_sort_flag(self):
        span = _ldm(REF_RECORD)
        out = _vardle.decode_nexrad_sweep_moment(span, "REF", (2, 3), "u1", sort_by_azimuth=np.bool_(True))
        assert out[:, 0].tolist() == [20, 10]
        with pytest.raises(TypeError) as e:
            _vardle.decode_nexrad_sweep_moment(span, "REF", (2, 3), "u1", sort_by_azimuth=1)
        assert e.value.__notes__ == ["while processing 'sort_by_azimuth'"]

    def test_binding_errors(self):
        with pytest.raises(TypeError):
            _vardle.decode_nexrad_record_moment(REF_RECORD, "REF")
        with pytest.raises(TypeError):
            _vardle.nexrad_record_moment_encoding(REF_RECORD, span=REF_RECORD)
        with pytest.raises(TypeError):
            _vardle.nexrad_sweep_moment_encoding(bytearray(), 1)

    def test_everything_by_keyword(self):
        out = _vardle.decode_nexrad_sweep_moment(span=_ldm(REF_RECORD), moment="REF", out_shape=(2, 3), dtype="u2",
                                                 fill_value=9, scale=2.0, offset=66.0, sort_by_azimuth=False)
        assert out.tolist() == [[10, 11, 12], [20, 0, 0]]


# ---------------------------------------------------------------------------
# Results and errors
# ---------------------------------------------------------------------------


class TestResults:
    def test_array_owns_its_memory(self):
        record = bytes(REF_RECORD)
        out = decode(record=record, out_shape=(4, 5), fill_value=3)
        assert out.shape == (4, 5) and out.dtype == np.uint8
        assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata is False
        assert out.base is not None
        del record
        gc.collect()
        assert out.tolist() == [[10, 11, 12, 0, 0], [20, 0, 0, 0, 0], [3] * 5, [3] * 5]
        out[0, 0] = 99
        assert out[0, 0] == 99

    def test_bytearray_input(self):
        assert decode(record=bytearray(REF_RECORD))[0, 0] == 10

    def test_empty_outputs(self):
        assert decode(record=START_CHUNK, out_shape=(0, 10)).shape == (0, 10)
        assert (decode(record=START_CHUNK, out_shape=(2, 2), dtype="u2", fill_value=65535) == 65535).all()

    def test_moment_encoding_error(self):
        with pytest.raises(_vardle.MomentEncodingError) as e:
            decode(out_shape=(1, 4))
        assert isinstance(e.value, ValueError)
        assert str(e.value) == ("input holds 2 MSG_31 radials but the requested out_shape only has 1 rays — widen "
                                "the ray dimension (vardle never drops radials silently)")
        with pytest.raises(_vardle.MomentEncodingError) as e:
            decode(out_shape=(1 << 15, (1 << 15) + 1))
        assert "above the 1073741824 limit" in str(e.value)
        with pytest.raises(_vardle.MomentEncodingError) as e:
            decode(out_shape=(1 << 62, 1 << 8))
        assert "(4611686018427387904, 256)" in str(e.value)

    def test_decode_failure_is_runtime_error(self):
        for fn, data in ((_vardle.decode_nexrad_record_moment, REF_RECORD[:-3]),
                         (_vardle.decode_nexrad_sweep_moment, b"\0\0\0\x10garbage-garbage")):
            with pytest.raises(RuntimeError) as e:
                fn(data, "REF", (2, 4), "u1")
            assert str(e.value).startswith("Decode error: ")
        with pytest.raises(RuntimeError) as e:
            _vardle.nexrad_sweep_moment_encoding(b"\1\2")
        assert str(e.value) == "Decode error: unsupported NEXRAD record format (LDM expected; CTM not yet supported)"

    def test_legacy_msg1_record(self):
        for call in (lambda: decode(record=_frame(1)), lambda: _vardle.nexrad_record_moment_encoding(_frame(1))):
            with pytest.raises(ValueError) as e:
                call()
            assert type(e.value) is ValueError
            assert str(e.value) == LEGACY_TEXT

    def test_legacy_msg1_real_volume(self):
        data = gzip.decompress(data_file("nexrad_level2/KVWX_20050626_221551.gz").read_bytes())
        assert data[:4] == b"AR2V"
        record = data[24:]  # the uncompressed message stream
        with pytest.raises(ValueError) as e:
            _vardle.nexrad_record_moment_encoding(record)
        assert str(e.value) == LEGACY_TEXT
        with pytest.raises(ValueError) as e:
            _vardle.decode_nexrad_sweep_moment(data, "REF", (5000, 1840), "u1")
        assert str(e.value) == LEGACY_TEXT


class TestEncodingDict:
    KEYS = ["radial_count", "azimuth", "elevation", "azimuth_number", "elevation_number", "collection_time_ms",
            "modified_julian_date", "moments"]
    DTYPES = [np.float32, np.float32, np.uint16, np.uint8, np.uint32, np.uint16]
    MOMENT_KEYS = ["word_size", "scale", "offset", "gate_count", "max_gate_count", "first_gate_km",
                   "gate_interval_km", "radials_present", "uniform", "scale_factor", "add_offset"]

    def test_record_without_radials(self):
        d = _vardle.nexrad_record_moment_encoding(START_CHUNK)
        assert list(d) == self.KEYS
        assert d["radial_count"] == 0 and d["moments"] == {}
        for key, dt in zip(self.KEYS[1:7], self.DTYPES):
            assert d[key].dtype == dt and d[key].shape == (0,)

    def test_values_types_and_order(self):
        rec = (_msg31([_block("CFP", [1, 2], scale=1, offset=8), _block("REF", [1, 2, 3], scale=2, offset=66)],
                      azimuth=12.5, elevation=0.48, azimuth_number=7, elevation_number=3, time_ms=1234, date=19000)
               + _msg31([_block("REF", [1] * 5, scale=0.0, offset=5.0, first_gate_m=1000)], azimuth=13.0))
        d = _vardle.nexrad_record_moment_encoding(rec)
        assert list(d) == self.KEYS
        assert d["radial_count"] == 2
        for key, dt in zip(self.KEYS[1:7], self.DTYPES):
            assert d[key].dtype == dt and d[key].shape == (2,)
        assert d["azimuth"].tolist() == [12.5, 13.0]
        assert d["elevation"][0] == np.float32(0.48)
        assert d["azimuth_number"][0] == 7 and d["elevation_number"][0] == 3
        assert d["collection_time_ms"][0] == 1234 and d["modified_julian_date"][0] == 19000
        assert list(d["moments"]) == ["REF", "CFP"]
        ref = d["moments"]["REF"]
        assert list(ref) == self.MOMENT_KEYS
        assert ref == dict(word_size=8, scale=2.0, offset=66.0, gate_count=3, max_gate_count=5, first_gate_km=2.125,
                           gate_interval_km=0.25, radials_present=2, uniform=False, scale_factor=0.5, add_offset=-33.0)
        assert type(ref["uniform"]) is bool and type(ref["word_size"]) is int

    @pytest.mark.parametrize("scale, offset, factor, add", [(2.0, 66.0, 0.5, -33.0), (0.0, 5.0, 1.0, -5.0),
                                                            (1e-40, 3.0, 1.0, -3.0), (float("inf"), 1.0, 1.0, -1.0),
                                                            (-4.0, 2.0, -0.25, 0.5)])
    def test_cf_attributes(self, scale, offset, factor, add):
        d = _vardle.nexrad_record_moment_encoding(_msg31([_block("VEL", [1], scale=scale, offset=offset)]))
        vel = d["moments"]["VEL"]
        assert vel["scale_factor"] == factor and vel["add_offset"] == add

    def test_arrays_are_fresh(self):
        a = _vardle.nexrad_record_moment_encoding(REF_RECORD)
        b = _vardle.nexrad_record_moment_encoding(REF_RECORD)
        a["azimuth"][0] = -1
        assert b["azimuth"][0] == 20.0

    def test_span_matches_sort(self):
        span = _ldm(REF_RECORD) + _ldm(_msg31([_block("REF", [30])], azimuth=float("nan")) +
                                     _msg31([_block("REF", [40])], azimuth=10.0))
        d = _vardle.nexrad_sweep_moment_encoding(span)
        assert d["radial_count"] == 4
        out = _vardle.decode_nexrad_sweep_moment(span, "REF", (5, 3), "u1", fill_value=1, sort_by_azimuth=True)
        assert out[:, 0].tolist() == [20, 40, 10, 30, 1]
        unsorted = _vardle.decode_nexrad_sweep_moment(span, "REF", (5, 3), "u1", fill_value=1)
        assert (out[:4] == unsorted[np.argsort(d["azimuth"], kind="stable")]).all()


# ---------------------------------------------------------------------------
# Real volumes against the volume reader
# ---------------------------------------------------------------------------

ODIM = {"REF": "DBZH", "VEL": "VRADH", "SW": "WRADH", "ZDR": "ZDR", "PHI": "PHIDP", "RHO": "RHOHV", "CFP": "CCORH"}


def _sweep_spans(buf):
    """The records of each elevation; the first span starts at byte 0."""
    spans, begin, elevation = [], 0, None
    for start, end in l2synth.ldm_record_ranges(buf):
        elev = _vardle.nexrad_sweep_moment_encoding(buf[start:end])["elevation_number"]
        if len(elev) == 0:
            continue
        assert (elev == elev[0]).all()
        if elevation is not None and elev[0] != elevation:
            spans.append(buf[begin:start])
            begin = start
        elevation = elev[0]
    spans.append(buf[begin:])
    return spans


def _check_against_volume(buf, volume):
    spans = _sweep_spans(buf)
    assert len(spans) == volume.metadata.num_sweeps
    for index, span in enumerate(spans):
        report = _vardle.nexrad_sweep_moment_encoding(span)
        sweep = volume.get_sweep(index)
        azimuth = sweep.azimuth
        n = report["radial_count"]
        assert len(azimuth) == n
        order = np.argsort(report["azimuth"], kind="stable")
        assert np.array_equal(report["azimuth"][order], azimuth)
        assert sorted(ODIM[m] for m in report["moments"]) == sorted(sweep.moment_names())
        for name, enc in report["moments"].items():
            assert enc["uniform"]
            dtype = "u2" if enc["word_size"] == 16 else "u1"
            raw = _vardle.decode_nexrad_sweep_moment(span, name, (n, enc["max_gate_count"]), dtype,
                                                     scale=enc["scale"], offset=enc["offset"], sort_by_azimuth=True)
            expected = np.where(raw >= (3 if name == "CFP" else 2),
                                (raw.astype(np.float32) - np.float32(enc["offset"])) / np.float32(enc["scale"]),
                                np.float32(np.nan)).astype(np.float32)
            values = sweep.get_moment(ODIM[name]).data()
            gates = min(values.shape[1], expected.shape[1])
            np.testing.assert_array_equal(values[:, :gates], expected[:, :gates], err_msg=f"sweep {index} {name}")
            assert np.isnan(values[:, gates:]).all()


def test_real_volume_klbb():
    path = data_file("nexrad_level2/KLBB20160601_150025_V06")
    _check_against_volume(path.read_bytes(), _vardle.read_nexrad(str(path)))


def test_real_volume_klot_chunks():
    folder = data_file("nexrad_level2_chunks/KLOT_20260328-201457")
    chunks = [p.read_bytes() for p in sorted(folder.iterdir())]
    _check_against_volume(b"".join(chunks), _vardle.read_nexrad_chunks(chunks))


def test_threads_share_the_span_function():
    path = data_file("nexrad_level2/KLBB20160601_150025_V06")
    span = _sweep_spans(path.read_bytes())[0]
    n = _vardle.nexrad_sweep_moment_encoding(span)["radial_count"]
    want = _vardle.decode_nexrad_sweep_moment(span, "REF", (n, 1840), "u1")
    results = []

    def work():
        results.append(_vardle.decode_nexrad_sweep_moment(span, "REF", (n, 1840), "u1"))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4 and all(np.array_equal(r, want) for r in results)


@pytest.mark.parametrize("call", [
    lambda data: _vardle.decode_nexrad_sweep_moment(data, "REF", (5400, 1840), "u1"),
    lambda data: _vardle.nexrad_sweep_moment_encoding(data),
], ids=["decode", "encoding"])
def test_interpreter_lock_is_released_during_the_core(call):
    data = data_file("nexrad_level2/KLBB20160601_150025_V06").read_bytes()
    stamps, done = [], threading.Event()

    def tick():
        # Each stamp needs the interpreter lock; sleeping hands it back.
        while not done.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    while not stamps:
        time.sleep(0.001)
    t0 = time.perf_counter()
    call(data)
    t1 = time.perf_counter()
    done.set()
    ticker.join()
    # A call that held the lock throughout would let the other thread in at
    # most at its very start and end.
    inside = sum(t0 < s < t1 for s in stamps)
    assert inside >= 5, f"the other thread ran {inside} times during the {t1 - t0:.3f}s call"
