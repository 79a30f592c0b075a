"""Child process of the corruption sweep: damaged copies of one real file
through the public reader function of its format.

Run as ``python hostile_worker.py`` with a JSON job on standard input:
``{"format": ..., "path": ..., "truncations": n, "names": [variant, ...],
"tmpdir": ..., "start_chunk": path or null, "preopen": bool}``. Before each call it prints ``BEGIN <variant>``
and after it ``END <variant> <seconds> <outcome>``, flushed, so that the
parent can name the input of a call that killed the process or never came
back. With "preopen", each damaged netCDF file is first opened and closed three
times by libnetcdf alone (``PREOPEN <variant>`` before it), so that a crash inside the
library is told apart from one in the reader; ``OPENS <variant> <status>``
gives libnetcdf's answer (0: the file opens). A result that breaks the readers' promises (an undocumented exception
type or message) is printed as ``BAD <variant> <why>``. The last line is
``RSS <peak resident kB>``.

Variants (deterministic, so a failure is reproducible from its name):
- ``trunc:<k>``: the first floor(k * L / n) bytes, k = 0 .. n-1 (k = 0 is the
  empty input);
- ``flip:<j>``: a copy with 1 + j % 4 bytes at positions drawn from a
  generator seeded with "<path>:<j>", each XORed with a drawn non-zero byte.
"""

import bz2
import gzip
import json
import os
import pathlib
import random
import re
import resource
import sys
import time

# Display texts of the error variants (the text inside every reader's
# "Failed to ...: {}").
ERROR_DISPLAY = {
    "Io": r"I/O error: .*",
    "Netcdf": r"NetCDF error: .*",
    "InvalidFormat": r"Invalid file format: .*",
    "MissingAttribute": r"Missing required attribute: .*",
    "MissingVariable": r"Missing required variable: .*",
    "InvalidSweepIndex": r"Invalid sweep index: \d+",
    "DataConversion": r"Data conversion error: .*",
    "MalformedRecord": r"Malformed record at offset \d+: .*",
    "Decode": r"Decode error: .*",
}

LEVEL2_DECODE = [
    r"unsupported NEXRAD record format \(LDM expected; CTM not yet supported\)",
    r"unexpected EOF at offset \d+: needed \d+ bytes, \d+ available",
    r"bzip2 decompression failed at record offset \d+: .+",
    r"malformed header at offset \d+: .+",
    r"MSG_5 \(Volume Coverage Pattern\) missing from file",
]
LEVEL2_ERRORS = (
    [r"Decode error: (?:%s)" % "|".join(LEVEL2_DECODE),
     r"Malformed record at offset 0: sweep \d+ has no (?:radials|supported moments)",
     r"Data conversion error: arithmetic overflow in array shape \d+ x \d+",
     r"Data conversion error: Level II volume over its budget of \d+ cells: .+"]
)


def alternatives(variants):
    return [ERROR_DISPLAY[v] for v in variants]


# Per format: the function's documented exceptions as (type, full-message
# regular expression) pairs.
DOCUMENTED = {
    "level2": [(RuntimeError, r"Failed to read NEXRAD bytes: (?:%s)" % "|".join(LEVEL2_ERRORS))],
    "chunks": [
        (ValueError, r"Invalid NEXRAD chunk list: .+"),
        (RuntimeError, r"Failed to read NEXRAD chunks: (?:%s)" % "|".join(LEVEL2_ERRORS)),
    ],
    "sigmet": [(RuntimeError, r"Failed to read Sigmet bytes: (?:%s)" % "|".join(
        alternatives(["MalformedRecord", "InvalidFormat", "DataConversion"])))],
    "cfradial1": [(RuntimeError, r"Failed to read file: (?:%s)" % "|".join(alternatives(
        ["Netcdf", "InvalidFormat", "MissingAttribute", "MissingVariable", "DataConversion",
         "InvalidSweepIndex", "Io"])))],
    "detect": [(RuntimeError, r"No backend matched: Invalid file format: No backend found for "
                              r"in-memory buffer \(first \d+ bytes\)")],
}


def load(path):
    """The file's bytes, with a whole-file gzip or bzip2 wrapper removed (the
    readers expect the volume itself)."""
    data = pathlib.Path(path).read_bytes()
    if path.endswith(".gz"):
        return gzip.decompress(data)
    if path.endswith(".bz2"):
        return bz2.decompress(data)
    return data


