"""Level II reads on the worker pool: the same arrays for every pool size, and
hostile volumes refused within a bounded address space.

Both need a fresh process per case: the pool size is fixed at first use
(VARDLE_NUM_THREADS), and an address-space limit holds for the process that
set it.
"""

import bz2
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import l2synth
import limits_child
from conftest import data_file

HERE = pathlib.Path(__file__).resolve().parent

# The digest of everything a read returns, with the counts of sweeps and of
# moment cells that show the read was not empty.
DIGEST = textwrap.dedent(
    """
    import json, pathlib, sys
    import _vardle
    import volume_digest

    kind, target, policy = sys.argv[1], sys.argv[2], sys.argv[3]
    if kind == "chunks":
        chunks = [p.read_bytes() for p in sorted(pathlib.Path(target).iterdir())]
        volume = _vardle.read_nexrad_chunks(chunks, incomplete_sweep=policy)
    else:
        volume = _vardle.read_nexrad(target, incomplete_sweep=policy)
    tree = volume_digest.digest(volume)
    # An array's digest is (dtype, shape, hash).
    cells = sum(rows * cols for sweep in tree["get_sweep"]
                for _, (rows, cols), _ in (m["data"] for m in sweep["get_moment"].values()))
    print(json.dumps({"digest": volume_digest.hex_of(tree), "sweeps": len(tree["get_sweep"]),
                      "cells": cells}))
    """
)


def digest(kind, target, policy, threads):
    env = dict(os.environ, VARDLE_NUM_THREADS=str(threads),
               PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", DIGEST, kind, str(target), policy], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.fixture(scope="module")
def msg31_volume(tmp_path_factory):
    packed = data_file("nexrad_level2/example_nexrad_archive_msg31.bz2")
    path = tmp_path_factory.mktemp("msg31") / "example_nexrad_archive_msg31"
    path.write_bytes(bz2.decompress(packed.read_bytes()))
    return path


@pytest.mark.parametrize("name,policy", [
    ("KLBB", "keep"),
    ("MSG31", "keep"),
    ("KLOT", "keep"),
    ("KLOT", "pad"),
    ("KLOT", "drop"),
])
def test_every_pool_size_gives_the_same_arrays(name, policy, msg31_volume):
    if name == "KLBB":
        kind, target = "file", data_file("nexrad_level2/KLBB20160601_150025_V06")
    elif name == "MSG31":
        kind, target = "file", msg31_volume
    else:
        kind, target = "chunks", data_file("nexrad_level2_chunks/KLOT_20260328-201457")
    one = digest(kind, target, policy, 1)
    assert one["sweeps"] > 0 and one["cells"] > 0
    for threads in (3, 8):
        assert digest(kind, target, policy, threads) == one, threads


# --- hostile volumes under an address-space limit ---------------------------

# NumPy first, at its defaults, as a caller has it; the limit holds from
# before _vardle's import.
HOSTILE = textwrap.dedent(
    """
    import resource, sys
    import numpy
    limit = 3 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import _vardle
    data = open(sys.argv[1], "rb").read()
    try:
        _vardle.read_nexrad_bytes(data)
        print("READ OK")
    except Exception as e:
        print("READ", type(e).__name__, e)
    try:
        _vardle.scan_nexrad_bytes(data)
        print("SCAN OK")
    except Exception as e:
        print("SCAN", type(e).__name__, e)
    """
)


def run_limited(path):
    out = subprocess.run([sys.executable, "-c", HOSTILE, str(path)], capture_output=True, text=True,
                         timeout=300, env=limits_child.child_env({"VARDLE_NUM_THREADS": "8"}))
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def wide_first_radials():
    """Two sweeps of 1024 radials; the first radial of each declares 65,534
    gates for every moment (zero words, so the volume packs small)."""
    msgs = []
    for sweep in (1, 2):
        for i in range(1024):
            status = l2synth.START_ELEVATION if i == 0 else (
                l2synth.END_ELEVATION if i == 1023 else l2synth.INTERMEDIATE)
            moments = [(n, bytes(65534)) for n in l2synth.MOMENTS] if i == 0 else [("REF", bytes(4))]
            body = l2synth.msg31_body(i * 0.35, 0.5 * sweep, sweep, i + 1, status, moments, az_res=0)
            msgs.append(l2synth.message(31, body, size_in_segments=(i == 0)))
    return l2synth.volume_header() + l2synth.ldm_record(b"".join(msgs))


def many_tiny_radials():
    """Eight records, each 64 MiB of 124-byte MSG_31 messages (a data header
    and one moment block without gates): 4.3 million radials inside the
    decompressed-size caps."""
    body = l2synth.msg31_body(10.0, 0.5, 1, 1, l2synth.INTERMEDIATE, [("REF", b"")], az_res=0)
    msg = l2synth.message(31, body)
    assert len(msg) == 124
    record = msg * ((64 << 20) // len(msg))
    return l2synth.volume_header() + l2synth.ldm_record(record, level=1) * 8


@pytest.mark.parametrize("build,read_error,scan_ok", [
    (wide_first_radials,
     "Failed to read NEXRAD bytes: Data conversion error: Level II volume over its budget of 536870912 "
     "cells: the 1024 x 65534 cells of each of the 7 moment grids of sweep 1 bring it to 939757568 cells",
     True),
    (many_tiny_radials,
     "Failed to read NEXRAD bytes: Data conversion error: Level II volume over its budget of 536870912 "
     "cells: 4329600 decoded radials at 128 cells each bring it to 554188800 cells",
     False),
], ids=["wide-first-radials", "many-tiny-radials"])
def test_hostile_volume_is_refused_within_3_gib(build, read_error, scan_ok, tmp_path):
    data = build()
    assert len(data) < 1_000_000  # small files, whatever they declare
    path = tmp_path / "hostile"
    path.write_bytes(data)
    lines = run_limited(path)
    assert lines[0] == "READ RuntimeError " + read_error, lines
    if scan_ok:
        assert lines[1] == "SCAN OK", lines
    else:
        assert lines[1] == "SCAN RuntimeError " + read_error.replace("to read", "to scan"), lines
