"""The installed type stub of _vardle, as a type checker sees it.

stubtest compares the stub with the built module, and the checkers are run
from a folder outside the checkout so that they find the stub where
`pip install .` put it: the quick start must pass `mypy --strict`, and each
wrong use of the probe below must be reported on its own line. stubtest
passes even when there is no stub at all, so a reveal_type probe shows that
mypy (and pyright, where node is there to run it) resolves the real
signatures rather than Any.
"""

import json
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import load_quickstart

REPO = pathlib.Path(__file__).resolve().parents[2]

# The probe of wrong uses: one line each, with the code mypy gives it and the
# rule pyright reports it under. Every line must draw exactly its own error,
# so one reported error cannot stand in for another that went missing.
PROBE_PREAMBLE = """\
import pathlib

import numpy as np
from numpy.typing import NDArray

import _vardle

vol = _vardle.read_nexrad("KTLX20130520_201643_V06")
sweep = vol.get_sweep(0)
moment = sweep.get_moment("DBZH")
"""
WRONG_USES = [
    ("count: int = vol", "assignment", "reportAssignmentType"),
    ('_vardle.read_nexrad("KTLX", incomplete_sweep="foo")', "arg-type", "reportArgumentType"),
    ("moment.data()", "union-attr", "reportOptionalMemberAccess"),
    ("label: str = sweep.azimuth", "assignment", "reportAssignmentType"),
    ('sweep.get_momnet("DBZH")', "attr-defined", "reportAttributeAccessIssue"),
    ("truncated = vol.metadata.nexrad_attrs.vcp_truncated", "union-attr",
     "reportOptionalMemberAccess"),
    ('_vardle.read_cfradial1(pathlib.Path("x.nc"))', "arg-type", "reportArgumentType"),
    ('words: NDArray[np.uint8] = _vardle.decode_nexrad_record_moment(b"", "REF", (1, 1), np.uint16)',
     "assignment", "reportAssignmentType"),
    ('scale: int = _vardle.nexrad_record_moment_encoding(b"")["moments"]["REF"]["scale"]',
     "assignment", "reportAssignmentType"),
    ("sweep_time: NDArray[np.float32] = sweep.time", "assignment", "reportAssignmentType"),
]

# What each checker must reveal for a few expressions, proving that it read
# the stub: parts that its text must hold, and parts it must not.
REVEALS = [
    ("_vardle.read_nexrad", ["path: str", "'pad'", "VolumeData"], []),
    ("_vardle.SweepData.get_moment", ["name: str", "MomentData | None"], []),
    ("_vardle.MomentData.data", ["MomentData", "ndarray", "floating", "32Bit"], []),
    ('_vardle.decode_nexrad_record_moment(b"", "REF", (1, 1), np.uint16)', ["16Bit"], ["8Bit"]),
]
REVEAL_PROBE = "import numpy as np\n\nimport _vardle\n\n" + "".join(
    f"reveal_type({expr})\n" for expr, _, _ in REVEALS)
REVEAL_FIRST_LINE = 5


MYPY_ERROR = re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+): error: (?P<text>.*?)\s+\[(?P<code>[a-z-]+)\]$",
                        re.MULTILINE)


@pytest.fixture(scope="module")
def outside(tmp_path_factory):
    """A folder outside the checkout, with a mypy cache shared by the runs."""
    return tmp_path_factory.mktemp("stubcheck")


def run(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=300)


def run_mypy(outside, *args):
    cache = outside / ".mypy_cache"
    return run([sys.executable, "-m", "mypy", "--cache-dir", str(cache), *args], outside)


def pyright_or_skip():
    pytest.importorskip("pyright", reason="pyright is not installed")
    if shutil.which("node") is None:
        pytest.skip("pyright needs node, which this machine lacks")


def run_pyright(outside, path):
    proc = run([sys.executable, "-m", "pyright", "--pythonpath", sys.executable, "--outputjson",
                str(path)], outside)
    try:
        return json.loads(proc.stdout)["generalDiagnostics"]
    except (ValueError, KeyError):
        pytest.fail(f"pyright gave no report:\n{proc.stdout}\n{proc.stderr}")


