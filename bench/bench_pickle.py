"""What a pickle of a Level II VolumeData costs: its size at protocol 5 (the
in-band stream and the out-of-band buffers counted apart, against the bytes
of the volume's arrays) and at protocol 4, and the time of pickle.loads
against a read_nexrad of the same file (medians over alternating rounds,
the load average beside each figure).

    python bench/bench_pickle.py [PATH] [--rounds 11]

PATH defaults to the KLBB sample. The loads are timed three ways: from the
out-of-band buffers as pickle.dumps handed them out (views of the volume
still alive), from copies of those buffers as bytes (what a process that
received them holds), and from the in-band protocol-4 stream.
"""

import argparse
import gc
import os
import pickle
import statistics
import time

import _vardle
from benchlib import sample_path

KLBB = "nexrad_level2/KLBB20160601_150025_V06"


def load_average():
    return os.getloadavg()[0]


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - t0
    del result
    gc.collect()
    return seconds, load_average()


# The per-ray and per-gate arrays of a sweep, beside time_utc.
COORDINATES = ("time", "range", "azimuth", "elevation", "nyquist_velocity", "unambiguous_range")


def arrays_bytes(path):
    """The bytes of every array a read of `path` holds: the moments' grids
    and the sweeps' coordinate arrays."""
    volume = _vardle.read_nexrad(str(path))
    grids = coordinates = 0
    for i in range(volume.num_sweeps):
        sweep = volume.get_sweep(i)
        coordinates += sum(getattr(sweep, n).nbytes for n in COORDINATES)
        try:
            coordinates += sweep.time_utc.nbytes
        except ValueError:  # times without a place in UTC: counted as one int64 a ray
            coordinates += 8 * sweep.num_rays
        for name in sweep.moment_names():
            grids += sweep.get_moment(name).data().nbytes
    return grids, coordinates


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path", nargs="?")
    parser.add_argument("--rounds", type=int, default=11)
    args = parser.parse_args()
    path = args.path or str(sample_path(KLBB))

    grids, coordinates = arrays_bytes(path)
    volume = _vardle.read_nexrad(path)
    buffers = []
    stream = pickle.dumps(volume, 5, buffer_callback=buffers.append)
    out_of_band = sum(b.raw().nbytes for b in buffers)
    copied = [bytes(b.raw()) for b in buffers]
    in_band = pickle.dumps(volume, 4)
    mib = 1 << 20
    print(f"{path}")
    print(f"arrays: {grids} bytes of moment grids, {coordinates} of coordinates shown by getters")
    print(f"protocol 5: in-band stream {len(stream)} bytes, {len(buffers)} out-of-band buffers of "
          f"{out_of_band} bytes; stream + buffers - grids = {(len(stream) + out_of_band - grids) / mib:.3f} MiB")
    print(f"protocol 4: {len(in_band)} bytes in band")

    calls = {
        "read_nexrad": lambda: _vardle.read_nexrad(path),
        "loads, protocol 5, the pickler's buffers": lambda: pickle.loads(stream, buffers=buffers),
        "loads, protocol 5, buffers as bytes": lambda: pickle.loads(stream, buffers=copied),
        "loads, protocol 4": lambda: pickle.loads(in_band),
        "dumps, protocol 5 out of band": lambda: pickle.dumps(volume, 5, buffer_callback=list().append),
    }
    for fn in calls.values():  # warm: the pool started, kept memory in use
        timed(fn)
    runs = {name: [] for name in calls}
    for r in range(args.rounds):
        order = list(calls) if r % 2 == 0 else list(reversed(calls))
        for name in order:
            runs[name].append(timed(calls[name]))
    read_median = statistics.median(s for s, _ in runs["read_nexrad"])
    print(f"{args.rounds} rounds, alternating; VARDLE_NUM_THREADS={os.environ.get('VARDLE_NUM_THREADS', 'unset')}, "
          f"{os.cpu_count()} CPUs")
    for name, results in runs.items():
        seconds = [s for s, _ in results]
        loads = [la for _, la in results]
        median = statistics.median(seconds)
        print(f"{name}: median {median * 1000:.1f} ms (min {min(seconds) * 1000:.1f}, max "
              f"{max(seconds) * 1000:.1f}), {median / read_median:.2f}x the read; load average "
              f"{min(loads):.1f}-{max(loads):.1f}")


if __name__ == "__main__":
    main()
