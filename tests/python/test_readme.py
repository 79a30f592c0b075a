"""README.md against the module: its code runs on the sample data and prints
what the README says it prints, its API section lists every public name of
_vardle with the signature the module reports, and every _vardle.X it names
exists."""

import inspect
import pathlib
import re
import subprocess
import sys

import pytest

import _vardle
from conftest import data_file, load_quickstart

REPO = pathlib.Path(__file__).resolve().parents[2]
README_TEXT = (REPO / "README.md").read_text()

quickstart = load_quickstart()

BLOCKS = quickstart.readme_blocks(README_TEXT)

# Sample paths in a block, relative to the sample-data folder.
SAMPLE_PATH = re.compile(r"""["']((?:nexrad_level2|nexrad_level2_chunks|nexrad_level3|sigmet|cfradial1)/[^"']+)["']""")


def section(title, level=2):
    """The text of the README section with this heading, up to the next
    heading of the same or a higher level (a "#" line inside a fenced block
    is code, not a heading)."""
    lines, inside, fenced = [], False, False
    for line in README_TEXT.splitlines(keepends=True):
        if line.startswith("```"):
            fenced = not fenced
        m = None if fenced else re.match(r"(#+) (.*)\n", line)
        if m and len(m.group(1)) <= level:
            if inside:
                break
            inside = len(m.group(1)) == level and m.group(2) == title
            continue
        if inside:
            lines.append(line)
    assert lines, f"README.md has no section {'#' * level} {title}"
    return "".join(lines)


API = section("The API at a glance")
CLASSES = section("Classes", level=3)
SPANS = re.findall(r"`([^`\n]+)`", API)


def test_the_readme_has_code_to_run():
    assert BLOCKS and BLOCKS[0].output is not None, "the quick start and its output"


@pytest.mark.parametrize("block", BLOCKS, ids=[f"README.md:{b.line}" for b in BLOCKS])
def test_block_runs_on_the_sample_data(block, data_dir, monkeypatch, capsys):
    for rel in SAMPLE_PATH.findall(block.code):
        data_file(rel)
    monkeypatch.chdir(data_dir)
    quickstart.run_block(block)
    if block.output is not None:
        assert capsys.readouterr().out == block.output


def test_quickstart_script_runs_the_quick_start(data_dir):
    run = subprocess.run([sys.executable, str(REPO / "examples" / "quickstart.py"), str(data_dir)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == BLOCKS[0].output


def test_api_section_names_everything_public():
    missing = [name for name in _vardle.__all__ if not any(s == name or s.startswith(name + "(") for s in SPANS)]
    assert not missing, f"not in the API section of README.md: {missing}"


def functions():
    return {name: getattr(_vardle, name) for name in _vardle.__all__
            if callable(getattr(_vardle, name)) and not isinstance(getattr(_vardle, name), type)}


def test_api_signatures_are_the_modules():
    written = {}
    for span in SPANS:
        m = re.fullmatch(r"(\w+)\(.*\)", span)
        if m and m.group(1) in functions():
            written.setdefault(m.group(1), []).append(span)
    wrong = {}
    for name, fn in functions().items():
        expected = f"{name}{inspect.signature(fn)}"
        spans = written.get(name, [])
        if not spans or any(s != expected for s in spans):
            wrong[name] = (spans, expected)
    assert not wrong, f"README.md signatures differ from inspect.signature: {wrong}"


def result_classes():
    return [getattr(_vardle, n) for n in _vardle.__all__
            if isinstance(getattr(_vardle, n), type) and not issubclass(getattr(_vardle, n), BaseException)]


def test_class_tables_list_every_attribute_and_method():
    spans = re.findall(r"`([^`\n]+)`", CLASSES)
    missing, wrong = [], []
    for cls in result_classes():
        for name, member in vars(cls).items():
            if name.startswith("_"):
                continue
            if inspect.isgetsetdescriptor(member):
                if not any(name in re.split(r"[`, ]+", s) for s in spans):
                    missing.append(f"{cls.__name__}.{name}")
            else:
                sig = inspect.signature(member)
                expected = f"{name}{sig.replace(parameters=list(sig.parameters.values())[1:])}"
                written = [s for s in spans if s.startswith(name + "(")]
                if not written:
                    missing.append(f"{cls.__name__}.{expected}")
                wrong += [(s, expected) for s in written if s != expected]
    assert not missing, f"not in the class tables of README.md: {missing}"
    assert not wrong, f"method signatures differ from the module's: {wrong}"


def test_every_named_module_attribute_exists():
    named = set(re.findall(r"\b_vardle\.([A-Za-z_]\w*)", README_TEXT))
    assert named, "the README names module attributes"
    assert not [n for n in named if not hasattr(_vardle, n)]


def test_readme_names_no_source_file():
    assert not re.findall(r"\b(?:python/)?src/\S*", README_TEXT)
