"""The note that names a wrong input: beside the unchanged error of a failed
read, scan or detection, one entry in __notes__ says what the input is (empty,
compressed, text or a page, another reader's format, a path where nothing
exists). Inputs that fail for another reason get no note, and a successful
read does no extra work for it."""

import bz2
import gzip
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import _vardle
from conftest import data_file
from memtools import traced_growth

KLBB = "nexrad_level2/KLBB20160601_150025_V06"
SIGMET = "sigmet/SUR210819000227.RAWKPJV"
SIGMET_PRODUCT_GZ = "sigmet/SUR160703221033.RHI71PE.gz"
CFRADIAL = "cfradial1/example_cfradial_ppi.nc"
NOT_CFRADIAL = "cfradial1/edge_netcdf.nc"
LEVEL3 = "nexrad_level3/KDDC_N0Q_20200817_0501.nids"

HTML = (b"<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n"
        b"<body><h1>Not Found</h1></body></html>\n")
S3_ERROR = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>NoSuchKey</Code>'
            b"<Message>The specified key does not exist.</Message></Error>")


def l2_head():
    return data_file(KLBB).read_bytes()[:65536]


# Each kind of input as bytes; a file of them is written on demand.
INPUTS = {
    "gzip": lambda: gzip.compress(l2_head()),
    "bzip2": lambda: bz2.compress(l2_head()),
    "empty": lambda: b"",
    "html": lambda: HTML,
    "xml": lambda: S3_ERROR,
    "text": lambda: b"Not Found\n",
    "sigmet": lambda: data_file(SIGMET).read_bytes()[:65536],
    "level2": lambda: data_file(KLBB).read_bytes(),
    "level2 cut in its header": lambda: data_file(KLBB).read_bytes()[:100],
    "level2 corrupt record": lambda: (lambda b: b[:40] + bytes(64) + b[104:])(l2_head()),
    "cfradial1": lambda: data_file(CFRADIAL).read_bytes(),
    "netcdf not cfradial1": lambda: data_file(NOT_CFRADIAL).read_bytes(),
    "level3": lambda: data_file(LEVEL3).read_bytes(),
    "iris product": lambda: gzip.decompress(data_file(SIGMET_PRODUCT_GZ).read_bytes()),
    "binary": lambda: bytes(range(256)) * 4,
}

EMPTY = "the input is empty (0 bytes), as a failed download leaves it"
PAGE = ("the input is an HTML or XML page, not radar data: often a web server's error page saved "
        "under the radar file's name; check the download")
TEXT = ("the input is text, not radar data: often an error message saved under the radar file's "
        "name; check the download")


def gz(fn):
    return f"the input is gzip-compressed; decompress it first, e.g. with gzip.decompress, and pass the bytes to {fn}"


def bz(fn):
    return f"the input is bzip2-compressed; decompress it first, e.g. with bz2.decompress, and pass the bytes to {fn}"


def gz_to_file(fn):
    return (f"the input is gzip-compressed; decompress it to a file first, e.g. with gzip.open and "
            f"shutil.copyfileobj, and pass that file's path: {fn} has no bytes form")


def gz_chunks(fn):
    return (f"the input is gzip-compressed; decompress each chunk first, e.g. with gzip.decompress, "
            f"and pass the decompressed chunks to {fn}")


def looks(what, fn):
    return f"this looks like {what}: use {fn}"


LEVEL3_NOTE = "this looks like a NEXRAD Level III product, which this module detects but does not read"
MISSING = "the file does not exist, and its name matches no reader"

R = RuntimeError
L2F = "Failed to read NEXRAD file: Decode error: "
L2S = "Failed to scan NEXRAD file: Decode error: "
L2B = "Failed to read NEXRAD bytes: Decode error: "
L2SB = "Failed to scan NEXRAD bytes: Decode error: "
L2C = "Failed to read NEXRAD chunks: Decode error: "
SGF = "Failed to read Sigmet file: "
SGS = "Failed to scan Sigmet file: "
SGB = "Failed to read Sigmet bytes: "
CFF = "Failed to read file: NetCDF error: netcdf error(-51): NetCDF: Unknown file format"
CFS = "Failed to scan file: NetCDF error: netcdf error(-51): NetCDF: Unknown file format"
NOB = "No backend matched: Invalid file format: No backend found for "

