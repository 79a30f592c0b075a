"""Corruption sweep: every real sample file, truncated and with seeded byte
flips, through the public Python reader function of its format.

Every call must return a volume (which is then taken apart completely) or
raise one of its function's documented exception types with a documented
message. The calls run in a child process (hostile_worker.py), so a crash is
reported as a failure naming the file and the variant that caused it, with a
copy of the damaged input kept for replay. Each call has a time bound (no
hang) and the child's peak resident size a memory bound.

Level II files wrapped whole in gzip or bzip2 are unwrapped first: the
reader expects the volume itself, and damaging the wrapper would only test
the unwrapping. Chunk files are read as a chunk list: the start chunk alone,
or the volume's start chunk followed by the damaged chunk. Level III products
have no Python reader function, only detection, so they go through
`auto_backend_name_for_bytes` here (their decoder is swept by the fuzz smoke
run, see scripts/fuzz-smoke.sh).

Default: 16 truncations and 24 flips per file, with a sample of the chunk
files. VARDLE_STRESS=1: 64 evenly spaced truncations and 200 flips of every
file.
"""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import DATA_DIR

STRESS = os.environ.get("VARDLE_STRESS") == "1"
TRUNCATIONS, FLIPS = (64, 200) if STRESS else (16, 24)
# Bounds: one call (the largest sample decodes in well under a second), and
# the child's peak resident size (the largest volume holds a few hundred MB
# of moment data; a bug that sizes an allocation from a damaged field blows
# far past this).
CALL_SECONDS = 20.0
PEAK_RSS_BYTES = 3 * 2**30
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

WORKER = pathlib.Path(__file__).with_name("hostile_worker.py")


def format_of(rel):
    top = rel.split("/", 1)[0]
    return {"nexrad_level2": "level2", "nexrad_level2_chunks": "chunks", "sigmet": "sigmet",
            "cfradial1": "cfradial1", "nexrad_level3": "detect"}.get(top)


