"""Results across processes: a process pool under each start method and a
Dask cluster of process workers give what the serial read gives, and a
child process reads as fast as its parent.

The pools run in a fresh interpreter (process_child.py pool), so that the
only threads of the process that forks are its own and the module's: the
module stops its threads before a fork, and Python (3.12 and later) must
have no fork with threads running to warn of. The Dask cluster runs in the
test process, its workers in processes of their own, with ports the
cluster chooses.

Every real sample file of the three readers goes through: the files wrapped
whole in gzip or bzip2 unwrapped into a temporary folder under their names
without the suffix. A call that fails in the serial read must fail the
same way across processes (type, text and notes).
"""

import bz2
import gzip
import json
import os
import pathlib
import statistics
import subprocess
import sys

import pytest

import _vardle
import process_child
from conftest import DATA_DIR, data_file

READERS = {"nexrad_level2": "read_nexrad", "sigmet": "read_sigmet", "cfradial1": "read_cfradial1"}
START_METHODS = ["fork", "forkserver", "spawn"]
LEVEL2 = "nexrad_level2/KLBB20160601_150025_V06"
CHILD = pathlib.Path(__file__).with_name("process_child.py")
# A whole pool run or speed run takes seconds; one not done by then is hung.
RUN_TIMEOUT = 300
# Tasks of the cluster: every sample takes well under a second.
CLUSTER_TIMEOUT = 120

# A child's second read against the parent's warm read (medians): a child
# whose pool did not start reads serially, several times slower. Generous
# for a shared machine; the measurement (bench/bench_child_read.py) gives
# the figures.
MAX_CHILD_RATIO = 1.5
SPEED_CHILDREN = 5
SPEED_ATTEMPTS = 3


def _run(*args):
    here = str(CHILD.parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(_vardle.__file__), here, os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, str(CHILD), *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=RUN_TIMEOUT)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    """{folder: [path, ...]} of every real file of the three readers' folders."""
    if DATA_DIR is None:
        pytest.skip("sample data not found: set VARDLE_TEST_DATA or provide ../shared/data")
    out_dir = tmp_path_factory.mktemp("unwrapped")
    found = {}
    for folder in READERS:
        paths = []
        for p in sorted((DATA_DIR / folder).iterdir()) if (DATA_DIR / folder).is_dir() else []:
            if p.suffix in (".gz", ".bz2"):
                unwrap = gzip.decompress if p.suffix == ".gz" else bz2.decompress
                q = out_dir / p.stem
                q.write_bytes(unwrap(p.read_bytes()))
                p = q
            paths.append(str(p))
        found[folder] = paths
    if not found["nexrad_level2"]:
        pytest.skip("no Level II sample files")
    return found


def serial(jobs):
    return [process_child.call(function, path) for function, path in jobs]


# --- process pools ------------------------------------------------------------

@pytest.fixture(scope="module")
def level2_jobs(samples):
    """Both functions over every Level II sample, and over a file of
    another format, whose exception (with its note) crosses back too."""
    paths = samples["nexrad_level2"] + samples["sigmet"][:1]
    return [[function, path] for function in ("scan_nexrad", "read_nexrad") for path in paths]


@pytest.fixture(scope="module")
def pool(request, level2_jobs):
    """One run of process_child.py pool over level2_jobs, under the start
    method the test names."""
    return _run("pool", request.param, json.dumps(level2_jobs))


@pytest.mark.parametrize("pool", START_METHODS, indirect=True)
def test_pool_gives_the_serial_results(pool, level2_jobs):
    assert pool["outcomes"] == serial(level2_jobs)
    assert any(o[0] == "ok" for o in pool["outcomes"])


@pytest.mark.parametrize("pool", ["fork"], indirect=True)
def test_fork_leaves_no_thread_of_the_module(pool):
    # The reads before the pool started them: the workers, and the releaser
    # (none under ASan, where nothing is kept).
    if os.environ.get("VARDLE_NUM_THREADS") != "1" and "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert pool["module_threads"], pool
    assert len(pool["module_threads_at_fork"]) == 2, "a fork per worker process"
    assert all(names == [] for names in pool["module_threads_at_fork"]), pool
    if sys.version_info >= (3, 12):
        assert pool["fork_warnings"] == [], pool


# --- a Dask cluster -----------------------------------------------------------


@pytest.fixture(scope="module")
def dask_cluster():
    """A LocalCluster of two worker processes of one thread each, with a
    pool of two threads in each, on ports the cluster chooses; closed after
    the module's tests."""
    import distributed

    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, env={"VARDLE_NUM_THREADS": "2"})
    try:
        yield cluster
    finally:
        cluster.close(timeout=30)


# A result comes through the scheduler by default, pickled at protocol 4
# with its arrays in the stream; fetched from its worker, at protocol 5 with
# its arrays out of band.
@pytest.mark.parametrize("direct", [False, True], ids=["through-scheduler", "direct-to-workers"])
@pytest.mark.parametrize("folder", list(READERS))
def test_cluster_gives_the_serial_results(folder, direct, samples, dask_cluster):
    import distributed

    function = READERS[folder]
    paths = samples[folder]
    if not paths:
        pytest.skip(f"no {folder} sample files")
    with distributed.Client(dask_cluster, direct_to_workers=direct) as client:
        futures = client.map(getattr(_vardle, function), paths, pure=False)
        distributed.wait(futures, timeout=CLUSTER_TIMEOUT)
        got = [process_child.outcome(error=f.exception()) if f.status == "error"
               else process_child.outcome(f.result()) for f in futures]
    assert got == serial([(function, p) for p in paths])
    assert any(o[0] == "ok" for o in got)


# --- children read at full speed ----------------------------------------------


@pytest.mark.parametrize("method", START_METHODS)
def test_child_reads_as_fast_as_its_parent(method):
    path = data_file(LEVEL2)
    if len(os.sched_getaffinity(0)) < 2 or os.environ.get("VARDLE_NUM_THREADS") == "1":
        pytest.skip("a pool of one thread: a child that reads serially would be no slower")
    runs = []
    for _ in range(SPEED_ATTEMPTS):
        r = _run("speed", method, SPEED_CHILDREN, path)
        ratio = statistics.median(c[1] for c in r["children"]) / statistics.median(r["parent"])
        runs.append(ratio)
        if ratio <= MAX_CHILD_RATIO:
            return
    pytest.fail(f"{method} children's second reads took {', '.join(f'{x:.2f}' for x in runs)} times "
                f"the parent's warm read (median of {SPEED_CHILDREN} children, each run)")
