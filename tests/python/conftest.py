"""Shared fixtures: where the real sample files are, and the README's code
blocks as examples/quickstart.py finds them."""

import importlib.util
import os
import pathlib

import pytest

_HERE = pathlib.Path(__file__).resolve()


def find_data_dir():
    env = os.environ.get("VARDLE_TEST_DATA")
    if env and pathlib.Path(env).is_dir():
        return pathlib.Path(env)
    fallback = _HERE.parents[2].parent / "shared" / "data"
    if fallback.is_dir():
        return fallback
    return None


DATA_DIR = find_data_dir()


@pytest.fixture(scope="session")
def data_dir():
    if DATA_DIR is None:
        pytest.skip("sample data not found: set VARDLE_TEST_DATA or provide ../shared/data")
    return DATA_DIR


def data_file(rel):
    """Path of one sample file, skipping the test when it is not there."""
    if DATA_DIR is None:
        pytest.skip("sample data not found: set VARDLE_TEST_DATA or provide ../shared/data")
    p = DATA_DIR / rel
    if not p.exists():
        pytest.skip(f"sample file missing: {rel}")
    return p


def load_quickstart():
    """examples/quickstart.py as a module: its readme_blocks() is the one way
    the tests find README.md's code blocks."""
    path = _HERE.parents[2] / "examples" / "quickstart.py"
    spec = importlib.util.spec_from_file_location("quickstart", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
