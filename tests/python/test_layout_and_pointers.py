"""The checks of the code's own layout that the test command runs.

scripts/check-layout.sh fails on an include that names a file of a higher
floor, or of another wing, and on a file on no floor; the pointer check
fails on a pointer into the developer's guide that names no heading of it.
Each is run on this checkout, which must pass, and on small trees made here
that must each fail for their one fault.
"""

import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
LAYOUT = REPO / "scripts" / "check-layout.sh"
POINTERS = REPO / "scripts" / "check-doc-pointers.py"
# Written in two pieces so that this file holds no pointer itself.
GUIDE = "docs/DEVELOPING" + ".md"


def make_tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120)


def include(*names):
    return "".join(f'#include "{n}"\n' for n in names)


# A small tree on the real floors: the ground, kept memory over it, bytes
# over that, one file of each of two format folders.
BASE = {
    "src/error.hpp": "",
    "src/platform/kept_memory.hpp": "",
    "src/platform/bytes.hpp": include("platform/kept_memory.hpp", "error.hpp"),
    "src/backends/nexrad/decode/model.hpp": include("platform/bytes.hpp"),
    "src/backends/sigmet/decode.hpp": include("platform/bytes.hpp"),
    "python/src/compat.hpp": "",
    "python/src/pyref.hpp": include("compat.hpp"),
}

LAYOUT_CASES = [
    ("includes of lower floors and of its own", {}, None),
    ("an include of a file beside it, of a lower floor", {"python/src/gil.hpp": include("pyref.hpp")}, None),
    ("a quoted include of no project file", {"src/volume.hpp": include("no/such.hpp")}, None),
    ("an include of a higher floor", {"src/platform/kept_memory.hpp": include("platform/bytes.hpp")},
     "src/platform/kept_memory.hpp:1 includes src/platform/bytes.hpp, a higher floor (3 over 2)"),
    ("an include beside it of a higher floor", {"python/src/compat.hpp": include("pyref.hpp")},
     "python/src/compat.hpp:1 includes python/src/pyref.hpp, a higher floor (21 over 20)"),
    ("an include of another format folder",
     {"src/backends/sigmet/decode.hpp": include("platform/bytes.hpp", "backends/nexrad/decode/model.hpp")},
     "src/backends/sigmet/decode.hpp:2 includes src/backends/nexrad/decode/model.hpp, of another wing"),
    ("a file on no floor", {"src/backends/nexrad/unplaced.hpp": ""},
     "src/backends/nexrad/unplaced.hpp has no floor"),
]


def test_layout_of_this_checkout():
    r = run(["bash", str(LAYOUT), str(REPO)])
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("what,change,error", LAYOUT_CASES, ids=[c[0] for c in LAYOUT_CASES])
def test_layout_check(tmp_path, what, change, error):
    make_tree(tmp_path, {**BASE, **change})
    r = run(["bash", str(LAYOUT), str(tmp_path)])
    if error is None:
        assert r.returncode == 0, r.stderr
        assert r.stderr == ""
    else:
        assert r.returncode == 1
        lines = r.stderr.strip().splitlines()
        assert len(lines) == 1 and lines[0].startswith(f"check-layout: {error}"), r.stderr


GUIDE_TEXT = """\
# The guide

## The ledger

### Stream order decides

## Kept memory and the page rule
"""


def pointer(names):
    """A pointer naming `names` as a C++ comment would write it."""
    return f"// See {GUIDE}, " + " and ".join(f'"{n}"' for n in names) + ".\n"


POINTER_CASES = [
    ("one heading", "src/a.hpp", pointer(["The ledger"]), None),
    ("two headings", "src/a.hpp", pointer(["The ledger", "Stream order decides"]), None),
    ("a heading broken over two comment lines", "src/a.hpp",
     f'// Why: {GUIDE}, "Kept memory and the\n// page rule"; the rest: "The ledger".\n', None),
    ("a heading in parentheses, in a document", "README.md", f'{GUIDE} ("The ledger") tells it.\n', None),
    ("a quoted text after the sentence's end is no heading", "src/a.py",
     f'# {GUIDE}, "The ledger". Raises "Decode error: x".\n', None),
    ("no such heading", "src/a.hpp", "int x;\n" + pointer(["The ledgers"]),
     'src/a.hpp:2: "The ledgers" is no heading'),
    ("the second heading named is none", "scripts/a.sh", f'# {GUIDE}, "The ledger"; the figures: "Figures".\n',
     'scripts/a.sh:1: "Figures" is no heading'),
    ("a heading's text cut short", "src/a.hpp", pointer(["Kept memory"]), '"Kept memory" is no heading'),
]


def test_pointers_of_this_checkout():
    r = run([sys.executable, str(POINTERS), str(REPO)])
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("what,rel,text,error", POINTER_CASES, ids=[c[0] for c in POINTER_CASES])
def test_pointer_check(tmp_path, what, rel, text, error):
    make_tree(tmp_path, {GUIDE: GUIDE_TEXT, "src/good.hpp": pointer(["The ledger"]), rel: text})
    r = run([sys.executable, str(POINTERS), str(tmp_path)])
    if error is None:
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode == 1
        lines = r.stderr.strip().splitlines()
        assert len(lines) == 1 and error in lines[0], r.stderr


def test_pointer_check_finds_no_pointer(tmp_path):
    # A tree whose code points nowhere fails too: a check that finds nothing
    # would pass whatever the pointers say.
    make_tree(tmp_path, {GUIDE: GUIDE_TEXT, "src/a.hpp": "int x;\n"})
    r = run([sys.executable, str(POINTERS), str(tmp_path)])
    assert r.returncode == 1
    assert "no pointer" in r.stderr