def variant(data, name, path):
    kind, _, arg = name.partition(":")
    k = int(arg)
    if kind == "trunc":
        n = variant.truncations
        return data[: k * len(data) // n]
    rng = random.Random(f"{path}:{k}")
    out = bytearray(data)
    if out:
        for _ in range(1 + k % 4):
            out[rng.randrange(len(out))] ^= rng.randrange(1, 256)
    return bytes(out)


# Why a CfRadial1 file's ray times cannot be placed in UTC (SweepData.time_utc
# raises ValueError with it).
TIME_UTC_REFUSALS = re.compile(
    r"time has no units attribute as text: .*|time:units .* does not parse: .*"
    r"|time:calendar .* is not supported: .*|time:units .* names a date before 1582-10-15, .*", re.S)


def utc_times(sweep):
    """The sweep's time_utc, or None where it raises its documented refusal."""
    try:
        return sweep.time_utc
    except ValueError as e:
        assert TIME_UTC_REFUSALS.fullmatch(str(e)), str(e)
        return None


def consume(volume):
    """Takes every sweep, moment and array, as a caller would."""
    for i in range(volume.num_sweeps):
        sweep = volume.get_sweep(i)
        _ = (sweep.azimuth, sweep.elevation, sweep.range, sweep.time, sweep.fixed_angle)
        for per_ray in (sweep.nyquist_velocity, sweep.unambiguous_range, utc_times(sweep)):
            assert per_ray is None or per_ray.shape == sweep.time.shape, per_ray.shape
        for name in sweep.moment_names():
            m = sweep.get_moment(name)
            a = m.data()
            assert a.shape == (len(sweep.azimuth), len(sweep.range)), (name, a.shape)
    _ = volume.metadata


def caller(job, vardle):
    fmt = job["format"]
    if fmt == "level2":
        return lambda b: consume(vardle.read_nexrad_bytes(b))
    if fmt == "chunks":
        start = job.get("start_chunk")
        head = [pathlib.Path(start).read_bytes()] if start else []
        return lambda b: consume(vardle.read_nexrad_chunks(head + [b]))
    if fmt == "sigmet":
        return lambda b: consume(vardle.read_sigmet_bytes(b))
    if fmt == "cfradial1":
        target = pathlib.Path(job["tmpdir"]) / pathlib.Path(job["path"]).name

        def read(b):
            target.write_bytes(b)
            consume(vardle.read_cfradial1(str(target)))
        return read
    if fmt == "detect":
        return lambda b: vardle.auto_backend_name_for_bytes(b)
    raise SystemExit(f"unknown format {fmt}")


def netcdf_open_close(tmpdir):
    import ctypes
    import ctypes.util
    lib = ctypes.CDLL(ctypes.util.find_library("netcdf") or "libnetcdf.so")
    target = pathlib.Path(tmpdir) / "preopen.nc"

    def open_close(blob):
        target.write_bytes(blob)
        # Some damaged HDF5 headers corrupt libhdf5's heap on one open and
        # bring it down on a later one.
        status = 0
        for _ in range(3):
            ncid = ctypes.c_int()
            status = lib.nc_open(str(target).encode(), 0, ctypes.byref(ncid))
            if status == 0:
                lib.nc_close(ncid)
        return status
    return open_close


def main():
    job = json.load(sys.stdin)
    limit = job.get("address_space_bytes")
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import _vardle

    data = load(job["path"])
    variant.truncations = max(1, job["truncations"])
    call = caller(job, _vardle)
    documented = [(t, re.compile(p, re.S)) for t, p in DOCUMENTED[job["format"]]]
    preopen = netcdf_open_close(job["tmpdir"]) if job.get("preopen") else None
    out = sys.stdout
    for name in job["names"]:
        blob = variant(data, name, job["path"])
        if preopen:
            out.write(f"PREOPEN {name}\n")
            out.flush()
            out.write(f"OPENS {name} {preopen(blob)}\n")
        out.write(f"BEGIN {name}\n")
        out.flush()
        t0 = time.monotonic()
        outcome = "ok"
        try:
            call(blob)
        except Exception as e:  # judged below; anything else is a failure
            outcome = type(e).__name__
            if not any(type(e) is t and rx.fullmatch(str(e)) for t, rx in documented):
                out.write(f"BAD {name} {type(e).__name__}: {str(e)[:300]!r}\n")
        out.write(f"END {name} {time.monotonic() - t0:.3f} {outcome}\n")
        out.flush()
    out.write(f"RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}\n")
    out.flush()


if __name__ == "__main__":
    main()
