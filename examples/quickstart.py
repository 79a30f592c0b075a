"""The README's quick start, run as it stands there.

Usage: python examples/quickstart.py [FOLDER]

The quick start is the first ```python block of README.md. Its paths are
relative to the sample-data folder: FOLDER, else $VARDLE_TEST_DATA, else
../shared/data beside the checkout. Without one it says so and exits 0, so
that scripts/setup.sh also ends well on a machine without the samples.

readme_blocks() is how the test suite finds every block of README.md and
what each prints: a ```text block right after a ```python block is its
output, as the reader sees it.
"""

from __future__ import annotations

import os
import pathlib
import re
import sys
from typing import NamedTuple

REPO = pathlib.Path(__file__).resolve().parents[1]
README = REPO / "README.md"

# A fenced block: a line "```LANG", its lines, and a line "```".
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


class Block(NamedTuple):
    line: int  # the README.md line of the block's first line of code
    code: str
    output: str | None  # the ```text block that follows it, if any


def readme_blocks(text: str) -> list[Block]:
    """The ```python blocks of a README text, in order, each with the
    ```text block right after it as its output."""
    fences = [(m.group(1), m.group(2), text.count("\n", 0, m.start(2)) + 1) for m in FENCE.finditer(text)]
    blocks = []
    for i, (lang, body, line) in enumerate(fences):
        if lang != "python":
            continue
        after = fences[i + 1] if i + 1 < len(fences) else None
        blocks.append(Block(line, body, after[1] if after is not None and after[0] == "text" else None))
    return blocks


def run_block(block: Block) -> None:
    """Runs one block as a program of its own in the current directory; a
    traceback names the README's lines."""
    code = compile("\n" * (block.line - 1) + block.code, str(README), "exec")
    exec(code, {"__name__": "__main__"})


def sample_folder() -> pathlib.Path | None:
    env = os.environ.get("VARDLE_TEST_DATA")
    for folder in ([pathlib.Path(env)] if env else []) + [REPO.parent / "shared" / "data"]:
        if folder.is_dir():
            return folder
    return None


def main(argv: list[str]) -> int:
    if len(argv) > 2 or (len(argv) == 2 and not pathlib.Path(argv[1]).is_dir()):
        print(f"usage: {argv[0]} [FOLDER]: FOLDER is the sample-data folder", file=sys.stderr)
        return 2
    folder = pathlib.Path(argv[1]) if len(argv) == 2 else sample_folder()
    if folder is None:
        print("no sample data: pass its folder, or set VARDLE_TEST_DATA")
        return 0
    quick_start = readme_blocks(README.read_text())[0]
    os.chdir(folder)
    run_block(quick_start)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
