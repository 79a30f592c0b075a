"""Child process of test_limits.py: one call under an address-space limit.

Reads a JSON job on standard input:
``{"files": {name: path}, "call": expr, "warm_up": expr or null,
"limit_bytes": n or null, "limit_margin_bytes": n or null, "threads": bool}``.
It imports _vardle and NumPy, evaluates "warm_up" (if any) without a limit,
then limits its address space to "limit_bytes", or to its current size plus
"limit_margin_bytes", evaluates "call" once, and prints one JSON line:
``{"outcome": "ok" or the exception's class name, "message": str(exception),
"value": the call's value when it is JSON, "threads": threads of the
process after the call}``. In the expressions, ``path(name)`` is the path of
a named file and ``data(name)`` its bytes.
"""

import json
import os
import resource
import sys

import numpy  # noqa: F401  (imported before the limit, as a caller would have it)

import _vardle


def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise SystemExit("no VmSize in /proc/self/status")


def main():
    job = json.load(sys.stdin)
    files = job["files"]
    blobs = {name: open(p, "rb").read() for name, p in files.items()}
    scope = {"_vardle": _vardle, "path": files.__getitem__, "data": blobs.__getitem__}
    if job.get("warm_up"):
        eval(job["warm_up"], scope)
    limit = job.get("limit_bytes") or vm_size() + job["limit_margin_bytes"]
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    out = {"outcome": "ok"}
    try:
        value = eval(job["call"], scope)
        try:
            out["value"] = json.loads(json.dumps(value))
        except (TypeError, ValueError):
            pass
    except BaseException as e:  # the outcome is what the parent judges
        out = {"outcome": type(e).__name__, "message": str(e)}
    value = None
    out["threads"] = len(os.listdir("/proc/self/task"))
    sys.stdout.write(json.dumps(out) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