# entry, input kind -> exception type, message start, note (None: no note).
# "missing" is a path where nothing exists, "directory" an existing directory.
CASES = [
    # Level II, a path
    ("read_nexrad", "gzip", R, L2F + "unexpected EOF at offset 0: needed 529205", gz("read_nexrad_bytes")),
    ("read_nexrad", "bzip2", R, L2F + "unexpected EOF at offset 0: needed 1113221181 bytes", bz("read_nexrad_bytes")),
    ("read_nexrad", "empty", R, L2F + "unsupported NEXRAD record format", EMPTY),
    ("read_nexrad", "html", R, L2F + "unexpected EOF at offset 0", PAGE),
    ("read_nexrad", "xml", R, L2F + "unexpected EOF at offset 0", PAGE),
    ("read_nexrad", "text", R, L2F + "unexpected EOF at offset 0", TEXT),
    ("read_nexrad", "sigmet", R, L2F + "unexpected EOF at offset 0", looks("a SIGMET/IRIS RAW file", "read_sigmet")),
    ("read_nexrad", "cfradial1", R, L2F, looks("a CfRadial1 (netCDF) file", "read_cfradial1")),
    ("read_nexrad", "level3", R, L2F, LEVEL3_NOTE),
    ("read_nexrad", "level2 cut in its header", R, L2F + "unexpected EOF at offset 24", None),
    ("read_nexrad", "level2 corrupt record", R, L2F, None),
    ("read_nexrad", "binary", R, L2F, None),
    ("read_nexrad", "missing", R, "Failed to read NEXRAD file: I/O error: No such file or directory (os error 2)", None),
    ("read_nexrad", "directory", R, "Failed to read NEXRAD file: I/O error: Is a directory (os error 21)", None),
    ("scan_nexrad", "gzip", R, L2S, gz("scan_nexrad_bytes")),
    ("scan_nexrad", "sigmet", R, L2S, looks("a SIGMET/IRIS RAW file", "scan_sigmet")),
    ("scan_nexrad", "cfradial1", R, L2S, looks("a CfRadial1 (netCDF) file", "scan_cfradial1")),
    # SIGMET, a path
    ("read_sigmet", "gzip", R, SGF + "Invalid file format: unexpected structure_identifier -29921", gz("read_sigmet_bytes")),
    ("read_sigmet", "bzip2", R, SGF + "Invalid file format: unexpected structure_identifier", bz("read_sigmet_bytes")),
    ("read_sigmet", "empty", R, SGF + "Malformed record at offset 0: file too short", EMPTY),
    ("read_sigmet", "html", R, SGF + "Invalid file format", PAGE),
    ("read_sigmet", "level2", R, SGF + "Invalid file format: unexpected structure_identifier 21057", looks("a NEXRAD Level II file", "read_nexrad")),
    ("read_sigmet", "cfradial1", R, SGF, looks("a CfRadial1 (netCDF) file", "read_cfradial1")),
    ("read_sigmet", "iris product", R, SGF, None),
    ("read_sigmet", "missing", R, SGF + "I/O error: No such file or directory", None),
    ("scan_sigmet", "gzip", R, SGS, gz_to_file("scan_sigmet")),
    ("scan_sigmet", "level2", R, SGS, looks("a NEXRAD Level II file", "scan_nexrad")),
    # CfRadial1, a path only
    ("read_cfradial1", "gzip", R, CFF, gz_to_file("read_cfradial1")),
    ("read_cfradial1", "empty", R, CFF, EMPTY),
    ("read_cfradial1", "html", R, CFF, PAGE),
    ("read_cfradial1", "level2", R, CFF, looks("a NEXRAD Level II file", "read_nexrad")),
    ("read_cfradial1", "netcdf not cfradial1", R, "Failed to read file: Missing required variable: latitude", None),
    ("read_cfradial1", "missing", R, "Failed to read file: NetCDF error: netcdf error(2)", None),
    ("scan_cfradial1", "sigmet", R, CFS, looks("a SIGMET/IRIS RAW file", "scan_sigmet")),
    # in memory
    ("read_nexrad_bytes", "gzip", R, L2B + "unexpected EOF at offset 0", gz("read_nexrad_bytes")),
    ("read_nexrad_bytes", "bzip2", R, L2B, bz("read_nexrad_bytes")),
    ("read_nexrad_bytes", "empty", R, L2B + "unsupported NEXRAD record format", EMPTY),
    ("read_nexrad_bytes", "html", R, L2B, PAGE),
    ("read_nexrad_bytes", "sigmet", R, L2B, looks("a SIGMET/IRIS RAW file", "read_sigmet_bytes")),
    ("read_nexrad_bytes", "cfradial1", R, L2B,
     "this looks like a CfRadial1 (netCDF) file: write it to a file and use read_cfradial1 (it has no bytes form)"),
    ("read_nexrad_bytes", "level3", R, L2B, LEVEL3_NOTE),
    ("read_nexrad_bytes", "level2 cut in its header", R, L2B, None),
    ("scan_nexrad_bytes", "gzip", R, L2SB, gz("scan_nexrad_bytes")),
    ("scan_nexrad_bytes", "sigmet", R, L2SB, looks("a SIGMET/IRIS RAW file", "read_sigmet_bytes")),
    ("read_sigmet_bytes", "gzip", R, SGB + "Invalid file format", gz("read_sigmet_bytes")),
    ("read_sigmet_bytes", "text", R, SGB, TEXT),
    ("read_sigmet_bytes", "level2", R, SGB, looks("a NEXRAD Level II file", "read_nexrad_bytes")),
    ("read_sigmet_bytes", "iris product", R, SGB, None),
    ("read_nexrad_chunks", "gzip", R, L2C, gz_chunks("read_nexrad_chunks")),
    ("read_nexrad_chunks", "html", R, L2C, PAGE),
    ("scan_nexrad_chunks", "empty", R, L2C + "unsupported NEXRAD record format", EMPTY),
    ("scan_nexrad_chunks", "sigmet", R, L2C, looks("a SIGMET/IRIS RAW file", "read_sigmet_bytes")),
    # detection
    ("auto_backend_name", "missing", R, NOB + "file: ", MISSING),
    ("auto_backend_name", "empty", R, NOB + "file: ", EMPTY),
    ("auto_backend_name", "bzip2", R, NOB + "file: ", bz("auto_backend_name_for_bytes")),
    ("auto_backend_name", "html", R, NOB + "file: ", PAGE),
    ("auto_backend_name", "binary", R, NOB + "file: ", None),
    ("auto_backend_name", "directory", R, NOB + "file: ", None),
    ("auto_backend_name_for_bytes", "empty", R, NOB + "in-memory buffer (first 0 bytes)", EMPTY),
    ("auto_backend_name_for_bytes", "bzip2", R, NOB + "in-memory buffer (first 8 bytes)", bz("auto_backend_name_for_bytes")),
    ("auto_backend_name_for_bytes", "text", R, NOB + "in-memory buffer (first 8 bytes)", TEXT),
]

