#!/usr/bin/env python3
"""Fails when a pointer into the developer's guide names no heading of it.

    python3 scripts/check-doc-pointers.py [ROOT]

A pointer is the guide's path followed by a comma or an opening parenthesis
and a quoted heading, in any file of ROOT (default: this checkout) but the
guide itself: in a comment, a docstring or a document. Every quoted name
from there to the end of the sentence is a heading the pointer names (the
second in `..., "The ledger" and "Stream order decides".`, the third in
`...; the measured peaks: "Figures".`). A comment's line breaks and markers
(`//`, `#`, `*`) are read as spaces, so a heading broken over two comment
lines is read whole. Each must be the text of one of the guide's `#`
headings, letter for letter.
"""
import bisect
import os
import re
import subprocess
import sys

GUIDE = os.path.join("docs", "DEVELOPING.md")
# The guide's path, then `, "` or ` ("`.
POINTER = re.compile(r"docs/DEVELOPING\.md(?:,\s*|\s*\(\s*)(?=\")")
# A sentence ends at a full stop followed by a space or the end.
SENTENCE_END = re.compile(r"\.(?:\s|$)")
COMMENT_MARK = re.compile(r"^\s*(?://+|#+|\*+|/\*+)?\s?")
SKIPPED_DIRS = {".git", "node_modules", "__pycache__"}


def headings(guide_text):
    found = set()
    for line in guide_text.splitlines():
        m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if m:
            found.add(m.group(1))
    return found


def files_of(root):
    """The files git knows below root (tracked, or new and not ignored); every
    file below it, build folders and hidden ones left out, outside git."""
    try:
        out = subprocess.run(
            ["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True,
        ).stdout
        return [p for p in out.decode().split("\0") if p and os.path.isfile(os.path.join(root, p))]
    except (OSError, subprocess.CalledProcessError):
        pass
    paths = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d not in SKIPPED_DIRS and not d.startswith((".", "build"))]
        for name in filenames:
            paths.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(paths)


def pointers(text):
    """(line, [names]) for each pointer in text."""
    # The text with each line's comment marker taken off, and where each
    # line starts in it.
    flat, starts = [], []
    pos = 0
    for line in text.splitlines():
        stripped = COMMENT_MARK.sub("", line, count=1)
        starts.append(pos)
        flat.append(stripped)
        pos += len(stripped) + 1
    joined = "\n".join(flat)
    for m in POINTER.finditer(joined):
        # The quoted names up to the end of the sentence.
        names, i = [], m.end()
        while i < len(joined):
            if joined[i] == '"':
                close = joined.find('"', i + 1)
                if close < 0:
                    break
                names.append(re.sub(r"\s+", " ", joined[i + 1:close]).strip())
                i = close + 1
            elif SENTENCE_END.match(joined, i):
                break
            else:
                i += 1
        yield bisect.bisect_right(starts, m.start()), names


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    guide_path = os.path.join(root, GUIDE)
    try:
        with open(guide_path, encoding="utf-8") as f:
            known = headings(f.read())
    except OSError as e:
        print(f"check-doc-pointers: cannot read {GUIDE}: {e.strerror}", file=sys.stderr)
        return 1
    failed = False
    count = 0
    for rel in files_of(root):
        if os.path.normpath(rel) == GUIDE:
            continue
        try:
            with open(os.path.join(root, rel), encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError):
            continue  # not text
        if "DEVELOPING.md" not in text:
            continue
        for line, names in pointers(text):
            count += 1
            if not names:
                print(f"check-doc-pointers: {rel}:{line}: a pointer into {GUIDE} that names no heading",
                      file=sys.stderr)
                failed = True
            for name in names:
                if name not in known:
                    print(f'check-doc-pointers: {rel}:{line}: "{name}" is no heading of {GUIDE}', file=sys.stderr)
                    failed = True
    if count == 0:
        print(f"check-doc-pointers: no pointer into {GUIDE} found under {root}", file=sys.stderr)
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
