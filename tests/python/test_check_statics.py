"""scripts/check-statics.sh's source check, fed one declaration at a time.

The check reports an indented static that is neither constexpr nor constinit
(made on first use under the C++ runtime's guard, which a fork can leave
held); a function or a constant-initialised static passes. Each case is a
one-line file in a tree of its own, given to the script with --sources.
"""
import pathlib
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-statics.sh"

CASES = [
    # (declaration inside a function or class, reported, why)
    ("static int calls = 0;", True, "initialised with ="),
    ("static Table table{1, 2};", True, "list-initialised"),
    ("static std::mutex m;", True, "default-initialised"),
    ("inline static std::string cache;", True, "a class's inline static member"),
    ("static const std::string name = \"x\";", True, "const is not constant initialisation"),
    ("static std::string name(\"text\");", True, "made by its constructor from a string"),
    ("static std::regex pattern(R\"(a+)\");", True, "from a raw string"),
    ("static Counter counter(0);", True, "from a number"),
    ("static Counter counter(-1);", True, "from a negative number"),
    ("static Flag flag(true);", True, "from a keyword literal"),
    ("static Code code( 'c' );", True, "from a character, spaced"),
    ("[[maybe_unused]] static int hits = 0;", True, "behind an attribute"),
    ("[[gnu::used]] [[maybe_unused]] static Table table;", True, "behind two attributes"),
    ("alignas(64) static char buffer[64];", True, "behind alignas"),
    ("[[maybe_unused]] static std::string name(\"text\");", True, "both forms at once"),
    ("static constexpr int kLimit = 4;", False, "constexpr"),
    ("static constinit Flag flag{};", False, "constinit"),
    ("[[maybe_unused]] static constexpr int kLimit = 4;", False, "constexpr behind an attribute"),
    ("static constexpr Table table(\"t\");", False, "constexpr made by a constructor"),
    ("static ByteInput of_bytes(PyRef keep) { return {}; }", False, "a static member function"),
    ("static std::string render(const char* text);", False, "a static member function's declaration"),
    ("[[nodiscard]] static Result make(std::size_t n);", False, "a function behind an attribute"),
    ("static Config load();", False, "a function without parameters"),
]


def run_check(tmp_path, line, indent="  "):
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "case.cpp").write_text(f"void f() {{\n{indent}{line}\n}}\n")
    return subprocess.run(["bash", str(SCRIPT), "--sources", str(tree)], capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("line, reported, why", CASES, ids=[c[2] for c in CASES])
def test_each_form(tmp_path, line, reported, why):
    result = run_check(tmp_path, line)
    if reported:
        assert result.returncode == 1, f"{why}: not reported"
        assert "neither constexpr nor constinit" in result.stderr
        assert f"case.cpp:2:  {line}" in result.stderr
    else:
        assert result.returncode == 0, f"{why}: reported\n{result.stderr}"
        assert result.stderr == ""


def test_a_static_at_namespace_scope_is_made_at_load(tmp_path):
    # Not indented: a namespace-scope static is initialised before main, with
    # no guard.
    result = run_check(tmp_path, 'static std::string name("text");', indent="")
    assert result.returncode == 0, result.stderr