def sample_files():
    if DATA_DIR is None:
        return []
    out = []
    for p in sorted(DATA_DIR.rglob("*")):
        rel = p.relative_to(DATA_DIR).as_posix()
        if p.is_file() and format_of(rel):
            out.append(rel)
    if not STRESS:
        # Chunks: the start and end chunk and a few intermediate ones.
        chunks = [r for r in out if format_of(r) == "chunks"]
        keep = set(chunks[:2] + chunks[len(chunks) // 2:len(chunks) // 2 + 1] + chunks[-1:])
        out = [r for r in out if format_of(r) != "chunks" or r in keep]
    return out


def start_chunk_of(path):
    starts = sorted(path.parent.glob("*-S"))
    if not starts or starts[0] == path:
        return None
    return str(starts[0])


def variant_names():
    return [f"trunc:{k}" for k in range(TRUNCATIONS)] + [f"flip:{j}" for j in range(FLIPS)]


def make_job(rel, tmp_path, names, preopen=False):
    path = DATA_DIR / rel
    fmt = format_of(rel)
    return {
        "format": fmt, "path": str(path), "truncations": TRUNCATIONS, "names": names,
        "tmpdir": str(tmp_path), "start_chunk": start_chunk_of(path) if fmt == "chunks" else None,
        "address_space_bytes": None if UNDER_ASAN else 16 * 2**30, "preopen": preopen,
    }


class Run:
    """One child process over a list of variants, parsed."""

    def __init__(self, job):
        try:
            proc = subprocess.run([sys.executable, str(WORKER)], input=json.dumps(job),
                                  capture_output=True, text=True, env=dict(os.environ),
                                  timeout=60 + len(job["names"]) * CALL_SECONDS)
            stdout, self.stderr, self.rc = proc.stdout, proc.stderr, proc.returncode
        except subprocess.TimeoutExpired as e:
            stdout = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            self.stderr, self.rc = "no answer within the time bound (a hang)", "timeout"
        self.lines = stdout.splitlines()
        self.ended = {}
        self.bad = []
        self.rss_kb = 0
        self.open_call = None  # (stage, variant) of the call that never ended
        self.opens = {}  # variant -> libnetcdf's own open status, with preopen
        for line in self.lines:
            word, _, rest = line.partition(" ")
            if word == "OPENS":
                name, status = rest.split()
                self.opens[name] = int(status)
            if word in ("PREOPEN", "BEGIN"):
                self.open_call = (word, rest)
            elif word == "END":
                name, secs, outcome = rest.split()
                self.ended[name] = (float(secs), outcome)
                self.open_call = None
            elif word == "BAD":
                self.bad.append(rest)
            elif word == "RSS":
                self.rss_kb = int(rest)


def keep_input(job, name, tmp_path):
    """Writes the damaged input of variant `name` next to the test's files."""
    sys.path.insert(0, str(WORKER.parent))
    import hostile_worker as w
    w.variant.truncations = job["truncations"]
    blob = w.variant(w.load(job["path"]), name, job["path"])
    out = tmp_path / f"{pathlib.Path(job['path']).name}.{name.replace(':', '-')}"
    out.write_bytes(blob)
    return out


@pytest.mark.parametrize("rel", sample_files())
def test_damaged_copies(rel, tmp_path):
    names = variant_names()
    ended, bad, failures, dependency = {}, [], [], []
    peak_kb = 0
    start = 0
    while start < len(names):
        run = Run(make_job(rel, tmp_path, names[start:]))
        ended.update(run.ended)
        bad += run.bad
        peak_kb = max(peak_kb, run.rss_kb)
        if run.rc == 0:
            break
        if run.open_call is None:
            failures.append(f"child ended with {run.rc} outside any call:\n{run.stderr[-2000:]}")
            break
        culprit = run.open_call[1]
        # Alone in a fresh process, with libnetcdf opening the file first for
        # netCDF input: a crash there is the library's; so is one in a read
        # of a file that libnetcdf itself refuses to open (the reader gets no
        # further than its nc_open); any other crash in the call is the
        # reader's; and none at all means that state left by earlier calls
        # (only libnetcdf/libhdf5 keep any) brought the process down.
        netcdf = format_of(rel) == "cfradial1"
        alone = Run(make_job(rel, tmp_path, [culprit], preopen=netcdf))
        kept = keep_input(make_job(rel, tmp_path, names), culprit, tmp_path)
        where = alone.open_call[0] if alone.rc != 0 and alone.open_call else None
        refused = alone.opens.get(culprit, 0) != 0
        if where == "PREOPEN" or (netcdf and (where is None or refused)):
            how = "after earlier calls" if where is None else (
                "in nc_open" if where == "PREOPEN" else "in nc_open of a file libnetcdf refuses")
            dependency.append(f"{culprit} ({how})")
        else:
            failures.append(f"variant {culprit}: the child ended with {run.rc} "
                            f"(alone: {alone.rc}); input kept at {kept}\n{run.stderr[-3000:]}")
        start = names.index(culprit) + 1

    assert not failures, f"{rel}:\n" + "\n".join(failures)
    assert not bad, f"{rel}: undocumented outcomes:\n" + "\n".join(bad[:20])
    slow = [(n, secs) for n, (secs, _) in ended.items() if secs > CALL_SECONDS]
    assert not slow, f"{rel}: calls beyond {CALL_SECONDS}s: {slow}"
    if not UNDER_ASAN:
        assert peak_kb * 1024 < PEAK_RSS_BYTES, f"{rel}: peak resident size {peak_kb} kB"
    assert len(ended) + len(dependency) == len(names), f"{rel}: {len(ended)} calls ended"
    if dependency:
        # libhdf5 (under libnetcdf) is called, not ours to change: its crashes
        # on damaged object headers are reported, not hidden.
        pytest.xfail(f"{rel}: libnetcdf/libhdf5 crashed inside nc_open on {len(dependency)} "
                     f"damaged copies: {', '.join(dependency[:8])}")