def write_probe(outside):
    path = outside / "wrong_uses.py"
    lines = PROBE_PREAMBLE.splitlines()
    expected = {}
    for source, code, rule in WRONG_USES:
        lines.append(source)
        expected[len(lines)] = (source, code, rule)
    path.write_text("\n".join(lines) + "\n")
    return path, expected


def check_revealed(expr, text, present, absent):
    for part in present:
        assert part in text, f"reveal_type({expr}) lacks {part!r}: {text}"
    for part in absent:
        assert part not in text, f"reveal_type({expr}) holds {part!r}: {text}"


def test_stubtest_matches_the_built_module(outside):
    proc = run([sys.executable, "-m", "mypy.stubtest", "_vardle"], outside)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_reads_the_installed_stub(outside):
    probe = outside / "reveal_mypy.py"
    probe.write_text(REVEAL_PROBE)
    proc = run_mypy(outside, "--strict", probe.name)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    revealed = re.findall(r'^reveal_mypy\.py:(\d+): note: Revealed type is "(.*)"$', proc.stdout,
                          re.MULTILINE)
    assert [int(line) for line, _ in revealed] == list(
        range(REVEAL_FIRST_LINE, REVEAL_FIRST_LINE + len(REVEALS))), proc.stdout
    for (expr, present, absent), (_, text) in zip(REVEALS, revealed):
        assert text != "Any", expr
        check_revealed(expr, text, present, absent)


def test_pyright_reads_the_installed_stub(outside):
    pyright_or_skip()
    probe = outside / "reveal_pyright.py"
    probe.write_text(REVEAL_PROBE)
    diagnostics = run_pyright(outside, probe)
    errors = [d for d in diagnostics if d["severity"] == "error"]
    assert not errors, errors
    revealed = {d["range"]["start"]["line"] + 1: d["message"] for d in diagnostics
                if d["severity"] == "information"}
    for line, (expr, present, absent) in enumerate(REVEALS, start=REVEAL_FIRST_LINE):
        text = revealed.get(line, "")
        check_revealed(expr, text, present, absent + ["Unknown"])


def quick_start_sources():
    """examples/quickstart.py, and README.md's fenced python blocks joined in
    order into one module whose line numbers are README.md's own."""
    sources = [("quickstart.py", (REPO / "examples" / "quickstart.py").read_text())]
    readme = (REPO / "README.md").read_text()
    blocks = load_quickstart().readme_blocks(readme)
    if blocks:
        lines = [""] * readme.count("\n")
        for block in blocks:
            for i, text in enumerate(block.code.splitlines()):
                lines[block.line - 1 + i] = text
        sources.append(("readme_quickstart.py", "\n".join(lines) + "\n"))
    return sources


def test_quick_start_passes_mypy_strict(outside):
    names = []
    for name, text in quick_start_sources():
        (outside / name).write_text(text)
        names.append(name)
    proc = run_mypy(outside, "--strict", *names)
    # readme_quickstart.py's line numbers are those of README.md.
    assert proc.returncode == 0, f"checked {names}:\n{proc.stdout}{proc.stderr}"


def test_mypy_reports_each_wrong_use(outside):
    probe, expected = write_probe(outside)
    proc = run_mypy(outside, "--strict", probe.name)
    found = {}
    for m in MYPY_ERROR.finditer(proc.stdout):
        found.setdefault(int(m["line"]), []).append(m["code"])
    report = proc.stdout + proc.stderr
    for line, (source, code, _) in expected.items():
        assert found.get(line) == [code], f"line {line} `{source}`: want [{code}]\n{report}"
    assert set(found) == set(expected), f"errors outside the wrong uses:\n{report}"


def test_pyright_reports_each_wrong_use(outside):
    pyright_or_skip()
    probe, expected = write_probe(outside)
    found = {}
    for d in run_pyright(outside, probe):
        if d["severity"] == "error":
            found.setdefault(d["range"]["start"]["line"] + 1, []).append(d.get("rule"))
    for line, (source, _, rule) in expected.items():
        assert found.get(line) == [rule], f"line {line} `{source}`: want [{rule}], got {found}"
    assert set(found) == set(expected), found
