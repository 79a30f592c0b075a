"""Format detection from Python: auto_backend_name and auto_backend_name_for_bytes."""

import pytest

import _vardle

from conftest import data_file


NO_FILE = "No backend matched: Invalid file format: No backend found for file: {}"
NO_BYTES = "No backend matched: Invalid file format: No backend found for in-memory buffer (first {} bytes)"


class TestPath:
    @pytest.mark.parametrize(
        "name, expected",
        [
            ("scan.nc", "cfradial1"),          # extension alone; the file does not exist
            ("scan.netcdf", "cfradial1"),
            ("volume.AR2V", "nexrad_level2"),  # case-insensitive Level II extension
            ("volume.ar2", "nexrad_level2"),
            ("sweep.Iris", "sigmet"),
            ("sweep.RAW", "sigmet"),
            ("KLBB20160601_150025_V06", "nexrad_level2"),  # Archive II name
            ("20260328-201457-001-S", "nexrad_level2"),    # real-time chunk name
        ],
    )
    def test_by_name(self, tmp_path, name, expected):
        assert _vardle.auto_backend_name(str(tmp_path / name)) == expected

    @pytest.mark.parametrize("name", [
        "KABC20200101_120000/.",      # the name test, like the extension test, skips "."
        "KABC20200101_120000/./",
        "20260328-201457-001-S/.",
        "volume.ar2v/.",
    ])
    def test_dot_components_do_not_count(self, tmp_path, name):
        (tmp_path / name.split("/")[0]).mkdir()
        assert _vardle.auto_backend_name(str(tmp_path) + "/" + name) == "nexrad_level2"

    @pytest.mark.parametrize("name", ["scan.NC", "missing.dat"])
    def test_no_match_nests_three_templates(self, tmp_path, name):
        path = str(tmp_path / name)
        with pytest.raises(RuntimeError) as exc:
            _vardle.auto_backend_name(path)
        assert str(exc.value) == NO_FILE.format(path)

    @pytest.mark.parametrize(
        "content, expected",
        [
            (b"\x17\x00" + b"x" * 30, "sigmet"),
            (b"AR2V0006.123" + b"\0" * 12, "nexrad_level2"),
            (b"ARCHIVE2.031" + b"\0" * 12, "nexrad_level2"),  # the older volume header
            (b"\x1f\x8b\x08\x00", "nexrad_level2"),
        ],
    )
    def test_by_content(self, tmp_path, content, expected):
        p = tmp_path / "noext"
        p.write_bytes(content)
        assert _vardle.auto_backend_name(str(p)) == expected

    def test_registry_order_wins(self, tmp_path):
        level2_named_nc = tmp_path / "volume.nc"
        level2_named_nc.write_bytes(b"AR2V0006.123")
        assert _vardle.auto_backend_name(str(level2_named_nc)) == "cfradial1"
        sigmet_named_ar2v = tmp_path / "volume.ar2v"
        sigmet_named_ar2v.write_bytes(b"\x1b\x00" + b"\0" * 40)
        assert _vardle.auto_backend_name(str(sigmet_named_ar2v)) == "nexrad_level2"

    def test_netcdf_content_needs_the_extension(self, tmp_path):
        p = tmp_path / "noext"
        p.write_bytes(b"CDF\x01\0\0\0\0")
        with pytest.raises(RuntimeError, match="No backend found for file"):
            _vardle.auto_backend_name(str(p))

    def test_path_must_be_str(self, tmp_path):
        with pytest.raises(TypeError):
            _vardle.auto_backend_name((tmp_path / "x.nc").as_posix().encode())
        with pytest.raises(TypeError):
            _vardle.auto_backend_name(tmp_path / "x.nc")

    def test_real_files(self):
        cases = [
            ("nexrad_level2/KLBB20160601_150025_V06", "nexrad_level2"),
            ("nexrad_level2/KLIX20050828_180149.gz", "nexrad_level2"),
            ("sigmet/SUR210819000227.RAWKPJV", "sigmet"),
            ("sigmet/example_sigmet_rhi.sigmet", "sigmet"),
            ("cfradial1/example_cfradial_ppi.nc", "cfradial1"),
            ("nexrad_level3/KOUN_SDUS54_N0QTLX_201305202016", "nexrad_level3"),
        ]
        for rel, expected in cases:
            assert _vardle.auto_backend_name(str(data_file(rel))) == expected, rel


class TestBytes:
    @pytest.mark.parametrize(
        "head, expected",
        [
            (b"CDF\x01", "cfradial1"),
            (b"\x89HDF\r\n\x1a\n" + b"AR2V", "cfradial1"),
            (b"AR2V", "nexrad_level2"),
            (b"ARCHIVE2", "nexrad_level2"),
            (b"\x1f\x8b", "nexrad_level2"),
            (b"\x00\x00\x10\x00BZh9", "nexrad_level2"),
            (b"\xff\xff\xf0\x00BZh9", "nexrad_level2"),
            (b"\x17\x00", "sigmet"),
            (b"\x1b\x00", "sigmet"),
        ],
    )
    def test_prefixes(self, head, expected):
        assert _vardle.auto_backend_name_for_bytes(head) == expected

    @pytest.mark.parametrize(
        "head, count",
        [(b"", 0), (b"CDF", 3), (b"\x00\x00\x00\x3fBZh9", 8), (b"hello world, not radar", 8),
         (b"ARCHIVE", 7), (b"ARCHIVE1", 8)],
    )
    def test_no_match(self, head, count):
        with pytest.raises(RuntimeError) as exc:
            _vardle.auto_backend_name_for_bytes(head)
        assert str(exc.value) == NO_BYTES.format(count)

    def test_buffer_kinds_agree(self):
        for head in (b"AR2V0006", bytearray(b"AR2V0006"), list(b"AR2V0006")):
            assert _vardle.auto_backend_name_for_bytes(head) == "nexrad_level2"

    def test_str_is_refused(self):
        with pytest.raises(TypeError):
            _vardle.auto_backend_name_for_bytes("AR2V")

    def test_bad_item_keeps_its_error_and_gains_a_note(self):
        with pytest.raises((ValueError, OverflowError)) as exc:
            _vardle.auto_backend_name_for_bytes([65, 300])
        assert "while processing 'head'" in getattr(exc.value, "__notes__", [])

    def test_real_prefixes(self):
        for rel, expected in [
            ("nexrad_level2/KLBB20160601_150025_V06", "nexrad_level2"),
            ("cfradial1/edge_netcdf.nc", "cfradial1"),
            ("cfradial1/example_cfradial_ppi.nc", "cfradial1"),
            ("sigmet/cor-main131125105503.RAW2049", "sigmet"),
        ]:
            head = data_file(rel).read_bytes()[:16]
            assert _vardle.auto_backend_name_for_bytes(head) == expected, rel

    def test_level3_needs_its_headers(self):
        data = data_file("nexrad_level3/KOUN_SDUS54_N0QTLX_201305202016").read_bytes()
        assert _vardle.auto_backend_name_for_bytes(data[:4096]) == "nexrad_level3"
        with pytest.raises(RuntimeError):
            _vardle.auto_backend_name_for_bytes(data[:16])
