"""Resident-size and Python-heap measurement for the memory and leak tests."""

import ctypes
import gc
import os
import tracemalloc

import pytest

# How long the module keeps memory nobody takes before it gives it back
# (kept_memory::kIdleRelease); the release runs on a thread of its own.
IDLE_RELEASE_S = 2.0

# AddressSanitizer keeps freed memory in quarantine, so resident size says
# nothing about leaks under it.
rss_meaningful = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                    reason="resident size is not meaningful under ASan")


def rss_bytes():
    """Resident size after handing freed heap pages back, so that allocator
    caching does not read as growth."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def traced_growth(calls, warmup=50, repeats=500):
    """Bytes by which the Python heap grew (tracemalloc, summed over the
    files that allocated) while `calls` ran `repeats` times, after `warmup`
    runs that let caches fill."""
    for _ in range(warmup):
        calls()
    gc.collect()
    tracemalloc.start()
    try:
        snap1 = tracemalloc.take_snapshot()
        for _ in range(repeats):
            calls()
        gc.collect()
        snap2 = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    return sum(s.size_diff for s in snap2.compare_to(snap1, "filename"))