BYTES_ENTRIES = {"read_nexrad_bytes", "scan_nexrad_bytes", "read_sigmet_bytes", "auto_backend_name_for_bytes"}
CHUNK_ENTRIES = {"read_nexrad_chunks", "scan_nexrad_chunks"}


def argument(entry, kind, tmp_path):
    """The input of `kind` in the form `entry` takes: a path without a
    telling extension, the bytes, or a list of one chunk."""
    if kind == "missing":
        return str(tmp_path / "no-such-volume")
    if kind == "directory":
        return str(tmp_path)
    data = INPUTS[kind]()
    if entry in BYTES_ENTRIES:
        return data
    if entry in CHUNK_ENTRIES:
        return [data]
    path = tmp_path / "volume"
    path.write_bytes(data)
    return str(path)


@pytest.mark.parametrize("entry, kind, exc_type, message_start, note", CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_the_note_names_the_input(entry, kind, exc_type, message_start, note, tmp_path):
    with pytest.raises(exc_type) as info:
        getattr(_vardle, entry)(argument(entry, kind, tmp_path))
    assert type(info.value) is exc_type
    assert str(info.value).startswith(message_start)
    if note is None:
        assert not hasattr(info.value, "__notes__")
    else:
        assert info.value.__notes__ == [note]


@pytest.mark.parametrize("form", [bytearray, memoryview, list])
def test_every_bytes_like_form_is_judged_alike(form):
    with pytest.raises(RuntimeError) as info:
        _vardle.read_nexrad_bytes(form(INPUTS["gzip"]()))
    assert info.value.__notes__ == [gz("read_nexrad_bytes")]


def test_the_chunks_are_judged_joined():
    # An empty first chunk does not hide the page behind it.
    with pytest.raises(RuntimeError) as info:
        _vardle.read_nexrad_chunks([b"", HTML[:10], HTML[10:]])
    assert info.value.__notes__ == [PAGE]


def test_the_chunk_list_refusal_has_no_note():
    with pytest.raises(ValueError, match="^Invalid NEXRAD chunk list: empty chunk list") as info:
        _vardle.read_nexrad_chunks([])
    assert not hasattr(info.value, "__notes__")


def test_a_head_that_cannot_be_taken_leaves_the_error_alone():
    # The read converts the sequence once; the head taken again after the
    # failure raises, and the read's own error stays, with no note.
    class Once:
        def __init__(self, data):
            self.data, self.walked = data, False

        def __len__(self):
            return len(self.data)

        def __getitem__(self, i):
            if i >= len(self.data):
                raise IndexError(i)
            if self.walked and i == 0:
                raise KeyError("walked twice")
            if i == len(self.data) - 1:
                self.walked = True
            return self.data[i]

    with pytest.raises(RuntimeError, match="^Failed to read NEXRAD bytes: Decode error: ") as info:
        _vardle.read_nexrad_bytes(Once(INPUTS["gzip"]()))
    assert not hasattr(info.value, "__notes__")
    assert info.value.__context__ is None


def test_a_path_that_is_a_fifo_is_not_read_again(tmp_path):
    # The FIFO's content is read once, by the read; the head read must not
    # wait for a second writer. Run apart, so that a hang fails on the timeout.
    fifo = tmp_path / "volume"
    os.mkfifo(fifo)
    src = tmp_path / "content"
    src.write_bytes(INPUTS["gzip"]())
    code = textwrap.dedent(f"""
        import subprocess, _vardle
        writer = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', {str(src)!r}, {str(fifo)!r}])
        try:
            _vardle.read_nexrad({str(fifo)!r})
        except RuntimeError as e:
            print(repr(str(e)[:44]), getattr(e, "__notes__", None))
        writer.wait()
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "'Failed to read NEXRAD file: Decode error: un' None\n"


def opens_of(path, call):
    """The openat calls of `path` and the reads of what they open while
    `call` (Python source, `p` being the path) runs in a child under strace."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    log = path.parent / f"strace-{os.getpid()}.log"
    code = f"import _vardle\np = {str(path)!r}\ntry:\n    {call}\nexcept RuntimeError:\n    pass\n"
    run = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,pread64", "-o", str(log),
                          sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        pytest.skip(f"strace cannot trace here: {run.stderr.strip()[:200]}")
    lines = log.read_text().splitlines()
    return [line for line in lines if f'"{path}"' in line], lines


@pytest.mark.parametrize("call", ["_vardle.read_nexrad(p)", "_vardle.scan_nexrad(p)"])
def test_a_successful_read_opens_the_file_once(call, tmp_path):
    path = tmp_path / "KLBB20160601_150025_V06"
    shutil.copyfile(data_file(KLBB), path)
    opens, _ = opens_of(path, call)
    assert len(opens) == 1, opens
    assert "O_NONBLOCK" not in opens[0]


def test_a_failed_read_reads_a_small_head_once_more(tmp_path):
    path = tmp_path / "volume"
    path.write_bytes(INPUTS["gzip"]() * 4)
    opens, lines = opens_of(path, "_vardle.read_nexrad(p)")
    assert len(opens) == 2, opens
    # The second open is the head read: without blocking, then one pread of
    # at most the head's size at offset 0.
    assert "O_NONBLOCK" in opens[1]
    pid, fd = opens[1].split()[0], opens[1].rsplit("= ", 1)[1]
    after = lines[lines.index(opens[1]) + 1:]
    reads = [m for line in after if line.startswith(pid + " ")
             for m in [re.search(rf"pread64\({fd}, .*, (\d+), (\d+)\) = (\d+)$", line)] if m]
    assert [(m.group(1), m.group(2)) for m in reads] == [("512", "0")], reads


def test_noted_failures_leave_nothing_behind(tmp_path):
    gz_path = tmp_path / "volume"
    gz_path.write_bytes(INPUTS["gzip"]())
    page, page_list, chunks = HTML, list(HTML), [b"", HTML]
    missing = str(tmp_path / "no-such-volume")
    inputs = (page, page_list, chunks, missing)

    def failures():
        for call in (
            lambda: _vardle.read_nexrad(str(gz_path)),
            lambda: _vardle.read_sigmet(str(gz_path)),
            lambda: _vardle.read_nexrad_bytes(page),
            lambda: _vardle.read_sigmet_bytes(page_list),
            lambda: _vardle.read_nexrad_chunks(chunks),
            lambda: _vardle.auto_backend_name(missing),
        ):
            try:
                call()
            except RuntimeError as e:
                assert len(e.__notes__) == 1

    failures()
    refs = [sys.getrefcount(x) for x in inputs]
    assert traced_growth(failures) < 50_000
    assert [sys.getrefcount(x) for x in inputs] == refs
