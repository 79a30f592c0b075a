"""What a Level II read holds at its peak on hostile shapes, per pool size.

    python bench/bench_l2_held.py [--python PY] [--workers 1,16,32] [--rounds 3] [--only NAME,..]

Each shape is built once into a temporary folder; each (shape, entry, pool
size) runs in a fresh process (tests/python/limits_child.py, with the given
interpreter, whose _vardle is the one measured) that reads the file into
memory, sets its peak resident size back to the current one, makes the call
once and reports the growth of its peak over the size before the call. The
best and the worst of the rounds are printed with the call's outcome.

Shapes:
  cap        eight 64 MiB records of frames of a type the reader skips, each
             with 300 random bytes (slow to decompress), then seven 64 MiB
             records of zeros (fast): the eight fit the 512 MiB volume cap,
             the ninth passes it, and the fast ones finish first
  tiny       eight 64 MiB records of 124-byte radials: over the cell budget by
             its radials alone
  wide       a sweep whose first radials carry 65534 gates of every moment:
             over the cell budget at its sweep 1
  pad        eight open sweeps of two radials, each padded to 360 rays under
             "pad": over the cell budget at sweep 3
  early      three records of 14 sweeps of 720 radials of 1840 gates of the
             seven moments (13 built while later records still decompress,
             about 460 MiB of grids), then nine 60 MiB records of zero frames: over
             the volume cap at the seventh of them
  early-fit  the same three records alone, which the read returns: what a
             failing read of "early" may hold at most
"""

import argparse
import functools
import json
import os
import pathlib
import random
import statistics
import struct
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import l2synth  # noqa: E402

MiB = 1 << 20
CHILD = ROOT / "tests" / "python" / "limits_child.py"


def cap_shape():
    rng = random.Random(1)
    frames = (64 * MiB) // 2432
    header = b"\0" * 12 + struct.pack(">HBBHHIHH", 1208, 0, 13, 1, 1, 0, 1, 1)
    slow = b"".join(header + rng.randbytes(300) + bytes(2404 - 300) for _ in range(frames))
    slow_record = l2synth.ldm_record(slow)
    fast_record = l2synth.ldm_record(bytes(frames * 2432))
    return l2synth.volume_header() + slow_record * 8 + fast_record * 7


def tiny_shape():
    body = l2synth.msg31_body(10.0, 0.5, 1, 1, l2synth.INTERMEDIATE, [("REF", b"")], az_res=0)
    msg = l2synth.message(31, body)
    return l2synth.volume_header() + l2synth.ldm_record(msg * ((64 * MiB) // len(msg)), level=1) * 8


def wide_shape():
    # As tests/python/test_l2_read_pipeline.py builds it.
    from test_l2_read_pipeline import wide_first_radials  # noqa: E402
    return wide_first_radials()


def pad_shape():
    return l2synth.open_two_radial_sweeps(8, 2, 1.0)


@functools.cache
def early_sweep_records():
    sweeps = [(k + 1, 0.5 + k) for k in range(14)]
    msgs = []
    for k, (num, elev) in enumerate(sweeps):
        msgs += l2synth.sweep_radials(num, elev, 720, 1840, moments=l2synth.MOMENTS, first_of_volume=(k == 0),
                                      last_of_volume=(k == len(sweeps) - 1), start_ms=10_000 * k, value=10 * k)
    third = len(msgs) // 3
    return b"".join(l2synth.ldm_record(b"".join(msgs[j * third:(j + 1) * third if j < 2 else None]))
                    for j in range(3))


def early_shape():
    zeros = l2synth.ldm_record(bytes((60 * MiB) // 2432 * 2432))
    return l2synth.volume_header() + early_sweep_records() + zeros * 9


def early_fit_shape():
    return l2synth.volume_header() + early_sweep_records()


SHAPES = {
    "cap": (cap_shape, ["read_nexrad_bytes(data('volume'))", "scan_nexrad_bytes(data('volume'))"]),
    "tiny": (tiny_shape, ["read_nexrad_bytes(data('volume'))"]),
    "wide": (wide_shape, ["read_nexrad_bytes(data('volume'))"]),
    "pad": (pad_shape, ["read_nexrad_bytes(data('volume'), 'pad')"]),
    "early": (early_shape, ["read_nexrad_bytes(data('volume'))"]),
    "early-fit": (early_fit_shape, ["read_nexrad_bytes(data('volume'))"]),
}


def run(python, path, call, workers):
    env = {k: v for k, v in os.environ.items() if not k.endswith("_NUM_THREADS")}
    env["VARDLE_NUM_THREADS"] = str(workers)
    job = {"files": {"volume": str(path)}, "call": "_vardle." + call}
    proc = subprocess.run([python, str(CHILD)], input=json.dumps(job), capture_output=True, text=True, env=env,
                          timeout=600)
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if not lines:
        raise SystemExit(f"child failed: {proc.stderr[-2000:]}")
    out = json.loads(lines[-1])
    return (out["peak_rss"] - out["rss"]) / MiB, out["outcome"], out.get("message", "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--workers", default="1,16,32")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only")
    args = ap.parse_args()
    workers = [int(w) for w in args.workers.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        for name, (build, calls) in SHAPES.items():
            if args.only and name not in args.only.split(","):
                continue
            path = pathlib.Path(tmp) / name
            path.write_bytes(build())
            for call in calls:
                for w in workers:
                    peaks, outcome = [], None
                    for _ in range(args.rounds):
                        peak, outcome, message = run(args.python, path, call, w)
                        peaks.append(peak)
                    print(f"{name:9} {call.split('(')[0]:18} {w:3} workers  peak +{min(peaks):7.1f} .. "
                          f"{max(peaks):7.1f} MiB (median {statistics.median(peaks):7.1f})  {outcome}: "
                          f"{message[-90:]}", flush=True)


if __name__ == "__main__":
    main()
